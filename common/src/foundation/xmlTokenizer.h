#pragma once
// The XML tokenizer, name rules, attribute scanning and value coding used by
// xmlDocument. Every routine works on a string_view and never reads past its
// end; offsets are byte offsets into that view.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xmltok {

// Token kinds beyond the node kinds of xmlDocument.h.
constexpr int TK_ERROR = -1;
constexpr int TK_EOF = -2;

struct message {
    const char *code;
    const char *type; // "unterminated_tag_syntax" only, else null
    size_t offset;
};

struct token {
    int kind = TK_EOF;  // node kind (0 end tag, 1 start tag, 2 text, ...), TK_ERROR or TK_EOF
    size_t start = 0;   // first byte
    size_t end = 0;     // one past the last byte
    bool empty = false; // start tag that is an empty-element tag
};

inline bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Reads the token at offset. Messages about syntax errors go to msgs when given.
token next_token(std::string_view text, size_t offset, std::vector<message> *msgs);

// A tag name read from pos (the byte after '<', "</" or "<?"): whitespace is
// skipped, then the name runs to a byte that cannot be part of it.
std::string_view tag_name_at(std::string_view text, size_t pos);

// Compares a stored name with the start of a wanted name: the wanted name must
// continue with its end or one of ' ', '/', '=', '[', ']' after the stored
// name's bytes. With icase, ASCII letters compare without case until a byte
// of 0x80 or above has matched.
bool name_matches(std::string_view stored, std::string_view wanted, bool icase);

// The key under which a name is found on the parser's open-element stack.
std::string stack_key(std::string_view name, bool icase);

struct attribute {
    size_t name_start = 0;
    size_t name_len = 0;
    bool has_value = false;
    bool quoted = false;
    size_t value_start = 0; // inside the quotes when quoted
    size_t value_len = 0;
    size_t item_start = 0; // value with its quotes (name end when there is no value)
    size_t item_end = 0;
};

// Scans the attributes of the tag text [begin, end) where begin is the byte
// after '<' (or "<?"). Returns them in order; insert_at gets the offset just
// after the last attribute (or the tag name).
std::vector<attribute> scan_attributes(std::string_view text, size_t begin, size_t end, size_t *insert_at);

// Value coding.
enum : uint32_t {
    ESCAPE_ATTRIBUTE = 0x10000
}; // added to the node flags for attributes
std::string escape(std::string_view value, uint32_t flags);
std::string decode(std::string_view value, uint32_t mode_flags);
// Code point of a named entity (exact name first, then with A-Z lowered), 0 if unknown.
uint32_t entity_code_point(std::string_view name);
void append_utf8(std::string &out, uint32_t cp);

} // namespace xmltok
