// The reader of the system's JSON dialect: a recursive descent over the text
// with a bounded nesting depth.
#include "FJson.h"

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace {

// Parses text by recursive descent into an FJson tree. parse copies the input, resets the position
// and error, empties the root and requires an object; the _read functions then share the cursor
// _pos, which _expect moves past blanks and one wanted character. Each reads into a target, and
// _slot decides whether the value replaces that target or is appended to it. A false return
// unwinds the whole descent, leaving in the root what was read so far. Text after the root's
// closing brace is not looked at.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Numbers are read the same whatever locale the program runs in.
locale_t c_locale()
{
    // Created once and kept for the life of the process. newlocale can return null, and
    // _read_number has a fallback for that.
    static locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

} // namespace

bool FJsonReader::parse(const std::string &text, FJson &root)
{
    return parse(text.data(), text.size(), root);
}

bool FJsonReader::parse(const char *text, FJson &root)
{
    // A null pointer is parsed as empty text, which fails for lack of the root '{'.
    return parse(text ? text : "", text ? std::strlen(text) : 0, root);
}

namespace {
std::atomic<uint64_t> parses{0};
} // namespace

uint64_t FJsonReader::parse_count()
{
    // Relaxed order is enough because the count does not publish other data.
    return parses.load(std::memory_order_relaxed);
}

bool FJsonReader::parse(const char *text, size_t length, FJson &root)
{
    // The other overloads forward here, so each call counts once, failed parses included.
    parses.fetch_add(1, std::memory_order_relaxed);
    _pos = 0;
    _error.clear();
    // The length is given explicitly, so zero bytes inside the text are kept.
    _text.assign(text ? text : "", text ? length : 0);
    _length = _text.size();
    // A fresh value, so that a root that held an array does not collect the
    // object as an element.
    root = FJson();
    if (!_expect('{')) {
        _error = "Expecting '{' for root object.";
        return false;
    }
    return _read_object(root, 1);
}

bool FJsonReader::_fail(const char *text)
{
    _error = text;
    return false;
}

void FJsonReader::_skip_blanks()
{
    while (_pos < _length && is_blank(_text[_pos]))
        ++_pos;
}

// On a mismatch the blanks stay skipped but the character is not consumed. That lets _read_value
// try several openings in turn and then look at _text[_pos] directly.
bool FJsonReader::_expect(char c)
{
    _skip_blanks();
    if (_pos < _length && _text[_pos] == c) {
        ++_pos;
        return true;
    }
    return false;
}

// Where a value read for target goes: appended when target is an array.
FJson &FJsonReader::_slot(FJson &target)
{
    // Each call on an array appends an element, so a reader must call this once per value. The
    // reference holds until the next append to the same array; a nested value is finished before
    // its sibling is added.
    if (target.type() == JT_ARRAY) {
        target.push_back(FJson());
        return target[target.size() - 1];
    }
    return target;
}

bool FJsonReader::_read_value(FJson &target, unsigned depth)
{
    if (_expect('{'))
        return _read_object(target, depth + 1);
    if (_expect('['))
        return _read_array(target, depth + 1);
    if (_expect('"')) {
        std::string s;
        if (!_read_string_body(s))
            return false;
        // The slot is taken after the string was read whole, so a broken string adds no element.
        _slot(target) = FJson(s);
        return true;
    }
    if (_pos >= _length)
        return false;
    char c = _text[_pos];
    if (c == 't' || c == 'f')
        return _read_bool(target);
    if (c == 'n')
        return _read_null(target);
    if (is_digit(c) || c == '+' || c == '-' || c == '.')
        return _read_number(target);
    // Anything else is left for the caller: a missing value reads as nothing.
    return true;
}

bool FJsonReader::_read_object(FJson &target, unsigned depth)
{
    // The root has depth 1 and each nested object or array adds one, so 512 levels pass and the
    // 513th fails. This bounds the use of the call stack.
    if (depth > MAX_DEPTH)
        return _fail("Nesting too deep.");
    FJson &obj = _slot(target);
    if (obj.type() != JT_OBJECT)
        obj = FJson(JT_OBJECT);
    if (_expect('}'))
        return true; // the writer's empty object
    if (!_read_member(obj, depth))
        return false;
    // A comma must be followed by another member, so {"a":1,} fails at the missing key.
    while (_expect(','))
        if (!_read_member(obj, depth))
            return false;
    if (!_expect('}'))
        return _fail("unterminated object, Expecting '}'.");
    return true;
}

bool FJsonReader::_read_member(FJson &object, unsigned depth)
{
    if (!_expect('"'))
        return _fail("Expecting '\"' for key.");
    std::string key;
    if (!_read_string_body(key))
        return false;
    if (!_expect(':'))
        return _fail("Expecting ':'");
    // std::map does not relocate its nodes, so this reference stays valid while nested values are
    // read.
    FJson &member = object[key];
    // Makes the last of duplicate keys win. Without it, {"a":[1],"a":2} would find an array in the
    // slot and append to it, giving [1,2] instead of 2.
    member = FJson();
    return _read_value(member, depth);
}

bool FJsonReader::_read_array(FJson &target, unsigned depth)
{
    if (depth > MAX_DEPTH)
        return _fail("Nesting too deep.");
    FJson &arr = _slot(target);
    if (arr.type() != JT_ARRAY)
        arr = FJson(JT_ARRAY);
    // For [] this meets the ']' and appends nothing. A gap adds nothing either: [1,,2] gives two
    // elements.
    if (!_read_value(arr, depth))
        return false;
    while (_expect(','))
        if (!_read_value(arr, depth))
            return false;
    if (!_expect(']'))
        return _fail("Expecting ']' for array");
    return true;
}

// Expects the opening quote to be consumed already and consumes the closing one. Unescaped bytes,
// raw line breaks included, are taken as they are.
bool FJsonReader::_read_string_body(std::string &out)
{
    out.clear();
    while (_pos < _length) {
        char c = _text[_pos++];
        if (c == '"')
            return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (_pos >= _length)
            return _fail("Invalid escape code.");
        // Consumed together with its backslash, so an escaped quote does not end the string.
        char e = _text[_pos++];
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'v':
            out += '\v';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case '"':
            out += '"';
            break;
        case '\'':
            out += '\'';
            break;
        case '/':
            out += '/';
            break;
        case '?':
            out += '?';
            break;
        case '\\':
            out += '\\';
            break;
        case 'a':
            out += '\a';
            break;
        default:
            return _fail("Invalid escape code.");
        }
    }
    return _fail("Expecting '\"' for string.");
}

bool FJsonReader::_read_bool(FJson &target)
{
    size_t start = _pos;
    // Collects the whole run of letters found in "true" and "false" before comparing, so "trues"
    // is refused as one word. strchr also matches the terminating zero, hence the separate test
    // for a zero byte.
    while (_pos < _length && std::strchr("aeflrstu", _text[_pos]) != nullptr && _text[_pos] != '\0')
        ++_pos;
    if (_pos >= _length)
        return _fail("unterminated boolean object.");
    std::string word = _text.substr(start, _pos - start);
    if (word == "true")
        _slot(target) = FJson(true);
    else if (word == "false")
        _slot(target) = FJson(false);
    else
        return _fail("unrecognizable boolean object.");
    return true;
}

bool FJsonReader::_read_null(FJson &target)
{
    size_t start = _pos;
    while (_pos < _length && (_text[_pos] == 'l' || _text[_pos] == 'n' || _text[_pos] == 'u'))
        ++_pos;
    // A word that reaches the end of the text is an error, because at least the root's '}' must
    // still follow. Booleans and numbers apply the same rule.
    if (_pos >= _length)
        return _fail("unterminated object.");
    if (_text.compare(start, _pos - start, "null") != 0)
        return _fail("unrecognizable null object.");
    _slot(target) = FJson();
    return true;
}

bool FJsonReader::_read_number(FJson &target)
{
    size_t start = _pos;
    while (_pos < _length) {
        char c = _text[_pos];
        // Signs and dots are collected anywhere and judged below. An exponent is not: 1e5 stops at
        // the 'e', and the enclosing object or array then fails on it.
        if (!is_digit(c) && c != '+' && c != '-' && c != '.')
            break;
        ++_pos;
    }
    if (_pos >= _length)
        return _fail("unterminated number object.");
    std::string num = _text.substr(start, _pos - start);
    // Normalises the start for the digit check: "+5" becomes "5", and ".5" and "+.5" become "0.5".
    // "-.5" is not rewritten and is refused.
    if (!num.empty() && num[0] == '+')
        num.erase(0, 1);
    if (!num.empty() && num[0] == '.')
        num.insert(0, "0");

    size_t i = (!num.empty() && num[0] == '-') ? 1 : 0;
    // After the optional '-' a digit is required.
    if (i >= num.size() || !is_digit(num[i]))
        return _fail("Expecting number ('+' '-' '0~9' '.').");
    bool dot = false;
    // Refuses signs inside the number, such as "1-2", and a second dot. A trailing dot passes, so
    // "5." is the double 5.
    for (; i < num.size(); ++i) {
        if (is_digit(num[i]))
            continue;
        if (num[i] != '.')
            return _fail("Expecting number ('+' '-' '0~9' '.').");
        if (dot)
            return _fail("Multiable dot in number.");
        dot = true;
    }
    if (dot) {
        locale_t loc = c_locale();
        // Under a locale with a decimal comma, plain strtod would stop at the '.' and read 1.5 as
        // 1.
        double d = loc ? strtod_l(num.c_str(), nullptr, loc) : std::strtod(num.c_str(), nullptr);
        _slot(target) = FJson(d);
    } else {
        // strtoll saturates instead of overflowing; the low 32 bits are kept.
        long long v = std::strtoll(num.c_str(), nullptr, 10);
        // Without a dot the result is JT_INT whatever its size: 4294967295 is stored as -1, which
        // asUInt turns back, and 4294967296 is stored as 0.
        _slot(target) =
            FJson(static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v))));
    }
    return true;
}
