#include "appConstants.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace app {

std::string trayAgentFileName()
{
    return std::string(APP_RDNS_PREFIX) + ".ostrel.agent.desktop";
}

std::string trayAgentPath()
{
    std::string base;
    const char *config = getenv("XDG_CONFIG_HOME");
    if (config && *config) {
        base = config;
    } else {
        const char *home = getenv("HOME");
        if (!home || !*home) {
            const passwd *pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : "";
        }
        base = std::string(home) + "/.config";
    }
    return base + "/autostart/" + trayAgentFileName();
}

} // namespace app
