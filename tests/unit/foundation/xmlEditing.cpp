// Editing: adding elements and nodes, content, sub-documents, removals. Every
// edited text must also be a document that xmllint accepts, and must parse
// back to the same index the edits left behind.
#include <gtest/gtest.h>

#include "foundation/xmlDocument.h"
#include "xmlTestUtil.h"

using xmltest::dump;

namespace {

// The edits keep the index in step with the text: reloading the text gives
// the same elements at the same offsets.
void expect_consistent(const xmlDocument &d, bool lint = true)
{
    // The copy takes over d's mode flags before it loads, so that both indexes are built under the
    // same modes. The result of load_string is ignored because broken documents are compared here
    // too.
    xmlDocument again;
    again.set_mode_flags(d.mode_flags());
    again.load_string(d.text());
    EXPECT_EQ(dump(d), dump(again)) << d.text();
    // Callers pass lint as false for texts that are not a well-formed document, such as two
    // elements at the top or an unended tag. The index comparison above still runs for them.
    if (lint) {
        EXPECT_TRUE(xmltest::xmllint_accepts(d.text())) << d.text();
    }
}

TEST(XmlEdit, UpnpDocument)
{
    xmlDocument d;
    // With no current element, the new one goes to the top level. Record 0 is not an element
    // itself but the parent of the top-level ones, which is why the new position shows up as its
    // first_child.
    ASSERT_TRUE(d.add_element("upnp_port_mapping"));
    EXPECT_EQ(d.text(), "<upnp_port_mapping/>\n");
    EXPECT_EQ(d.get_tag_name(d.record(0)->first_child), "upnp_port_mapping");
    EXPECT_EQ(d.current_position(), d.record(0)->first_child);
    // The position is saved now because enter_element turns it into the parent and the next
    // add_element changes the current position.
    uint32_t root = d.current_position();
    ASSERT_TRUE(d.enter_element());
    // Adding into <upnp_port_mapping/> first has to split the empty-element tag into a start and
    // an end tag. The new child then gets a line of its own.
    ASSERT_TRUE(d.add_element("igd"));
    EXPECT_EQ(d.text(), "<upnp_port_mapping>\n<igd/>\n</upnp_port_mapping>\n");
    EXPECT_EQ(d.parent_position(), root);
    EXPECT_EQ(d.get_tag_name(d.current_position()), "igd");
    const char *igd_attrs[][2] = {{"wan_ip", "203.0.113.7"},
                                  {"lan_ip", "192.168.1.1"},
                                  {"control_url", "http://192.168.1.1:5000/ctl?a=1&b=2"},
                                  {"desc_url", "http://192.168.1.1:5000/desc.xml"},
                                  {"st", "urn:schemas-upnp-org:service:WANIPConnection:1"},
                                  {"usn", "uuid:1234::urn:x"},
                                  {"host", "192.168.1.20"}};
    // Each new attribute lengthens the start tag of igd, so the offsets behind it have to move as
    // well. The closing consistency check would show an offset left behind.
    for (auto &a : igd_attrs)
        ASSERT_TRUE(d.set_attribute(d.current_position(), a[0], a[1]));
    ASSERT_TRUE(d.enter_element());
    const char *maps[][4] = {{"41641", "41641", "UDP", "ostrel \"tunnel\""},
                             {"41642", "41640", "TCP", "<b>"}};
    // add_element makes the new element current, so the set_attribute calls reach it and the next
    // mapping is placed after it, in table order. The labels hold a quote and angle brackets,
    // which must be escaped inside an attribute value.
    for (auto &m : maps) {
        ASSERT_TRUE(d.add_element("port_mapping"));
        ASSERT_TRUE(d.set_attribute(d.current_position(), "ext_port", m[0]));
        ASSERT_TRUE(d.set_attribute(d.current_position(), "local_port", m[1]));
        ASSERT_TRUE(d.set_attribute(d.current_position(), "proto", m[2]));
        ASSERT_TRUE(d.set_attribute(d.current_position(), "label", m[3]));
    }
    EXPECT_EQ(d.text(),
              "<upnp_port_mapping>\n"
              "<igd wan_ip=\"203.0.113.7\" lan_ip=\"192.168.1.1\" "
              "control_url=\"http://192.168.1.1:5000/ctl?a=1&amp;b=2\" "
              "desc_url=\"http://192.168.1.1:5000/desc.xml\" "
              "st=\"urn:schemas-upnp-org:service:WANIPConnection:1\" usn=\"uuid:1234::urn:x\" "
              "host=\"192.168.1.20\">\n"
              "<port_mapping ext_port=\"41641\" local_port=\"41641\" proto=\"UDP\" "
              "label=\"ostrel &quot;tunnel&quot;\"/>\n"
              "<port_mapping ext_port=\"41642\" local_port=\"41640\" proto=\"TCP\" label=\"&lt;b&gt;\"/>\n"
              "</igd>\n"
              "</upnp_port_mapping>\n");
    expect_consistent(d);

    // Read back the way the daemon reads it.
    xmlDocument r;
    ASSERT_TRUE(r.load_string(d.text()));
    ASSERT_TRUE(r.find_element("upnp_port_mapping"));
    ASSERT_TRUE(r.enter_element());
    ASSERT_TRUE(r.find_element("igd"));
    EXPECT_EQ(r.get_attribute(r.current_position(), "control_url"), "http://192.168.1.1:5000/ctl?a=1&b=2");
    ASSERT_TRUE(r.enter_element());
    ASSERT_TRUE(r.find_element("port_mapping"));
    EXPECT_EQ(r.get_attribute(r.current_position(), "label"), "ostrel \"tunnel\"");
    // The search goes on behind the current element, so the same name now gives the second
    // mapping.
    ASSERT_TRUE(r.find_element("port_mapping"));
    EXPECT_EQ(r.get_attribute(r.current_position(), "ext_port"), "41642");
}

// One row of the table below: load start, enter the elements in walk, add elem there and compare
// the whole text with result.
struct addCase {
    const char *name;
    const char *start; // document to start from ("" for an empty one)
    const char *walk;  // path of elements to enter, '/'-separated; "" stays at the top
    const char *elem;  // element to add
    const char *text;  // its text (null for none)
    // XML_NF_ bits, handed to add_element unchanged.
    uint32_t flags;
    const char *result;
};

// In cdata_split, "x]]>y" cannot stand in one CDATA section because "]]>" would end it. It is cut
// between "]]" and ">", giving the sections "x]]" and ">y", which read back as one string. In
// keep_references the two complete references stay as they are, while the lone "&" still becomes
// "&amp;". In text_content_kept no line break goes in between the text and the new element, only
// behind it.
const addCase ADD_CASES[] = {
    {"escaped_text", "<r/>", "r", "v", "a<b&c>", 0, "<r>\n<v>a&lt;b&amp;c&gt;</v>\n</r>"},
    {"cdata_text", "<r/>", "r", "v", "a<b", XML_NF_CDATA, "<r>\n<v><![CDATA[a<b]]></v>\n</r>"},
    {"cdata_split", "<r/>", "r", "v", "x]]>y", XML_NF_CDATA,
     "<r>\n<v><![CDATA[x]]]]><![CDATA[>y]]></v>\n</r>"},
    {"space_before_slash", "<r/>", "r", "v", nullptr, XML_NF_SPACE_END, "<r>\n<v />\n</r>"},
    {"keep_references", "<r/>", "r", "v", "&amp; &#65; & x", XML_NF_KEEP_REFS,
     "<r>\n<v>&amp; &#65; &amp; x</v>\n</r>"},
    {"no_lines", "<r/>", "r", "v", nullptr, XML_NF_NO_LINES, "<r><v/></r>"},
    {"into_empty_content", "<r></r>", "r", "v", nullptr, 0, "<r>\n<v/>\n</r>"},
    {"after_last_child", "<r>\n  <a/>\n</r>", "r", "v", nullptr, 0, "<r>\n  <a/>\n<v/>\n</r>"},
    {"before_first_child", "<r>\n<a/>\n</r>", "r", "v", nullptr, XML_NF_BEFORE, "<r>\n<v/>\n<a/>\n</r>"},
    {"text_content_kept", "<r>text</r>", "r", "v", nullptr, 0, "<r>text<v/>\n</r>"},
    {"integer_text", "<r/>", "r", "n", "-42", 0, "<r>\n<n>-42</n>\n</r>"},
    {"second_root_level", "<r/>\n", "", "s", nullptr, 0, "<r/>\n<s/>\n"},
    {"nested_expansion", "<r><a x='1'/></r>", "r/a", "v", nullptr, 0, "<r><a x='1'>\n<v/>\n</a></r>"},
};

class AddCases : public ::testing::TestWithParam<addCase> {};

TEST_P(AddCases, Text)
{
    const addCase &c = GetParam();
    xmlDocument d(c.start);
    std::string walk = c.walk;
    size_t at = 0;
    // For "r/a" the first round takes "r" (at 0, e 1) and the second takes "a" (at 2, e 3), then
    // at is 4 and the loop ends. An empty walk runs no round and leaves the position at the top
    // level.
    while (at < walk.size()) {
        size_t e = walk.find('/', at);
        if (e == std::string::npos)
            e = walk.size();
        // find_element looks among the elements of the present level, so each step must be entered
        // before the next name can be found.
        ASSERT_TRUE(d.find_element(walk.substr(at, e - at)));
        ASSERT_TRUE(d.enter_element());
        at = e + 1;
    }
    // A null text must not reach std::string_view, whose constructor would read through the
    // pointer. std::nullopt stands for no content and gives an empty-element tag.
    if (c.text)
        ASSERT_TRUE(d.add_element(c.elem, std::string_view(c.text), c.flags));
    else
        ASSERT_TRUE(d.add_element(c.elem, std::nullopt, c.flags));
    EXPECT_EQ(d.text(), c.result);
    EXPECT_EQ(d.get_tag_name(d.current_position()), c.elem);
    // get_data returns decoded text. With XML_NF_KEEP_REFS the references in c.text stay markup
    // and come back as the characters they name, so the two strings would differ.
    if (c.text && !(c.flags & XML_NF_KEEP_REFS)) {
        EXPECT_EQ(d.get_data(d.current_position()), c.text);
    }
    // This row leaves two elements at the top level, which xmllint does not accept as one
    // document.
    expect_consistent(d, std::string(c.name) != "second_root_level");
}

// The row names become parts of test names, so they must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Xml, AddCases, ::testing::ValuesIn(ADD_CASES),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(XmlEdit, ChildAndBeforeFlags)
{
    xmlDocument d("<r>\n<a/>\n<c/>\n</r>");
    ASSERT_TRUE(d.find_element("r"));
    // find_child_element only remembers c as the child position. The current element stays r,
    // which the child flag below relies on.
    ASSERT_TRUE(d.find_child_element("c"));
    // As a child of the current element, before the remembered child.
    ASSERT_TRUE(d.add_element("b", std::nullopt, XML_NF_CHILD | XML_NF_BEFORE));
    EXPECT_EQ(d.text(), "<r>\n<a/>\n<b/>\n<c/>\n</r>");
    EXPECT_EQ(d.get_tag_name(d.child_position()), "b");
    EXPECT_EQ(d.get_tag_name(d.current_position()), "r");
    expect_consistent(d);
    // Without a current element a child cannot be added.
    xmlDocument e("<r/>");
    EXPECT_FALSE(e.add_element("x", std::nullopt, XML_NF_CHILD));
    // An open element takes no text.
    EXPECT_FALSE(e.add_element("x", std::string_view("t"), XML_NF_OPEN));
    EXPECT_EQ(e.text(), "<r/>");
}

// Here a has a start tag but no end tag. It has no children either, so adding at the end and
// adding with XML_NF_BEFORE must give the same text.
TEST(XmlEdit, IntoAnElementLeftOpen)
{
    // The new element goes right after the open element's start tag and stays
    // inside its span, never past it into the whitespace that follows.
    for (uint32_t flags : {0u, XML_NF_BEFORE}) {
        xmlDocument d("<r><a>\n<x/></r>");
        ASSERT_TRUE(d.find_element("r"));
        ASSERT_TRUE(d.enter_element());
        ASSERT_TRUE(d.find_element("a"));
        uint32_t a = d.current_position();
        ASSERT_TRUE(d.record(a)->flags & XML_EF_UNENDED);
        ASSERT_TRUE(d.enter_element());
        ASSERT_TRUE(d.add_element("m", std::nullopt, flags));
        // The inserted piece is "\n<m/>\n" directly behind <a>. The line break that followed <a>
        // before is the second one after <m/>.
        EXPECT_EQ(d.text(), "<r><a>\n<m/>\n\n<x/></r>");
        const xmlElementRecord *m = d.record(d.current_position());
        // <r> takes offsets 0 to 2, <a> 3 to 5 and the new line break 6, so m starts at 7.
        EXPECT_EQ(m->start, 7u);
        EXPECT_EQ(m->parent, a);
        EXPECT_LE(m->start + m->length, d.record(a)->start + d.record(a)->length);
    }
}

TEST(XmlEdit, Nodes)
{
    xmlDocument d("<r><a/></r>");
    ASSERT_TRUE(d.find_element("r"));
    ASSERT_TRUE(d.enter_element());
    ASSERT_TRUE(d.find_element("a"));
    // add_node refuses "]]>" in a CDATA node instead of splitting it, unlike add_element and
    // set_data with XML_NF_CDATA.
    EXPECT_FALSE(d.add_node(XML_NODE_CDATA, "x]]>y"));
    // Each added node becomes the current one and the next goes behind it, so the order of the
    // calls is the order in the text. Only the element and the processing instruction get a line
    // break after them; one after text, CDATA or a comment would add to the character data.
    ASSERT_TRUE(d.add_node(XML_NODE_TEXT, "1<2"));
    ASSERT_TRUE(d.add_node(XML_NODE_CDATA, "<raw>"));
    ASSERT_TRUE(d.add_node(XML_NODE_COMMENT, " note "));
    ASSERT_TRUE(d.add_node(XML_NODE_ELEMENT, "e"));
    ASSERT_TRUE(d.add_node(XML_NODE_PI, "pi data"));
    EXPECT_EQ(d.text(), "<r><a/>1&lt;2<![CDATA[<raw>]]><!-- note --><e/>\n<?pi data?>\n</r>");
    expect_consistent(d);
    // Replace a node's text through set_data, then remove it.
    d.set_position(d.parent_position(), 0, 0);
    // Clearing the current position while keeping the parent makes the search start at the first
    // node of r again. Otherwise it would go on from the processing instruction at the end.
    ASSERT_EQ(d.find_node(XML_NODE_COMMENT), XML_NODE_COMMENT);
    ASSERT_TRUE(d.set_data(d.current_position(), "changed"));
    EXPECT_EQ(d.get_data(d.current_position()), "changed");
    ASSERT_TRUE(d.remove_node());
    EXPECT_EQ(d.current_node_type(), XML_NODE_CDATA); // the node before it
    EXPECT_EQ(d.text(), "<r><a/>1&lt;2<![CDATA[<raw>]]><e/>\n<?pi data?>\n</r>");
    expect_consistent(d);
    // After the removal the position is on the CDATA node, so searching forward finds e and not a,
    // which lies before it.
    ASSERT_EQ(d.find_node(XML_NODE_ELEMENT), XML_NODE_ELEMENT);
    ASSERT_TRUE(d.remove_node());
    // The line break behind <e/> went away together with the element.
    EXPECT_EQ(d.text(), "<r><a/>1&lt;2<![CDATA[<raw>]]><?pi data?>\n</r>");
    expect_consistent(d);
}

TEST(XmlEdit, RemovingALoneEndTagClearsTheError)
{
    // </x> matches no open element. It is kept as a node of its own type, and r, which contains
    // it, carries the error flag.
    xmlDocument d("<r><a/></x><b/></r>");
    ASSERT_FALSE(d.is_well_formed());
    ASSERT_TRUE(d.find_element("r"));
    uint32_t r = d.current_position();
    EXPECT_TRUE(d.record(r)->flags & XML_EF_MARKUP_ERROR);
    ASSERT_TRUE(d.enter_element());
    ASSERT_EQ(d.find_node(XML_NODE_LONE_END_TAG), XML_NODE_LONE_END_TAG);
    ASSERT_TRUE(d.remove_node());
    // The flag on the parent has to be taken back when its only error is gone, or the index would
    // differ from that of the reloaded text.
    EXPECT_FALSE(d.record(r)->flags & XML_EF_MARKUP_ERROR);
    EXPECT_EQ(d.get_tag_name(d.current_position()), "a");
    EXPECT_EQ(d.text(), "<r><a/><b/></r>");
    expect_consistent(d);
}

TEST(XmlEdit, SetData)
{
    xmlDocument d("<r><e x='1'/><t>old</t><h><k/></h><u></u></r>");
    ASSERT_TRUE(d.find_element("r"));
    ASSERT_TRUE(d.enter_element());
    ASSERT_TRUE(d.find_element("e"));
    // Positions name index records, not text offsets, so all four can be collected first and stay
    // usable while the edits below move the text.
    uint32_t e = d.current_position();
    ASSERT_TRUE(d.find_element("t"));
    uint32_t t = d.current_position();
    ASSERT_TRUE(d.find_element("h"));
    uint32_t h = d.current_position();
    ASSERT_TRUE(d.find_element("u"));
    uint32_t u = d.current_position();
    EXPECT_FALSE(d.set_data(h, "x")); // has a child element
    // The empty-element tag is expanded to hold the text. The attribute keeps its single quotes
    // because the start tag is not written anew.
    ASSERT_TRUE(d.set_data(e, "a&b"));
    // "x]]>" is cut as in the table above, into sections holding "x]]" and ">".
    ASSERT_TRUE(d.set_data(t, "x]]>", XML_NF_CDATA));
    // An integer is accepted directly and written in decimal.
    ASSERT_TRUE(d.set_data(u, 7));
    EXPECT_EQ(d.text(), "<r><e x='1'>a&amp;b</e><t><![CDATA[x]]]]><![CDATA[>]]></t><h><k/></h><u>7</u></r>");
    EXPECT_EQ(d.get_data(e), "a&b");
    EXPECT_EQ(d.get_data(t), "x]]>");
    expect_consistent(d);
}

TEST(XmlEdit, InnerXmlAndSubdocuments)
{
    xmlDocument d("<r><a><old/><old/></a><z/></r>");
    ASSERT_TRUE(d.find_element("r"));
    ASSERT_TRUE(d.enter_element());
    ASSERT_TRUE(d.find_element("a"));
    // The whole content of a is replaced: the records of both old elements leave the index and n1,
    // n2 and n3 enter it.
    ASSERT_TRUE(d.set_inner_xml("<n1 v='1'><n2/></n1>text<n3/>"));
    EXPECT_EQ(d.text(), "<r><a><n1 v='1'><n2/></n1>text<n3/></a><z/></r>");
    // An empty log means the fragment was parsed without anything to report.
    EXPECT_EQ(d.result_log(), "");
    expect_consistent(d);
    ASSERT_TRUE(d.find_child_element("n3"));
    // n3 is at the top of the fragment but below r and a in the document. Its level has to count
    // from the document, which makes it 2.
    EXPECT_EQ(d.record(d.child_position())->level, 2u);
    // Broken content is indexed and flags the element.
    ASSERT_TRUE(d.set_inner_xml("<p><q></p>"));
    // The call succeeds even though q is never ended; the caller learns of it from the log and the
    // flags.
    EXPECT_NE(d.result_log().find("unended_start_tag"), std::string::npos);
    EXPECT_TRUE(d.record(d.current_position())->flags & XML_EF_MARKUP_ERROR);
    EXPECT_FALSE(d.is_well_formed());
    expect_consistent(d, false);

    xmlDocument s("<r><a/><c/></r>");
    ASSERT_TRUE(s.find_element("r"));
    ASSERT_TRUE(s.enter_element());
    ASSERT_TRUE(s.find_element("a"));
    // The fragment goes behind the current element a, and its own element b becomes current. The
    // line break after it comes from the call.
    ASSERT_TRUE(s.add_subdocument("<b k='v'><b1/><b2>t</b2></b>"));
    EXPECT_EQ(s.text(), "<r><a/><b k='v'><b1/><b2>t</b2></b>\n<c/></r>");
    EXPECT_EQ(s.get_tag_name(s.current_position()), "b");
    EXPECT_EQ(s.get_attribute(s.current_position(), "k"), "v");
    expect_consistent(s);
    // With XML_NF_CHILD the fragment becomes the last child of the current element b, and
    // XML_NF_NO_LINES leaves out the line break.
    ASSERT_TRUE(s.add_subdocument("<x/>", XML_NF_CHILD | XML_NF_NO_LINES));
    EXPECT_EQ(s.text(), "<r><a/><b k='v'><b1/><b2>t</b2><x/></b>\n<c/></r>");
    expect_consistent(s);
    EXPECT_FALSE(s.add_subdocument("no element"));
    // Empty-element tags are expanded for new content.
    xmlDocument e("<r><a/></r>");
    ASSERT_TRUE(e.find_element("r"));
    ASSERT_TRUE(e.enter_element());
    ASSERT_TRUE(e.find_element("a"));
    ASSERT_TRUE(e.set_inner_xml("<b/>"));
    EXPECT_EQ(e.text(), "<r><a><b/></a></r>");
    expect_consistent(e);
}

TEST(XmlEdit, Removals)
{
    xmlDocument d("<r>\n  <a/>\n  <b><c/></b>\n  <d/>\n</r>\n");
    ASSERT_TRUE(d.find_element("r"));
    ASSERT_TRUE(d.enter_element());
    ASSERT_TRUE(d.find_element("a"));
    // An element is removed together with the whitespace behind it, while the whitespace before it
    // stays. Removing <a/> and "\n  " lets b take over the indentation of a.
    ASSERT_TRUE(d.remove_element());
    // a had no element before it, so the position falls back to 0, meaning no current element. The
    // unnamed search then starts at the first child of r.
    EXPECT_EQ(d.current_position(), 0u);
    EXPECT_EQ(d.text(), "<r>\n  <b><c/></b>\n  <d/>\n</r>\n");
    ASSERT_TRUE(d.find_element());
    EXPECT_EQ(d.get_tag_name(d.current_position()), "b");
    expect_consistent(d);
    ASSERT_TRUE(d.find_element("d"));
    ASSERT_TRUE(d.remove_element());
    EXPECT_EQ(d.get_tag_name(d.current_position()), "b");
    // The indentation of d stays and now stands in front of </r>, since only the line break behind
    // d was taken.
    EXPECT_EQ(d.text(), "<r>\n  <b><c/></b>\n  </r>\n");
    expect_consistent(d);
    ASSERT_TRUE(d.find_child_element("c"));
    // Only the remembered child goes; b stays current and keeps its separate start and end tags.
    ASSERT_TRUE(d.remove_child_element());
    EXPECT_EQ(d.child_position(), 0u);
    EXPECT_EQ(d.text(), "<r>\n  <b></b>\n  </r>\n");
    expect_consistent(d);
    // Released records are used again.
    uint32_t used = d.records_in_use();
    // The removals above released the records of a, d and c. Two additions fit into those three,
    // so the count, which does not rise here, includes released records.
    ASSERT_TRUE(d.add_element("n"));
    ASSERT_TRUE(d.add_element("m"));
    EXPECT_EQ(d.records_in_use(), used);
    expect_consistent(d);
    xmlDocument none;
    EXPECT_FALSE(none.remove_element());
    EXPECT_FALSE(none.remove_child_element());
    EXPECT_FALSE(none.remove_node());
}

TEST(XmlEdit, SetAttributeForms)
{
    xmlDocument d("<r><a x='1' y=2 z/><b>t</b></r>");
    ASSERT_TRUE(d.find_element("r"));
    ASSERT_TRUE(d.enter_element());
    ASSERT_TRUE(d.find_element("a"));
    uint32_t a = d.current_position();
    // The three attributes start out in single quotes, without quotes and without a value. Setting
    // any of them writes the value anew in double quotes.
    ASSERT_TRUE(d.set_attribute(a, "x", "one"));
    ASSERT_TRUE(d.set_attribute(a, "y", 22));
    ASSERT_TRUE(d.set_attribute(a, "z", "'"));
    // w does not exist yet and is appended. Without the flag the "&" would be escaped again,
    // giving "&amp;amp;".
    ASSERT_TRUE(d.set_attribute(a, "w", "&amp;", XML_NF_KEEP_REFS));
    EXPECT_EQ(d.text(), "<r><a x=\"one\" y=\"22\" z=\"&apos;\" w=\"&amp;\"/><b>t</b></r>");
    ASSERT_TRUE(d.find_element("b"));
    // The attribute goes in before the ">" of a start tag that has content, so the content moves;
    // get_data below checks that it is still found.
    ASSERT_TRUE(d.set_attribute(d.current_position(), "n", "v"));
    EXPECT_EQ(d.text(), "<r><a x=\"one\" y=\"22\" z=\"&apos;\" w=\"&amp;\"/><b n=\"v\">t</b></r>");
    EXPECT_EQ(d.get_data(d.current_position()), "t");
    expect_consistent(d);
    // Position 0 is no element, and no node has been selected, so there is nothing to set.
    EXPECT_FALSE(d.set_attribute(0, "n", "v"));
    // The XML declaration's attributes, reached as a node.
    xmlDocument x("<?xml version='1.0'?><r/>");
    ASSERT_EQ(x.find_node(), XML_NODE_PI);
    // Position 0 works here because find_node has made the declaration the current node. The
    // existing version attribute keeps its single quotes.
    ASSERT_TRUE(x.set_attribute(0, "encoding", "UTF-8"));
    EXPECT_EQ(x.text(), "<?xml version='1.0' encoding=\"UTF-8\"?><r/>");
    expect_consistent(x);
}

} // namespace
