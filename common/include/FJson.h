#pragma once
// FJson: the JSON value of the daemon and the desktop application, with its
// compact and indented writers, and FJsonReader, the reader of the system's
// JSON dialect (root object, no exponents, no \u, the escapes \a \v \' \?).
//
// Conversions throw a plain text (const char *), never an exception object:
//   "Type can not convert to int.", "Type can not convert to double.",
//   "Type can not convert to string."
// The creating accessors (operator[], push_back) end the process when used on
// a value of another type; values that come from outside are read through the
// const accessors (get, const operator[], isMember, size), which never do.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

enum FJsonType : uint32_t {
    JT_NULL = 0,
    JT_OBJECT = 1,
    JT_STRING = 2,
    JT_BOOL = 3,
    JT_INT = 4,
    JT_UINT = 5,
    JT_DOUBLE = 6,
    JT_ARRAY = 7,
};

extern const char *const FJSON_ERR_INT;    // "Type can not convert to int."
extern const char *const FJSON_ERR_DOUBLE; // "Type can not convert to double."
extern const char *const FJSON_ERR_STRING; // "Type can not convert to string."

class FJson {
public:
    // Members in byte-wise ascending order of their keys.
    typedef std::map<std::string, FJson> ObjectValues;
    typedef std::vector<FJson> ArrayValues;

    FJson();
    FJson(FJsonType type); // an empty value of that type (v["o"] = JT_OBJECT)
    FJson(const std::string &text);
    FJson(const char *text);
    FJson(bool value);
    FJson(int32_t value);
    FJson(uint32_t value);
    FJson(double value);
    // Other integer widths: signed ones become JT_INT, unsigned ones JT_UINT,
    // keeping the low 32 bits.
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                               !std::is_same_v<T, int32_t> && !std::is_same_v<T, uint32_t>,
                                           int> = 0>
    FJson(T value)
        : FJson(std::is_signed_v<T> ? FJson(static_cast<int32_t>(value))
                                    : FJson(static_cast<uint32_t>(value)))
    {}
    FJson(const FJson &other);
    FJson(FJson &&other) noexcept;
    FJson &operator=(const FJson &other);
    FJson &operator=(FJson &&other) noexcept;
    ~FJson();

    FJsonType type() const { return static_cast<FJsonType>(_value_type); }

    // An array drops its elements, an object its members; the type stays.
    void clear();

    int32_t asInt() const;
    uint32_t asUInt() const;
    double asDouble() const;
    std::string asString() const;
    bool asBool() const;

    // Creating access: a null value becomes an object (key) or array (index).
    FJson &operator[](const char *key);
    FJson &operator[](const std::string &key);
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    FJson &operator[](T index)
    {
        if constexpr (std::is_signed_v<T>)
            if (index < 0)
                return _element(-1);
        return _element(static_cast<long long>(index));
    }
    void push_back(const FJson &value);

    // Reading access, never creating and never ending the process: a missing
    // member, an index past the end or a value of another type give null.
    const FJson &operator[](const char *key) const { return get(key); }
    const FJson &operator[](const std::string &key) const { return get(key.c_str()); }
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    const FJson &operator[](T index) const
    {
        if constexpr (std::is_signed_v<T>)
            if (index < 0)
                return null_value();
        return get(static_cast<size_t>(index));
    }
    const FJson &get(const char *key) const;
    const FJson &get(const std::string &key) const { return get(key.c_str()); }
    const FJson &get(size_t index) const;

    // False for a value that is not an object.
    bool isMember(const char *key) const;
    bool isMember(const std::string &key) const { return isMember(key.c_str()); }
    // 0 / true for null and scalars, else the member or element count.
    unsigned size() const;
    bool empty() const;
    // Takes a member out of an object; null when absent or not an object.
    FJson removeMember(const char *key);
    FJson removeMember(const std::string &key) { return removeMember(key.c_str()); }

    // Members and elements for iteration (empty for other types).
    const ObjectValues &members() const { return _object; }
    const ArrayValues &elements() const { return _array; }

    std::string toString() const;       // compact
    std::string toStyledString() const; // indented by 2
    void _write_value(std::string &out, bool pretty) const;

    static const FJson &null_value();

private:
    union Scalar {
        bool b;
        int32_t i;
        uint32_t u;
        double d;
    };

    FJson &_element(long long index);
    void _become(FJsonType type, const char *assertion, bool allow_array, bool allow_object);
    void _newline(std::string &out, bool pretty) const;

    Scalar _scalar;
    std::string _string;
    ObjectValues _object;
    ArrayValues _array;
    uint32_t _value_type;
    mutable int32_t _indent; // the writer's indent, used on the value being written
};

// The reader keeps the error text of a failed parse ("" after success).
class FJsonReader {
public:
    // Deeper nesting than this fails with the text "Nesting too deep.".
    static constexpr unsigned MAX_DEPTH = 512;

    bool parse(const std::string &text, FJson &root);
    bool parse(const char *text, FJson &root);
    bool parse(const char *text, size_t length, FJson &root);
    const std::string &error() const { return _error; }
    // Texts parsed by every reader of the process so far (a cost a test can
    // count: how often one request is parsed).
    static uint64_t parse_count();

private:
    bool _expect(char c);
    void _skip_blanks();
    FJson &_slot(FJson &target);
    bool _read_value(FJson &target, unsigned depth);
    bool _read_object(FJson &target, unsigned depth);
    bool _read_member(FJson &object, unsigned depth);
    bool _read_array(FJson &target, unsigned depth);
    bool _read_string_body(std::string &out);
    bool _read_bool(FJson &target);
    bool _read_null(FJson &target);
    bool _read_number(FJson &target);
    bool _fail(const char *text);

    size_t _pos = 0;
    size_t _length = 0;
    std::string _text;
    std::string _error;
};
