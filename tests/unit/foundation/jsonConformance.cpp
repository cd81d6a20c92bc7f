// The JSON reader over the JSONTestSuite parsing cases. Our dialect has an
// object root, so every case is read wrapped as {"v": <case>}; the verdicts
// follow RFC 8259 except where the table below says why not, and accepted y_
// values must equal what python3's json module reads.
#include "FJson.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "testUtil.h"

namespace {

using testutil::hex;
using testutil::read_file;

// OSTREL_SOURCE_DIR has to expand to a string literal, because the path is built by joining
// adjacent literals at compile time.
const char *const CASES = OSTREL_SOURCE_DIR "/tests/data/jsontestsuite/test_parsing";

// Reasons for the deliberate differences from RFC 8259.
const char *const NO_U = "no \\u escape in the dialect (raw UTF-8 is sent instead)";
// After the wrapper is added, an input such as {"v": 1e5} stops at the 'e', where a comma or the
// closing brace would have to follow, so the whole text is refused rather than read as 1.
const char *const NO_EXP = "numbers have no exponent; reading stops at the 'e'";
const char *const MISSING =
    "a missing value reads as nothing: empty array slots and member values are skipped";
const char *const PLUS = "a leading '+' is dropped";
const char *const ZEROS = "leading zeros are read as decimal digits";
const char *const DOTS = "a '.' may open or close a number";
const char *const RAW = "string bytes are copied as they are (no control-character check, no UTF-8 check)";
const char *const TAIL = "text after the root object is not looked at";
const char *const BELL = "\\a is one of the dialect's escapes";
const char *const BIG = "integers beyond 64 bits saturate, then keep their low 32 bits";
const char *const NOT_BLANK = "a byte-order mark or UTF-16 is not JSON text for the reader";
// The wrapper adds one object level, so this case nests 501 deep when read. Together with
// DeepCasesFailWithErrorText it brackets the bound: above that depth, yet low enough to refuse
// 100000 opening arrays.
const char *const DEPTH = "500 levels are within the nesting bound";

// The expected outcome for one case. The reason is for people: it is printed when a verdict
// differs and is not compared with the reader's own error text.
struct Verdict {
    bool accepted;
    const char *reason;
};

// Cases whose verdict differs from their y_/n_ prefix, and every i_ case.
// Reviewed by hand against the reader's grammar, not generated from it.
const std::map<std::string, Verdict> &table()
{
    // Built once and returned by reference, so that an iterator from one table().find() may be
    // compared with the end() of another table() call. Returning the map by value would make those
    // iterators belong to different objects. If a name is listed twice, std::map keeps the first
    // entry and drops the other silently.
    static const std::map<std::string, Verdict> t = {
        // y_ refused
        {"y_number.json", {false, NO_EXP}},
        {"y_number_0e+1.json", {false, NO_EXP}},
        {"y_number_0e1.json", {false, NO_EXP}},
        {"y_number_int_with_exp.json", {false, NO_EXP}},
        {"y_number_real_capital_e.json", {false, NO_EXP}},
        {"y_number_real_capital_e_neg_exp.json", {false, NO_EXP}},
        {"y_number_real_capital_e_pos_exp.json", {false, NO_EXP}},
        {"y_number_real_exponent.json", {false, NO_EXP}},
        {"y_number_real_fraction_exponent.json", {false, NO_EXP}},
        {"y_number_real_neg_exp.json", {false, NO_EXP}},
        {"y_number_real_pos_exponent.json", {false, NO_EXP}},
        {"y_object_extreme_numbers.json", {false, NO_EXP}},
        {"y_object_escaped_null_in_key.json", {false, NO_U}},
        {"y_object_string_unicode.json", {false, NO_U}},
        {"y_string_1_2_3_bytes_UTF-8_sequences.json", {false, NO_U}},
        {"y_string_accepted_surrogate_pair.json", {false, NO_U}},
        {"y_string_accepted_surrogate_pairs.json", {false, NO_U}},
        {"y_string_escaped_control_character.json", {false, NO_U}},
        {"y_string_escaped_noncharacter.json", {false, NO_U}},
        {"y_string_last_surrogates_1_and_2.json", {false, NO_U}},
        {"y_string_nbsp_uescaped.json", {false, NO_U}},
        {"y_string_null_escape.json", {false, NO_U}},
        {"y_string_one-byte-utf-8.json", {false, NO_U}},
        {"y_string_surrogates_U+1D11E_MUSICAL_SYMBOL_G_CLEF.json", {false, NO_U}},
        {"y_string_three-byte-utf-8.json", {false, NO_U}},
        {"y_string_two-byte-utf-8.json", {false, NO_U}},
        {"y_string_uEscape.json", {false, NO_U}},
        {"y_string_uescaped_newline.json", {false, NO_U}},
        {"y_string_unicode.json", {false, NO_U}},
        {"y_string_unicodeEscapedBackslash.json", {false, NO_U}},
        {"y_string_unicode_U+10FFFE_nonchar.json", {false, NO_U}},
        {"y_string_unicode_U+1FFFE_nonchar.json", {false, NO_U}},
        {"y_string_unicode_U+200B_ZERO_WIDTH_SPACE.json", {false, NO_U}},
        {"y_string_unicode_U+2064_invisible_plus.json", {false, NO_U}},
        {"y_string_unicode_U+FDD0_nonchar.json", {false, NO_U}},
        {"y_string_unicode_U+FFFE_nonchar.json", {false, NO_U}},
        {"y_string_unicode_escaped_double_quote.json", {false, NO_U}},
        // n_ accepted
        {"n_array_comma_and_number.json", {true, MISSING}},
        {"n_array_double_comma.json", {true, MISSING}},
        {"n_array_double_extra_comma.json", {true, MISSING}},
        {"n_array_extra_comma.json", {true, MISSING}},
        {"n_array_just_comma.json", {true, MISSING}},
        {"n_array_missing_value.json", {true, MISSING}},
        {"n_array_number_and_comma.json", {true, MISSING}},
        {"n_array_number_and_several_commas.json", {true, MISSING}},
        {"n_single_space.json", {true, MISSING}},
        {"n_structure_no_data.json", {true, MISSING}},
        {"n_number_+1.json", {true, PLUS}},
        {"n_number_-01.json", {true, ZEROS}},
        {"n_number_neg_int_starting_with_zero.json", {true, ZEROS}},
        {"n_number_with_leading_zero.json", {true, ZEROS}},
        {"n_number_-2..json", {true, DOTS}},
        {"n_number_real_without_fractional_part.json", {true, DOTS}},
        {"n_number_starting_with_dot.json", {true, DOTS}},
        {"n_string_invalid_backslash_esc.json", {true, BELL}},
        {"n_string_unescaped_ctrl_char.json", {true, RAW}},
        {"n_string_unescaped_newline.json", {true, RAW}},
        {"n_string_unescaped_tab.json", {true, RAW}},
        {"n_structure_object_followed_by_closing_object.json", {true, TAIL}},
        // i_: left to the parser by RFC 8259
        {"i_number_double_huge_neg_exp.json", {false, NO_EXP}},
        {"i_number_huge_exp.json", {false, NO_EXP}},
        {"i_number_neg_int_huge_exp.json", {false, NO_EXP}},
        {"i_number_pos_double_huge_exp.json", {false, NO_EXP}},
        {"i_number_real_neg_overflow.json", {false, NO_EXP}},
        {"i_number_real_pos_overflow.json", {false, NO_EXP}},
        {"i_number_real_underflow.json", {false, NO_EXP}},
        {"i_number_too_big_neg_int.json", {true, BIG}},
        {"i_number_too_big_pos_int.json", {true, BIG}},
        {"i_number_very_big_negative_int.json", {true, BIG}},
        {"i_object_key_lone_2nd_surrogate.json", {false, NO_U}},
        {"i_string_1st_surrogate_but_2nd_missing.json", {false, NO_U}},
        {"i_string_1st_valid_surrogate_2nd_invalid.json", {false, NO_U}},
        {"i_string_incomplete_surrogate_and_escape_valid.json", {false, NO_U}},
        {"i_string_incomplete_surrogate_pair.json", {false, NO_U}},
        {"i_string_incomplete_surrogates_escape_valid.json", {false, NO_U}},
        {"i_string_invalid_lonely_surrogate.json", {false, NO_U}},
        {"i_string_invalid_surrogate.json", {false, NO_U}},
        {"i_string_inverted_surrogates_U+1D11E.json", {false, NO_U}},
        {"i_string_lone_second_surrogate.json", {false, NO_U}},
        {"i_string_UTF-16LE_with_BOM.json", {false, NOT_BLANK}},
        {"i_string_utf16BE_no_BOM.json", {false, NOT_BLANK}},
        {"i_string_utf16LE_no_BOM.json", {false, NOT_BLANK}},
        {"i_structure_UTF-8_BOM_empty_object.json", {false, NOT_BLANK}},
        {"i_string_UTF-8_invalid_sequence.json", {true, RAW}},
        {"i_string_UTF8_surrogate_U+D800.json", {true, RAW}},
        {"i_string_invalid_utf-8.json", {true, RAW}},
        {"i_string_iso_latin_1.json", {true, RAW}},
        {"i_string_lone_utf8_continuation_byte.json", {true, RAW}},
        {"i_string_not_in_unicode_range.json", {true, RAW}},
        {"i_string_overlong_sequence_2_bytes.json", {true, RAW}},
        {"i_string_overlong_sequence_6_bytes.json", {true, RAW}},
        {"i_string_overlong_sequence_6_bytes_null.json", {true, RAW}},
        {"i_string_truncated-utf-8.json", {true, RAW}},
        {"i_structure_500_nested_arrays.json", {true, DEPTH}},
    };
    return t;
}

// One corpus file: its bare file name, which is the key into both the verdict table and the Python
// results, and its unchanged contents.
struct Case {
    std::string name;
    std::string text;
};

// Directory iteration has no defined order, so callers must find a case by its name and not by its
// position.
std::vector<Case> load_cases()
{
    std::vector<Case> cases;
    for (const auto &e : std::filesystem::directory_iterator(CASES))
        if (e.is_regular_file() && e.path().extension() == ".json")
            cases.push_back({e.path().filename().string(), read_file(e.path().string())});
    return cases;
}

TEST(JsonConformance, WrappedVerdictsMatchReviewedTable)
{
    auto cases = load_cases();
    // The exact count keeps an empty or partly copied corpus from passing, since the loop below
    // would then have little or nothing to check. Adding or removing a corpus file means changing
    // this number.
    ASSERT_EQ(cases.size(), 318u) << "corpus missing at " << CASES;
    size_t listed = 0;
    for (const auto &c : cases) {
        FJsonReader r;
        FJson v;
        // The wrapper is plain text joining, so the case can interact with it. An empty case gives
        // {"v": }, a member with no value. A case of {}} gives {"v": {}}}: its own second brace
        // closes the root, and the wrapper's brace becomes the ignored text after it.
        bool accepted = r.parse("{\"v\": " + c.text + "}", v);
        auto it = table().find(c.name);
        bool expected;
        if (it != table().end()) {
            ++listed;
            expected = it->second.accepted;
        } else {
            // An i_ name implies no verdict. Without this stop, an unlisted one would reach the
            // prefix rule below and be expected to fail just because it does not start with 'y'.
            ASSERT_NE(c.name[0], 'i') << c.name << ": every i_ case needs a reviewed verdict";
            expected = c.name[0] == 'y';
        }
        EXPECT_EQ(accepted, expected)
            << c.name << (it != table().end() ? std::string(" (") + it->second.reason + ")" : "")
            << " error: " << r.error();
        if (!accepted) {
            // The text of the error is left open here; a refusal merely may not leave it empty.
            EXPECT_NE(r.error(), "") << c.name << ": a refusal names its reason";
        }
    }
    // File names are unique within the directory, so an entry is counted at most once. A misspelt
    // key is never found, which leaves listed below the table size.
    EXPECT_EQ(listed, table().size()) << "a table entry names no case of the corpus";
}

TEST(JsonConformance, CasesAsGivenOnlyAcceptObjectRoots)
{
    for (const auto &c : load_cases()) {
        FJsonReader r;
        FJson v;
        bool accepted = r.parse(c.text, v);
        // These four characters are the whitespace of JSON. An empty or blank case gives npos,
        // which the next line tests before using it as an index.
        size_t first = c.text.find_first_not_of(" \t\r\n");
        bool object_root = first != std::string::npos && c.text[first] == '{';
        // Cases that do start with '{' are not judged here; their verdicts come from the wrapped
        // test.
        if (!object_root) {
            EXPECT_FALSE(accepted) << c.name;
            EXPECT_EQ(r.error(), "Expecting '{' for root object.") << c.name;
        }
    }
}

TEST(JsonConformance, DeepCasesFailWithErrorText)
{
    // Both inputs open far more levels than they close, so they would be refused even without a
    // nesting bound. The comparison with the exact error text is what shows that the bound stopped
    // them.
    for (const char *name :
         {"n_structure_100000_opening_arrays.json", "n_structure_open_array_object.json"}) {
        std::string text = read_file(std::string(CASES) + "/" + name);
        // Makes sure the deep text was really read; a short one could be refused for another
        // reason before reaching the bound.
        ASSERT_GE(text.size(), 100000u) << name;
        FJsonReader r;
        FJson v;
        EXPECT_FALSE(r.parse("{\"v\": " + text + "}", v)) << name;
        EXPECT_EQ(r.error(), "Nesting too deep.") << name;
    }
}

TEST(JsonConformance, AcceptedValuesEqualPython)
{
    // The script gets the same directory that load_cases() reads, in quotes because the command
    // goes through a shell.
    std::string cmd = std::string("/usr/bin/python3 ") +
                      OSTREL_SOURCE_DIR "/tests/unit/foundation/jsonOracle.py '" + CASES + "'";
    std::string out;
    ASSERT_EQ(testutil::run(cmd, out), 0) << cmd;
    std::map<std::string, std::string> oracle;
    for (const std::string &s : testutil::lines(out)) {
        // The script prints one case per line as name, tab, hex. Hex keeps tabs and line breaks
        // inside a value from upsetting this format. Lines without a tab are passed over.
        auto tab = s.find('\t');
        if (tab != std::string::npos)
            oracle[s.substr(0, tab)] = s.substr(tab + 1);
    }
    // Catches a script that ends with status 0 but printed hardly anything.
    ASSERT_GE(oracle.size(), 90u) << "python3 read too few cases";

    size_t compared = 0;
    for (const auto &c : load_cases()) {
        if (c.name[0] != 'y')
            continue;
        FJsonReader r;
        FJson v;
        // A refusal is no failure at this point, since WrappedVerdictsMatchReviewedTable judges
        // verdicts. The count at the end still notices when too many cases were skipped.
        if (!r.parse("{\"v\": " + c.text + "}", v))
            continue;
        auto it = oracle.find(c.name);
        ASSERT_NE(it, oracle.end()) << c.name;
        // The text compared is that of the whole wrapped root, including its "v" member, so the
        // script has to print the same form. The match is byte for byte: member order, number
        // format and escapes must agree as well as the values.
        EXPECT_EQ(hex(v.toString()), it->second) << c.name << " ours: " << v.toString();
        ++compared;
    }
    EXPECT_EQ(compared, 95u - 37u); // every y_ case not refused by the table
}

} // namespace
