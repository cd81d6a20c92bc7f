// The key/value tree and its universal-message wire form, checked against
// protoc's own encoder and decoder for the schema.
#include "FProtobuf.h"

#include "universalmessage.pb.h"

#include <gtest/gtest.h>

#include <string>

#include "testUtil.h"

namespace {

const std::string PROTOC =
    std::string("protoc -I") + OSTREL_SOURCE_DIR "/common/proto universalmessage.proto";

// Runs a shell command with input on its standard input; its output, or
// nothing with ok false when it fails.
std::string run(const std::string &cmd, const std::string &input, bool &ok)
{
    testutil::tempFile in(input, "fprotobuf-in");
    std::string out;
    ok = testutil::run("cd " OSTREL_SOURCE_DIR " && " + cmd + " < " + in.path(), out) == 0;
    return out;
}

// A compact picture of a tree: null n, int32 i<value>, string s"..", bytes
// b<hex>, objects {k:v,...}, arrays [..].
std::string dump(const FProtobuf &v)
{
    switch (v.type()) {
    case PROVT_NULL:
        return "n";
    case PROVT_INT32:
        return "i" + std::to_string(v.asInt32());
    case PROVT_STRING:
        return "s\"" + v.asString() + "\"";
    case PROVT_BYTES:
        return "b" + testutil::hex(v.asString());
    case PROVT_OBJECT: {
        std::string out = "{";
        for (const auto &m : v.members())
            out += (out.size() > 1 ? "," : "") + m.first + ":" + dump(m.second);
        return out + "}";
    }
    case PROVT_ARRAY_OBJECT: {
        std::string out = "[";
        for (const auto &e : v.elements())
            out += (out.size() > 1 ? "," : "") + dump(e);
        return out + "]";
    }
    default:
        return "?" + std::to_string(v.type());
    }
}

FProtobuf sample_tree()
{
    FProtobuf t;
    t["a"] = FProtobuf(5);
    t["b"]["c"] = FProtobuf("x");
    FProtobuf element;
    element["d"] = FProtobuf("\x01\x02", 2u);
    t["l"].push_back(element);
    return t;
}

TEST(FProtobuf, WireFormDecodesWithProtocAndReadsBack)
{
    FProtobuf tree = sample_tree();
    tree["m"] = FProtobuf(-2);
    tree["n"];                           // null
    tree["e"] = FProtobuf(PROVT_OBJECT); // empty object
    std::string wire;
    ASSERT_TRUE(tree.serialize(wire));

    bool ok;
    std::string text = run(PROTOC + " --decode=tarv.universalmsg.universalMessage", wire, ok);
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(text,
              "key: \"\"\n"
              "type: 7\n"
              "values {\n  key: \"a\"\n  type: 2\n  value: \"\\005\\000\\000\\000\"\n}\n"
              "values {\n  key: \"m\"\n  type: 2\n  value: \"\\376\\377\\377\\377\"\n}\n"
              "values {\n  key: \"n\"\n  type: 0\n  value: \"\"\n}\n"
              "children {\n  key: \"b\"\n  type: 7\n"
              "  values {\n    key: \"c\"\n    type: 4\n    value: \"x\"\n  }\n}\n"
              "children {\n  key: \"e\"\n  type: 7\n}\n"
              "children {\n  key: \"l\"\n  type: 8\n"
              "  children {\n    key: \"\"\n    type: 7\n"
              "    values {\n      key: \"d\"\n      type: 6\n      value: \"\\001\\002\"\n    }\n  }\n}\n");

    FProtobuf back;
    ASSERT_TRUE(FProtobuf::parse(wire.data(), wire.size(), back));
    EXPECT_EQ(dump(back), dump(tree));
    EXPECT_EQ(dump(back), "{a:i5,b:{c:s\"x\"},e:{},l:[{d:b0102}],m:i-2,n:n}");
    EXPECT_EQ(back.get("a").asInt32(), 5);
}

TEST(FProtobuf, ReadsReceivedMessages)
{
    struct Case {
        const char *text; // a universalMessage in protoc's text form
        const char *tree;
    } cases[] = {
        // The root of an array yields no tree.
        {"type: 8 values { key: \"a\" type: 2 value: \"\\001\\000\\000\\000\" }", "n"},
        // An empty array and an array without object elements read as null;
        // elements of another type leave their slot null.
        {"type: 7 children { key: \"l\" type: 8 }", "{l:n}"},
        {"type: 7 children { key: \"l\" type: 8 children { type: 4 } }", "{l:n}"},
        {"type: 7 children { key: \"l\" type: 8 children { type: 4 } children { type: 7 values { key: \"k\" "
         "type: 4 value: \"v\" } } }",
         "{l:[n,{k:s\"v\"}]}"},
        // A member named twice keeps the last one read: children after values.
        {"type: 7 values { key: \"x\" type: 4 value: \"s\" } children { key: \"x\" type: 7 values { key: "
         "\"y\" "
         "type: 2 value: \"\\007\\000\\000\\000\" } }",
         "{x:{y:i7}}"},
        {"type: 7 values { key: \"x\" type: 4 value: \"1\" } values { key: \"x\" type: 4 value: \"2\" }",
         "{x:s\"2\"}"},
        // An int32 shorter than 4 bytes reads as 0 rather than past its end.
        {"type: 7 values { key: \"i\" type: 2 value: \"\\001\" }", "{i:i0}"},
        // A value of a type no scalar has reads as null, never a conversion error.
        {"type: 7 values { key: \"a\" type: 1 value: \"x\" } values { key: \"b\" type: 3 value: \"x\" } "
         "values { key: \"c\" type: 5 value: \"x\" } values { key: \"d\" type: 7 value: \"x\" } "
         "values { key: \"e\" type: 8 value: \"\" } values { key: \"f\" type: -1 value: \"x\" }",
         "{a:n,b:n,c:n,d:n,e:n,f:n}"},
        // A child of another type is read into a fresh value that stays null.
        {"type: 7 children { key: \"c\" type: 4 values { key: \"z\" type: 4 value: \"\" } }", "{c:n}"},
    };
    for (const auto &c : cases) {
        bool ok;
        std::string wire = run(PROTOC + " --encode=tarv.universalmsg.universalMessage", c.text, ok);
        ASSERT_TRUE(ok) << c.text;
        FProtobuf tree;
        ASSERT_TRUE(FProtobuf::parse(wire.data(), wire.size(), tree)) << c.text;
        EXPECT_EQ(dump(tree), c.tree) << c.text;
    }
}

TEST(FProtobuf, RefusesWhatDoesNotParse)
{
    FProtobuf tree = sample_tree();
    std::string wire;
    ASSERT_TRUE(tree.serialize(wire));
    const std::string refused[] = {
        std::string(),                                            // empty payload
        wire.substr(0, wire.size() - 1),                          // cut short
        std::string("\x10\x07", 0) + std::string("\x0a\x01x", 3), // key without the required type
        std::string("\xff\xff\xff", 3),
    };
    for (const auto &r : refused) {
        FProtobuf out = sample_tree();
        EXPECT_FALSE(FProtobuf::parse(r.data(), r.size(), out)) << testutil::hex(r);
        EXPECT_EQ(out.type(), PROVT_NULL);
    }
    // Only an object has a root message.
    EXPECT_FALSE(FProtobuf(5).serialize(wire));
    EXPECT_FALSE(FProtobuf().serialize(wire));
}

TEST(FProtobuf, NonObjectArrayElementsKeepTheMessageValid)
{
    FProtobuf tree;
    tree["l"][2]["k"] = FProtobuf("v"); // elements 0 and 1 are null
    std::string wire;
    ASSERT_TRUE(tree.serialize(wire));
    FProtobuf back;
    ASSERT_TRUE(FProtobuf::parse(wire.data(), wire.size(), back));
    EXPECT_EQ(dump(back), "{l:[n,n,{k:s\"v\"}]}");
}

TEST(FProtobuf, ValuesAndConversions)
{
    FProtobuf arr;
    arr[3];
    EXPECT_EQ(dump(arr), "[n,n,n,n]");
    EXPECT_EQ(FProtobuf().asString(), "");
    EXPECT_EQ(FProtobuf().asInt32(), 0);
    EXPECT_EQ(FProtobuf(std::string("\x01\x00\x00\x00", 4), PROVT_INT32).asInt32(), 1);
    EXPECT_EQ(FProtobuf("\x00\x01", 2u).asString(), std::string("\x00\x01", 2));

    EXPECT_EQ(testutil::thrown_text([] { FProtobuf(5).asString(); }), "Type can not convert to string.");
    EXPECT_EQ(testutil::thrown_text([] { FProtobuf(PROVT_OBJECT).asString(); }),
              "Type can not convert to string.");
    EXPECT_EQ(testutil::thrown_text([] { FProtobuf("5").asInt32(); }), "Type can not convert to int32.");

    FProtobuf t = sample_tree();
    const FProtobuf copy = t;
    t["b"]["c"] = FProtobuf("changed"); // copies are deep
    EXPECT_EQ(copy.get("b").get("c").asString(), "x");
    EXPECT_TRUE(copy.isMember("l"));
    EXPECT_FALSE(copy.get("a").isMember("x"));
    EXPECT_EQ(copy.get("l").size(), 1u);
    EXPECT_EQ(copy.get("l").get(size_t(0)).get("d").type(), PROVT_BYTES);
    EXPECT_EQ(copy.get("a").get(size_t(0)).type(), PROVT_NULL);
    t.clear();
    EXPECT_EQ(t.type(), PROVT_NULL);
}

TEST(FProtobufDeathTest, IndexingAScalarEndsWithPreconditionText)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FProtobuf s("text");
    EXPECT_DEATH(s["a"], "PROVT_NULL == _value_type \\|\\| PROVT_OBJECT == _value_type");
    EXPECT_DEATH(s[0], "PROVT_NULL == _value_type \\|\\| PROVT_ARRAY_OBJECT == _value_type");
    EXPECT_DEATH(s.push_back(FProtobuf()),
                 "PROVT_NULL == _value_type \\|\\| PROVT_ARRAY_OBJECT == _value_type");
}

} // namespace
