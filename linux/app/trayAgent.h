#pragma once
// The tray agent: an XDG autostart entry, shipped beside the resource
// archive, that starts `OstrelTray` at log-in. Installing it also starts the
// tray now (unless it runs); removing it makes a running tray quit. No shell:
// files are copied and removed with direct calls, programs started from an
// argument vector.

#include <string>

namespace trayAgent {

// The name the tray program runs under (/proc/<pid>/comm).
constexpr const char *TRAY_PROGRAM = "OstrelTray";

// Some process of this user's system runs the tray program.
bool trayRunning();
// Copies the shipped entry into the autostart folder (made when missing),
// also while the tray runs, then starts the tray unless it runs.
void showTrayIcon(const std::string &resource_dir, const std::string &bin_dir);
// Removes the installed entry, whether or not the tray runs.
void hideTrayIcon();

} // namespace trayAgent
