#pragma once
// The tray's states and texts (English, Simplified and Traditional Chinese):
// what its icon, tooltip and menu say. No GTK, so a unit test reads them.

#include <cstdint>
#include <string>

namespace trayTexts {

enum class state {
    unknown,
    noService,
    disconnected,
    connecting,
    connected,
    quiet // connected, but the gateway has not answered for a few seconds
};

// Seconds without an answer from the gateway after which a connected
// tunnel shows as quiet (the page's threshold).
constexpr uint32_t QUIET_AFTER_S = 5;

struct table {
    const char *open, *connect, *disconnect, *quit;
    const char *noService, *disconnected, *connecting, *connected;
    const char *noAnswer;  // "%u": the seconds
    const char *managed;   // "%s": the machine's state, for a user outside the group
    const char *notMember; // the refusal and how to join
};

struct rgb {
    uint8_t r, g, b;
};

// From the data centre: whether the daemon is reachable, its state and the
// seconds the gateway has not answered.
state stateOf(bool service, uint32_t status, uint32_t no_answer_s = 0);
// Language 2 Simplified Chinese, 3 Traditional Chinese, else English.
const table &forLanguage(uint32_t language);
const char *stateText(const table &t, state s);
// What the tooltip (and the menu's first line) says: the state in words,
// the quiet seconds, and for a user outside the group that it is managed.
std::string describe(const table &t, state s, uint32_t no_answer_s, bool managed);
// The menu's Connect or Disconnect item for the state.
const char *toggleText(const table &t, state s);
// The icon's dot: the page's status dot colours.
rgb colour(state s);

} // namespace trayTexts
