#pragma once
// The tray's states and texts (English, Simplified and Traditional Chinese):
// what its icon, tooltip and menu say. No GTK, so a unit test reads them.

#include <cstdint>

namespace trayTexts {

enum class state {
    unknown,
    noService,
    disconnected,
    connecting,
    connected
};

struct table {
    const char *open, *connect, *disconnect, *quit;
    const char *noService, *disconnected, *connecting, *connected;
};

struct rgb {
    uint8_t r, g, b;
};

// From the data centre: whether the daemon is reachable, and its state.
state stateOf(bool service, uint32_t status);
// Language 2 Simplified Chinese, 3 Traditional Chinese, else English.
const table &forLanguage(uint32_t language);
const char *stateText(const table &t, state s);
// The menu's Connect or Disconnect item for the state.
const char *toggleText(const table &t, state s);
// The icon's dot: the page's status dot colours.
rgb colour(state s);

} // namespace trayTexts
