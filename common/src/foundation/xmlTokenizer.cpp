/*
 * Splits XML text into tokens, locates names and attributes inside a tag, and converts values
 * between escaped and plain form. next_token keeps no state: the caller passes the end of one
 * token as the start of the next until it gets TK_EOF. The byte after '<' picks a helper for the
 * kind of markup, and malformed markup becomes a TK_ERROR token that still covers its bytes, so a
 * scan can go on. Messages are collected only when a list is passed. scan_attributes builds on
 * tag_name_at and reports offsets into the text it was given, while escape and decode work on
 * single values and share the rules for what counts as a reference.
 */
#include "foundation/xmlTokenizer.h"

#include <algorithm>
#include <iterator>

namespace xmltok {

namespace {

// Ends a tag name in tag_name_at. Bytes of 0x80 and above are not stops, so UTF-8 names stay
// whole; the argument is unsigned so that such bytes do not turn negative.
bool is_name_stop(unsigned char c)
{
    switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '!':
    case '"':
    case '\'':
    case '/':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '\\':
        return true;
    default:
        return false;
    }
}

// Finds the first '>' at or after from whose preceding bytes complete the
// closer (e.g. "--" for "-->"); the closer must start at or after min_start.
size_t find_closer(std::string_view t, size_t from, std::string_view before, size_t min_start)
{
    for (size_t j = from; j < t.size(); ++j) {
        if (t[j] != '>' || j < before.size())
            continue;
        // b is where the closer would begin. In "<!-->" the dashes begin at 2 but a comment passes
        // min_start 4, so the dashes of the opener cannot also serve as the closer.
        size_t b = j - before.size();
        if (b >= min_start && t.compare(b, before.size(), before) == 0)
            return j;
    }
    return std::string_view::npos;
}

// Reports code at start and picks a point where scanning can resume. Callers pass a from beyond
// start, so the token is at least one byte long and the scan moves forward.
token error_token(std::string_view t, size_t start, size_t from, const char *code, std::vector<message> *msgs)
{
    if (msgs && code)
        msgs->push_back({code, nullptr, start});
    token tk;
    tk.kind = TK_ERROR;
    tk.start = start;
    for (size_t j = from; j < t.size(); ++j) {
        if (t[j] == '>') {
            tk.end = j + 1;
            return tk;
        }
        // Stop in front of '<' so that it can open the next token: "<<a>" gives a one-byte error
        // token and then the tag "<a>".
        if (t[j] == '<') {
            tk.end = j;
            return tk;
        }
    }
    // Neither '>' nor '<' was found, so the rest of the text joins the error and a second message
    // follows the one for code.
    if (msgs)
        msgs->push_back({"unterminated_tag_syntax", "tag", start});
    tk.end = t.size();
    return tk;
}

// Takes the whole rest of the text as one error token, so the next call at its end gives TK_EOF.
// The type names the construct that was left open.
token unterminated(std::string_view t, size_t start, const char *type, std::vector<message> *msgs)
{
    if (msgs)
        msgs->push_back({"unterminated_tag_syntax", type, start});
    token tk;
    tk.kind = TK_ERROR;
    tk.start = start;
    tk.end = t.size();
    return tk;
}

// Finds the '>' that ends a start tag. Quotes are honoured only right after '=' and optional
// whitespace, so the '>' in x="a>b" is skipped, but a quote elsewhere in the tag hides nothing.
token start_tag(std::string_view t, size_t i, std::vector<message> *msgs)
{
    const size_t n = t.size();
    size_t j = i + 1;
    while (j < n && !is_space(t[j]) && t[j] != '/' && t[j] != '>')
        ++j;
    // Together with unquoted_begin this remembers the last unquoted value, which decides below
    // whether a final '/' is part of that value or closes the tag.
    size_t unquoted_end = std::string_view::npos; // where an unquoted value ended
    size_t unquoted_begin = 0;
    while (j < n) {
        char c = t[j];
        if (c == '>') {
            token tk;
            tk.kind = 1;
            tk.start = i;
            tk.end = j + 1;
            if (t[j - 1] == '/') {
                tk.empty = true;
                // A '/' that belongs to an unquoted value: "<a x=x/>" stays open.
                if (unquoted_end == j && j - 1 >= unquoted_begin) {
                    // Look at the byte before the slash. In "<a x=x/>" it is 'x', so the slash is
                    // value text; in "<a x= />" it is a space, so the tag stays empty. The index
                    // is valid because a value has at least the tag name and '=' before it.
                    unsigned char prev = static_cast<unsigned char>(t[j - 2]);
                    if (!(is_space(prev) || prev == '"' || prev == '\''))
                        tk.empty = false;
                }
            }
            return tk;
        }
        if (c == '=' && t[j - 1] != '=') {
            ++j;
            while (j < n && is_space(t[j]))
                ++j;
            if (j >= n)
                break;
            if (t[j] == '"' || t[j] == '\'') {
                size_t q = t.find(t[j], j + 1);
                // A quote that is not closed makes the whole rest of the text an unterminated tag;
                // there is no fallback to an earlier '>'.
                if (q == std::string_view::npos)
                    break;
                j = q + 1;
            } else {
                unquoted_begin = j;
                // '/' does not stop an unquoted value, so paths such as x=a/b stay in one piece.
                while (j < n && !is_space(t[j]) && t[j] != '>')
                    ++j;
                unquoted_end = j;
            }
            continue;
        }
        ++j;
    }
    return unterminated(t, i, "start_tag", msgs);
}

// Finds the '>' that ends a document type by counting open declarations instead of matching square
// brackets. In "<!DOCTYPE a [<!ELEMENT b ANY>]>" the inner "<!E" raises depth to 1, the first '>'
// lowers it to 0, and the last '>' ends the token.
token doctype(std::string_view t, size_t i, std::vector<message> *msgs)
{
    const size_t n = t.size();
    size_t j = i + 2;
    int depth = 0;
    char quote = 0;
    while (j < n) {
        char c = t[j];
        // Inside a quoted literal only the same quote character matters, so '<' and '>' there
        // change neither depth nor the end of the token.
        if (quote) {
            if (c == quote)
                quote = 0;
            ++j;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '<' && j + 1 < n && t[j + 1] == '!') {
            if (j + 2 >= n)
                break;
            char d = t[j + 2];
            // These letters open a nested declaration that needs its own '>', as in "<!ATTLIST",
            // "<!ELEMENT", "<!ENTITY" and "<!NOTATION".
            if (d == 'A' || d == 'E' || d == 'N') {
                ++depth;
                j += 3;
                continue;
            }
            if (d == '-') {
                // Comments are skipped as a whole, because an apostrophe in one would otherwise
                // open a quote and a '>' would lower depth.
                size_t e = find_closer(t, j + 3, "--", j + 4);
                if (e == std::string_view::npos)
                    break;
                j = e + 1;
                continue;
            }
            // The error token starts at the doctype itself, not at the bad inner markup, and ends
            // at the first '>' or '<' after it.
            return error_token(t, i, j + 2, "doctype_tag_syntax", msgs);
        } else if (c == '<' && j + 1 < n && t[j + 1] == '?') {
            size_t e = find_closer(t, j + 2, "?", j + 2);
            if (e == std::string_view::npos)
                break;
            j = e + 1;
            continue;
        } else if (c == '>') {
            if (depth == 0) {
                token tk;
                tk.kind = 64;
                tk.start = i;
                tk.end = j + 1;
                return tk;
            }
            --depth;
        }
        ++j;
    }
    return unterminated(t, i, "document_type", msgs);
}

// Handles markup that ends with a fixed closer. min_start is the first byte after the opener and
// also bounds the closer, so "<?>" is not a complete processing instruction: its only '?' belongs
// to the opener.
token closed_by(std::string_view t, size_t i, int kind, std::string_view before, size_t min_start,
                const char *type, std::vector<message> *msgs)
{
    size_t e = find_closer(t, min_start, before, min_start);
    if (e == std::string_view::npos)
        return unterminated(t, i, type, msgs);
    token tk;
    tk.kind = kind;
    tk.start = i;
    tk.end = e + 1;
    return tk;
}

} // namespace

// Returns the token that starts at i. Except at the end of the text its end is greater than i, so
// a loop that feeds end back in terminates. msgs may be null.
token next_token(std::string_view t, size_t i, std::vector<message> *msgs)
{
    const size_t n = t.size();
    token tk;
    tk.start = i;
    if (i >= n) {
        tk.kind = TK_EOF;
        tk.end = n;
        return tk;
    }
    if (t[i] != '<') {
        size_t e = t.find('<', i);
        if (e == std::string_view::npos)
            e = n;
        tk.end = e;
        // Text runs up to the next '<' or the end of the input. It counts as whitespace, kind 4,
        // until one other byte makes it kind 2.
        tk.kind = 4;
        for (size_t j = i; j < e; ++j) {
            if (!is_space(t[j])) {
                tk.kind = 2;
                break;
            }
        }
        return tk;
    }
    if (i + 1 >= n)
        return unterminated(t, i, "tag", msgs);
    unsigned char c = static_cast<unsigned char>(t[i + 1]);
    // The test above 0x60 takes in the small letters and every byte from 0x80 up, so a tag name
    // may begin with a UTF-8 sequence. This relies on c being unsigned.
    if ((c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c > 0x60)
        return start_tag(t, i, msgs);
    if (c == '/') {
        // An end tag stops at the first '>', with no regard for quotes.
        size_t e = t.find('>', i + 2);
        if (e == std::string_view::npos)
            return unterminated(t, i, "end_tag", msgs);
        tk.kind = 0;
        tk.end = e + 1;
        return tk;
    }
    if (c == '?')
        return closed_by(t, i, 16, "?", i + 2, "processing_instruction", msgs);
    if (c == '!') {
        if (i + 2 >= n)
            return unterminated(t, i, "tag", msgs);
        char d = t[i + 2];
        if (d == '-') {
            if (i + 3 >= n)
                return unterminated(t, i, "comment", msgs);
            if (t[i + 3] != '-')
                return error_token(t, i, i + 3, "comment_tag_syntax", msgs);
            return closed_by(t, i, 32, "--", i + 4, "comment", msgs);
        }
        if (d == '[') {
            if (i + 3 >= n)
                return unterminated(t, i, "cdata_section", msgs);
            if (t[i + 3] != 'C')
                return error_token(t, i, i + 3, "cdata_section_syntax", msgs);
            // The opener "<![CDATA[" is nine bytes long, so in "<![CDATA[]]>" the closer starts at
            // offset 9, the earliest place allowed, and the section is empty.
            return closed_by(t, i, 8, "]]", std::min(i + 9, n), "cdata_section", msgs);
        }
        if (d == 'D')
            return doctype(t, i, msgs);
        return error_token(t, i, i + 2, "exclamation_tag_syntax", msgs);
    }
    // Reached for a '<' followed by something like a space or digit. "1 < 2" gives the text "1 "
    // and then an error token from the '<' on.
    return error_token(t, i, i + 1, "first_tag_syntax", msgs);
}

// Skips leading whitespace and returns the name as a view into t, not a copy. Even an empty result
// points into t, which scan_attributes needs to compute an offset from it.
std::string_view tag_name_at(std::string_view t, size_t pos)
{
    size_t j = pos;
    while (j < t.size() && is_space(t[j]))
        ++j;
    size_t b = j;
    while (j < t.size() && !is_name_stop(static_cast<unsigned char>(t[j])))
        ++j;
    // The clamping lets pos lie beyond the end of t: the result is then an empty view, where an
    // unclamped substr would throw.
    return t.substr(std::min(b, t.size()), j - std::min(b, j));
}

// Tests whether wanted begins with the whole of stored and then either ends or goes on with one of
// the listed delimiters. A stored "a" matches "a" and "a[1]" but not "ab".
bool name_matches(std::string_view stored, std::string_view wanted, bool icase)
{
    if (wanted.size() < stored.size())
        return false;
    if (wanted.size() > stored.size()) {
        char c = wanted[stored.size()];
        if (c != ' ' && c != '/' && c != '=' && c != '[' && c != ']')
            return false;
    }
    bool folding = icase;
    for (size_t k = 0; k < stored.size(); ++k) {
        unsigned char a = static_cast<unsigned char>(stored[k]);
        unsigned char b = static_cast<unsigned char>(wanted[k]);
        if (folding) {
            if (a >= 'A' && a <= 'Z')
                a = static_cast<unsigned char>(a + 32);
            if (b >= 'A' && b <= 'Z')
                b = static_cast<unsigned char>(b + 32);
        }
        if (a != b)
            return false;
        // Case folding ends after the first non-ASCII byte, and what follows must match exactly.
        // stack_key stops lowering at the same point, so the two must be changed together.
        if (a >= 0x80)
            folding = false;
    }
    return true;
}

// Builds a key that can be compared byte for byte: with icase, two names that differ only in ASCII
// case before any non-ASCII byte get the same key.
std::string stack_key(std::string_view name, bool icase)
{
    std::string key(name);
    if (icase) {
        for (char &ch : key) {
            unsigned char c = static_cast<unsigned char>(ch);
            if (c >= 0x80)
                break;
            if (c >= 'A' && c <= 'Z')
                ch = static_cast<char>(c + 32);
        }
    }
    return key;
}

// Lists the attributes of the tag whose name is at or after begin, reading nothing at or past end.
// insert_at, if given, receives the offset just after the last attribute, or after the name if
// there is none, so it lies before any closing '/' or '>'.
std::vector<attribute> scan_attributes(std::string_view t, size_t begin, size_t end, size_t *insert_at)
{
    std::vector<attribute> out;
    end = std::min(end, t.size());
    begin = std::min(begin, end);
    std::string_view name = tag_name_at(t.substr(0, end), begin);
    // Turns the view back into an offset in t, which works because the name shares its storage.
    size_t j = static_cast<size_t>(name.data() - t.data()) + name.size();
    if (name.empty())
        j = std::max(j, begin);
    size_t last = j;
    auto is_value_stop = [](unsigned char c) { return is_space(c) || c == '>'; };
    while (j < end) {
        unsigned char c = static_cast<unsigned char>(t[j]);
        if (is_space(c)) {
            ++j;
            continue;
        }
        if (c == '>' || c == '?' || c == '/')
            break;
        // A quoted string where a name is expected yields no attribute and leaves last unchanged.
        // If it is not closed before end, the scan finishes.
        if (c == '"' || c == '\'') {
            size_t q = t.substr(0, end).find(static_cast<char>(c), j + 1);
            j = q == std::string_view::npos ? end : q + 1;
            continue;
        }
        attribute a;
        a.name_start = j;
        while (j < end) {
            unsigned char d = static_cast<unsigned char>(t[j]);
            if (is_space(d) || d == '/' || d == '=' || d == '>' || d == '?')
                break;
            ++j;
        }
        a.name_len = j - a.name_start;
        // The item is the value with its quotes. For x="1" at offset 0 it spans 2 to 5, while the
        // value starts at 3 with length 1. Without a value it stays empty, right after the name.
        a.item_start = a.item_end = j;
        last = j;
        // Look ahead with a separate index: if no '=' follows the whitespace, j and last must stay
        // right behind the name.
        size_t k = j;
        while (k < end && is_space(t[k]))
            ++k;
        if (k < end && t[k] == '=') {
            ++k;
            while (k < end && is_space(t[k]))
                ++k;
            a.has_value = true;
            a.item_start = k;
            if (k < end && (t[k] == '"' || t[k] == '\'')) {
                a.quoted = true;
                size_t q = t.substr(0, end).find(t[k], k + 1);
                a.value_start = k + 1;
                // With no closing quote before end, the value takes everything up to end and the
                // item stops there too.
                if (q == std::string_view::npos) {
                    a.value_len = end - a.value_start;
                    a.item_end = end;
                } else {
                    a.value_len = q - a.value_start;
                    a.item_end = q + 1;
                }
            } else {
                a.value_start = k;
                size_t e = k;
                while (e < end && !is_value_stop(static_cast<unsigned char>(t[e])))
                    ++e;
                a.value_len = e - k;
                a.item_end = e;
            }
            j = a.item_end;
            last = j;
        }
        out.push_back(a);
        if (a.name_len == 0 && !a.has_value)
            break; // cannot happen with the stops above; guards progress
    }
    if (insert_at)
        *insert_at = last;
    return out;
}

// ---- values ----

namespace {

// One row of the table below. Rows must stay in byte order, capitals before small letters, because
// lookup_exact does a binary search; a code point of 0 would read as not found.
struct entity {
    const char *name;
    uint32_t cp;
};

// The HTML 4 entity names and "apos", sorted by name bytes.
constexpr entity ENTITIES[] = {
    {"AElig", 198},    {"Aacute", 193},  {"Acirc", 194},   {"Agrave", 192},  {"Alpha", 913},
    {"Aring", 197},    {"Atilde", 195},  {"Auml", 196},    {"Beta", 914},    {"Ccedil", 199},
    {"Chi", 935},      {"Dagger", 8225}, {"Delta", 916},   {"ETH", 208},     {"Eacute", 201},
    {"Ecirc", 202},    {"Egrave", 200},  {"Epsilon", 917}, {"Eta", 919},     {"Euml", 203},
    {"Gamma", 915},    {"Iacute", 205},  {"Icirc", 206},   {"Igrave", 204},  {"Iota", 921},
    {"Iuml", 207},     {"Kappa", 922},   {"Lambda", 923},  {"Mu", 924},      {"Ntilde", 209},
    {"Nu", 925},       {"OElig", 338},   {"Oacute", 211},  {"Ocirc", 212},   {"Ograve", 210},
    {"Omega", 937},    {"Omicron", 927}, {"Oslash", 216},  {"Otilde", 213},  {"Ouml", 214},
    {"Phi", 934},      {"Pi", 928},      {"Prime", 8243},  {"Psi", 936},     {"Rho", 929},
    {"Scaron", 352},   {"Sigma", 931},   {"THORN", 222},   {"Tau", 932},     {"Theta", 920},
    {"Uacute", 218},   {"Ucirc", 219},   {"Ugrave", 217},  {"Upsilon", 933}, {"Uuml", 220},
    {"Xi", 926},       {"Yacute", 221},  {"Yuml", 376},    {"Zeta", 918},    {"aacute", 225},
    {"acirc", 226},    {"acute", 180},   {"aelig", 230},   {"agrave", 224},  {"alefsym", 8501},
    {"alpha", 945},    {"amp", 38},      {"and", 8743},    {"ang", 8736},    {"apos", 39},
    {"aring", 229},    {"asymp", 8776},  {"atilde", 227},  {"auml", 228},    {"bdquo", 8222},
    {"beta", 946},     {"brvbar", 166},  {"bull", 8226},   {"cap", 8745},    {"ccedil", 231},
    {"cedil", 184},    {"cent", 162},    {"chi", 967},     {"circ", 710},    {"clubs", 9827},
    {"cong", 8773},    {"copy", 169},    {"crarr", 8629},  {"cup", 8746},    {"curren", 164},
    {"dArr", 8659},    {"dagger", 8224}, {"darr", 8595},   {"deg", 176},     {"delta", 948},
    {"diams", 9830},   {"divide", 247},  {"eacute", 233},  {"ecirc", 234},   {"egrave", 232},
    {"empty", 8709},   {"emsp", 8195},   {"ensp", 8194},   {"epsilon", 949}, {"equiv", 8801},
    {"eta", 951},      {"eth", 240},     {"euml", 235},    {"euro", 8364},   {"exist", 8707},
    {"fnof", 402},     {"forall", 8704}, {"frac12", 189},  {"frac14", 188},  {"frac34", 190},
    {"frasl", 8260},   {"gamma", 947},   {"ge", 8805},     {"gt", 62},       {"hArr", 8660},
    {"harr", 8596},    {"hearts", 9829}, {"hellip", 8230}, {"iacute", 237},  {"icirc", 238},
    {"iexcl", 161},    {"igrave", 236},  {"image", 8465},  {"infin", 8734},  {"int", 8747},
    {"iota", 953},     {"iquest", 191},  {"isin", 8712},   {"iuml", 239},    {"kappa", 954},
    {"lArr", 8656},    {"lambda", 955},  {"lang", 9001},   {"laquo", 171},   {"larr", 8592},
    {"lceil", 8968},   {"ldquo", 8220},  {"le", 8804},     {"lfloor", 8970}, {"lowast", 8727},
    {"loz", 9674},     {"lrm", 8206},    {"lsaquo", 8249}, {"lsquo", 8216},  {"lt", 60},
    {"macr", 175},     {"mdash", 8212},  {"micro", 181},   {"middot", 183},  {"minus", 8722},
    {"mu", 956},       {"nabla", 8711},  {"nbsp", 160},    {"ndash", 8211},  {"ne", 8800},
    {"ni", 8715},      {"not", 172},     {"notin", 8713},  {"nsub", 8836},   {"ntilde", 241},
    {"nu", 957},       {"oacute", 243},  {"ocirc", 244},   {"oelig", 339},   {"ograve", 242},
    {"oline", 8254},   {"omega", 969},   {"omicron", 959}, {"oplus", 8853},  {"or", 8744},
    {"ordf", 170},     {"ordm", 186},    {"oslash", 248},  {"otilde", 245},  {"otimes", 8855},
    {"ouml", 246},     {"para", 182},    {"part", 8706},   {"permil", 8240}, {"perp", 8869},
    {"phi", 966},      {"pi", 960},      {"piv", 982},     {"plusmn", 177},  {"pound", 163},
    {"prime", 8242},   {"prod", 8719},   {"prop", 8733},   {"psi", 968},     {"quot", 34},
    {"rArr", 8658},    {"radic", 8730},  {"rang", 9002},   {"raquo", 187},   {"rarr", 8594},
    {"rceil", 8969},   {"rdquo", 8221},  {"real", 8476},   {"reg", 174},     {"rfloor", 8971},
    {"rho", 961},      {"rlm", 8207},    {"rsaquo", 8250}, {"rsquo", 8217},  {"sbquo", 8218},
    {"scaron", 353},   {"sdot", 8901},   {"sect", 167},    {"shy", 173},     {"sigma", 963},
    {"sigmaf", 962},   {"sim", 8764},    {"spades", 9824}, {"sub", 8834},    {"sube", 8838},
    {"sum", 8721},     {"sup", 8835},    {"sup1", 185},    {"sup2", 178},    {"sup3", 179},
    {"supe", 8839},    {"szlig", 223},   {"tau", 964},     {"there4", 8756}, {"theta", 952},
    {"thetasym", 977}, {"thinsp", 8201}, {"thorn", 254},   {"tilde", 732},   {"times", 215},
    {"trade", 8482},   {"uArr", 8657},   {"uacute", 250},  {"uarr", 8593},   {"ucirc", 251},
    {"ugrave", 249},   {"uml", 168},     {"upsih", 978},   {"upsilon", 965}, {"uuml", 252},
    {"weierp", 8472},  {"xi", 958},      {"yacute", 253},  {"yen", 165},     {"yuml", 255},
    {"zeta", 950},     {"zwj", 8205},    {"zwnj", 8204},
};

uint32_t lookup_exact(std::string_view name)
{
    auto it =
        std::lower_bound(std::begin(ENTITIES), std::end(ENTITIES), name,
                         [](const entity &e, std::string_view n) { return std::string_view(e.name) < n; });
    if (it != std::end(ENTITIES) && std::string_view(it->name) == name)
        return it->cp;
    return 0;
}

bool is_hex(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A reference name (the bytes between '&' and ';') to its code point, 0 when
// it is not a reference.
uint32_t reference_code_point(std::string_view name)
{
    if (name.empty())
        return 0;
    if (name[0] != '#')
        return entity_code_point(name);
    // "#xE9" is read as hex from index 2: 14, then 14 * 16 + 9 = 233. A bare "#" or "#x" has no
    // digits and is refused.
    bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    size_t k = hex ? 2 : 1;
    if (k >= name.size())
        return 0;
    uint32_t cp = 0;
    for (; k < name.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(name[k]);
        uint32_t v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (hex && is_hex(c))
            v = static_cast<uint32_t>((c | 0x20) - 'a' + 10);
        else
            return 0;
        cp = cp * (hex ? 16 : 10) + v;
        // Checking after each digit keeps cp small enough that the next multiplication cannot
        // overflow 32 bits, however many digits follow.
        if (cp > 0x10FFFF)
            return 0; // too large: not a reference
    }
    if (cp >= 0xD800 && cp <= 0xDFFF)
        return 0; // surrogates have no UTF-8 form
    return cp;
}

// Decides which bytes escape accepts between '&' and ';'. '#' may only come first and digits only
// later, so both "#65" and "amp" pass.
bool is_ref_byte(unsigned char c, bool first)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80)
        return true;
    if (first)
        return c == '#';
    return c == '-' || c == '.' || (c >= '0' && c <= '9');
}

} // namespace

// The exact spelling is tried first because case can matter: "Eacute" is 201 and "eacute" is 233.
// Only when that fails is the lowercase form tried, so "NBSP" gives 160. Returns 0 for an unknown
// name.
uint32_t entity_code_point(std::string_view name)
{
    uint32_t cp = lookup_exact(name);
    if (cp)
        return cp;
    std::string lowered(name);
    bool changed = false;
    for (char &ch : lowered) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch + 32);
            changed = true;
        }
    }
    return changed ? lookup_exact(lowered) : 0;
}

// Appends one code point as one to four bytes, the lead byte holding the top bits and each later
// byte six more. For 233 (0xE9) these are 0xC3 and 0xA9. It does not check its input;
// reference_code_point filters out surrogates and values above 0x10FFFF.
void append_utf8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string escape(std::string_view v, uint32_t flags)
{
    const bool attr = flags & ESCAPE_ATTRIBUTE;
    // With this bit set, text that already looks like a reference is copied unchanged; otherwise
    // "&lt;" becomes "&amp;lt;".
    const bool keep_refs = flags & 0x8;
    std::string out;
    out.reserve(v.size() + 8);
    for (size_t k = 0; k < v.size(); ++k) {
        char c = v[k];
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            if (attr)
                out += "&quot;";
            else
                out += c;
            break;
        case '\'':
            if (attr)
                out += "&apos;";
            else
                out += c;
            break;
        case '&': {
            if (keep_refs && k + 1 < v.size() && is_ref_byte(static_cast<unsigned char>(v[k + 1]), true)) {
                size_t e = k + 2;
                while (e < v.size() && is_ref_byte(static_cast<unsigned char>(v[e]), false))
                    ++e;
                // Only the shape is checked, not whether the name is known, so "&foo;" is kept
                // too. An '&' without a closing ';' falls through to "&amp;".
                if (e < v.size() && v[e] == ';') {
                    out.append(v.substr(k, e + 1 - k));
                    // Leave k on the ';' so that the loop's increment moves past it.
                    k = e;
                    break;
                }
            }
            out += "&amp;";
            break;
        }
        default:
            out += c;
        }
    }
    return out;
}

// Replaces references by their characters in a single pass, so "&amp;lt;" becomes "&lt;" and is
// not decoded again. Bit 0x100 drops whitespace at both ends; 0x200 does that too and also shrinks
// inner runs to one space. "  a  b " gives "a  b" with the first and "a b" with the second.
std::string decode(std::string_view v, uint32_t mode)
{
    const bool trim = mode & 0x100;
    const bool collapse = mode & 0x200;
    std::string out;
    out.reserve(v.size());
    size_t pending_space = 0; // whitespace held back while trimming or collapsing
    size_t pending_from = 0;
    bool started = false;
    // Writes the held whitespace once something follows it. Whitespace at the end of the value is
    // never flushed, which is how trailing space disappears.
    auto flush = [&]() {
        if (pending_space) {
            if (collapse)
                out.push_back(' ');
            else
                out.append(v.substr(pending_from, pending_space));
            pending_space = 0;
        }
    };
    for (size_t k = 0; k < v.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(v[k]);
        if ((trim || collapse) && is_space(c)) {
            // Before the first output there is nothing to separate, so leading whitespace is
            // dropped instead of held.
            if (started) {
                if (!pending_space)
                    pending_from = k;
                ++pending_space;
            }
            continue;
        }
        if (c == '&') {
            // The ';' must be within ten bytes of the '&', which leaves nine for the name. The
            // longest table name, "thetasym", and "#x10FFFF" both need eight. The limit also keeps
            // a lone '&' from searching the whole value.
            size_t limit = std::min(v.size(), k + 11);
            size_t semi = std::string_view::npos;
            for (size_t e = k + 1; e < limit; ++e) {
                unsigned char d = static_cast<unsigned char>(v[e]);
                if (d == ';') {
                    semi = e;
                    break;
                }
                if (d >= 0x80)
                    break;
            }
            if (semi != std::string_view::npos) {
                uint32_t cp = reference_code_point(v.substr(k + 1, semi - k - 1));
                if (cp) {
                    // A decoded character counts as content even if it is a space, so "&#32;"
                    // survives trimming and collapsing.
                    flush();
                    started = true;
                    append_utf8(out, cp);
                    k = semi;
                    continue;
                }
            }
        }
        // An '&' that starts no valid reference also ends up here and is copied as it is, with the
        // bytes after it handled as ordinary text.
        flush();
        started = true;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

} // namespace xmltok
