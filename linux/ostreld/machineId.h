#pragma once
// The machine identifier: /etc/machine-id (or the D-Bus copy), 32 hexadecimal
// digits, presented as an upper-case 8-4-4-4-12 UUID.

#include <string>

constexpr const char *MACHINE_ID_PATH = "/etc/machine-id";
constexpr const char *MACHINE_ID_FALLBACK_PATH = "/var/lib/dbus/machine-id";

// The UUID form of a machine-id file's text ("" unless it holds exactly 32
// hexadecimal digits, optionally followed by white space).
std::string machine_id_format(const std::string &text);

// Reads the first of the two files that holds a valid id; "" when none does.
std::string machine_id_read(const char *path = MACHINE_ID_PATH,
                            const char *fallback = MACHINE_ID_FALLBACK_PATH);
