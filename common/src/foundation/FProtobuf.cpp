// The key/value tree and its universal-message wire form.
#include "FProtobuf.h"

#include "universalmessage.pb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using tarv::universalmsg::keyValue;
using tarv::universalmsg::universalMessage;

// asString and asInt32 throw these pointers themselves, so a handler has to catch `const char *`;
// one written for std::exception does not see them.
const char *const FPROTOBUF_ERR_STRING = "Type can not convert to string.";
const char *const FPROTOBUF_ERR_INT32 = "Type can not convert to int32.";

namespace {

const char *const PRE_OBJECT = "PROVT_NULL == _value_type || PROVT_OBJECT == _value_type";
const char *const PRE_ARRAY = "PROVT_NULL == _value_type || PROVT_ARRAY_OBJECT == _value_type";

// Ends the process instead of throwing, so using a node as the wrong kind of container is not
// something a caller can catch and recover from.
[[noreturn]] void precondition_failed(const char *text)
{
    std::fprintf(stderr, "FProtobuf: precondition failed: %s\n", text);
    std::abort();
}

} // namespace

FProtobuf::FProtobuf(FProtobufType type) : _value_type(type) {}

FProtobuf::FProtobuf(const std::string &text) : _bytes(text), _value_type(PROVT_STRING) {}

FProtobuf::FProtobuf(const char *text) : _bytes(text ? text : ""), _value_type(PROVT_STRING) {}

// The four bytes are held in the host's own byte order and go onto the wire as they are. On a
// little-endian host the value 1 is stored as 01 00 00 00, and asInt32 copies it back the same
// way.
FProtobuf::FProtobuf(int32_t value) : _bytes(sizeof value, '\0'), _value_type(PROVT_INT32)
{
    std::memcpy(_bytes.data(), &value, sizeof value);
}

// The explicit length keeps zero bytes inside the data. A null pointer gives an empty PROVT_BYTES
// value whatever the length says.
FProtobuf::FProtobuf(const char *data, unsigned length)
    : _bytes(data ? std::string(data, length) : std::string()), _value_type(PROVT_BYTES)
{}

// Takes the type code as given and does not compare it with the bytes, so the caller picks a
// scalar code first, as _from_message does.
FProtobuf::FProtobuf(const std::string &bytes, uint32_t type) : _bytes(bytes), _value_type(type) {}

// Copies only the member that the type code makes live, so it relies on every code below
// PROVT_OBJECT keeping its data in _bytes. Containers copy their nodes by value, which makes this
// a deep copy of the subtree.
FProtobuf::FProtobuf(const FProtobuf &other) : _value_type(other._value_type)
{
    if (_value_type < PROVT_OBJECT)
        _bytes = other._bytes;
    else if (_value_type == PROVT_OBJECT)
        _object = other._object;
    else if (_value_type == PROVT_ARRAY_OBJECT)
        _array = other._array;
}

// Only the contents are moved. The source keeps its type code, so it has to be assigned or cleared
// before it is read again.
FProtobuf::FProtobuf(FProtobuf &&other) noexcept
    : _bytes(std::move(other._bytes)),
      _object(std::move(other._object)),
      _array(std::move(other._array)),
      _value_type(other._value_type)
{}

FProtobuf &FProtobuf::operator=(const FProtobuf &other)
{
    if (this != &other) {
        // The full copy exists before this node is touched. A node can therefore be assigned from
        // one of its own descendants, and a copy that throws leaves the old value in place.
        FProtobuf copy(other);
        *this = std::move(copy);
    }
    return *this;
}

FProtobuf &FProtobuf::operator=(FProtobuf &&other) noexcept
{
    if (this != &other) {
        _bytes = std::move(other._bytes);
        _object = std::move(other._object);
        _array = std::move(other._array);
        _value_type = other._value_type;
    }
    return *this;
}

FProtobuf::~FProtobuf()
{
    clear();
}

const FProtobuf &FProtobuf::null_value()
{
    // One shared instance answers every failed lookup. It lives until the program ends, so the
    // returned reference does not dangle.
    static const FProtobuf null;
    return null;
}

// A null node becomes an object here and a missing key is inserted. A lookup that must not change
// the tree goes through get or isMember instead.
FProtobuf &FProtobuf::operator[](const char *key)
{
    if (_value_type == PROVT_NULL)
        _value_type = PROVT_OBJECT;
    else if (_value_type != PROVT_OBJECT)
        precondition_failed(PRE_OBJECT);
    return _object[key ? key : ""];
}

FProtobuf &FProtobuf::_element(long long index)
{
    if (_value_type == PROVT_NULL)
        _value_type = PROVT_ARRAY_OBJECT;
    else if (_value_type != PROVT_ARRAY_OBJECT)
        precondition_failed(PRE_ARRAY);
    // Tested before the cast, because -1 as a size_t would be a huge index and the resize below
    // would try to reach it.
    if (index < 0)
        precondition_failed("index >= 0");
    size_t i = static_cast<size_t>(index);
    // Grows the array to fit and fills the gap with default nodes: index 3 on an empty array
    // leaves a size of 4.
    if (i >= _array.size())
        _array.resize(i + 1);
    return _array[i];
}

void FProtobuf::push_back(const FProtobuf &value)
{
    if (_value_type == PROVT_NULL)
        _value_type = PROVT_ARRAY_OBJECT;
    else if (_value_type != PROVT_ARRAY_OBJECT)
        precondition_failed(PRE_ARRAY);
    _array.push_back(value);
}

// A wrong type, a null key and an absent key all end in the shared null value, so chained calls
// such as get("a").get("b") need no test in between.
const FProtobuf &FProtobuf::get(const char *key) const
{
    if (_value_type != PROVT_OBJECT || key == nullptr)
        return null_value();
    auto it = _object.find(key);
    return it == _object.end() ? null_value() : it->second;
}

const FProtobuf &FProtobuf::get(size_t index) const
{
    if (_value_type != PROVT_ARRAY_OBJECT || index >= _array.size())
        return null_value();
    return _array[index];
}

bool FProtobuf::isMember(const char *key) const
{
    return _value_type == PROVT_OBJECT && key != nullptr && _object.count(key) != 0;
}

// Counts direct children only; scalars and null report 0, whatever their byte length.
unsigned FProtobuf::size() const
{
    if (_value_type == PROVT_OBJECT)
        return static_cast<unsigned>(_object.size());
    if (_value_type == PROVT_ARRAY_OBJECT)
        return static_cast<unsigned>(_array.size());
    return 0;
}

std::string FProtobuf::asString() const
{
    if (_value_type == PROVT_STRING || _value_type == PROVT_BYTES)
        return _bytes;
    if (_value_type == PROVT_NULL)
        return std::string();
    throw FPROTOBUF_ERR_STRING;
}

int32_t FProtobuf::asInt32() const
{
    if (_value_type == PROVT_INT32) {
        // A received value may carry fewer than 4 bytes.
        if (_bytes.size() < sizeof(int32_t))
            return 0;
        // Copied with memcpy since the string's bytes need not be aligned for an int32_t. Bytes
        // beyond the fourth are ignored.
        int32_t v;
        std::memcpy(&v, _bytes.data(), sizeof v);
        return v;
    }
    if (_value_type == PROVT_NULL)
        return 0;
    throw FPROTOBUF_ERR_INT32;
}

void FProtobuf::clear()
{
    _array.clear();
    _object.clear();
    _bytes.clear();
    _value_type = PROVT_NULL;
}

// A scalar becomes one entry in the message's values, an object fills the message it is given, and
// an array adds a child of its own. So {"a": 1, "b": {"c": 2}} gives a root with value a and one
// child b, which holds value c.
void FProtobuf::_to_message(const FProtobuf &value, const std::string &key, universalMessage &message)
{
    if (value._value_type < PROVT_OBJECT) {
        keyValue *kv = message.add_values();
        kv->set_key(key);
        kv->set_type(static_cast<int32_t>(value._value_type));
        kv->set_value(value._bytes);
    } else if (value._value_type == PROVT_OBJECT) {
        message.set_key(key);
        message.set_type(PROVT_OBJECT);
        for (const auto &m : value._object) {
            // A nested object needs a fresh child, or it would overwrite the key and type of its
            // parent's message. Arrays make their child themselves.
            if (m.second._value_type == PROVT_OBJECT)
                _to_message(m.second, m.first, *message.add_children());
            else
                _to_message(m.second, m.first, message);
        }
    } else if (value._value_type == PROVT_ARRAY_OBJECT) {
        universalMessage *child = message.add_children();
        child->set_key(key);
        child->set_type(PROVT_ARRAY_OBJECT);
        for (const auto &e : value._array) {
            universalMessage *element = child->add_children();
            // An element that is not an object still carries its type, so the
            // message stays complete and the element reads back as null.
            element->set_key("");
            element->set_type(static_cast<int32_t>(e._value_type));
            _to_message(e, std::string(), *element);
        }
    }
}

void FProtobuf::_from_message(const universalMessage &message, FProtobuf &out)
{
    if (message.type() != PROVT_OBJECT)
        return;
    // Done even when the message has no entries, so an empty object comes back as an object and
    // not as null.
    if (out._value_type == PROVT_NULL)
        out._value_type = PROVT_OBJECT;
    for (const keyValue &kv : message.values()) {
        // A value carries a scalar type; any other code reads as null, so
        // that reading a received tree never trips a conversion.
        uint32_t type = static_cast<uint32_t>(kv.type());
        if (type != PROVT_INT32 && type != PROVT_STRING && type != PROVT_BYTES)
            type = PROVT_NULL;
        // A repeated key keeps its last value, and since children are read after values, a child
        // replaces a scalar of the same key.
        out[kv.key()] = FProtobuf(kv.value(), type);
    }
    for (const universalMessage &child : message.children()) {
        FProtobuf v;
        if (child.type() == PROVT_ARRAY_OBJECT) {
            for (int j = 0; j < child.children_size(); ++j) {
                const universalMessage &element = child.children(j);
                // Skipping still advances j, so later elements keep their positions: with objects
                // at 0 and 2, v[2] is set and the resize fills slot 1.
                if (element.type() != PROVT_OBJECT)
                    continue;
                FProtobuf e;
                _from_message(element, e);
                v[j] = std::move(e);
            }
        } else {
            _from_message(child, v);
        }
        out[child.key()] = std::move(v);
    }
}

bool FProtobuf::serialize(std::string &wire) const
{
    universalMessage message;
    _to_message(*this, std::string(), message);
    if (!message.IsInitialized())
        return false; // a tree that is no object has no root message
    return message.SerializeToString(&wire);
}

bool FProtobuf::parse(const void *data, size_t length, FProtobuf &out)
{
    // Cleared before any test, so a failed parse does not leave an earlier tree in out.
    out.clear();
    // The library takes the size as an int, hence the upper bound.
    if (data == nullptr || length == 0 || length > static_cast<size_t>(INT32_MAX))
        return false;
    universalMessage message;
    // Parsed partially, then checked, so that a bad payload is not also
    // reported on standard error by the library.
    if (!message.ParsePartialFromArray(data, static_cast<int>(length)) || !message.IsInitialized())
        return false;
    // A well-formed message whose root type is not PROVT_OBJECT leaves out null and still counts
    // as success, so callers that need an object check for one.
    _from_message(message, out);
    return true;
}
