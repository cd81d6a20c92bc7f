/*
 * Turns a machine-id file's text into an upper-case UUID, with an empty string standing for every
 * failure.
 */
#include "machineId.h"

#include <cctype>

#include "resolverFile.h"

namespace {
constexpr size_t MACHINE_ID_DIGITS = 32;
constexpr size_t MACHINE_ID_MAX_FILE = 4096;
} // namespace

std::string machine_id_format(const std::string &text)
{
    // Only trailing white space is dropped; a leading blank makes the text invalid.
    size_t end = text.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    if (end != MACHINE_ID_DIGITS)
        return {};
    std::string out;
    out.reserve(MACHINE_ID_DIGITS + 4);
    for (size_t i = 0; i < MACHINE_ID_DIGITS; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isxdigit(c))
            return {};
        // The dash goes in before digits 8, 12, 16 and 20, counted from 0, giving 36 characters.
        if (i == 8 || i == 12 || i == 16 || i == 20)
            out += '-';
        out += static_cast<char>(std::toupper(c));
    }
    return out;
}

std::string machine_id_read(const char *path, const char *fallback)
{
    for (const char *p : {path, fallback}) {
        if (p == nullptr)
            continue;
        std::string text;
        if (!resolver_read_file(p, text, MACHINE_ID_MAX_FILE))
            continue;
        // A readable file with an invalid id is passed over too, so the fallback still gets its
        // turn.
        std::string id = machine_id_format(text);
        if (!id.empty())
            return id;
    }
    return {};
}
