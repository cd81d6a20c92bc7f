// xmlDocument: encodings: the table of encoding names, the declared
// encoding of a text, and conversions between UTF-8, UTF-16, UTF-32 and the
// locale's multibyte encoding.
#include <climits>
#include <cstring>
#include <cwchar>

#include "foundation/xmlCodec.h"
#include "foundation/xmlDocument.h"
#include "foundation/xmlTokenizer.h"

using namespace xmlcodec;

namespace {

// Turns encoding names into numbers, finds the name a text declares about itself, and converts
// text one code point at a time. Each entry pairs a lower-case spelling with a number, and many
// spellings share one number. Finding a declared name and looking up its number are separate
// steps, and neither calls the other. Everything that reads UTF-8 here goes through utf8_next, so
// validation and conversion agree on what is malformed. Bad input does not stop a conversion: it
// becomes '?' and is counted where the caller gave a counter. The locale conversions also depend
// on the C locale in force at the time of the call.
struct encodingName {
    const char *name;
    int number;
};

// Encoding names (lower case) and their code page numbers. Only UTF-8, UTF-16
// and UTF-32 change how text is converted; everything else goes through the
// locale's multibyte routines.
constexpr encodingName ENCODINGS[] = {
    {"utf-8", 65001},
    {"utf8", 65001},
    {"cp65001", 65001},
    {"unicode-1-1-utf-8", 65001},
    {"unicode-2-0-utf-8", 65001},
    {"x-unicode20utf8", 65001},
    {"utf-16", 1200},
    {"utf16", 1200},
    {"unicode", 1200},
    {"ucs-2", 1200},
    {"iso-10646-ucs-2", 1200},
    {"utf-16le", 1200},
    {"unicodefeff", 1200},
    {"cp1200", 1200},
    {"utf-16be", 1201},
    {"unicodefffe", 1201},
    {"cp1201", 1201},
    {"utf-32", 12000},
    {"utf-32le", 12000},
    {"utf-32be", 12001},
    {"utf-7", 65000},
    {"utf7", 65000},
    {"unicode-1-1-utf-7", 65000},
    {"x-unicode20utf7", 65000},
    {"us-ascii", 20127},
    {"ascii", 20127},
    {"ansi_x3.4-1968", 20127},
    {"ansi_x3.4-1986", 20127},
    {"iso646-us", 20127},
    {"iso-ir-6", 20127},
    {"us", 20127},
    {"cp367", 20127},
    {"ibm367", 20127},
    {"iso-8859-1", 28591},
    {"iso8859-1", 28591},
    {"iso_8859-1", 28591},
    {"latin1", 28591},
    {"l1", 28591},
    {"iso-ir-100", 28591},
    {"ibm819", 28591},
    {"cp819", 28591},
    {"csisolatin1", 28591},
    {"iso-8859-2", 28592},
    {"iso_8859-2", 28592},
    {"latin2", 28592},
    {"l2", 28592},
    {"iso-8859-3", 28593},
    {"latin3", 28593},
    {"iso-8859-4", 28594},
    {"latin4", 28594},
    {"iso-8859-5", 28595},
    {"cyrillic", 28595},
    {"iso-8859-6", 28596},
    {"arabic", 28596},
    {"iso-8859-7", 28597},
    {"greek", 28597},
    {"greek8", 28597},
    {"iso-8859-8", 28598},
    {"hebrew", 28598},
    {"iso-8859-8-i", 38598},
    {"iso-8859-9", 28599},
    {"latin5", 28599},
    {"iso-8859-13", 28603},
    {"iso-8859-15", 28605},
    {"latin-9", 28605},
    {"latin9", 28605},
    {"windows-1250", 1250},
    {"cp1250", 1250},
    {"x-cp1250", 1250},
    {"windows-1251", 1251},
    {"cp1251", 1251},
    {"x-cp1251", 1251},
    {"windows-1252", 1252},
    {"cp1252", 1252},
    {"x-ansi", 1252},
    {"windows-1253", 1253},
    {"cp1253", 1253},
    {"windows-1254", 1254},
    {"cp1254", 1254},
    {"windows-1255", 1255},
    {"cp1255", 1255},
    {"windows-1256", 1256},
    {"cp1256", 1256},
    {"windows-1257", 1257},
    {"cp1257", 1257},
    {"windows-1258", 1258},
    {"cp1258", 1258},
    {"windows-874", 874},
    {"cp874", 874},
    {"tis-620", 874},
    {"ibm437", 437},
    {"cp437", 437},
    {"437", 437},
    {"ibm850", 850},
    {"cp850", 850},
    {"ibm852", 852},
    {"cp852", 852},
    {"ibm866", 866},
    {"cp866", 866},
    {"koi8-r", 20866},
    {"koi8r", 20866},
    {"koi", 20866},
    {"koi8-u", 21866},
    {"koi8-ru", 21866},
    {"shift_jis", 932},
    {"shift-jis", 932},
    {"sjis", 932},
    {"ms_kanji", 932},
    {"x-sjis", 932},
    {"csshiftjis", 932},
    {"cp932", 932},
    {"windows-31j", 932},
    {"euc-jp", 51932},
    {"x-euc-jp", 51932},
    {"extended_unix_code_packed_format_for_japanese", 51932},
    {"iso-2022-jp", 50220},
    {"csiso2022jp", 50221},
    {"gbk", 936},
    {"gb2312", 936},
    {"gb_2312-80", 936},
    {"cp936", 936},
    {"chinese", 936},
    {"csgb2312", 936},
    {"x-gbk", 936},
    {"euc-cn", 936},
    {"x-euc-cn", 936},
    {"gb18030", 54936},
    {"hz-gb-2312", 52936},
    {"big5", 950},
    {"big5-hkscs", 950},
    {"cn-big5", 950},
    {"csbig5", 950},
    {"x-x-big5", 950},
    {"cp950", 950},
    {"euc-kr", 51949},
    {"ks_c_5601-1987", 949},
    {"korean", 949},
    {"ks_c_5601", 949},
    {"cp949", 949},
    {"iso-2022-kr", 50225},
    {"johab", 1361},
    {"macintosh", 10000},
    {"mac", 10000},
    {"x-mac-japanese", 10001},
    {"x-mac-cyrillic", 10007},
    {"ibm037", 37},
    {"cp037", 37},
    {"ebcdic-cp-us", 37},
    {"ibm500", 500},
    {"ibm1047", 1047},
};

// The comparison is exact, so the caller must lower the name first. The scan runs from the top,
// and -1 means the name is not listed.
int lookup_encoding(std::string_view lowered)
{
    for (const auto &e : ENCODINGS)
        if (lowered == e.name)
            return e.number;
    return -1;
}

// One UTF-8 sequence at bytes[*k]; INVALID for a bad, overlong or cut sequence
// (which then consumes one byte).

std::string lowered(std::string_view s)
{
    // Only A to Z change, whatever the locale, and the length stays the same, so an offset found
    // in the lowered copy is also valid in the original.
    std::string l(s);
    for (char &c : l)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return l;
}

// Gives the decoded value of the first matching attribute. A missing attribute and one without a
// value both give an empty string, so callers cannot tell them apart.
std::string attr_value(std::string_view t, size_t begin, size_t end, std::string_view name)
{
    for (const auto &a : xmltok::scan_attributes(t, begin, end, nullptr)) {
        if (a.name_len == name.size() && xmltok::name_matches(t.substr(a.name_start, a.name_len), name, true))
            return a.has_value ? xmltok::decode(t.substr(a.value_start, a.value_len), 0) : std::string();
    }
    return {};
}

} // namespace

namespace xmlcodec {

// The first match wins, so where one mark begins another, as FF FE begins FF FE 00 00, the order
// of BOMS decides. Null means no mark matched, which includes texts shorter than every mark.
const byteOrderMark *find_bom(std::string_view bytes)
{
    for (const auto &b : BOMS)
        if (bytes.size() >= b.len && bytes.compare(0, b.len, b.bytes, b.len) == 0)
            return &b;
    return nullptr;
}

// Needs *k < n on entry, since the first byte is read unchecked. *k moves forward on every path,
// by the sequence length on success and by one byte on failure, so loops built on it always end.
uint32_t utf8_next(const unsigned char *s, size_t n, size_t *k)
{
    unsigned char c = s[*k];
    if (c < 0x80) {
        ++*k;
        return c;
    }
    int extra;
    uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
        // The smallest code point that needs this length. C0 AF decodes to 0x2F, which is below
        // 0x80, and is therefore refused as overlong further down.
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        ++*k;
        return INVALID;
    }
    // The last continuation byte would be at *k + extra, so this test must come before the loop
    // that reads them.
    if (*k + static_cast<size_t>(extra) >= n) {
        ++*k; // cut off at the end
        return INVALID;
    }
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 and then to
    // 0x20AC.
    for (int j = 1; j <= extra; ++j) {
        unsigned char d = s[*k + j];
        if ((d & 0xC0) != 0x80) {
            ++*k;
            return INVALID;
        }
        cp = (cp << 6) | (d & 0x3F);
    }
    // Well-formed bits can still give a forbidden value: F4 90 80 80 decodes to 0x110000, and ED
    // A0 80 to the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++*k;
        return INVALID;
    }
    *k += static_cast<size_t>(extra) + 1;
    return cp;
}

// Is the text valid UTF-8? A sequence cut off at the very end counts as valid
// when more is to follow.
bool is_valid_utf8(std::string_view t, bool more_follows)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(t.data());
    size_t k = 0, n = t.size();
    while (k < n) {
        size_t before = k;
        if (utf8_next(s, n, &k) == INVALID) {
            // The leading byte tells how long the sequence should be. With E2 82 at the end, need
            // is 3 and two bytes are left, so the text passes. A stray continuation byte gives
            // need 0 and fails.
            if (more_follows && n - before < 4) {
                unsigned char c = s[before];
                size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
                if (need > n - before)
                    return true;
            }
            return false;
        }
    }
    return true;
}

// Adds to *lost without clearing it, so the caller sets the starting value; null is allowed. Each
// refused byte gives its own '?', so ED A0 80 yields three.
std::u16string utf16_from_utf8(std::string_view t, int *lost)
{
    std::u16string out;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(t.data());
    size_t k = 0;
    while (k < t.size()) {
        uint32_t cp = utf8_next(s, t.size(), &k);
        if (cp == INVALID) {
            out.push_back(u'?');
            if (lost)
                ++*lost;
        } else if (cp >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give D83D and its lower ten bits
            // 0x200 give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Takes the units as they are, so they must already be in the machine's byte order. As in the
// function above, *lost is only added to.
std::string utf8_from_utf16(const uint16_t *u, size_t n, int *lost)
{
    std::string out;
    for (size_t k = 0; k < n; ++k) {
        uint32_t c = u[k];
        if (c >= 0xD800 && c <= 0xDBFF && k + 1 < n && u[k + 1] >= 0xDC00 && u[k + 1] <= 0xDFFF) {
            // The mask drops the D800 marker bits. D83D DE00 gives 0xF400 + 0x200 + 0x10000, which
            // is 0x1F600.
            c = ((c << 10) & 0xFFC00) + (u[k + 1] & 0x3FF) + 0x10000;
            ++k;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Only this unit is used up, so the one after it is still converted: D83D 0041 becomes
            // "?A".
            c = '?'; // a surrogate that is not part of a pair
            if (lost)
                ++*lost;
        }
        xmltok::append_utf8(out, c);
    }
    return out;
}

// Every element is a whole code point, so surrogates are not joined here; two in a row give two
// '?'.
std::string utf8_from_utf32(const uint32_t *u, size_t n, int *lost)
{
    std::string out;
    for (size_t k = 0; k < n; ++k) {
        uint32_t c = u[k];
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = '?';
            if (lost)
                ++*lost;
        }
        xmltok::append_utf8(out, c);
    }
    return out;
}

} // namespace xmlcodec

// ---------------------------------------------------------------- names

int xmlDocument::get_encoding_number(std::string_view name)
{
    // An empty name gives 0, which keeps it distinct from the -1 of an unknown one.
    if (name.empty())
        return 0;
    // This test is case-sensitive and looks only at the first six characters, so "UTF-32BE" ends
    // here, while "utf-32be" goes on to the table.
    if (name.substr(0, 6) == "UTF-32")
        return CP_UTF32;
    // No table entry is nearly this long, so the name is refused before it is copied and lowered.
    if (name.size() > 99)
        return -1;
    return lookup_encoding(lowered(name));
}

// Walks the tokens until one settles the answer. An XML declaration counts only at offset 0;
// otherwise the first element must be html, and a content-type meta is looked for until the head
// closes. The name is returned in its original case, or empty if none is found.
std::string xmlDocument::get_declared_encoding(std::string_view t)
{
    size_t at = 0;
    bool in_html = false;
    while (at < t.size()) {
        xmltok::token tk = xmltok::next_token(t, at, nullptr);
        if (tk.kind == xmltok::TK_EOF)
            break;
        // Cutting the text at the token's end keeps the name scan inside the token, while offsets
        // still count from the start of t.
        std::string_view whole = t.substr(0, tk.end);
        if (tk.kind == XML_NODE_PI && tk.start == 0) {
            std::string_view target = xmltok::tag_name_at(whole, 2);
            // The XML declaration is final: without an encoding attribute the result is empty, and
            // no meta is looked for. Other processing instructions, such as xml-stylesheet, are
            // passed over.
            if (target.size() == 3 && lowered(target) == "xml")
                return attr_value(t, 2, tk.end, "encoding");
        } else if (tk.kind == XML_NODE_ELEMENT) {
            std::string name = lowered(xmltok::tag_name_at(whole, tk.start + 1));
            if (!in_html) {
                // Any other first element ends the search, so an ordinary XML document is not read
                // to its end.
                if (name != "html")
                    return {};
                in_html = true;
            } else if (name == "meta" &&
                       lowered(attr_value(t, tk.start + 1, tk.end, "http-equiv")) == "content-type") {
                std::string content = attr_value(t, tk.start + 1, tk.end, "content");
                // The search uses the lowered copy, but the result is cut from content. In
                // "text/html; charset=UTF-8", c is 11, the '=' is at 18, and the five characters
                // from 19 are returned.
                std::string l = lowered(content);
                size_t c = l.find("charset");
                if (c != std::string::npos) {
                    size_t k = c + 7;
                    while (k < content.size() && xmltok::is_space(content[k]))
                        ++k;
                    if (k < content.size() && content[k] == '=') {
                        ++k;
                        while (k < content.size() && xmltok::is_space(content[k]))
                            ++k;
                        size_t e = k;
                        while (e < content.size() && !xmltok::is_space(content[e]) && content[e] != ';')
                            ++e;
                        return content.substr(k, e - k);
                    }
                }
            }
        } else if (tk.kind == 0 && in_html) {
            // Kind 0 is treated as an end tag, whose name starts after the two characters "</".
            if (lowered(xmltok::tag_name_at(whole, tk.start + 2)) == "head")
                return {};
        }
        // Moves on by at least one byte even if a token ends where it began, so the loop cannot
        // stall.
        at = std::max(tk.end, at + 1);
    }
    return {};
}

// ---------------------------------------------------------------- conversions

size_t xmlDocument::utf16_to_utf8(const uint16_t *u, size_t n, char *buffer, size_t size)
{
    // Writes whole characters only and returns the bytes written, not counting the NUL. The NUL is
    // added only if there is room: "A€" fills a size of 4 with no NUL, while a size of 3 holds
    // just "A" and its NUL.
    size_t written = 0;
    for (size_t k = 0; k < n; ++k) {
        uint32_t c = u[k];
        size_t used = 1;
        if (c >= 0xD800 && c <= 0xDBFF && k + 1 < n && u[k + 1] >= 0xDC00 && u[k + 1] <= 0xDFFF) {
            c = ((c << 10) & 0xFFC00) + (u[k + 1] & 0x3FF) + 0x10000;
            used = 2;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = '?';
        }
        std::string enc;
        xmltok::append_utf8(enc, c);
        if (written + enc.size() > size)
            break;
        std::memcpy(buffer + written, enc.data(), enc.size());
        written += enc.size();
        k += used - 1;
    }
    if (written < size)
        buffer[written] = '\0';
    return written;
}

// With a null buffer it only counts, so a caller can measure first and then convert. No NUL is
// written and the buffer size is not checked; count units are always enough, because no UTF-8 byte
// yields more than one unit.
size_t xmlDocument::utf8_to_utf16(const char *utf8, size_t count, uint16_t *buffer)
{
    std::u16string u = utf16_from_utf8(std::string_view(utf8, count), nullptr);
    if (buffer)
        std::memcpy(buffer, u.data(), u.size() * 2);
    return u.size();
}

std::string xmlDocument::utf8_to_ansi(std::string_view t, int *lost)
{
    std::string out;
    // Counted locally and assigned at the end, so *lost is overwritten here, unlike in the UTF-16
    // and UTF-32 helpers.
    int loss = 0;
    std::mbstate_t st{};
    const unsigned char *s = reinterpret_cast<const unsigned char *>(t.data());
    size_t k = 0;
    char buf[MB_LEN_MAX];
    while (k < t.size()) {
        uint32_t cp = utf8_next(s, t.size(), &k);
        // Preset to wcrtomb's error value, so malformed bytes and code points above 0xFFFF, which
        // a 16-bit wchar_t cannot hold, take the same path as a character the locale lacks.
        size_t r = static_cast<size_t>(-1);
        if (cp != INVALID && cp <= 0xFFFF)
            r = std::wcrtomb(buf, static_cast<wchar_t>(cp), &st);
        if (r == static_cast<size_t>(-1)) {
            out += '?';
            ++loss;
            // The state is unspecified after a failed wcrtomb, so it must be reset before the next
            // character.
            st = std::mbstate_t{};
        } else {
            out.append(buf, r);
        }
    }
    if (lost)
        *lost = loss;
    return out;
}

std::string xmlDocument::ansi_to_utf8(std::string_view t, int *lost)
{
    std::string out;
    int loss = 0;
    std::mbstate_t st{};
    size_t k = 0;
    while (k < t.size()) {
        wchar_t wc;
        size_t r = std::mbrtowc(&wc, t.data() + k, t.size() - k, &st);
        // -1 is an invalid sequence and -2 one cut off by the end of the text. In both cases one
        // byte is given up and decoding restarts at the next with a fresh state, as -2 leaves a
        // partial character in the old one.
        if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) {
            out += '?';
            ++loss;
            ++k;
            st = std::mbstate_t{};
            continue;
        }
        // mbrtowc reports 0 for a NUL rather than its length; without this k would not move and
        // the loop would never end.
        if (r == 0)
            r = 1; // an embedded NUL
        // A wchar_t, not a char: a negative one lands above 0x10FFFF and is refused.
        uint32_t cp = static_cast<uint32_t>(wc); // NOLINT(bugprone-signed-char-misuse,cert-str34-c)
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            cp = '?';
            ++loss;
        }
        xmltok::append_utf8(out, cp);
        k += r;
    }
    if (lost)
        *lost = loss;
    return out;
}
