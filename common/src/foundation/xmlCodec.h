#pragma once
// UTF-8, UTF-16 and UTF-32 coding shared by the encoding and file routines of
// xmlDocument.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/xmlDocument.h"

namespace xmlcodec {

constexpr int CP_UTF8 = 65001;
constexpr int CP_UTF16 = 1200;
constexpr int CP_UTF16BE = 1201;
constexpr int CP_UTF32 = 65005;
constexpr uint32_t INVALID = 0xFFFFFFFFu;
constexpr uint32_t BOM_FLAGS = XML_MODE_UTF8_BOM | XML_MODE_UTF16LE_FILE | XML_MODE_UTF16BE_FILE;

// Is this code page a wide encoding (UTF-16 or UTF-32 of either order)?
inline bool is_wide_code_page(int n)
{
    return n == CP_UTF16 || n == CP_UTF16BE || n == CP_UTF32 || n == 12000 || n == 12001;
}

// The byte order marks, in the order they are tried.
struct byteOrderMark {
    const char *bytes;
    size_t len;
    const char *name;
    uint32_t flag;
};
constexpr byteOrderMark BOMS[] = {{"\xEF\xBB\xBF", 3, "UTF-8", XML_MODE_UTF8_BOM},
                                  {"\xFF\xFE", 2, "UTF-16LE", XML_MODE_UTF16LE_FILE},
                                  {"\xFE\xFF", 2, "UTF-16BE", XML_MODE_UTF16BE_FILE}};
// The mark the bytes begin with, or null.
const byteOrderMark *find_bom(std::string_view bytes);

// One UTF-8 sequence at s[*k]; INVALID for a bad, overlong or cut sequence
// (which then consumes one byte).
uint32_t utf8_next(const unsigned char *s, size_t n, size_t *k);
// Is the text valid UTF-8? A sequence cut off at the very end counts as valid
// when more is to follow.
bool is_valid_utf8(std::string_view t, bool more_follows);
std::u16string utf16_from_utf8(std::string_view t, int *lost);
std::string utf8_from_utf16(const uint16_t *u, size_t n, int *lost);
std::string utf8_from_utf32(const uint32_t *u, size_t n, int *lost);

} // namespace xmlcodec
