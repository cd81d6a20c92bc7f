// Fuzz harness for xmlDocument: loads arbitrary bytes, walks every node and
// attribute, makes a few edits chosen by the input, and checks after each
// step that the element index still describes spans inside the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/xmlDocument.h"

namespace {

// Slot numbers start at 1 because a parent of 0 means "no parent".
void check(const xmlDocument &d)
{
    const size_t n = d.text().size();
    for (uint32_t p = 1; p < d.records_in_use(); ++p) {
        const xmlElementRecord *r = d.record(p);
        if (!r)
            continue; // released
        // The span test comes first, so the text is indexed only once start is known to lie within
        // it. Widening to size_t keeps start plus length from wrapping in 32 bits.
        if (size_t(r->start) + r->length > n || r->start_tag_len + r->end_tag_len > r->length ||
            d.text()[r->start] != '<')
            std::abort();
        if (const xmlElementRecord *par = r->parent ? d.record(r->parent) : nullptr) {
            if (r->start < par->start || size_t(r->start) + r->length > size_t(par->start) + par->length)
                std::abort();
        } else if (r->parent) {
            std::abort(); // a live record whose parent was released
        }
    }
}

// Depth-first: entering an element makes the next find_node look among its children, and a 0
// climbs back with leave_element until that fails at the top. Climbs count as steps too, so 4000
// bounds the whole walk.
void walk(xmlDocument &d)
{
    d.set_position(0, 0, 0);
    int steps = 0;
    for (; steps < 4000; ++steps) {
        uint32_t k = d.find_node();
        if (k == XML_NODE_ELEMENT) {
            std::string name, value;
            for (uint32_t i = 0; d.get_attribute_at(i, name, value) && i < 64; ++i)
                d.get_attribute(d.current_position(), name);
            d.get_data(d.current_position());
            d.get_subdocument(d.current_position());
            d.get_element_path(d.current_position());
            d.enter_element();
            continue;
        }
        if (k) {
            d.get_node_name();
            d.get_data(d.current_position());
            continue;
        }
        if (!d.leave_element())
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The bits overlap: bit 1 is both "descend" and the low bit of the edit number, so odd edits
    // follow a descent and even ones do not. 0x36 gives exact case, up to 3 finds, descending,
    // then edit 3 as a child.
    const uint8_t ops = data[0];
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    xmlDocument d;
    d.set_mode_flags((ops & 1) ? XML_MODE_IGNORE_CASE : 0);
    d.load_string(text);
    check(d);
    walk(d);
    xmlDocument::describe_result(d.result_log());
    xmlDocument::get_declared_encoding(text);
    xmlDocument::utf8_to_ansi(text);

    // Edits at a cursor chosen by the input.
    d.set_position(0, 0, 0);
    for (int i = 0; i < (ops >> 4) && d.find_element(); ++i)
        if (ops & 2)
            d.enter_element();
    switch ((ops >> 1) & 7) {
    case 0:
        d.add_element("n", std::string_view("t<&>"), XML_NF_CHILD);
        break;
    case 1:
        d.set_attribute(d.current_position(), "k", "v\"'");
        break;
    case 2:
        // Half of the input often ends inside a tag, which makes a broken fragment likely.
        d.set_inner_xml(text.substr(0, text.size() / 2));
        break;
    case 3:
        d.add_subdocument(text, (ops & 0x10) ? XML_NF_CHILD : 0);
        break;
    case 4:
        d.remove_element();
        break;
    case 5:
        // The value contains the CDATA terminator, so it cannot stand verbatim in a single
        // section.
        d.set_data(d.current_position(), "x]]>y", XML_NF_CDATA);
        break;
    case 6:
        if (d.find_node())
            d.remove_node();
        break;
    default:
        d.add_element("m", std::nullopt, XML_NF_BEFORE);
        break;
    }
    check(d);
    walk(d);
    // One more insertion, wherever the walk left the cursor, tests that the edited document still
    // accepts changes.
    d.add_element("z");
    check(d);
    return 0;
}
