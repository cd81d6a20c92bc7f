#pragma once
// The texts of the update alert in the page's language: title, message (the
// version cut to fit a 256-byte message, never in the middle of a character)
// and the three button labels.

#include <cstdint>
#include <string>

struct updatePrompt {
    // Bytes the message may take, its terminating NUL included.
    static constexpr size_t MESSAGE_BUFFER = 256;

    std::string title, message, ignore, cont, cancel;

    // language: 2 simplified Chinese, 3 traditional Chinese, else English.
    static updatePrompt make(uint32_t language, const std::string &version);
};
