#pragma once
// Address values from literal text for tests: "10.1.2.3" or "2001:db8::1";
// the empty text gives the zero value (family 0). Independent of the
// product's own parser so that tests of other components do not rest on it.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/ipAddress.h"

inline ipAddress ip_lit(const char* text)
{
    ipAddress a{};
    if (!*text)
        return a;
    if (std::strchr(text, ':')) {
        a.family = IP_FAMILY_V6;
        EXPECT_EQ(inet_pton(AF_INET6, text, a.addr), 1) << text;
    } else {
        a.family = IP_FAMILY_V4;
        EXPECT_EQ(inet_pton(AF_INET, text, a.addr), 1) << text;
    }
    return a;
}
