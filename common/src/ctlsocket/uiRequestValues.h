#pragma once
// Typed reads of request members for the command handlers. A member that is
// absent or null reads as empty, false or 0; a member of another JSON type
// throws, which ends the request with result 1 (the dispatcher catches it),
// so a client learns at once that its request was malformed.

#include <cstdint>
#include <string>

#include "FJson.h"

class osInterfaceBase;

constexpr const char *UI_ERR_NOT_TEXT = "request member is not a string";
constexpr const char *UI_ERR_NOT_FLAG = "request member is not a boolean";
constexpr const char *UI_ERR_NOT_NUMBER = "request member is not a number";
constexpr const char *UI_ERR_NOT_OBJECT = "request member is not an object";
constexpr const char *UI_ERR_NOT_LIST = "request member is not an array";

inline std::string ui_text(const FJson &value)
{
    if (value.type() == JT_NULL)
        return std::string();
    if (value.type() != JT_STRING)
        throw UI_ERR_NOT_TEXT;
    return value.asString();
}

inline bool ui_flag(const FJson &value)
{
    if (value.type() == JT_NULL)
        return false;
    if (value.type() != JT_BOOL)
        throw UI_ERR_NOT_FLAG;
    return value.asBool();
}

// An unsigned number; a negative or fractional one is not refused here, the
// caller checks ranges on the wider value.
inline int64_t ui_number(const FJson &value)
{
    switch (value.type()) {
    case JT_NULL:
        return 0;
    case JT_INT:
        return value.asInt();
    case JT_UINT:
        return value.asUInt();
    case JT_DOUBLE: {
        const double d = value.asDouble();
        if (d < 0)
            return -1;
        return d > 1e15 ? INT64_C(1000000000000000) : static_cast<int64_t>(d);
    }
    default:
        throw UI_ERR_NOT_NUMBER;
    }
}
