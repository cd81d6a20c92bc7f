// The JSON value, its writers and the reader of the system's dialect.
#include "FJson.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "testUtil.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Uses EXPECT and not ASSERT because the function returns a value. After a failed parse the test
// goes on with whatever v holds, and the message carries the reader's error.
FJson parsed(const std::string &text)
{
    FJsonReader r;
    FJson v;
    EXPECT_TRUE(r.parse(text, v)) << text << ": " << r.error();
    return v;
}

// Equality as the reader can give it back: integers by their 32 bits (the
// writer prints an unsigned value as signed).
bool same(const FJson &a, const FJson &b)
{
    // Signed and unsigned count as one kind. 4294967295 is written as -1 and reads back as a
    // signed -1, and asUInt() gives 0xFFFFFFFF for both.
    auto integer = [](FJsonType t) { return t == JT_INT || t == JT_UINT; };
    if (integer(a.type()) && integer(b.type()))
        return a.asUInt() == b.asUInt();
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case JT_NULL:
        return true;
    case JT_BOOL:
        return a.asBool() == b.asBool();
    case JT_DOUBLE:
        // The writer prints six decimals, so rounding can move a value by up to half of the last
        // place, 0.0000005.
        return std::fabs(a.asDouble() - b.asDouble()) < 5e-7;
    case JT_STRING:
        return a.asString() == b.asString();
    case JT_ARRAY:
        if (a.size() != b.size())
            return false;
        // Both values are const here, so indexing only reads and cannot add elements.
        for (unsigned i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i]))
                return false;
        return true;
    case JT_OBJECT: {
        if (a.size() != b.size())
            return false;
        // Equal sizes plus a match for each member of a leave no room for extra members in b.
        // isMember() is needed because reading a missing key gives null, which would pass as equal
        // to a member that holds null.
        for (const auto &m : a.members())
            if (!b.isMember(m.first) || !same(m.second, b[m.first]))
                return false;
        return true;
    }
    default:
        return false;
    }
}

TEST(FJson, CompactWriter)
{
    FJson esc;
    // Bell and vertical tab get the short escapes \a and \v, which standard JSON does not have.
    // The byte 0x01 goes out raw, and the slash is not escaped.
    esc["t"] = std::string("a\"b\\c\td\x07\x0b\x01/");
    FJson order;
    // Added out of order on purpose, since the output is sorted by byte value: "Alpha" (0x41)
    // comes before "alpha" (0x61), then "zeta" (0x7a).
    order["zeta"] = 1;
    order["Alpha"] = 2;
    order["alpha"] = 3;
    order["\xc3\xa9"] = 4; // a byte above 0x7f sorts last
    FJson empties;
    empties["o"] = JT_OBJECT; // an empty object, not the number 1
    empties["a"] = FJson(JT_ARRAY);
    empties["n"]["inner"] = FJson(JT_OBJECT);
    FJson key;
    key["k\"q"] = 1;

    // Unsigned values come out as the signed number with the same 32 bits: 3000000000 - 4294967296
    // = -1294967296. Doubles have six decimals, and NaN and infinity, for which JSON has no form,
    // become null.
    struct Case {
        FJson value;
        const char *text;
    } cases[] = {
        {FJson(), "null"},
        {FJson(true), "true"},
        {FJson(int32_t(-7)), "-7"},
        {FJson(uint32_t(4294967295u)), "-1"},
        {FJson(uint32_t(3000000000u)), "-1294967296"},
        {FJson(1.5), "1.500000"},
        {FJson(-0.25), "-0.250000"},
        {FJson(NAN), "null"},
        {FJson(INFINITY), "null"},
        {esc, "{\"t\":\"a\\\"b\\\\c\\td\\a\\v\x01/\"}"},
        {order, "{\"Alpha\":2,\"alpha\":3,\"zeta\":1,\"\xc3\xa9\":4}"},
        {empties, "{\"a\":[],\"n\":{\"inner\":{}},\"o\":{}}"},
        {key, "{\"k\\\"q\":1}"}, // keys are escaped like values
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.value.toString(), c.text);
}

TEST(FJson, StyledWriter)
{
    FJson v;
    v["a"] = 1;
    // v["b"] is created as null by the access, and the first push_back turns it into an array.
    v["b"].push_back(FJson(true));
    v["b"].push_back(FJson("x"));
    v["c"] = FJson(JT_OBJECT);
    // Nesting indents by two spaces, and no space follows the colon. An empty object still gets an
    // inner line holding just the indent of its contents, four spaces for "c" and two for an
    // object at the root.
    EXPECT_EQ(v.toStyledString(),
              "{\n  \"a\":1,\n  \"b\":[\n    true,\n    \"x\"\n  ],\n  \"c\":{\n    \n  }\n}");
    EXPECT_EQ(FJson(JT_OBJECT).toStyledString(), "{\n  \n}");
    // A second write starts from the left margin again.
    EXPECT_EQ(v.toStyledString(), v.toStyledString());
}

TEST(FJson, Conversions)
{
    enum Result {
        OK,
        THROWS
    };
    // The four results belong to asInt, asUInt, asDouble and asString in that order, and the
    // numbers are compared only where OK is given. Doubles are cut toward zero, so -2.9 gives -2
    // and, unsigned, 0xFFFFFFFE. Values past 32 bits keep their low bits: 4294967301 gives 5. Text
    // is not read as a number, so even "0" throws.
    struct Case {
        FJson value;
        Result i, u, d, s;
        int32_t iv;
        uint32_t uv;
        double dv;
        bool bv;
    } cases[] = {
        {FJson(), OK, OK, OK, OK, 0, 0, 0.0, false},
        {FJson(true), OK, OK, OK, THROWS, 1, 1, 1.0, true},
        {FJson(int32_t(-1)), OK, OK, OK, THROWS, -1, 0xFFFFFFFFu, -1.0, true},
        {FJson(uint32_t(0x80000000u)), OK, OK, OK, THROWS, INT32_MIN, 0x80000000u, 2147483648.0, true},
        {FJson(-2.9), OK, OK, OK, THROWS, -2, 0xFFFFFFFEu, -2.9, true},
        {FJson(4294967296.0 + 5), OK, OK, OK, THROWS, 5, 5u, 4294967301.0, true},
        {FJson(NAN), OK, OK, OK, THROWS, 0, 0u, NAN, true},
        {FJson(1e300), OK, OK, OK, THROWS, -1, 0xFFFFFFFFu, 1e300, true}, // saturates, no UB
        {FJson("0"), THROWS, THROWS, THROWS, OK, 0, 0, 0, true},
        {FJson(""), THROWS, THROWS, THROWS, OK, 0, 0, 0, false},
        {FJson(JT_OBJECT), THROWS, THROWS, THROWS, THROWS, 0, 0, 0, false},
        {FJson(JT_ARRAY), THROWS, THROWS, THROWS, THROWS, 0, 0, 0, false},
    };
    int row = 0;
    for (const auto &c : cases) {
        // The rows have no names, so the trace gives the row number, counted from 0.
        SCOPED_TRACE(row++);
        if (c.i == OK) {
            EXPECT_EQ(c.value.asInt(), c.iv);
        } else {
            EXPECT_EQ(testutil::thrown_text([&] { c.value.asInt(); }), "Type can not convert to int.");
        }
        if (c.u == OK) {
            EXPECT_EQ(c.value.asUInt(), c.uv);
        } else {
            // asUInt() throws the same text as asInt(), without the word unsigned.
            EXPECT_EQ(testutil::thrown_text([&] { c.value.asUInt(); }), "Type can not convert to int.");
        }
        if (c.d == OK) {
            // NaN is not equal to itself, so a plain comparison would fail even for the right
            // result.
            if (std::isnan(c.dv)) {
                EXPECT_TRUE(std::isnan(c.value.asDouble()));
            } else {
                EXPECT_DOUBLE_EQ(c.value.asDouble(), c.dv);
            }
        } else {
            EXPECT_EQ(testutil::thrown_text([&] { c.value.asDouble(); }), "Type can not convert to double.");
        }
        if (c.s == THROWS) {
            EXPECT_EQ(testutil::thrown_text([&] { c.value.asString(); }), "Type can not convert to string.");
        }
        // asBool() gives an answer for each type in the table. Text is true when it is not empty,
        // so "0" is true, NaN counts as true, and empty containers are false.
        EXPECT_EQ(c.value.asBool(), c.bv);
    }
}

TEST(FJson, AccessCreatesWhatIsMissing)
{
    FJson v;
    // The bare access is the test: indexing a non-const null value turns it into an object and
    // adds the member as null.
    v["a"];
    EXPECT_EQ(v.toString(), "{\"a\":null}");
    FJson arr(JT_ARRAY);
    // Writing past the end grows the array to index + 1 elements, and the gap from 0 to 2 is
    // filled with null.
    arr[3] = 1;
    ASSERT_EQ(arr.size(), 4u);
    EXPECT_EQ(arr.toString(), "[null,null,null,1]");
    FJson copy = v;
    copy["b"] = 2; // copies are deep
    EXPECT_FALSE(v.isMember("b"));
    // removeMember() hands back the value it took out, here the null that the first access
    // created.
    EXPECT_EQ(v.removeMember("a").type(), JT_NULL);
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(copy.removeMember("b").asInt(), 2);
    copy.clear();
    // clear() empties the value but keeps its type, so an object stays an object and does not
    // become null.
    EXPECT_EQ(copy.type(), JT_OBJECT);
    EXPECT_TRUE(copy.empty());
}

TEST(FJson, ReadingAccessNeverCreatesOrEnds)
{
    // The const matters, because it selects the reading form of operator[]. The same expressions
    // on a non-const value would create members or, on text, end the process.
    const FJson v = parsed("{\"s\":\"text\",\"l\":[1,2]}");
    // Wrong types and missing members give null, and the value is unchanged.
    EXPECT_EQ(v["s"]["x"].type(), JT_NULL);
    EXPECT_EQ(v["s"][0].type(), JT_NULL);
    EXPECT_EQ(v["l"][5].type(), JT_NULL);
    EXPECT_EQ(v["l"][-1].type(), JT_NULL);
    EXPECT_EQ(v["l"][1].asInt(), 2);
    EXPECT_FALSE(v["s"].isMember("x"));
    // Size counts elements or members, so text has size 0 whatever its length.
    EXPECT_EQ(v["s"].size(), 0u);
    EXPECT_EQ(v["missing"].size(), 0u);
    EXPECT_EQ(v.size(), 2u);
}

TEST(FJsonDeathTest, CreatingAccessOnWrongTypeEndsWithAssertionText)
{
    // The threadsafe style starts the test binary again for the dying child, which avoids problems
    // with threads that a plain fork would not carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FJson s("text");
    // The pattern is a regular expression, so the bars of the || operator are escaped. A null
    // value passes either assertion, which is why text is used here.
    EXPECT_DEATH(s["a"], "JT_NULL == _value_type \\|\\| JT_OBJECT == _value_type");
    EXPECT_DEATH(s[0], "JT_NULL == _value_type \\|\\| JT_ARRAY == _value_type");
}

TEST(FJsonReader, DialectAndErrors)
{
    struct Case {
        const char *text;
        bool ok;
        // Successful rows are compared through the compact writer, so its rules show up too:
        // 4294967295 comes back as -1 and .5 as 0.500000. In the 1e5 row the number ends before
        // the "e", which is why the error is about the missing brace and not about the number. A
        // repeated key keeps its last value.
        const char *result; // the root written back when ok, else the error text
    } cases[] = {
        {"[1]", false, "Expecting '{' for root object."},
        {"", false, "Expecting '{' for root object."},
        {" \n{\"a\":[]}", true, "{\"a\":[]}"},
        {"{\"a\":}", true, "{\"a\":null}"},
        {"{\"a\":[1,]}", true, "{\"a\":[1]}"},
        {"{\"a\":[,]}", true, "{\"a\":[]}"},
        {"{}", true, "{}"},
        {"{ \"a\" : { } , \"b\" : [ { } ] }", true, "{\"a\":{},\"b\":[{}]}"},
        {"{\"n\":1e5}", false, "unterminated object, Expecting '}'."},
        {"{\"n\":+.5}", true, "{\"n\":0.500000}"},
        {"{\"n\":.5}", true, "{\"n\":0.500000}"},
        {"{\"n\":2.}", true, "{\"n\":2.000000}"},
        {"{\"n\":-.5}", false, "Expecting number ('+' '-' '0~9' '.')."},
        {"{\"n\":-}", false, "Expecting number ('+' '-' '0~9' '.')."},
        {"{\"n\":+}", false, "Expecting number ('+' '-' '0~9' '.')."},
        {"{\"n\":1-2}", false, "Expecting number ('+' '-' '0~9' '.')."},
        {"{\"n\":1.2.3}", false, "Multiable dot in number."},
        {"{\"n\":007}", true, "{\"n\":7}"},
        {"{\"n\":-0}", true, "{\"n\":0}"},
        {"{\"n\":4294967295}", true, "{\"n\":-1}"},
        {"{\"n\":99999999999999999999999}", true, "{\"n\":-1}"},
        {"{\"n\":12", false, "unterminated number object."},
        {"{\"s\":\"\\u0041\"}", false, "Invalid escape code."},
        {"{\"s\":\"a\\", false, "Invalid escape code."},
        {"{\"s\":\"abc", false, "Expecting '\"' for string."},
        {"{\"s\":\"\\a\\v\\'\\?\\/\\b\\f\"}", true, "{\"s\":\"\\a\\v'?/\\b\\f\"}"},
        {"{\"b\":tru}", false, "unrecognizable boolean object."},
        {"{\"b\":true", false, "unterminated boolean object."},
        {"{\"b\":[false,true]}", true, "{\"b\":[false,true]}"},
        {"{\"x\":nul}", false, "unrecognizable null object."},
        {"{\"x\":null", false, "unterminated object."},
        {"{\"a\" 1}", false, "Expecting ':'"},
        {"{a:1}", false, "Expecting '\"' for key."},
        {"{\"a\":1,}", false, "Expecting '\"' for key."},
        {"{\"a\":1 \"b\":2}", false, "unterminated object, Expecting '}'."},
        {"{\"a\":[1 2]}", false, "Expecting ']' for array"},
        {"{\"a\":[", false, ""}, // a value missing at the end sets no text
        {"{\"a\":1}trailing", true, "{\"a\":1}"},
        {"{\"a\":1,\"a\":[2]}", true, "{\"a\":[2]}"},
        {"{\"a\":[[1,[]],{\"b\":\"\xe2\x82\xac\"}]}", true, "{\"a\":[[1,[]],{\"b\":\"\xe2\x82\xac\"}]}"},
    };
    for (const auto &c : cases) {
        // A new reader and value for each row, so that neither an error nor content can carry over
        // from the row before.
        FJsonReader r;
        FJson v;
        bool ok = r.parse(c.text, v);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok) {
            EXPECT_EQ(v.toString(), c.result) << c.text;
            // A successful parse must also leave the error text empty, so error() cannot show a
            // message for accepted input.
            EXPECT_EQ(r.error(), "") << c.text;
        } else {
            EXPECT_EQ(r.error(), c.result) << c.text;
        }
    }
}

TEST(FJsonReader, ValuesAndReuse)
{
    FJson v = parsed("{\"u\":4294967295,\"d\":-12.25,\"t\":true}");
    // The full unsigned value survives in memory, although the writer would print it as -1.
    EXPECT_EQ(v["u"].asUInt(), 0xFFFFFFFFu);
    EXPECT_DOUBLE_EQ(v["d"].asDouble(), -12.25);
    EXPECT_TRUE(v["t"].asBool());

    // A value that held an array or text is replaced, not appended to.
    FJsonReader r;
    // The target starts as an array with one element. The parse must replace both type and
    // content, since appending or keeping the array would change the text compared below.
    FJson reused(JT_ARRAY);
    reused.push_back(FJson(1));
    ASSERT_TRUE(r.parse("{\"a\":1}", reused));
    EXPECT_EQ(reused.toString(), "{\"a\":1}");
    FJson text("x");
    ASSERT_TRUE(r.parse("{}", text));
    EXPECT_EQ(text.type(), JT_OBJECT);
    // The error of an earlier parse does not linger.
    EXPECT_FALSE(r.parse("[", text));
    EXPECT_TRUE(r.parse("{}", text));
    EXPECT_EQ(r.error(), "");
}

TEST(FJsonReader, NestingIsBounded)
{
    // The root object is a level of its own around the given depth. With depth 2 the text is
    // {"v":[[]]}, which nests three levels.
    auto nested = [](size_t depth, char open, char close) {
        return "{\"v\":" + std::string(depth, open) + std::string(depth, close) + "}";
    };
    FJsonReader r;
    FJson v;
    // MAX_DEPTH - 1 arrays plus the root object make exactly MAX_DEPTH levels, the deepest text
    // accepted. One more array goes over the limit.
    EXPECT_TRUE(r.parse(nested(FJsonReader::MAX_DEPTH - 1, '[', ']'), v)) << r.error();
    EXPECT_FALSE(r.parse(nested(FJsonReader::MAX_DEPTH, '[', ']'), v));
    EXPECT_EQ(r.error(), "Nesting too deep.");
    // These objects are never closed. The depth error must come first, long before the reader gets
    // to the end of the text and misses a brace, and before nesting this deep could use up the
    // stack. It also shows that objects count toward the limit as arrays do.
    std::string objects = "{";
    for (int i = 0; i < 100000; ++i)
        objects += "\"a\":{";
    EXPECT_FALSE(r.parse(objects, v));
    EXPECT_EQ(r.error(), "Nesting too deep.");
}

TEST(FJson, WriterOutputReadsBackEqual)
{
    // Empty containers inside others are the cases where a writer or reader could easily turn {}
    // into [] or null, and same() compares their types.
    FJson nested_empty;
    nested_empty["a"]["b"] = FJson(JT_OBJECT);
    nested_empty["c"].push_back(FJson(JT_ARRAY));
    nested_empty["c"].push_back(FJson(JT_OBJECT));
    nested_empty["d"] = FJson(JT_ARRAY);

    FJson scalars;
    // Unsigned values above 2147483647 are written as negative numbers and read back as signed, so
    // these rely on same() comparing the 32 bits.
    scalars["u_max"] = uint32_t(4294967295u);
    scalars["u_big"] = uint32_t(2147483648u);
    scalars["u_3e9"] = uint32_t(3000000000u);
    scalars["i_min"] = int32_t(INT32_MIN);
    scalars["i"] = int32_t(42);
    scalars["d"] = 1.5;
    scalars["d_neg"] = -123456.789;
    scalars["d_zero"] = 0.0;
    scalars["b"] = false;
    scalars["n"] = FJson();

    FJson strings;
    // The first text holds characters that are written as escapes, the second holds control bytes
    // and UTF-8 that go out raw. Keys take the same path as values, and an empty key is a member
    // like the others.
    strings["esc"] = std::string("q\" b\\ \b\f\n\r\t\a\v end");
    strings["raw"] = std::string("\x01\x1f/\xe2\x82\xac'?");
    strings["k\"\\ey\n"] = std::string("key with escapes");
    strings[""] = std::string("");

    FJson mixed;
    mixed["list"].push_back(scalars);
    mixed["list"].push_back(strings);
    mixed["list"].push_back(FJson(7));
    mixed["deep"]["er"]["est"] = nested_empty;

    // Each value has an object at its root because the reader accepts nothing else there. Scalars
    // and arrays are tested as members.
    const FJson values[] = {FJson(JT_OBJECT), nested_empty, scalars, strings, mixed};
    for (const auto &value : values) {
        // The styled text adds line breaks and indents, even inside empty containers, so reading
        // it back also checks that the reader skips blanks in those places.
        for (bool styled : {false, true}) {
            std::string text = styled ? value.toStyledString() : value.toString();
            FJsonReader r;
            FJson back;
            ASSERT_TRUE(r.parse(text, back)) << text << ": " << r.error();
            EXPECT_TRUE(same(value, back)) << text << "\nread back as\n" << back.toString();
        }
    }
}

// A German locale writes 1.5 as "1,5" through printf; the JSON texts must
// not change with it (the desktop application runs under the user's locale).
// The locale is compiled into a folder of the test when the machine has none.
locale_t german_locale(const testutil::tempDir &dir)
{
    const char *name = "de_DE.UTF-8";
    locale_t loc = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    if (loc)
        return loc;
    // The slash in the output name makes localedef write into the test's folder instead of the
    // system's locale store, so no special rights are needed.
    std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir.path + "/" + name + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        return static_cast<locale_t>(0);
    // LOCPATH tells the C library where to look for locale data. It is set just around the second
    // attempt and removed afterwards, so that later lookups in this process do not depend on a
    // folder that goes away with the test.
    setenv("LOCPATH", dir.path.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
    // The C library keeps the split LOCPATH list of this call for good;
    // that is its own, not a leak of the writer under test.
    __lsan_disable();
#endif
    loc = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    unsetenv("LOCPATH");
    return loc;
}

TEST(FJson, NumbersAreWrittenTheSameUnderAnyLocale)
{
    testutil::tempDir dir("fjson-locale");
    locale_t german = german_locale(dir);
    ASSERT_TRUE(german) << "no de_DE.UTF-8 locale, and localedef could not make one";
    // uselocale() changes the calling thread alone and returns the locale in force before, which
    // is needed to put it back.
    locale_t before = uselocale(german);
    char shown[32];
    std::snprintf(shown, sizeof shown, "%f", 1.5);
    EXPECT_STREQ(shown, "1,500000"); // the locale is in force

    FJson v;
    v["d"] = 1.5;
    v["n"] = -123456.789;
    // German also groups thousands with a dot, so a long integer would show grouping if the writer
    // used it.
    v["i"] = int32_t(-1234567);
    std::string text = v.toString();
    std::string styled = v.toStyledString();
    // The thread must leave the locale before it is freed, because freeing one still in use is
    // undefined. Both texts are taken first and checked after this point, so a failed assertion
    // cannot return with the German locale still in force.
    uselocale(before);
    freelocale(german);

    EXPECT_EQ(text, "{\"d\":1.500000,\"i\":-1234567,\"n\":-123456.789000}");
    FJson back;
    // The styled text is checked by reading it back: a comma for the decimal point would break the
    // parse or change the number.
    ASSERT_TRUE(FJsonReader().parse(styled, back)) << styled;
    EXPECT_TRUE(same(v, back)) << styled;
}

} // namespace
