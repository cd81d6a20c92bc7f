#pragma once
// The product's built-in identity, shared by the daemon and the desktop
// application: the application hands the ids to the daemon on the control
// socket, and the daemon checks them against its own, so both must read the
// same values from here.

#include <cstdint>

constexpr const char *BUILTIN_PARTNER_ID = "K7QW2MTR9PZL4XV8NB3D";
constexpr const char *BUILTIN_APP_ID = "R4TJ8WQ2LMX6ZP9KD3VA";
// The device class the application announces (0x30041).
constexpr uint32_t PRODUCT_DEVICE_CLASS = 0x30041;
constexpr const char *PRODUCT_VERSION = "3.0.0.1839";
// The control socket: the daemon listens here, the application connects here.
constexpr const char *CTL_SOCKET_PATH = "/kqz/GC70UX55-55E1-0T7C-1ZHZ-7G144QRPOJ65.wgvl";
