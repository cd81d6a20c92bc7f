#pragma once
// Command-line options of the scenario drivers: "--name value" pairs and
// bare "--name" flags, in any order; and the log they set up from them.

#include <cerrno>
#include <climits>
#include <cstdio>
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

// The whole number after "--name", or def when the option is not given; a
// value that is not one ends the driver (status 2) rather than running it
// with 0.
inline int int_arg(int argc, char **argv, const char *name, int def)
{
    const char *v = arg(argc, argv, name);
    if (v == nullptr)
        return def;
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    if (errno != 0 || end == v || *end != '\0' || n < INT_MIN || n > INT_MAX) {
        std::fprintf(stderr, "%s: not a whole number: %s\n", name, v);
        std::exit(2);
    }
    return static_cast<int>(n);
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
    log.set_threshold(int_arg(argc, argv, "--log-level", static_cast<int>(std::strtol(level, nullptr, 10))));
    return log;
}

} // namespace testutil
