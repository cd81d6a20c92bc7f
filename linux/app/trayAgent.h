#pragma once
// The tray agent: an XDG autostart entry, shipped beside the resource
// archive, that starts `OstrelTray` at log-in. Installing it also starts the
// tray now (unless it runs); removing it makes a running tray quit. No shell:
// files are copied and removed with direct calls, programs started from an
// argument vector.

#include <string>

namespace trayAgent {

// The tray program beside the application.
constexpr const char *TRAY_PROGRAM = "OstrelTray";

// This user's tray runs: it holds its presence (backend/trayPresence.h).
bool trayRunning();
// Copies the shipped entry into the autostart folder (made when missing),
// also while the tray runs, then starts the tray unless it runs.
void showTrayIcon(const std::string &resource_dir, const std::string &bin_dir);
// Removes the installed entry, whether or not the tray runs.
void hideTrayIcon();

} // namespace trayAgent
