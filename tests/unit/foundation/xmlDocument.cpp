// Parsing, the element index, the result log, navigation and attribute values.
#include "foundation/xmlDocument.h"

#include <gtest/gtest.h>

#include <sstream>

#include "xmlTestUtil.h"

using xmltest::dump;

namespace {

// One row of the parse table. The name becomes part of the generated test's name, so it must be
// unique and hold only letters, digits and underscores; mode goes to set_mode_flags before the
// text is loaded.
struct parseCase {
    const char *name;
    std::string text;
    uint32_t mode;
    bool well_formed;
    // Each element reads name@start+length in bytes, with its children in braces and "!" when it
    // was closed as unended. For "<a><b></a>", "a@0+10{b@3+3!}" says that a covers all ten bytes
    // and that b is only its three-byte start tag.
    const char *index; // dump of the element index
    // Compared as one whole string, so the order of the entries counts too: when a run of elements
    // is closed as unended, the innermost is logged first.
    const char *log;   // the exact result log
};

// In the log, offset is where the faulty tag begins. For an unended start tag, offset2 is the byte
// after the "<" of the end tag that closed it, or the text length if the text ran out. In
// "<a><b><c><d/></a>" the end tag starts at 13, so c and b both report 14; each shrinks to its
// start tag, and d moves up beside them under a. When the moved element lands at the top level,
// root_has_sibling is logged as well, as in same_name_nested.
const parseCase PARSE_CASES[] = {
    {"empty", "", 0, false, "", ""},
    {"two_roots", "<a/><b/>", 0, false, "a@0+4 b@4+4", "<root_has_sibling/>"},
    {"unended_inner", "<a><b></a>", 0, false, "a@0+10{b@3+3!}",
     "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"7\"/>"},
    {"unended_run_moves_children_up", "<a><b><c><d/></a>", 0, false, "a@0+17{b@3+3! c@6+3! d@9+4}",
     "<unended_start_tag tagname=\"c\" offset=\"6\" offset2=\"14\"/>"
     "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"14\"/>"},
    {"lone_end_tag", "<a></b></a>", 0, false, "a@0+11", "<lone_end_tag tagname=\"b\" offset=\"3\"/>"},
    {"comment_one_dash", "<a><!-x></a>", 0, false, "a@0+12", "<comment_tag_syntax offset=\"3\"/>"},
    {"exclamation", "<a><!x></a>", 0, false, "a@0+11", "<exclamation_tag_syntax offset=\"3\"/>"},
    {"cdata_keyword", "<a><![x]></a>", 0, false, "a@0+13", "<cdata_section_syntax offset=\"3\"/>"},
    {"first_tag", "<a>< b</a>", 0, false, "a@0+10", "<first_tag_syntax offset=\"3\"/>"},
    {"doctype_decl", "<!DOCTYPE a [<!X>]><a/>", 0, false, "a@19+4", "<doctype_tag_syntax offset=\"0\"/>"},
    {"quoted_gt_in_empty", "<a x='>'/>", 0, true, "a@0+10", ""},
    {"unquoted_value_slash", "<a x=x/>", 0, false, "a@0+8!",
     "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"8\"/>"},
    {"unquoted_slash_after_space", "<a x= />", 0, true, "a@0+8", ""},
    {"misc_outside_root", "<!--c--> <a/> text <!--d-->", 0, true, "a@9+4", ""},
    {"case_sensitive", "<A></a>", 0, false, "A@0+3!",
     "<lone_end_tag tagname=\"a\" offset=\"3\"/><unended_start_tag tagname=\"A\" offset=\"0\" "
     "offset2=\"7\"/>"},
    {"case_insensitive", "<A></a>", XML_MODE_IGNORE_CASE, true, "A@0+7", ""},
    {"end_tag_space", "<a></a >", 0, true, "a@0+8", ""},
    {"cdata_markup", "<a><![CDATA[<b></a>]]></a>", 0, true, "a@0+26", ""},
    {"doctype_subset", "<!DOCTYPE a [<!ELEMENT a ANY><!ATTLIST a x CDATA '>'><?p ?><!-- > --> ]><a/>", 0,
     true, "a@72+4", ""},
    {"pi_and_decl", "<?xml version='1.0'?><a><?pi x?></a>", 0, true, "a@21+15", ""},
    {"text_only", "just text", 0, false, "", "<no_root_element/>"},
    {"unterminated_end", "<a><b><c/></b", 0, false, "a@0+3! b@3+3! c@6+4",
     "<unterminated_tag_syntax type=\"end_tag\" offset=\"10\"/>"
     "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"13\"/>"
     "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"13\"/><root_has_sibling/>"},
    {"unterminated_comment", "<a><!-- x", 0, false, "a@0+3!",
     "<unterminated_tag_syntax type=\"comment\" offset=\"3\"/>"
     "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"9\"/>"},
    {"unterminated_start", "<a", 0, false, "",
     "<unterminated_tag_syntax type=\"start_tag\" offset=\"0\"/><no_root_element/>"},
    {"lone_lt_at_end", "<a/><", 0, false, "a@0+4", "<unterminated_tag_syntax type=\"tag\" offset=\"4\"/>"},
    {"same_name_nested", "<a><a><a></a></a>", 0, false, "a@0+3! a@3+14{a@6+7}",
     "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"17\"/><root_has_sibling/>"},
};

class ParseCases : public ::testing::TestWithParam<parseCase> {};

// The flags go in before the load because matching end tags to start tags depends on them:
// "<A></a>" is one closed element with XML_MODE_IGNORE_CASE, but an unended A and a lone end tag
// without it. The return value of the load and is_well_formed must agree.
TEST_P(ParseCases, IndexAndLog)
{
    const parseCase &c = GetParam();
    xmlDocument d;
    d.set_mode_flags(c.mode);
    EXPECT_EQ(d.load_string(c.text), c.well_formed);
    EXPECT_EQ(d.is_well_formed(), c.well_formed);
    EXPECT_EQ(dump(d), c.index);
    EXPECT_EQ(d.result_log(), c.log);
}

// Names each generated test after its row instead of its number, so that a failure points at the
// row and a filter keeps working when rows are inserted.
INSTANTIATE_TEST_SUITE_P(Xml, ParseCases, ::testing::ValuesIn(PARSE_CASES),
                         [](const auto &p) { return std::string(p.param.name); });

// The end tag of r closes b and then a as unended, which leaves a, b and c as siblings under r
// while e stays inside c. The lookups below depend on that order, since each search goes forward
// from the cursor.
TEST(XmlParse, RecordFlagsAndLevels)
{
    xmlDocument d;
    // A markup error inside an element closed as unended passes to its parent;
    // the moved-up child gets the level of its new parent's children.
    ASSERT_FALSE(d.load_text("<r><a><b><!x><c><e/></c></r>"));
    ASSERT_TRUE(d.find_element("r"));
    uint32_t r = d.current_position();
    ASSERT_TRUE(d.enter_element());
    ASSERT_TRUE(d.find_element("a"));
    uint32_t a = d.current_position();
    ASSERT_TRUE(d.find_element("b"));
    ASSERT_TRUE(d.find_element("c"));
    uint32_t c = d.current_position();
    EXPECT_TRUE(d.record(a)->flags & XML_EF_UNENDED);
    EXPECT_FALSE(d.record(a)->flags & XML_EF_MARKUP_ERROR);
    EXPECT_TRUE(d.record(r)->flags & XML_EF_MARKUP_ERROR);
    // Record 0 stands for the document itself and is the parent of the top-level elements; the
    // verdict on the whole text is kept in its flags.
    EXPECT_TRUE(d.record(0)->flags & XML_EF_NOT_WELL_FORMED);
    EXPECT_EQ(d.record(c)->level, 1u);
    EXPECT_EQ(d.record(d.record(c)->first_child)->level, 2u);
    EXPECT_TRUE(d.record(a)->flags & XML_EF_FIRST_CHILD);
    // c was the first element inside b. Once it has moved up, a is the first child of r, so c must
    // not carry this flag.
    EXPECT_FALSE(d.record(c)->flags & XML_EF_FIRST_CHILD);
    // The first child's previous-sibling word names the last child.
    EXPECT_EQ(d.record(a)->prev_sibling, c);
}

// The object starts with a good document so that the failing loads have something to replace:
// afterwards no text, log entry or element of "<a/>" may remain. An empty load logs nothing,
// unlike a text without elements, which logs no_root_element.
TEST(XmlParse, NullAndEmptyLoads)
{
    xmlDocument d("<a/>");
    EXPECT_TRUE(d.is_well_formed());
    EXPECT_FALSE(d.load_text(nullptr));
    EXPECT_EQ(d.text(), "");
    EXPECT_EQ(d.result_log(), "");
    EXPECT_FALSE(d.find_element());
    EXPECT_FALSE(d.load_string(""));
    EXPECT_FALSE(d.find_element());
}

TEST(XmlParse, LengthGivenTextNeedsNoTerminator)
{
    // The gateway configuration arrives as a buffer of a known length with no
    // NUL; bytes past the length must not be read (here they would close an
    // attribute value and add an element).
    const std::string config = "<corvane>\n <vip ip=\"10.8.0.6\" mask=\"255.255.0.0\"/>\n</corvane>";
    std::vector<char> buf(config.begin(), config.end());
    const std::string junk = "<more/>\"";
    buf.insert(buf.end(), junk.begin(), junk.end());
    xmlDocument d;
    ASSERT_TRUE(d.load_text(buf.data(), config.size()));
    // The stored text ends at the given length, so the junk that follows in the buffer is not part
    // of it.
    EXPECT_EQ(d.text(), config);
    ASSERT_TRUE(d.find_element("corvane"));
    ASSERT_TRUE(d.enter_element());
    ASSERT_TRUE(d.find_element("vip"));
    EXPECT_EQ(d.get_attribute("ip"), "10.8.0.6");
    EXPECT_EQ(d.get_attribute("mask"), "255.255.0.0");
    EXPECT_FALSE(d.find_element("vip"));
    // Cut inside the end tag: the length is honoured, and the text is not
    // well formed.
    EXPECT_FALSE(d.load_text(buf.data(), config.size() - 3));
    EXPECT_EQ(d.text().size(), config.size() - 3);
}

// The cursor is put on x before the copy. get_attribute without a position reads the element at
// the cursor, and the search for y goes on from there, so both succeed in b only if the cursor was
// copied with the text and the index.
TEST(XmlParse, CopyFromKeepsCursorAndIndex)
{
    xmlDocument a("<r><x n='1'/><y/></r>");
    ASSERT_TRUE(a.find_element("r"));
    ASSERT_TRUE(a.enter_element());
    ASSERT_TRUE(a.find_element("x"));
    xmlDocument b;
    b.copy_from(a);
    EXPECT_EQ(b.text(), a.text());
    EXPECT_EQ(b.get_attribute("n"), "1");
    EXPECT_TRUE(b.find_element("y"));
    EXPECT_EQ(dump(b), dump(a));
}

// ---------------------------------------------------------------- size and depth

TEST(XmlParse, NestedUnclosedTagsLoadInLinearTime)
{
    // 100 000 start tags never closed: every one is closed as unended at the
    // end of the text. Moving children up one level at a time would take
    // about 5e9 steps; each element must be relinked once.
    const size_t n = 100000;
    std::string text;
    for (size_t k = 0; k < n; ++k)
        text += "<a>";
    xmlDocument d;
    EXPECT_FALSE(d.load_string(text));
    // Record 0 takes one slot beside the n elements. The lone end tags loaded further down get no
    // record, so the count is the same there.
    EXPECT_EQ(d.records_in_use(), n + 1);
    // All of them end up as top-level siblings, each unended at level 0.
    size_t count = 0;
    // A link of 0 ends the sibling chain, which works because record 0 is the document and can
    // never be a sibling.
    for (uint32_t p = d.record(0)->first_child; p; p = d.record(p)->next_sibling) {
        const xmlElementRecord *r = d.record(p);
        // Each "<a>" is three bytes long, so the siblings must appear in text order at 0, 3, 6 and
        // so on. ASSERT stops at the first bad record instead of reporting up to 100 000 of them.
        ASSERT_EQ(r->start, 3 * count);
        ASSERT_EQ(r->length, 3u);
        ASSERT_EQ(r->level, 0u);
        ASSERT_TRUE(r->flags & XML_EF_UNENDED);
        ASSERT_EQ(r->first_child, 0u);
        ++count;
    }
    EXPECT_EQ(count, n);
    // The log stops taking entries once it is past 999 bytes, so 100 000 unended elements leave
    // only a short one.
    EXPECT_LT(d.result_log().size(), 1200u);
    EXPECT_NE(d.result_log().find("unended_start_tag"), std::string::npos);

    // End tags that match nothing, against a deep stack.
    std::string lone = text;
    // Comparing each of these tags with each open element would cost about 1e10 steps, so a tag
    // that matches nothing has to be recognised without walking the whole stack.
    for (size_t k = 0; k < n; ++k)
        lone += "</b>";
    EXPECT_FALSE(d.load_string(lone));
    EXPECT_EQ(d.records_in_use(), n + 1);

    // Deep but properly closed: levels beyond 16 bits stay exact.
    const size_t deep = 70000;
    std::string nested;
    for (size_t k = 0; k < deep; ++k)
        nested += "<e>";
    for (size_t k = 0; k < deep; ++k)
        nested += "</e>";
    EXPECT_TRUE(d.load_string(nested));
    // Records are numbered in document order from 1, so the record numbered deep is the innermost
    // element. It has level 69 999, starts at byte 209 997 and is the seven bytes "<e></e>".
    const xmlElementRecord *last = d.record(static_cast<uint32_t>(deep));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->level, deep - 1);
    EXPECT_EQ(last->start, 3 * (deep - 1));
    EXPECT_EQ(last->length, 7u);
}

TEST(XmlParse, LongNamesKeepExactOffsets)
{
    const std::string name(2000, 'n');
    const std::string elem = "<" + name + " x='1'>text<c/></" + name + ">";
    const std::string text = "<r>" + elem + "\n  <d/></r>";
    xmlDocument d;
    ASSERT_TRUE(d.load_string(text));
    ASSERT_TRUE(d.find_element("r"));
    ASSERT_TRUE(d.enter_element());
    ASSERT_TRUE(d.find_element(name));
    uint32_t p = d.current_position();
    EXPECT_EQ(d.get_tag_name(p), name);
    // Two bytes for "</" and one for ">" around the name, so 2003 here; the length must be kept
    // exactly, not cut to a smaller field.
    EXPECT_EQ(d.record(p)->end_tag_len, name.size() + 3);
    // The sub-document is the element and the whitespace that runs up to the next tag.
    EXPECT_EQ(d.get_subdocument(p), elem + "\n  ");
    EXPECT_EQ(d.get_attribute(p, "x"), "1");
    EXPECT_TRUE(d.find_element("d"));
    // A start tag longer than 4 MiB.
    const std::string big = "<a v='" + std::string(5u << 20, 'v') + "'/>";
    ASSERT_TRUE(d.load_string(big));
    ASSERT_TRUE(d.find_element("a"));
    EXPECT_EQ(d.get_subdocument(d.current_position()), big);
    // The log bounds the names it carries.
    EXPECT_FALSE(d.load_string("<" + name + ">"));
    // The name alone is 2000 bytes, so staying under 300 shows that the entry holds a shortened
    // name.
    EXPECT_LT(d.result_log().size(), 300u);
}

// Puts more than 65 536 records in the index, so that a position no longer fits in 16 bits and its
// upper half comes into use.
TEST(XmlParse, IndexSpansSegments)
{
    std::string text = "<r>";
    const uint32_t n = 70000;
    for (uint32_t k = 0; k < n; ++k)
        text += "<e/>";
    text += "<last/></r>";
    xmlDocument d;
    ASSERT_TRUE(d.load_string(text));
    ASSERT_TRUE(d.find_element("r"));
    ASSERT_TRUE(d.enter_element());
    ASSERT_TRUE(d.find_element("last"));
    uint32_t p = d.current_position();
    // r is record 1 and the e elements are 2 to 70 001, which makes last record 70 002. Its upper
    // 16 bits are 1, and it starts after the three bytes of "<r>" and 70 000 tags of four bytes.
    EXPECT_EQ(p, n + 2);
    EXPECT_NE(p >> 16, 0u);
    EXPECT_EQ(d.record(p)->start, 3 + 4 * n);
    EXPECT_EQ(d.get_element_path(p), "/r/last");
    // A search covers the later siblings of the cursor, not its ancestors, so r is out of reach
    // from inside r.
    EXPECT_FALSE(d.find_element("r"));
}

// ---------------------------------------------------------------- leniency

// What the parser accepts on purpose although XML 1.0 refuses it. Each entry
// is checked twice: xmllint must refuse it (so it really is outside XML 1.0)
// and load_text must report it well formed.
struct lenientCase {
    const char *what;
    std::string text;
};

// Keep to one departure from XML 1.0 in each row. With two, xmllint could refuse the text because
// of the other one, and the row would prove nothing about the leniency it names.
const lenientCase LENIENT[] = {
    {"unknown entity reference stays literal", "<a>&nosuch;</a>"},
    {"ampersand without a reference", "<a>fish & chips</a>"},
    {"unquoted attribute value", "<a x=1></a>"},
    {"attribute without a value", "<a checked></a>"},
    {"duplicate attribute (the first wins)", "<a x='1' x='2'/>"},
    {"attributes without whitespace between", "<a x='1'y='2'/>"},
    {"'<' inside an attribute value", "<a x='<'/>"},
    {"name starting with '{'", "<{a}></{a}>"},
    {"\"--\" inside a comment", "<a><!-- x -- y --></a>"},
    {"text after the root element", "<a/>trailing text"},
    {"text before the root element", "leading text<a/>"},
    {"XML declaration not at the start", "<a/><?xml version='1.0'?>"},
    {"control character in text", std::string("<a>\x01</a>")},
    {"invalid UTF-8 in text", std::string("<a>\xff\xfe</a>")},
    {"doctype keyword not checked", "<!Dxyz a><a/>"},
    {"CDATA keyword not checked", "<a><![Cxyz[text]]></a>"},
    {"\"]]>\" in text", "<a>]]></a>"},
    {"reference to code point 0 stays literal", "<a>&#0;</a>"},
    {"reference to a surrogate stays literal", "<a>&#xD800;</a>"},
    {"no DTD processing: undeclared entity", "<!DOCTYPE a []><a>&e;</a>"},
};

TEST(XmlLeniency, AcceptedOnPurpose)
{
    // If xmllint could not be run, that could pass for a refusal of each row, so a plainly good
    // document has to be accepted before the refusals mean anything.
    ASSERT_TRUE(xmltest::xmllint_accepts("<a/>")) << "xmllint (libxml2-utils) is needed";
    for (const auto &c : LENIENT) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(xmltest::xmllint_accepts(c.text)) << "not outside XML 1.0 after all";
        xmlDocument d;
        EXPECT_TRUE(d.load_string(c.text)) << d.result_log();
    }
}

// ---------------------------------------------------------------- navigation

TEST(XmlNavigate, FindEnterLeave)
{
    xmlDocument d("<r><a n='1'/><b/><a n='2'><c/></a></r>");
    EXPECT_FALSE(d.leave_element());
    EXPECT_FALSE(d.find_element("/r"));
    EXPECT_FALSE(d.find_element("//r"));
    ASSERT_TRUE(d.find_element("r"));
    ASSERT_TRUE(d.enter_element());
    ASSERT_TRUE(d.find_element("a"));
    EXPECT_EQ(d.get_attribute("n"), "1");
    // The same search again moves on from the current a, passes over b and stops at the second a;
    // a third search fails because it does not wrap round to the start.
    ASSERT_TRUE(d.find_element("a"));
    uint32_t second = d.current_position();
    EXPECT_EQ(d.get_attribute("n"), "2");
    EXPECT_FALSE(d.find_element("a"));
    EXPECT_EQ(d.current_position(), second); // a failed search leaves the cursor
    ASSERT_TRUE(d.leave_element());
    EXPECT_EQ(d.get_tag_name(d.current_position()), "r");
    // Leaving a level makes the parent current and keeps the element just left as the child
    // position, so entering again returns to that same element instead of the start of the level.
    EXPECT_EQ(d.child_position(), second);
    ASSERT_TRUE(d.enter_element());
    EXPECT_EQ(d.current_position(), second);
    ASSERT_TRUE(d.enter_element());
    EXPECT_TRUE(d.find_element());
    EXPECT_EQ(d.get_tag_name(d.current_position()), "c");
    // The index in a path counts siblings of the same name from 1, so the b between the two a
    // elements does not count; steps without such namesakes carry no index.
    EXPECT_EQ(d.get_element_path(d.current_position()), "/r/a[2]/c");
    // Zeros put the cursor before the first top-level element, so r can be found again.
    d.set_position(0, 0, 0);
    EXPECT_TRUE(d.find_element("r"));
}

TEST(XmlNavigate, PathSyntax)
{
    // Only the first name selects an element. Against "<a n='1'/>", "a[@n='x']" is found although
    // n is 1, and "a/b" although a has no child. What follows the name must still be well formed,
    // so "a[" and "a/" find nothing. An empty path matches any element.
    struct {
        const char *path;
        bool found;
    } cases[] = {
        {"a", true},       {"a[1]", true},  {"a[@n]", true}, {"a[@n='x']", true},
        {"a[@n=x]", true}, {"a/b", true},   {"a/@n", true},  {"a[0]", false},
        {"a[", false},     {"a[x]", false}, {"a/", false},   {"/a", false},
        {"ab", false},     {"a b", false},  {"", true},      {"a[@n='x]", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // A new document for each path, because a successful search moves the cursor and the next
        // one would start after the only element.
        xmlDocument d("<a n='1'/>");
        EXPECT_EQ(d.find_element(c.path), c.found);
    }
    xmlDocument d("<vip ip='1'/>");
    // The flag is set after the text was parsed and still affects both lookups, so the case rule
    // is applied when names are compared and is not fixed at load time.
    d.set_mode_flags(XML_MODE_IGNORE_CASE);
    EXPECT_TRUE(d.find_element("VIP"));
    EXPECT_EQ(d.get_attribute("IP"), "1");
}

// The first child search has no current element, so it makes r current and then looks inside it.
// Later calls leave r current and advance only the child position, from the first a over b to the
// second a, then fail.
TEST(XmlNavigate, ChildSearchAndSavedPositions)
{
    xmlDocument d("<r><a/><b/><a/></r>");
    ASSERT_TRUE(d.find_child_element("a")); // finds r first
    uint32_t a1 = d.child_position();
    ASSERT_TRUE(d.find_child_element("a"));
    uint32_t a2 = d.child_position();
    EXPECT_NE(a1, a2);
    EXPECT_FALSE(d.find_child_element("a"));
    EXPECT_TRUE(d.save_position("kid"));
    d.set_position(0, 0, 0);
    EXPECT_TRUE(d.save_position("top", 1));
    ASSERT_TRUE(d.restore_position("kid"));
    EXPECT_EQ(d.child_position(), a2);
    EXPECT_EQ(d.get_tag_name(d.current_position()), "r");
    EXPECT_EQ(d.parent_position(), 0u);
    // Names are kept separately for each map number: kid was saved without a number and is not
    // visible in map 1.
    EXPECT_FALSE(d.restore_position("kid", 1));
    EXPECT_FALSE(d.restore_position("none"));
    // The position saved as kid has to survive this call, as the restore after it shows.
    EXPECT_TRUE(d.set_map_size(31, 2));
    // A saved position of an element removed since is not restored.
    ASSERT_TRUE(d.restore_position("kid"));
    ASSERT_TRUE(d.enter_element());
    ASSERT_TRUE(d.remove_element());
    EXPECT_FALSE(d.restore_position("kid"));
}

TEST(XmlNavigate, NodesOfALevel)
{
    xmlDocument d("<?xml version='1.0' encoding='UTF-8'?><!--c--><!DOCTYPE r[<!ELEMENT r ANY>]>\n"
                  "<r>t&amp;<![CDATA[x]]><a/></x><!x>y</r>");
    struct step {
        uint32_t kind;
        const char *name;
        const char *data;
    };
    // The data of the element and doctype rows is a filler and is not compared. The line break
    // after the doctype counts as a whitespace node of its own, separate from text.
    const step top[] = {{XML_NODE_PI, "xml", "xml version='1.0' encoding='UTF-8'"},
                        {XML_NODE_COMMENT, "#comment", "c"},
                        {XML_NODE_DOCTYPE, "r", ""},
                        {XML_NODE_WHITESPACE, "#text", "\n"},
                        {XML_NODE_ELEMENT, "r", ""}};
    uint32_t k = d.find_node();
    ASSERT_EQ(k, XML_NODE_PI);
    // Position 0 means the node at the cursor when that node is not an element, so the
    // pseudo-attributes of the XML declaration can be read through it.
    EXPECT_EQ(d.get_attribute(0, "encoding"), "UTF-8");
    EXPECT_EQ(d.get_attribute(0, "version"), "1.0");
    for (size_t i = 0; i < std::size(top); ++i) {
        SCOPED_TRACE(i);
        // The first node was already fetched above for the attribute checks; fetching again here
        // would skip it.
        if (i)
            k = d.find_node();
        ASSERT_EQ(k, top[i].kind);
        EXPECT_EQ(d.get_node_name(), top[i].name);
        if (k != XML_NODE_ELEMENT && k != XML_NODE_DOCTYPE) {
            EXPECT_EQ(d.get_data(d.current_position()), top[i].data);
        }
    }
    EXPECT_EQ(d.find_node(), 0u);
    // Running out of nodes leaves the cursor on r, the last one found, so it can still be entered.
    ASSERT_TRUE(d.enter_element());
    // The reference in the text is decoded, while the CDATA section remains a node of its own and
    // is not merged with the text before it. The stray end tag and the bad markup are reported as
    // nodes in their place, and the walk goes on to the text after them.
    const step inner[] = {{XML_NODE_TEXT, "#text", "t&"}, {XML_NODE_CDATA, "#cdata-section", "x"},
                          {XML_NODE_ELEMENT, "a", ""},    {XML_NODE_LONE_END_TAG, "x", "x"},
                          {XML_NODE_ERROR, "", ""},       {XML_NODE_TEXT, "#text", "y"}};
    for (size_t i = 0; i < std::size(inner); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(d.find_node(), inner[i].kind);
        EXPECT_EQ(d.get_node_name(), inner[i].name);
        if (inner[i].kind != XML_NODE_ELEMENT) {
            EXPECT_EQ(d.get_data(d.current_position()), inner[i].data);
        }
        // While the cursor stands on a text node, attributes read as nothing.
        if (inner[i].kind == XML_NODE_TEXT) {
            EXPECT_EQ(d.get_attribute(d.current_position(), "n"), "");
        }
    }
    EXPECT_EQ(d.find_node(), 0u);
    // With a mask only the wanted kinds are reached.
    d.set_position(d.parent_position(), 0, 0);
    EXPECT_EQ(d.find_node(XML_NODE_ELEMENT | XML_NODE_CDATA), XML_NODE_CDATA);
    EXPECT_EQ(d.find_node(XML_NODE_ELEMENT | XML_NODE_CDATA), XML_NODE_ELEMENT);
    EXPECT_EQ(d.find_node(XML_NODE_ELEMENT | XML_NODE_CDATA), 0u);
}

TEST(XmlNavigate, ElementData)
{
    xmlDocument d("<r><m>x&amp;<!--c--><?p?><![CDATA[<y>]]> z</m><e/><p>plain &lt;</p>"
                  "<h><k/></h><s>  a \t b  </s></r>");
    ASSERT_TRUE(d.find_element("r"));
    ASSERT_TRUE(d.enter_element());
    // Goes back to the start of the current level before each search, so the elements can be asked
    // for in any order and more than once. The parent must be kept, or the search would run at the
    // top level.
    auto at = [&](const char *name) {
        d.set_position(d.parent_position(), 0, 0);
        EXPECT_TRUE(d.find_element(name));
        return d.current_position();
    };
    // The value joins the decoded "x&", the literal "<y>" from the CDATA section and " z", and
    // drops the comment and the processing instruction. get_inner_text below returns the same
    // stretch unchanged.
    EXPECT_EQ(d.get_data(at("m")), "x&<y> z");
    EXPECT_EQ(d.get_inner_text(at("m")), "x&amp;<!--c--><?p?><![CDATA[<y>]]> z");
    EXPECT_EQ(d.get_data(at("e")), "");
    EXPECT_EQ(d.get_inner_text(at("e")), "");
    EXPECT_EQ(d.get_data(at("p")), "plain <");
    EXPECT_EQ(d.get_data(at("h")), ""); // has a child element
    EXPECT_EQ(d.get_data(at("s")), "  a \t b  ");
    d.set_mode_flags(XML_MODE_TRIM_WHITESPACE);
    EXPECT_EQ(d.get_data(at("s")), "a \t b");
    d.set_mode_flags(XML_MODE_COLLAPSE_WHITESPACE);
    // The three characters between a and b become one space, and none is left at either end.
    EXPECT_EQ(d.get_data(at("s")), "a b");
    EXPECT_EQ(d.get_subdocument(0), "");
    EXPECT_EQ(d.get_tag_name(0), "");
    EXPECT_EQ(d.get_element_path(0), "");
}

TEST(XmlNavigate, Attributes)
{
    xmlDocument d("<r a='x&amp;y' b=\"&#65;&#x41;\" c='&nosuch;' d=unq e f = ' sp ' g='&quot;&apos;&lt;'/>");
    ASSERT_TRUE(d.find_element("r"));
    uint32_t p = d.current_position();
    // An attribute without a value (e) and one that is missing (zz) both read as the empty string,
    // so this call cannot tell them apart. The two references in b are the decimal and the
    // hexadecimal form of the same letter.
    struct {
        const char *name;
        const char *value;
    } cases[] = {{"a", "x&y"},  {"b", "AA"},   {"c", "&nosuch;"}, {"d", "unq"}, {"e", ""},
                 {"f", " sp "}, {"g", "\"'<"}, {"zz", ""},        {"", ""}};
    for (const auto &c : cases)
        EXPECT_EQ(d.get_attribute(p, c.name), c.value) << c.name;
    EXPECT_EQ(d.get_attribute(0, "a"), ""); // position 0 while on an element
    std::string name, value;
    // Attributes are numbered from 0 in text order, so f is number 5 and 7 is one past the last,
    // g.
    ASSERT_TRUE(d.get_attribute_at(5, name, value));
    EXPECT_EQ(name, "f");
    EXPECT_EQ(value, " sp ");
    EXPECT_EQ(d.get_attribute_name(3), "d");
    EXPECT_FALSE(d.get_attribute_at(7, name, value));
    // Positions that are not live records read as nothing.
    EXPECT_EQ(d.get_attribute(12345, "a"), "");
    EXPECT_EQ(d.get_tag_name(0xFFFFFFFF), "");
}

TEST(XmlValues, EveryNamedEntityDecodesToItsOwnCodePoint)
{
    // The oracle is python's table of the HTML 4 names.
    std::string list = testutil::capture("python3 -c 'import html.entities as h\n"
                                         "for n, c in sorted(h.name2codepoint.items()): print(n, c)'");
    // The name apos is not in the HTML 4 table, so it is added by hand.
    std::istringstream in(list + "apos 39\n");
    std::string name;
    uint32_t cp;
    size_t count = 0;
    while (in >> name >> cp) {
        xmlDocument d;
        d.load_string("<a v='&" + name + ";'/>");
        ASSERT_TRUE(d.find_element("a"));
        std::string want;
        // Encodes the expected bytes here instead of using the parser's own encoder. Three
        // branches are enough because no name in the table has a code point above 0xFFFF.
        if (cp < 0x80) {
            want += char(cp);
        } else if (cp < 0x800) {
            // For eacute, 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, which is C3 A9.
            want += char(0xC0 | (cp >> 6));
            want += char(0x80 | (cp & 0x3F));
        } else {
            // For euro, 0x20AC splits into 2, 2 and 0x2C, which gives E2 82 AC.
            want += char(0xE0 | (cp >> 12));
            want += char(0x80 | ((cp >> 6) & 0x3F));
            want += char(0x80 | (cp & 0x3F));
        }
        EXPECT_EQ(d.get_attribute("v"), want) << name;
        ++count;
    }
    // The 252 names from python and apos. The count also catches a python that printed nothing,
    // which would leave the loop almost nothing to check.
    EXPECT_EQ(count, 253u);
}

TEST(XmlValues, References)
{
    // A reference that cannot be decoded stays in the value exactly as written. That covers
    // numbers above 0x10FFFF, surrogates, references without digits or with a wrong digit, unknown
    // names and a missing semicolon.
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"&Dagger;", "\xE2\x80\xA1"},
        {"&dagger;", "\xE2\x80\xA0"}, // differ only in case
        {"&AMP;", "&"},
        {"&Eacute;&eacute;", "\xC3\x89\xC3\xA9"},
        {"&#X41;", "A"},
        {"&#x1F600;", "\xF0\x9F\x98\x80"},
        {"&#x110000;", "&#x110000;"},
        {"&#xDFFF;", "&#xDFFF;"},
        {"&#;", "&#;"},
        {"&#x;", "&#x;"},
        {"&#12a;", "&#12a;"},
        {"&amp", "&amp"},
        {"&thetasym;", "\xCF\x91"},
        {"&abcdefghij;", "&abcdefghij;"},
        {"&\xC3\xA9;", "&\xC3\xA9;"},
        {"a&", "a&"},
    };
    for (const auto &c : cases) {
        xmlDocument d(("<a>" + std::string(c.in) + "</a>").c_str());
        ASSERT_TRUE(d.find_element("a"));
        EXPECT_EQ(d.get_data(d.current_position()), c.out) << c.in;
    }
}

TEST(XmlResultLog, DescribeAndUpdate)
{
    std::string log;
    xmlDocument::add_result(log, "bom");
    xmlDocument::add_result(log, "read", std::string_view("UTF-16LE"), XML_RL_ENCODING | XML_RL_LENGTH, 10);
    xmlDocument::add_result(log, "converted_to", std::string_view("UTF-8"), XML_RL_ENCODING | XML_RL_LENGTH,
                            12);
    // The update flag rewrites the encoding of the read entry already in the log. The entry keeps
    // its place and its length of 10, and no second one is added.
    xmlDocument::add_result(log, "read", std::string_view("UTF-8"), XML_RL_ENCODING | XML_RL_UPDATE);
    xmlDocument::add_result(log, "nulls_removed", std::nullopt, XML_RL_COUNT, 2);
    // Quotes in the message are escaped so that the log stays readable as markup; describe_result
    // turns them back into plain quotes.
    xmlDocument::add_result(log, "file_error", std::string_view("No such \"file\""), XML_RL_MSG | XML_RL_N,
                            2);
    xmlDocument::add_result(log, "lone_end_tag", std::string_view("b"), 0, 3);
    xmlDocument::add_result(log, "unended_start_tag", std::string_view("b"), 0, 3, 7);
    xmlDocument::add_result(log, "root_has_sibling");
    EXPECT_EQ(log,
              "<bom/><read encoding=\"UTF-8\" length=\"10\"/><converted_to encoding=\"UTF-8\" length=\"12\"/>"
              "<nulls_removed count=\"2\"/><file_error msg=\"No such &quot;file&quot;\" n=\"2\"/>"
              "<lone_end_tag tagname=\"b\" offset=\"3\"/>"
              "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"7\"/><root_has_sibling/>");
    EXPECT_EQ(xmlDocument::describe_result(log),
              "BOM + UTF-8 length 10 to UTF-8 length 12 removed 2 nulls No such \"file\" "
              "lone end tag 'b' at offset 3 start tag 'b' at offset 3 expecting end tag at offset 7 "
              "root element has sibling");
    // The log stops growing once it is past 999 bytes.
    std::string big;
    for (int k = 0; k < 200; ++k)
        xmlDocument::add_result(big, "lone_end_tag", std::string_view("x"), 0, k);
    // The 200 entries would come to nearly 8000 bytes. The limit is tested before an entry is
    // added, so the one that crosses it, at most 40 bytes here, is still written whole.
    EXPECT_GT(big.size(), 999u);
    EXPECT_LT(big.size(), 1100u);
}

} // namespace
