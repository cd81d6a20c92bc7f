// The JSON value and its writers.
#include "FJson.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

// Implements a tagged value: the type field decides which of the scalar union, string, map or
// vector is read. Creating accessors pass through _become, which turns a null into the wanted
// container or ends the process, while const accessors fall back to one shared null. Conversions
// switch on the type and throw one of these pointers when no rule fits. Both writers recurse
// through _write_value, appending to a single string and using the mutable _indent of each
// container as working state.
const char *const FJSON_ERR_INT = "Type can not convert to int.";
const char *const FJSON_ERR_DOUBLE = "Type can not convert to double.";
const char *const FJSON_ERR_STRING = "Type can not convert to string.";

namespace {

// Condition texts handed to _become and printed when it refuses: A1 by the keyed operator[], A2 by
// _element and push_back.
const char *const A1 = "JT_NULL == _value_type || JT_OBJECT == _value_type";
const char *const A2 = "JT_NULL == _value_type || JT_ARRAY == _value_type";

[[noreturn]] void assertion_failed(const char *text)
{
    std::fprintf(stderr, "FJson: assertion failed: %s\n", text);
    std::abort();
}

// A double truncated towards zero into 64 bits without undefined behaviour:
// NaN gives 0, values beyond the range saturate.
int64_t truncate_double(double d)
{
    // NaN has to be caught first: it fails both range comparisons and would reach the cast, which
    // is undefined for it.
    if (std::isnan(d))
        return 0;
    // As a double this literal rounds to 2^63, the first value that does not fit, so >= is exact;
    // the next double below it still converts.
    if (d >= 9223372036854775807.0)
        return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

// Appends text as a quoted string. Bytes without a case here, UTF-8 and other control characters
// included, are copied unchanged.
void write_escaped(std::string &out, const std::string &text)
{
    out += '"';
    for (char ch : text) {
        switch (ch) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        // \a and \v are not standard JSON escapes; _read_string_body in the reader decodes both.
        case '\a':
            out += "\\a";
            break;
        case '\v':
            out += "\\v";
            break;
        default:
            out += ch;
            break;
        }
    }
    out += '"';
}

} // namespace

FJson::FJson() : _scalar{}, _value_type(JT_NULL), _indent(0)
{
    _scalar.d = 0;
}

FJson::FJson(FJsonType type) : FJson()
{
    _value_type = type;
}

FJson::FJson(const std::string &text) : FJson()
{
    _value_type = JT_STRING;
    _string = text;
}

// A null pointer gives an empty string value, not a JSON null.
FJson::FJson(const char *text) : FJson()
{
    _value_type = JT_STRING;
    if (text)
        _string = text;
}

FJson::FJson(bool value) : FJson()
{
    _value_type = JT_BOOL;
    _scalar.b = value;
}

FJson::FJson(int32_t value) : FJson()
{
    _value_type = JT_INT;
    _scalar.i = value;
}

FJson::FJson(uint32_t value) : FJson()
{
    _value_type = JT_UINT;
    _scalar.u = value;
}

FJson::FJson(double value) : FJson()
{
    _value_type = JT_DOUBLE;
    _scalar.d = value;
}

// Copies just the container the type selects. The indent starts at 0 because it belongs to a write
// in progress, not to the value.
FJson::FJson(const FJson &other) : _scalar(other._scalar), _value_type(other._value_type), _indent(0)
{
    switch (_value_type) {
    case JT_OBJECT:
        _object = other._object;
        break;
    case JT_STRING:
        _string = other._string;
        break;
    case JT_ARRAY:
        _array = other._array;
        break;
    default:
        break;
    }
}

// The source keeps its type tag while its contents are taken, so a moved-from object still reports
// JT_OBJECT. Being noexcept lets a growing std::vector move its elements instead of copying them.
FJson::FJson(FJson &&other) noexcept
    : _scalar(other._scalar),
      _string(std::move(other._string)),
      _object(std::move(other._object)),
      _array(std::move(other._array)),
      _value_type(other._value_type),
      _indent(0)
{}

FJson &FJson::operator=(const FJson &other)
{
    if (this != &other) {
        // The full copy is made before anything is replaced, because other may live inside this
        // value, as in v = v["a"]. It also leaves the target unchanged if copying throws.
        FJson copy(other);
        *this = std::move(copy);
    }
    return *this;
}

FJson &FJson::operator=(FJson &&other) noexcept
{
    if (this != &other) {
        _scalar = other._scalar;
        _string = std::move(other._string);
        _object = std::move(other._object);
        _array = std::move(other._array);
        _value_type = other._value_type;
    }
    return *this;
}

FJson::~FJson() = default;

// One constant built on first use and alive until the process exits, so returned references stay
// valid and lookups can be chained: get("a").get("b") is null when "a" is missing.
const FJson &FJson::null_value()
{
    static const FJson null;
    return null;
}

// Strings and scalars keep their value.
void FJson::clear()
{
    if (_value_type == JT_ARRAY)
        _array.clear();
    else if (_value_type == JT_OBJECT)
        _object.clear();
}

int32_t FJson::asInt() const
{
    switch (_value_type) {
    case JT_NULL:
        return 0;
    case JT_BOOL:
        return _scalar.b ? 1 : 0;
    case JT_INT:
        return _scalar.i;
    case JT_UINT:
        // Values above 2147483647 wrap: 4294967295 becomes -1.
        return static_cast<int32_t>(_scalar.u);
    case JT_DOUBLE:
        // Truncates to 64 bits, then keeps the low 32: 3000000000.0 becomes -1294967296, and 1e19
        // saturates first and ends as -1.
        return static_cast<int32_t>(static_cast<uint32_t>(truncate_double(_scalar.d)));
    // Strings are not parsed, so even "12" throws, as do objects and arrays.
    default:
        throw FJSON_ERR_INT;
    }
}

uint32_t FJson::asUInt() const
{
    switch (_value_type) {
    case JT_NULL:
        return 0;
    case JT_BOOL:
        return _scalar.b ? 1 : 0;
    case JT_INT:
        return static_cast<uint32_t>(_scalar.i);
    case JT_UINT:
        return _scalar.u;
    case JT_DOUBLE:
        // Negative values wrap: -1.5 truncates to -1 and becomes 4294967295.
        return static_cast<uint32_t>(truncate_double(_scalar.d));
    default:
        throw FJSON_ERR_INT;
    }
}

double FJson::asDouble() const
{
    switch (_value_type) {
    case JT_NULL:
        return 0.0;
    case JT_BOOL:
        return _scalar.b ? 1.0 : 0.0;
    case JT_INT:
        return _scalar.i;
    case JT_UINT:
        return _scalar.u;
    case JT_DOUBLE:
        return _scalar.d;
    default:
        throw FJSON_ERR_DOUBLE;
    }
}

// Numbers and booleans are not formatted here; they throw. Use toString for their text.
std::string FJson::asString() const
{
    switch (_value_type) {
    case JT_NULL:
        return std::string();
    case JT_STRING:
        return _string;
    default:
        throw FJSON_ERR_STRING;
    }
}

// Never throws. A string is true when it is not empty, so "false" reads as true; NaN is true as
// well, since it differs from 0.0.
bool FJson::asBool() const
{
    switch (_value_type) {
    case JT_BOOL:
        return _scalar.b;
    case JT_INT:
        return _scalar.i != 0;
    case JT_UINT:
        return _scalar.u != 0;
    case JT_DOUBLE:
        return _scalar.d != 0.0;
    case JT_STRING:
        return !_string.empty();
    case JT_OBJECT:
        return !_object.empty();
    case JT_ARRAY:
        return !_array.empty();
    default:
        return false;
    }
}

// Gate for the creating accessors. Converting null is what makes v["a"]["b"] = 1 work on a null v:
// v becomes an object, its new member "a" is null, and the second call turns that into an object
// too.
void FJson::_become(FJsonType type, const char *assertion, bool allow_array, bool allow_object)
{
    if (_value_type == JT_NULL) {
        _value_type = type;
        return;
    }
    if ((allow_array && _value_type == JT_ARRAY) || (allow_object && _value_type == JT_OBJECT))
        return;
    assertion_failed(assertion);
}

FJson &FJson::operator[](const char *key)
{
    _become(JT_OBJECT, A1, false, true);
    // A missing key is inserted with a null value, so even a read through this overload adds a
    // member. A null key addresses the member with the empty name.
    return _object[key ? key : ""];
}

FJson &FJson::operator[](const std::string &key)
{
    _become(JT_OBJECT, A1, false, true);
    return _object[key];
}

FJson &FJson::_element(long long index)
{
    _become(JT_ARRAY, A2, true, false);
    if (index < 0)
        assertion_failed("index >= 0");
    size_t i = static_cast<size_t>(index);
    // Growing fills the gap with nulls: index 3 on an empty array leaves four elements. It may
    // also reallocate, which invalidates references to elements obtained earlier.
    if (i >= _array.size())
        _array.resize(i + 1);
    return _array[i];
}

void FJson::push_back(const FJson &value)
{
    _become(JT_ARRAY, A2, true, false);
    _array.push_back(value);
}

const FJson &FJson::get(const char *key) const
{
    if (_value_type != JT_OBJECT || key == nullptr)
        return null_value();
    auto it = _object.find(key);
    return it == _object.end() ? null_value() : it->second;
}

const FJson &FJson::get(size_t index) const
{
    if (_value_type != JT_ARRAY || index >= _array.size())
        return null_value();
    return _array[index];
}

// A member holding null counts as present here, whereas get returns a null in both cases.
bool FJson::isMember(const char *key) const
{
    return _value_type == JT_OBJECT && key != nullptr && _object.count(key) != 0;
}

unsigned FJson::size() const
{
    if (_value_type == JT_OBJECT)
        return static_cast<unsigned>(_object.size());
    if (_value_type == JT_ARRAY)
        return static_cast<unsigned>(_array.size());
    return 0;
}

bool FJson::empty() const
{
    return size() == 0;
}

FJson FJson::removeMember(const char *key)
{
    if (_value_type != JT_OBJECT || key == nullptr)
        return FJson();
    auto it = _object.find(key);
    if (it == _object.end())
        return FJson();
    // The value must be moved out before erase destroys the node that holds it.
    FJson v = std::move(it->second);
    _object.erase(it);
    return v;
}

std::string FJson::toString() const
{
    std::string out;
    // A container written earlier as a child still holds its parent's indent, so the count
    // restarts here. Only containers are touched; writing a scalar, the shared null included,
    // modifies nothing. Since this const call writes _indent, two threads writing the same
    // container need outside locking.
    if (_value_type == JT_OBJECT || _value_type == JT_ARRAY)
        _indent = 0;
    _write_value(out, false);
    return out;
}

std::string FJson::toStyledString() const
{
    std::string out;
    if (_value_type == JT_OBJECT || _value_type == JT_ARRAY)
        _indent = 0;
    _write_value(out, true);
    return out;
}

void FJson::_newline(std::string &out, bool pretty) const
{
    if (!pretty)
        return;
    out += '\n';
    out.append(static_cast<size_t>(_indent), ' ');
}

// Writes this value; the indent counter travels through the value being
// written (children borrow it from their parent).
void FJson::_write_value(std::string &out, bool pretty) const
{
    char buf[32];
    switch (_value_type) {
    case JT_NULL:
        out += "null";
        break;
    case JT_BOOL:
        out += asBool() ? "true" : "false";
        break;
    case JT_INT:
        std::snprintf(buf, sizeof buf, "%d", _scalar.i);
        out += buf;
        break;
    case JT_UINT:
        // Printed as signed: 4294967295 is written as -1, which reads back as JT_INT and gives
        // 4294967295 again through asUInt.
        std::snprintf(buf, sizeof buf, "%d", static_cast<int32_t>(_scalar.u));
        out += buf;
        break;
    case JT_DOUBLE:
        if (!std::isfinite(_scalar.d)) {
            // "nan" or "inf" would make the whole text unreadable.
            out += "null";
        } else {
            // Six decimals, as "%f" writes them, but always with a '.': the
            // locale of the process (the desktop application runs under the
            // user's) must not make the text unreadable.
            char num[400]; // the largest double takes 317 bytes
            // Whole numbers keep their decimals, so 2.0 is written 2.000000 and reads back as
            // JT_DOUBLE, while 0.0000001 becomes 0.000000. to_chars adds no terminating zero,
            // hence the explicit end in the append.
            auto written = std::to_chars(num, num + sizeof num, _scalar.d, std::chars_format::fixed, 6);
            out.append(num, written.ptr);
        }
        break;
    case JT_STRING:
        write_escaped(out, _string);
        break;
    case JT_OBJECT: {
        out += '{';
        _indent += 2;
        // Runs before the members are looked at, so a styled empty object spans lines between its
        // braces; the reader skips those blanks.
        _newline(out, pretty);
        bool first = true;
        for (const auto &m : _object) {
            if (!first) {
                out += ',';
                _newline(out, pretty);
            }
            first = false;
            write_escaped(out, m.first);
            out += ':';
            // Hands the current depth to the child. For {"a":{"b":1}} the root counts 2, "a"
            // starts at 2 and puts "b" at 4 spaces, then returns to 2 for its closing brace.
            if (m.second._value_type == JT_OBJECT || m.second._value_type == JT_ARRAY)
                m.second._indent = _indent;
            m.second._write_value(out, pretty);
        }
        // Kept from going below 0 because _newline casts the count to size_t, where a negative
        // would become a huge length.
        _indent = _indent >= 2 ? _indent - 2 : 0;
        _newline(out, pretty);
        out += '}';
        break;
    }
    case JT_ARRAY: {
        out += '[';
        _indent += 2;
        _newline(out, pretty);
        bool first = true;
        for (const auto &e : _array) {
            if (!first) {
                out += ',';
                _newline(out, pretty);
            }
            first = false;
            // Same handover as for object members; scalar elements never use their indent.
            if (e._value_type == JT_OBJECT || e._value_type == JT_ARRAY)
                e._indent = _indent;
            e._write_value(out, pretty);
        }
        _indent = _indent >= 2 ? _indent - 2 : 0;
        _newline(out, pretty);
        out += ']';
        break;
    }
    default:
        break;
    }
}
