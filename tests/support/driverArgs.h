#pragma once
// Command-line options of the scenario drivers: "--name value" pairs and
// bare "--name" flags, in any order; and the log they set up from them.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/logger.h"

namespace testutil {

// The value after the first "--name", or def when the option is not given.
inline const char *arg(int argc, char **argv, const char *name, const char *def = nullptr)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return def;
}

// The values after every "--name", in order (an option given more than once).
inline std::vector<std::string> args(int argc, char **argv, const char *name)
{
    std::vector<std::string> out;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            out.emplace_back(argv[i + 1]);
    return out;
}

// Whether the bare flag is given.
inline bool flag(int argc, char **argv, const char *name)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return true;
    return false;
}

// The driver's log: file `name` in --log-dir (default /tmp), every module, at
// --log-level (default `level`). The caller adds a sink where it wants one.
inline logger &driver_log(int argc, char **argv, const char *name, const char *level)
{
    logger &log = logger_instance();
    log.set_location(arg(argc, argv, "--log-dir", "/tmp"), name);
    log.set_module_mask(0xFFFFFFFFu);
    log.set_threshold(std::atoi(arg(argc, argv, "--log-level", level)));
    return log;
}

} // namespace testutil
