#pragma once
// Fixed names of the desktop application that are not the daemon's (those are
// in productIdentity.h): the web addresses behind the page's constants and the
// tray agent's autostart file.

#include <string>

namespace app {

// Reverse-DNS prefix of the application's own names (the tray agent's file).
constexpr const char *APP_RDNS_PREFIX = "example.ostrel";
// The product's public site (plain HTTP) and its control panel (HTTPS).
constexpr const char *PRODUCT_WEB_HOST = "www.ostrel.example";
constexpr const char *CONTROL_PANEL_HOST = "panel.ostrel.example";

// HOME from the environment, else the password database's.
std::string userHome();
// "<prefix>.ostrel.agent.desktop"
std::string trayAgentFileName();
// $XDG_CONFIG_HOME/autostart/<file name>, or ~/.config/autostart/<file name>
// when XDG_CONFIG_HOME is unset or empty.
std::string trayAgentPath();

} // namespace app
