#pragma once
// Whether this user's tray runs. The tray holds a shared lock on a file named
// by its identifier in the user's runtime folder for as long as it runs; the
// application asks for the lock exclusively and finds it taken. A lock, not a
// process name: any user can run a program under the tray's name, and the
// trays of other users or other home folders are not this user's.

#include <string>

namespace app {

// The tray's identifier: "<prefix>.OstrelTray".
std::string trayIdentifier();
// $XDG_RUNTIME_DIR/<identifier>.lock, or the cache folder ($XDG_CACHE_HOME,
// else ~/.cache) where no runtime folder is set, as GLib falls back.
std::string trayPresencePath();

// The tray: creates the file where missing (the cache folder too) and takes
// the shared lock. The descriptor, closed on exec, stays open for the
// program's life; -1 when the file cannot be had as this user's own, and the
// tray then runs unseen.
int holdTrayPresence();
// The application: a file of this user's own whose lock some process holds.
bool trayPresent();

} // namespace app
