// xmlDocument: the cursor, element and node search, names, data and attributes.
#include <algorithm>

#include "foundation/xmlDocument.h"
#include "foundation/xmlTokenizer.h"

using xmltok::tag_name_at;

namespace {

// Checks the syntax of a path and returns its first name; false when the path
// is not valid or starts at the root ('/' or "//"), which these searches never find.
bool parse_path(std::string_view path, std::string_view &first)
{
    // An empty path is valid and leaves first empty, which path_matches takes as any name. For
    // "item[2]/@id", first becomes "item" and the rest is only checked for syntax: [2] is a valid
    // index, and the attribute step must end the path. "a//b", "a/", "a[0]" and "@id" are refused.
    first = {};
    if (path.empty())
        return true;
    if (path[0] == '/')
        return false;
    auto is_stop = [](char c) { return c == ' ' || c == '/' || c == '=' || c == '[' || c == ']'; };
    size_t i = 0;
    const size_t n = path.size();
    bool first_step = true;
    for (;;) {
        size_t b = i;
        bool attr_step = i < n && path[i] == '@';
        if (attr_step)
            ++i;
        while (i < n && !is_stop(path[i]))
            ++i;
        if (i == b + (attr_step ? 1 : 0))
            return false; // empty step
        if (first_step) {
            if (attr_step)
                return false;
            first = path.substr(b, i - b);
            first_step = false;
        }
        if (attr_step)
            return i == n; // an attribute step ends the path
        if (i < n && path[i] == '[') {
            ++i;
            if (i < n && path[i] >= '1' && path[i] <= '9') {
                while (i < n && path[i] >= '0' && path[i] <= '9')
                    ++i;
            } else if (i < n && path[i] == '@') {
                ++i;
                size_t nb = i;
                while (i < n && !is_stop(path[i]))
                    ++i;
                if (i == nb)
                    return false;
                if (i < n && path[i] == '=') {
                    ++i;
                    // A quoted value runs to the matching quote, so it may contain ']' as in
                    // [@k="a]b"]. An unquoted value ends at the first ']'.
                    if (i < n && (path[i] == '"' || path[i] == '\'')) {
                        size_t q = path.find(path[i], i + 1);
                        if (q == std::string_view::npos)
                            return false;
                        i = q + 1;
                    } else {
                        while (i < n && path[i] != ']')
                            ++i;
                    }
                }
            } else {
                return false;
            }
            if (i >= n || path[i] != ']')
                return false;
            ++i;
        }
        if (i == n)
            return true;
        if (path[i] != '/')
            return false;
        ++i;
        if (i == n)
            return false;
    }
}

} // namespace

// Reads the name from the text, as records hold only offsets. The view ends with the start tag, so
// a damaged tag cannot make the name run on into the content.
std::string_view xmlDocument::name_of(uint32_t position) const
{
    if (!position || !live(position))
        return {};
    const xmlElementRecord *r = rec(position);
    std::string_view t(m_text);
    return tag_name_at(t.substr(0, std::min<size_t>(t.size(), size_t(r->start) + r->start_tag_len)),
                       r->start + 1);
}

size_t xmlDocument::content_begin(uint32_t position) const
{
    if (!position)
        return 0;
    const xmlElementRecord *r = rec(position);
    return size_t(r->start) + r->start_tag_len;
}

// Position 0 stands for the whole document, whose content is all of m_text. For "<a>hi</a>"
// starting at 10, the content begins at 13 and ends at 10 + 9 - 4 = 15.
size_t xmlDocument::content_end(uint32_t position) const
{
    if (!position)
        return m_text.size();
    const xmlElementRecord *r = rec(position);
    return size_t(r->start) + r->length - r->end_tag_len;
}

// An empty name matches any element, which is how a search without a path moves on to the next
// sibling.
bool xmlDocument::path_matches(std::string_view name, uint32_t position) const
{
    if (name.empty())
        return true;
    return xmltok::name_matches(name_of(position), name, m_mode & XML_MODE_IGNORE_CASE);
}

// Moves the cursor to the next matching element on its own level, starting after the current one.
// Repeated calls therefore visit the matches in turn, and descending needs enter_element. Outside
// a read stream, a failed search leaves the cursor where it was.
bool xmlDocument::find_element(std::string_view path)
{
    if ((m_mode & XML_MODE_WRITE_STREAM) || m_capacity == 0)
        return false;
    std::string_view first;
    if (!parse_path(path, first))
        return false;
    for (;;) {
        if (!live(m_parent) || (m_current && !live(m_current)))
            return false;
        uint32_t p = m_current ? rec(m_current)->next_sibling : rec(m_parent)->first_child;
        for (; p; p = rec(p)->next_sibling) {
            // Reading a stream, an element not yet complete is read on first.
            if (m_rstream && m_parent && (rec(p)->flags & XML_EF_UNENDED) && !m_rstream->eof)
                break;
            if (path_matches(first, p)) {
                m_parent = rec(p)->parent;
                m_current = p;
                m_child = 0;
                m_node_type = XML_NODE_ELEMENT;
                m_node_offset = m_node_length = 0;
                return true;
            }
        }
        // A refill rebuilds the records and puts the cursor at the start of the level, so the
        // search begins again from the first child. Top-level elements are exempt from the wait
        // above, because the outermost element of a large file would not fit in a window.
        if (!m_rstream || !stream_refill())
            return false;
    }
}

// Shifts the cursor one level down: the current element becomes the parent and the child becomes
// current. From parent 1, current 3, child 5 it goes to 3, 5, 0. Without a child, the cursor
// stands before the first element of the new level.
bool xmlDocument::enter_element()
{
    if (!m_current || m_node_type != XML_NODE_ELEMENT || !live(m_current))
        return false;
    m_parent = m_current;
    m_current = m_child;
    m_child = 0;
    m_node_offset = m_node_length = 0;
    m_node_type = m_current ? XML_NODE_ELEMENT : 0;
    return true;
}

bool xmlDocument::leave_element()
{
    if (!m_parent || !live(m_parent))
        return false;
    if (m_wstream) {
        // Stepping out of an element written open ends it.
        for (size_t k = m_wstream->open.size(); k-- > 0;) {
            if (m_wstream->open[k].first == m_parent) {
                // The name is copied because close_open erases the list entry that holds it.
                std::string name = m_wstream->open[k].second;
                close_open(m_parent, name);
                break;
            }
        }
    }
    uint32_t old_parent = m_parent;
    // The element being left becomes the child position, so entering again returns to the same
    // place. On a text or other non-element node there is no such element, and the child position
    // is cleared.
    uint32_t was_current = (m_node_type == XML_NODE_ELEMENT) ? m_current : 0;
    m_current = old_parent;
    m_parent = rec(old_parent)->parent;
    m_child = was_current;
    m_node_type = XML_NODE_ELEMENT;
    m_node_offset = m_node_length = 0;
    return true;
}

bool xmlDocument::find_child_element(std::string_view path)
{
    if (m_mode & (XML_MODE_READ_STREAM | XML_MODE_WRITE_STREAM))
        return false;
    // With no current element, the search first moves the cursor to the next one on the level.
    // That move stays even if no child matches.
    if (!m_current && !find_element())
        return false;
    std::string_view first;
    if (!parse_path(path, first) || !live(m_current))
        return false;
    if (m_child && !live(m_child))
        return false;
    // Continues after the last child found. A failed search leaves m_child alone, so a search for
    // another name starts from the same point.
    uint32_t p = m_child ? rec(m_child)->next_sibling : rec(m_current)->first_child;
    for (; p; p = rec(p)->next_sibling) {
        if (path_matches(first, p)) {
            m_child = p;
            return true;
        }
    }
    return false;
}

// A position that is no longer live becomes 0. How the three relate is not checked, so callers
// have to pass an element, its child and its grandchild.
void xmlDocument::set_position(uint32_t parent, uint32_t current, uint32_t child)
{
    m_parent = live(parent) ? parent : 0;
    m_current = (current && live(current)) ? current : 0;
    m_child = (child && live(child)) ? child : 0;
    m_node_type = m_current ? XML_NODE_ELEMENT : 0;
    m_node_offset = m_node_length = 0;
}

uint32_t xmlDocument::get_parent_of(uint32_t position) const
{
    return live(position) ? rec(position)->parent : 0;
}

uint32_t xmlDocument::find_node(uint32_t mask)
{
    if ((m_mode & XML_MODE_WRITE_STREAM) || m_capacity == 0 || !live(m_parent))
        return 0;
    std::string_view t(m_text);
    size_t end = content_end(m_parent);
    size_t at;
    uint32_t elem = m_current; // the element before the next node
    // Finds where the next node begins: after the current non-element node, after the current
    // element, or at the start of the parent's content. Only in the last case is there no
    // preceding element.
    if (m_node_type && m_node_type != XML_NODE_ELEMENT)
        at = size_t(m_node_offset) + m_node_length;
    else if (m_current && live(m_current))
        at = size_t(rec(m_current)->start) + rec(m_current)->length;
    else {
        at = content_begin(m_parent);
        elem = 0;
    }
    if (elem && !live(elem))
        return 0;
    // Cutting the text at the end of the parent's content keeps the parent's own end tag from
    // being reported as a lone end tag.
    t = t.substr(0, std::min(end, t.size()));
    while (at < t.size()) {
        uint32_t next_elem = elem ? rec(elem)->next_sibling : rec(m_parent)->first_child;
        // Elements are recognised by their records and stepped over whole, so their content is not
        // tokenized. In "<a>x<b/>y</a>" the nodes inside a are the text at 3, element b at 4 and
        // the text at 8. The minimum step of 1 keeps the loop moving.
        if (next_elem && rec(next_elem)->start == at) {
            const xmlElementRecord *r = rec(next_elem);
            elem = next_elem;
            at = size_t(r->start) + std::max<uint32_t>(r->length, 1);
            if (!mask || (mask & XML_NODE_ELEMENT)) {
                m_current = next_elem;
                m_child = 0;
                m_node_type = XML_NODE_ELEMENT;
                m_node_offset = m_node_length = 0;
                return XML_NODE_ELEMENT;
            }
            continue;
        }
        xmltok::token tk = xmltok::next_token(t, at, nullptr);
        if (tk.kind == xmltok::TK_EOF)
            break;
        // Text stops at the next element even where the tokenizer would go on.
        if (next_elem && tk.end > rec(next_elem)->start && rec(next_elem)->start > at)
            tk.end = rec(next_elem)->start;
        uint32_t kind;
        if (tk.kind == xmltok::TK_ERROR)
            kind = XML_NODE_ERROR;
        else if (tk.kind == 0)
            kind = XML_NODE_LONE_END_TAG;
        else if (tk.kind == 1)
            kind = XML_NODE_ERROR; // a start tag the index does not hold
        else
            kind = static_cast<uint32_t>(tk.kind);
        size_t tend = std::max(tk.end, at + 1);
        if (!mask || (mask & kind)) {
            // For a non-element node, m_current holds the element before it, or 0. The next call
            // needs this to know which sibling comes next. When nothing matches the mask, 0 is
            // returned and the cursor is not moved.
            m_current = elem;
            m_child = 0;
            m_node_type = kind;
            m_node_offset = static_cast<uint32_t>(at);
            m_node_length = static_cast<uint32_t>(tend - at);
            return kind;
        }
        at = tend;
    }
    return 0;
}

std::string xmlDocument::get_tag_name(uint32_t position) const
{
    return std::string(name_of(position));
}

std::string xmlDocument::get_node_name() const
{
    std::string_view t(m_text);
    size_t off = m_node_offset;
    std::string_view node = t.substr(std::min<size_t>(off, t.size()), m_node_length);
    switch (m_node_type) {
    case XML_NODE_TEXT:
    case XML_NODE_WHITESPACE:
        return "#text";
    case XML_NODE_CDATA:
        return "#cdata-section";
    case XML_NODE_COMMENT:
        return "#comment";
    case XML_NODE_PI:
        return std::string(tag_name_at(node, 2));
    case XML_NODE_LONE_END_TAG:
        return std::string(tag_name_at(node, 2));
    case XML_NODE_DOCTYPE: {
        // "<!DOCTYPE name": the name after the keyword.
        size_t k = 2;
        while (k < node.size() && !xmltok::is_space(node[k]) && node[k] != '[' && node[k] != '>')
            ++k;
        std::string_view name = tag_name_at(node, k);
        // An internal subset may follow the name without a space, so "note[" is cut to "note". If
        // there is no bracket, the whole name is kept.
        return std::string(name.substr(0, name.find('[')));
    }
    case XML_NODE_ERROR:
        return {};
    default:
        return std::string(name_of(m_current));
    }
}

std::string xmlDocument::decode(std::string_view value) const
{
    return xmltok::decode(value, m_mode);
}

std::string xmlDocument::get_data(uint32_t position) const
{
    std::string_view t(m_text);
    // The node under the cursor is addressed by the position of the element before it, so position
    // has to equal m_current here. At the start of a level both are 0.
    if (m_node_type && m_node_type != XML_NODE_ELEMENT && position == m_current) {
        std::string_view node = t.substr(std::min<size_t>(m_node_offset, t.size()), m_node_length);
        auto strip = [&](size_t front, size_t back) {
            // A node cut off before its closing mark can be shorter than both marks together. Then
            // only the front is removed, which keeps the subtraction from wrapping around.
            if (node.size() < front + back)
                return std::string(node.substr(std::min(front, node.size())));
            return std::string(node.substr(front, node.size() - front - back));
        };
        switch (m_node_type) {
        case XML_NODE_TEXT:
        case XML_NODE_WHITESPACE:
            return decode(node);
        case XML_NODE_CDATA:
            return strip(9, 3);
        case XML_NODE_COMMENT:
            return strip(4, 3);
        case XML_NODE_PI:
            return strip(2, 2);
        case XML_NODE_LONE_END_TAG:
            return strip(2, 1);
        default:
            return {};
        }
    }
    if (!position || !live(position))
        return {};
    const xmlElementRecord *r = rec(position);
    // Data is returned only for an element without child elements that has an end tag; an
    // empty-element tag or one that is still unended gives an empty string.
    if (r->first_child || !r->end_tag_len)
        return {};
    size_t b = content_begin(position), e = content_end(position);
    std::string_view content = t.substr(b, e - b);
    if (content.find('<') == std::string_view::npos)
        return decode(content);
    std::string out;
    size_t at = 0;
    while (at < content.size()) {
        xmltok::token tk = xmltok::next_token(content, at, nullptr);
        if (tk.kind == xmltok::TK_EOF)
            break;
        std::string_view piece = content.substr(tk.start, tk.end - tk.start);
        // Text has its references decoded, while CDATA is copied as it stands. The 12 is made up
        // of 9 characters in front and 3 behind, so "<![CDATA[a<b]]>", 15 bytes long, gives "a<b".
        // Other tokens, such as comments, add nothing.
        if (tk.kind == 2)
            out += decode(piece);
        else if (tk.kind == 8 && piece.size() >= 12)
            out.append(piece.substr(9, piece.size() - 12));
        at = std::max(tk.end, at + 1);
    }
    return out;
}

// Returns the raw markup between the tags, with references left undecoded, unlike get_data.
// Without an end tag the result is empty.
std::string xmlDocument::get_inner_text(uint32_t position) const
{
    if (!position || !live(position))
        return {};
    const xmlElementRecord *r = rec(position);
    if (!r->end_tag_len)
        return {};
    size_t b = content_begin(position), e = content_end(position);
    return m_text.substr(b, e - b);
}

std::string xmlDocument::get_subdocument(uint32_t position) const
{
    if (!position || !live(position) || (m_mode & (XML_MODE_READ_STREAM | XML_MODE_WRITE_STREAM)))
        return {};
    const xmlElementRecord *r = rec(position);
    size_t b = r->start;
    size_t e = b + r->length;
    // White space after the element is included if it leads directly to more markup. In
    // "<b/>\n<c/>" the line break goes with b, but in "<b/> x" the space belongs to the text and
    // is left out.
    size_t w = e;
    while (w < m_text.size() && xmltok::is_space(m_text[w]))
        ++w;
    if (w < m_text.size() && m_text[w] == '<')
        e = w;
    return m_text.substr(b, e - b);
}

std::string xmlDocument::get_element_path(uint32_t position) const
{
    if (!position || !live(position))
        return {};
    std::vector<uint32_t> chain;
    for (uint32_t p = position; p; p = rec(p)->parent)
        chain.push_back(p);
    std::string out;
    for (size_t k = chain.size(); k-- > 0;) {
        uint32_t p = chain[k];
        std::string_view name = name_of(p);
        // Counts the earlier siblings with the same name, and leaves out an index of 1. The second
        // b inside a becomes /a/b[2]. Record 0 serves as the parent of the top-level elements, so
        // they are counted in the same way.
        uint32_t n = 1;
        for (uint32_t s = rec(rec(p)->parent)->first_child; s && s != p; s = rec(s)->next_sibling)
            if (names_equal(name_of(s), name))
                ++n;
        out += '/';
        out += name;
        if (n != 1)
            out += "[" + std::to_string(n) + "]";
    }
    return out;
}

// The tag whose attributes are read or written: the start tag of the element
// at position, or the processing instruction the cursor stands on.
bool xmlDocument::tag_span(uint32_t position, size_t &begin, size_t &end) const
{
    // The span starts just after the opening mark and ends after the closing one. An element is
    // accepted only while the cursor stands on an element node, even if position names a different
    // element.
    if (position && m_node_type == XML_NODE_ELEMENT && live(position)) {
        const xmlElementRecord *r = rec(position);
        if (r->start_tag_len < 2)
            return false; // a start tag already written out by a stream
        begin = size_t(r->start) + 1;
        end = size_t(r->start) + r->start_tag_len;
        return true;
    }
    if (position == m_current && m_node_type == XML_NODE_PI) {
        begin = size_t(m_node_offset) + 2;
        end = size_t(m_node_offset) + m_node_length;
        return true;
    }
    return false;
}

std::string xmlDocument::get_attribute(uint32_t position, std::string_view name) const
{
    size_t b, e;
    if (name.empty() || !tag_span(position, b, e))
        return {};
    std::string_view t(m_text);
    for (const auto &a : xmltok::scan_attributes(t, b, e, nullptr)) {
        // The lengths must agree as well, so a search for "id" does not accept "idx". A missing
        // attribute, an empty one and one without a value all give an empty string.
        if (xmltok::name_matches(t.substr(a.name_start, a.name_len), name, m_mode & XML_MODE_IGNORE_CASE) &&
            a.name_len == name.size())
            return a.has_value ? decode(t.substr(a.value_start, a.value_len)) : std::string();
    }
    return {};
}

std::string xmlDocument::get_attribute_name(uint32_t index) const
{
    std::string name, value;
    // The return value can be ignored, because get_attribute_at clears both strings first and an
    // index past the end therefore leaves the name empty.
    get_attribute_at(index, name, value);
    return name;
}

bool xmlDocument::get_attribute_at(uint32_t index, std::string &name, std::string &value) const
{
    name.clear();
    value.clear();
    size_t b, e;
    if (!tag_span(m_current, b, e))
        return false;
    std::string_view t(m_text);
    auto attrs = xmltok::scan_attributes(t, b, e, nullptr);
    if (index >= attrs.size())
        return false;
    const auto &a = attrs[index];
    name.assign(t.substr(a.name_start, a.name_len));
    if (a.has_value)
        value = decode(t.substr(a.value_start, a.value_len));
    return true;
}

bool xmlDocument::set_attribute(uint32_t position, std::string_view name, int value, uint32_t escape_flags)
{
    return set_attribute(position, name, std::to_string(value), escape_flags);
}

bool xmlDocument::set_attribute(uint32_t position, std::string_view name, std::string_view value,
                                uint32_t escape_flags)
{
    if (m_mode & XML_MODE_READ_STREAM)
        return false;
    size_t b, e;
    if (name.empty() || !tag_span(position, b, e))
        return false;
    std::string_view t(m_text);
    size_t insert_at = 0;
    auto attrs = xmltok::scan_attributes(t, b, e, &insert_at);
    std::string quoted = "\"" + xmltok::escape(value, escape_flags | xmltok::ESCAPE_ATTRIBUTE) + "\"";
    size_t off, old_len;
    std::string piece;
    bool found = false;
    for (const auto &a : attrs) {
        if (a.name_len == name.size() &&
            xmltok::name_matches(t.substr(a.name_start, a.name_len), name, m_mode & XML_MODE_IGNORE_CASE)) {
            found = true;
            // There are three possible edits: replace an existing value, add "=" and a value to a
            // bare name, or insert a new attribute at the place scan_attributes reported. Adding
            // id with the value 5 inserts 7 bytes, including the leading space.
            if (a.has_value) {
                off = a.item_start;
                old_len = a.item_end - a.item_start;
                piece = quoted;
            } else {
                off = a.name_start + a.name_len;
                old_len = 0;
                piece = "=" + quoted;
            }
            break;
        }
    }
    if (!found) {
        off = insert_at;
        old_len = 0;
        piece = " " + std::string(name) + "=" + quoted;
    }
    // The offsets and lengths are worked out before the text is changed. After replace_text the
    // view t may point to old memory and must not be used.
    int64_t delta = int64_t(piece.size()) - int64_t(old_len);
    replace_text(off, old_len, piece);
    // An element's start tag length is kept in its record, so it is adjusted here and shift deals
    // with what follows. A processing instruction has no record: its length is part of the cursor,
    // and the shift starts from the parent.
    if (position && m_node_type == XML_NODE_ELEMENT) {
        rec(position)->start_tag_len = static_cast<uint32_t>(rec(position)->start_tag_len + delta);
        shift(position, off + old_len, delta, position);
    } else {
        m_node_length = static_cast<uint32_t>(m_node_length + delta);
        shift(m_parent, off + old_len, delta, 0);
    }
    return true;
}

bool xmlDocument::save_position(std::string_view name, uint32_t map)
{
    if ((m_mode & (XML_MODE_READ_STREAM | XML_MODE_WRITE_STREAM)) || name.data() == nullptr)
        return false;
    if (m_saved.size() <= map)
        m_saved.resize(map + 1);
    savedPosition s;
    // Saves only the innermost position that is set, since the outer ones can be found through the
    // parent links. A cursor on a text node is saved as the element before it, or as the parent if
    // there is none. Saving under the same name replaces the earlier entry.
    if (m_child) {
        s.position = m_child;
        s.which = 2;
    } else if (m_current) {
        s.position = m_current;
        s.which = 1;
    } else {
        s.position = m_parent;
        s.which = 0;
    }
    m_saved[map][std::string(name)] = s;
    return true;
}

bool xmlDocument::restore_position(std::string_view name, uint32_t map)
{
    if (map >= m_saved.size())
        return false;
    auto it = m_saved[map].find(std::string(name));
    if (it == m_saved[map].end())
        return false;
    const savedPosition &s = it->second;
    if (!live(s.position))
        return false; // the element has been removed since
    uint32_t p = s.position;
    switch (s.which) {
    case 2: {
        // Rebuilds the cursor from the child upwards: child 5 in element 3 in element 1 gives
        // parent 1, current 3, child 5.
        uint32_t cur = rec(p)->parent;
        set_position(rec(cur)->parent, cur, p);
        break;
    }
    case 1:
        set_position(rec(p)->parent, p, 0);
        break;
    default:
        set_position(p, 0, 0);
        break;
    }
    return true;
}

bool xmlDocument::set_map_size(uint32_t buckets, uint32_t map)
{
    if (m_mode & (XML_MODE_READ_STREAM | XML_MODE_WRITE_STREAM))
        return false;
    if (m_saved.size() <= map)
        m_saved.resize(map + 1);
    // Asks the table for at least this many buckets ahead of many saves. Positions already saved
    // are kept.
    m_saved[map].rehash(buckets);
    return true;
}
