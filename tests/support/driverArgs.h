#pragma once
// Command-line options of the scenario drivers: "--name value" pairs and
// bare "--name" flags, in any order.

#include <cstring>
#include <string>
#include <vector>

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

} // namespace testutil
