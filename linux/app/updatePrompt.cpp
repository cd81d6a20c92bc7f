/*
 * Builds the update alert's texts, formatting the message into a fixed buffer and then trimming a
 * character that the cut left incomplete.
 */
#include "updatePrompt.h"

#include <cstdio>
#include <cstring>

namespace {

// Length of the longest prefix of s[0, len) that does not end inside a
// UTF-8 sequence.
size_t whole_characters(const char *s, size_t len)
{
    size_t i = len;
    size_t back = 0;
    while (i > 0 && back < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++back;
    }
    if (i == 0)
        return len;
    unsigned char lead = static_cast<unsigned char>(s[i - 1]);
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // For 255 bytes ending in E6 96, back is 1 and the lead byte needs 3, so the cut falls before
    // E6 and 253 bytes stay.
    return (need == 1 || back + 1 == need) ? len : i - 1;
}

} // namespace

updatePrompt updatePrompt::make(uint32_t language, const std::string &version)
{
    updatePrompt p;
    char buffer[MESSAGE_BUFFER];
    if (language == 2 || language == 3) {
        p.title = "更新通知";
        p.ignore = "忽略";
        p.cont = language == 2 ? "继续" : "繼續";
        p.cancel = "取消";
        snprintf(buffer, sizeof buffer, "Ostrel 有新的版本[%s]", version.c_str());
    } else {
        p.title = "New update available";
        p.ignore = "Ignore";
        p.cont = "Continue";
        p.cancel = "Cancel";
        snprintf(buffer, sizeof buffer, "There is a new version[%s]", version.c_str());
    }
    // snprintf puts its NUL in the last byte at the latest, so at most 255 bytes reach the trim.
    p.message.assign(buffer, whole_characters(buffer, strnlen(buffer, sizeof buffer)));
    return p;
}
