/*
 * Builds the path of the tray agent's autostart file from the environment, falling back to the
 * password database for the home directory.
 */
#include "appConstants.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace app {

std::string trayAgentFileName()
{
    return std::string(APP_RDNS_PREFIX) + ".ostrel.agent.desktop";
}

std::string userHome()
{
    const char *home = getenv("HOME");
    // An empty HOME counts as unset; a user without a database entry gives an empty string.
    if (!home || !*home) {
        const passwd *pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : "";
    }
    return home;
}

std::string trayAgentPath()
{
    const char *config = getenv("XDG_CONFIG_HOME");
    const std::string base = config && *config ? std::string(config) : userHome() + "/.config";
    return base + "/autostart/" + trayAgentFileName();
}

} // namespace app
