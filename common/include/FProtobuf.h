#pragma once
// FProtobuf: a small key/value tree (null, int32, string, bytes, object and
// array of objects) whose wire form is tarv.universalmsg.universalMessage.
//
// Conversions throw a plain text (const char *): "Type can not convert to
// string." or "Type can not convert to int32.". The creating accessors end
// the process when used on a value of another type; trees received from a
// peer are read through type(), isMember(), size() and get(), which never do.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace tarv::universalmsg {
class universalMessage;
}

enum FProtobufType : uint32_t {
    PROVT_NULL = 0,
    PROVT_INT32 = 2,
    PROVT_STRING = 4,
    PROVT_BYTES = 6,
    PROVT_OBJECT = 7,
    PROVT_ARRAY_OBJECT = 8,
};

extern const char *const FPROTOBUF_ERR_STRING; // "Type can not convert to string."
extern const char *const FPROTOBUF_ERR_INT32;  // "Type can not convert to int32."

class FProtobuf {
public:
    typedef std::map<std::string, FProtobuf> ObjectValues;
    typedef std::vector<FProtobuf> ArrayValues;

    FProtobuf(FProtobufType type = PROVT_NULL);
    FProtobuf(const std::string &text);                 // PROVT_STRING
    FProtobuf(const char *text);                        // PROVT_STRING
    FProtobuf(int32_t value);                           // PROVT_INT32
    FProtobuf(const char *data, unsigned length);       // PROVT_BYTES
    FProtobuf(const std::string &bytes, uint32_t type); // a scalar of that code (from the wire)
    FProtobuf(const FProtobuf &other);
    FProtobuf(FProtobuf &&other) noexcept;
    FProtobuf &operator=(const FProtobuf &other);
    FProtobuf &operator=(FProtobuf &&other) noexcept;
    ~FProtobuf();

    uint32_t type() const { return _value_type; }

    // Creating access: a null value first becomes an object or an array.
    FProtobuf &operator[](const char *key);
    FProtobuf &operator[](const std::string &key) { return (*this)[key.c_str()]; }
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    FProtobuf &operator[](T index)
    {
        if constexpr (std::is_signed_v<T>)
            if (index < 0)
                return _element(-1);
        return _element(static_cast<long long>(index));
    }
    void push_back(const FProtobuf &value);

    // Reading access: null for a missing member, an index past the end or a
    // value of another type; nothing is created.
    const FProtobuf &get(const char *key) const;
    const FProtobuf &get(const std::string &key) const { return get(key.c_str()); }
    const FProtobuf &get(size_t index) const;
    bool isMember(const char *key) const;
    bool isMember(const std::string &key) const { return isMember(key.c_str()); }
    // Member count of an object, element count of an array, 0 otherwise.
    unsigned size() const;

    const ObjectValues &members() const { return _object; }
    const ArrayValues &elements() const { return _array; }

    std::string asString() const; // types 4 and 6; "" for null
    int32_t asInt32() const;      // type 2; 0 for null or fewer than 4 bytes
    void clear();

    // Tree <-> message.
    static void _to_message(const FProtobuf &value, const std::string &key,
                            tarv::universalmsg::universalMessage &message);
    static void _from_message(const tarv::universalmsg::universalMessage &message, FProtobuf &out);

    // Tree <-> wire bytes. serialize is false when protobuf-lite refuses;
    // parse is false for an empty payload or one that does not parse, and
    // leaves out a fresh tree read from the message otherwise.
    bool serialize(std::string &wire) const;
    static bool parse(const void *data, size_t length, FProtobuf &out);

    static const FProtobuf &null_value();

private:
    FProtobuf &_element(long long index);

    std::string _bytes;
    ObjectValues _object;
    ArrayValues _array;
    uint32_t _value_type;
};
