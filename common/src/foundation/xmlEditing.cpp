// xmlDocument: adding, replacing and removing elements and nodes. Every edit
// changes the text in place, then corrects the index: the lengths of the
// edited element's ancestors and the starts of everything after the edit.
#include <algorithm>

#include "foundation/xmlDocument.h"
#include "foundation/xmlTokenizer.h"

namespace {

// Edits that need a complete text in memory test both stream modes with this one mask.
constexpr uint32_t STREAMS = XML_MODE_READ_STREAM | XML_MODE_WRITE_STREAM;

// Wraps text so that any "]]>" in it survives: the sequence is split between two CDATA sections,
// "]]" ending the first and ">" opening the next. For example, "a]]>b" becomes
// "<![CDATA[a]]]]><![CDATA[>b]]>".
std::string cdata_wrap(std::string_view text)
{
    std::string out = "<![CDATA[";
    size_t at = 0;
    for (;;) {
        size_t e = text.find("]]>", at);
        if (e == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, e - at));
        out += "]]]]><![CDATA[>";
        // Skips all three characters of "]]>", since the replacement above already wrote them out
        // in two halves.
        at = e + 3;
    }
    out += "]]>";
    return out;
}

// The text of a node of the given kind; false when the kind refuses the text.
bool node_text(uint32_t kind, std::string_view text, uint32_t flags, std::string &out)
{
    switch (kind) {
    case XML_NODE_ELEMENT:
        out = "<" + std::string(text) + "/>";
        return true;
    case XML_NODE_TEXT:
    case XML_NODE_WHITESPACE:
        out = xmltok::escape(text, flags & XML_NF_KEEP_REFS);
        return true;
    case XML_NODE_CDATA:
        // A node stays a single section here, so text holding "]]>" is refused rather than split
        // as cdata_wrap does.
        if (text.find("]]>") != std::string_view::npos)
            return false;
        out = "<![CDATA[" + std::string(text) + "]]>";
        return true;
    case XML_NODE_PI:
        out = "<?" + std::string(text) + "?>";
        return true;
    case XML_NODE_COMMENT:
        out = "<!--" + std::string(text) + "-->";
        return true;
    case XML_NODE_DOCTYPE:
        // The text is taken whole, so it has to include its own markup, unlike the kinds whose
        // delimiters are added here.
        out = std::string(text);
        return true;
    case XML_NODE_LONE_END_TAG:
        out = "</" + std::string(text) + ">";
        return true;
    default:
        return false;
    }
}

} // namespace

// Changes the text alone and leaves the index stale until the caller runs shift. The new text must
// not be a view into m_text, because reserve may free the old buffer before the text is copied.
void xmlDocument::replace_text(size_t offset, size_t old_length, std::string_view text)
{
    size_t need = m_text.size() - old_length + text.size();
    // Growing by half again plus 128 bytes keeps a long run of small insertions from reallocating
    // on every call.
    if (need > m_text.capacity())
        m_text.reserve(need + need / 2 + 128);
    m_text.replace(offset, old_length, text);
}

// The lengths of `ancestor` and all its ancestors change by delta; every other
// live element starting at or after offset moves by delta.
void xmlDocument::shift(uint32_t ancestor, size_t offset, int64_t delta, uint32_t skip)
{
    // The offset is in old coordinates: the end of the replaced span, or the insertion point.
    // Cutting bytes 10 to 14 means offset 15 and delta -5, so an element at 15 moves to 10 and a
    // parent of length 30 shrinks to 25.
    if (!delta)
        return;
    std::vector<uint32_t> chain;
    // The walk ends after record 0, which has no parent of its own, so its length follows every
    // edit as well. Arithmetic is done in 64 bits because delta can be negative.
    for (uint32_t p = ancestor;; p = rec(p)->parent) {
        rec(p)->length = static_cast<uint32_t>(int64_t(rec(p)->length) + delta);
        if (!p)
            break;
        chain.push_back(p);
    }
    // Visits the whole index, so one edit costs time in proportion to the records in use. A new
    // element must take its record after this has run, or its start could be moved too.
    for (uint32_t p = 1; p < m_in_use; ++p) {
        xmlElementRecord *r = rec(p);
        if (p == skip || (r->flags & XML_EF_RELEASED))
            continue;
        if (r->start == offset && std::find(chain.begin(), chain.end(), p) != chain.end())
            continue; // an ancestor (possible only in write-stream mode) keeps its start
        if (r->start >= offset)
            r->start = static_cast<uint32_t>(int64_t(r->start) + delta);
    }
}

// Inserts an element's or node's text into parent's content after sibling
// (before it with XML_NF_BEFORE); with no sibling at the end of the content
// (the start with XML_NF_BEFORE). Returns false when the parent cannot take
// content. new_start gets the offset where text begins.
bool xmlDocument::insert_text(uint32_t parent, uint32_t sibling, uint32_t flags, std::string text,
                              size_t &new_start, size_t &insert_offset)
{
    const bool lines = !(flags & XML_NF_NO_LINES);
    const bool before = flags & XML_NF_BEFORE;
    xmlElementRecord *P = rec(parent);
    size_t off;
    bool expand = false, fill_empty = false;
    if (sibling) {
        const xmlElementRecord *S = rec(sibling);
        off = before ? S->start : size_t(S->start) + S->length;
    } else if (!parent) {
        off = before ? 0 : m_text.size();
    } else if (P->end_tag_len) {
        // Both tags with nothing between them, such as "<a></a>" with 3 + 4 == 7.
        if (P->start_tag_len + P->end_tag_len == P->length) {
            fill_empty = true;
            off = size_t(P->start) + P->start_tag_len;
        } else {
            off = before ? content_begin(parent) : content_end(parent);
        }
    } else if (P->flags & XML_EF_UNENDED) {
        // An element left open: its content so far. The first content of an
        // element written open goes on a line of its own, as for an empty one.
        off = size_t(P->start) + P->length;
        fill_empty = P->start_tag_len && P->length == P->start_tag_len;
    } else {
        expand = true;
        off = size_t(P->start) + P->start_tag_len - 2; // the '/' of "/>"
        // An element with neither an end tag nor a literal "/>" has no place for content, so the
        // insertion is refused before anything has changed.
        if (P->start_tag_len < 3 || m_text.compare(off, 2, "/>") != 0)
            return false;
    }
    // Steps over whitespace after the sibling so that the new text starts on the next line. In
    // "<a>\n<b/>\n</a>" an element added after b moves from offset 8 to 9, giving
    // "<a>\n<b/>\n<c/>\n</a>". If character data follows instead, the offset stays put and that
    // data keeps its leading whitespace.
    if (lines && !expand && !fill_empty) {
        // Never past the end of the parent's content (an element left open
        // has no end tag to stop at).
        size_t limit = !parent          ? m_text.size()
                       : P->end_tag_len ? content_end(parent)
                                        : size_t(P->start) + P->length;
        size_t w = off;
        while (w < limit && xmltok::is_space(m_text[w]))
            ++w;
        if (w == limit || (w < m_text.size() && m_text[w] == '<'))
            off = w;
    }
    // Callers measure their text before the call, so this line break belongs to the parent's
    // content and not to the new node's length.
    if (lines)
        text += '\n';
    // Only the '/' is replaced, and the old '>' goes on to close the new end tag. Adding "<b/>" to
    // "<a/>" puts ">\n<b/>\n</a" at offset 2, which yields "<a>\n<b/>\n</a>" with the new element
    // at offset 4 and the parent's length going from 4 to 13.
    if (expand) {
        std::string name(name_of(parent));
        std::string piece = ">" + std::string(lines ? "\n" : "") + text + "</" + name;
        new_start = off + 1 + (lines ? 1 : 0);
        int64_t delta = int64_t(piece.size()) - 1;
        replace_text(off, 1, piece);
        P = rec(parent);
        // The start tag loses its '/', and the end tag is the name plus the three characters of
        // "</>".
        P->start_tag_len -= 1;
        P->end_tag_len = static_cast<uint32_t>(name.size() + 3);
        shift(parent, off + 1, delta, 0);
        insert_offset = off;
        return true;
    }
    // The first content of an empty element also needs a break before it, which moves the start of
    // the new text one character on.
    if (fill_empty && lines)
        text.insert(text.begin(), '\n');
    new_start = off + ((fill_empty && lines) ? 1 : 0);
    replace_text(off, 0, text);
    // The parent is passed as the ancestor, so it grows along with the elements above it, while a
    // sibling starting exactly at the insertion point moves behind the new text.
    shift(parent, off, int64_t(text.size()), 0);
    insert_offset = off;
    return true;
}

// Puts record p into parent's chain of children, next to sibling; with no sibling it goes last, or
// first when before is set. It keeps the rule that the first child's prev_sibling names the last
// child, which makes the end of the chain reachable in one step.
void xmlDocument::link_after(uint32_t parent, uint32_t sibling, uint32_t p, bool before)
{
    xmlElementRecord *P = rec(parent);
    xmlElementRecord *r = rec(p);
    r->parent = parent;
    if (!P->first_child) {
        link_last_child(parent, p);
        return;
    }
    if (before || !sibling) {
        if (!before) {
            link_last_child(parent, p);
            return;
        }
        uint32_t s = sibling ? sibling : P->first_child;
        xmlElementRecord *S = rec(s);
        // The new first child takes over the link to the last child. With children 2 and 3,
        // putting 5 in front gives 5 the prev_sibling 3 and gives 2 the prev_sibling 5.
        if (s == P->first_child) {
            r->prev_sibling = S->prev_sibling; // the last child
            r->flags |= XML_EF_FIRST_CHILD;
            S->flags &= ~XML_EF_FIRST_CHILD;
            S->prev_sibling = p;
            r->next_sibling = s;
            P->first_child = p;
        } else {
            uint32_t prev = S->prev_sibling;
            rec(prev)->next_sibling = p;
            r->prev_sibling = prev;
            r->next_sibling = s;
            S->prev_sibling = p;
        }
        return;
    }
    xmlElementRecord *S = rec(sibling);
    r->prev_sibling = sibling;
    r->next_sibling = S->next_sibling;
    // When p becomes the last child, the first child's backward link has to name it.
    if (S->next_sibling)
        rec(S->next_sibling)->prev_sibling = p;
    else
        rec(P->first_child)->prev_sibling = p;
    S->next_sibling = p;
}

// Takes p out of its parent's chain but leaves its own children and its text alone. The flag and
// the backward link of a removed first child pass to its successor, so the link to the last child
// is not lost.
void xmlDocument::unlink(uint32_t p)
{
    xmlElementRecord *r = rec(p);
    xmlElementRecord *P = rec(r->parent);
    if (P->first_child == p) {
        P->first_child = r->next_sibling;
        if (r->next_sibling) {
            xmlElementRecord *n = rec(r->next_sibling);
            n->prev_sibling = r->prev_sibling;
            n->flags |= XML_EF_FIRST_CHILD;
        }
    } else {
        rec(r->prev_sibling)->next_sibling = r->next_sibling;
        if (r->next_sibling)
            rec(r->next_sibling)->prev_sibling = r->prev_sibling;
        else
            rec(P->first_child)->prev_sibling = r->prev_sibling;
    }
    r->next_sibling = r->prev_sibling = 0;
}

// Releases p and everything below it, using a list instead of recursion so that deep nesting
// cannot exhaust the call stack. The siblings of p are not followed, so the caller has to take p
// out of the chain itself.
void xmlDocument::release_subtree(uint32_t p)
{
    std::vector<uint32_t> todo{p};
    while (!todo.empty()) {
        uint32_t q = todo.back();
        todo.pop_back();
        // The children are collected before their parent's record is given back, while its
        // first_child can still be read.
        for (uint32_t c = rec(q)->first_child; c; c = rec(c)->next_sibling)
            todo.push_back(c);
        release_record(q);
    }
}

// The digits stay in a local string because the overload receives only a view of them.
bool xmlDocument::add_element(std::string_view name, int value, uint32_t flags)
{
    std::string v = std::to_string(value);
    return add_element(name, std::string_view(v), flags);
}

// Builds the element's text, lets insert_text place it and correct the index, then adds a record
// and links it. Outside child mode the new element becomes current, so repeated calls append in
// call order.
bool xmlDocument::add_element(std::string_view name, std::optional<std::string_view> text, uint32_t flags)
{
    if (m_mode & XML_MODE_READ_STREAM)
        return false;
    const bool child = flags & XML_NF_CHILD;
    if (child && ((m_mode & XML_MODE_WRITE_STREAM) || !m_current))
        return false;
    const bool has_text = text && !text->empty();
    // An element left open has no end tag yet, so text given with it is refused; an empty text
    // counts as none.
    if ((flags & XML_NF_OPEN) && has_text)
        return false;
    if (m_capacity == 0)
        grow_index(8);
    maybe_flush();
    // Positions are read after maybe_flush, so they describe the state it leaves behind. A sibling
    // under another parent is refused, since linking to it would join two chains.
    uint32_t parent = child ? m_current : m_parent;
    uint32_t sibling = child ? m_child : m_current;
    if (!live(parent) || (sibling && (!live(sibling) || rec(sibling)->parent != parent)))
        return false;
    std::string t;
    uint32_t stl, etl;
    if (has_text) {
        t = "<" + std::string(name) + ">" +
            ((flags & XML_NF_CDATA) ? cdata_wrap(*text) : xmltok::escape(*text, flags & XML_NF_KEEP_REFS)) +
            "</" + std::string(name) + ">";
        // For the name "b" and the text "hi" the result is "<b>hi</b>": start tag 3, end tag 4,
        // length 9.
        stl = static_cast<uint32_t>(name.size() + 2);
        etl = static_cast<uint32_t>(name.size() + 3);
    } else {
        t = "<" + std::string(name) +
            ((flags & XML_NF_OPEN)        ? ">"
             : (flags & XML_NF_SPACE_END) ? " />"
                                          : "/>");
        stl = static_cast<uint32_t>(t.size());
        etl = 0;
    }
    // Measured before the string is moved away and before line breaks are added, so the record
    // covers the element alone.
    uint32_t length = static_cast<uint32_t>(t.size());
    size_t at, ins;
    if (!insert_text(parent, sibling, flags, std::move(t), at, ins))
        return false;
    // Taken only once the insertion has succeeded, so a refusal uses up no record.
    uint32_t p = take_record();
    xmlElementRecord *r = rec(p);
    r->start = static_cast<uint32_t>(at);
    r->length = length;
    r->start_tag_len = stl;
    r->end_tag_len = etl;
    r->level = parent ? rec(parent)->level + 1 : 0;
    // The flag makes insert_text put later content at the end of the element so far. In a write
    // stream the name is stored too, appended so that the list stays outermost first.
    if (flags & XML_NF_OPEN) {
        r->flags |= XML_EF_UNENDED;
        if (m_wstream)
            m_wstream->open.emplace_back(p, std::string(name));
    }
    link_after(parent, sibling, p, flags & XML_NF_BEFORE);
    if (child) {
        m_child = p;
    } else {
        m_current = p;
        m_child = 0;
        m_node_type = XML_NODE_ELEMENT;
        m_node_offset = m_node_length = 0;
    }
    return true;
}

// Adds a node of any kind that node_text accepts, directly after the current node, or at the end
// of the parent's content when there is none. The placement flags for child and before are
// dropped.
bool xmlDocument::add_node(uint32_t kind, std::string_view text, uint32_t flags)
{
    if (m_mode & XML_MODE_READ_STREAM)
        return false;
    std::string t;
    if (!node_text(kind, text, flags, t))
        return false;
    // These kinds are inserted without line breaks, as added whitespace would alter the character
    // data around them. Comments, processing instructions and a document type get a line of their
    // own.
    if (kind == XML_NODE_ELEMENT || kind == XML_NODE_TEXT || kind == XML_NODE_WHITESPACE ||
        kind == XML_NODE_CDATA || kind == XML_NODE_LONE_END_TAG)
        flags |= XML_NF_NO_LINES;
    flags &= ~(XML_NF_CHILD | XML_NF_BEFORE);
    if (m_capacity == 0)
        grow_index(8);
    maybe_flush();
    if (!live(m_parent) || (m_current && !live(m_current)))
        return false;
    size_t at, ins;
    uint32_t length = static_cast<uint32_t>(t.size());
    // A non-element node has no record, so its place comes from the cursor's offset and length,
    // and insert_text, which works from records, is bypassed.
    if (m_node_type && m_node_type != XML_NODE_ELEMENT) {
        // After the current non-element node.
        size_t off = size_t(m_node_offset) + m_node_length;
        if (!(flags & XML_NF_NO_LINES))
            t += '\n';
        replace_text(off, 0, t);
        shift(m_parent, off, int64_t(t.size()), 0);
        at = off;
    } else if (!insert_text(m_parent, m_current, flags, t, at, ins)) {
        return false;
    }
    if (kind == XML_NODE_ELEMENT) {
        uint32_t p = take_record();
        xmlElementRecord *r = rec(p);
        r->start = static_cast<uint32_t>(at);
        r->length = r->start_tag_len = length;
        r->level = m_parent ? rec(m_parent)->level + 1 : 0;
        link_after(m_parent, m_current, p, false);
        m_current = p;
        m_node_type = XML_NODE_ELEMENT;
        m_node_offset = m_node_length = 0;
    } else {
        // An end tag without a start tag is a markup error, so both the parent and the document
        // record are marked.
        if (kind == XML_NODE_LONE_END_TAG) {
            rec(m_parent)->flags |= XML_EF_MARKUP_ERROR;
            rec(0)->flags |= XML_EF_NOT_WELL_FORMED;
        }
        m_node_type = kind;
        m_node_offset = static_cast<uint32_t>(at);
        m_node_length = length;
    }
    m_child = 0;
    return true;
}

// Digits need no escaping, so no flags are passed.
bool xmlDocument::set_data(uint32_t position, int value)
{
    return set_data(position, std::to_string(value), 0);
}

// Replaces either the current non-element node, markup included, or the content of an element
// without child elements. In write-stream mode only an element still in its "/>" form can be
// filled.
bool xmlDocument::set_data(uint32_t position, std::string_view text, uint32_t flags)
{
    if (m_mode & XML_MODE_READ_STREAM)
        return false;
    if (m_node_type && m_node_type != XML_NODE_ELEMENT && position == m_current) {
        if (m_mode & XML_MODE_WRITE_STREAM)
            return false;
        std::string t;
        if (!node_text(m_node_type, text, flags, t))
            return false;
        size_t off = m_node_offset, old = m_node_length;
        replace_text(off, old, t);
        // The old end of the node is the limit: whatever starts from there on moves by the
        // difference in size.
        shift(m_parent, off + old, int64_t(t.size()) - int64_t(old), 0);
        m_node_length = static_cast<uint32_t>(t.size());
        return true;
    }
    if (!position || !live(position))
        return false;
    xmlElementRecord *r = rec(position);
    // Overwriting the content would leave the records of child elements pointing at text that is
    // gone.
    if (r->first_child)
        return false;
    const bool empty_tag = r->end_tag_len == 0;
    if ((m_mode & XML_MODE_WRITE_STREAM) && !empty_tag)
        return false;
    if (empty_tag && (r->flags & XML_EF_UNENDED))
        return false; // no end tag to put content before
    std::string content =
        (flags & XML_NF_CDATA) ? cdata_wrap(text) : xmltok::escape(text, flags & XML_NF_KEEP_REFS);
    // Both characters of "/>" are replaced here. Setting "hi" on "<b/>" writes ">hi</b>" at offset
    // 2, so the length goes from 4 to 9 and the start tag from 4 to 3.
    if (empty_tag) {
        size_t slash = size_t(r->start) + r->start_tag_len - 2;
        if (r->start_tag_len < 3 || m_text.compare(slash, 2, "/>") != 0)
            return false;
        std::string name(name_of(position));
        std::string piece = ">" + content + "</" + name + ">";
        replace_text(slash, 2, piece);
        r = rec(position);
        r->start_tag_len -= 1;
        r->end_tag_len = static_cast<uint32_t>(name.size() + 3);
        shift(position, slash + 2, int64_t(piece.size()) - 2, position);
    } else {
        size_t b = content_begin(position), e = content_end(position);
        replace_text(b, e - b, content);
        // Turning "<b>hi</b>" into "<b>hello</b>" replaces offsets 3 to 5, so the element and its
        // ancestors grow by 3.
        shift(position, e, int64_t(content.size()) - int64_t(e - b), position);
    }
    // The old content is gone and the new one is escaped text or CDATA, so an error recorded for
    // the old content no longer applies.
    rec(position)->flags &= ~XML_EF_MARKUP_ERROR;
    return true;
}

// Replaces everything between the current element's tags with xml and indexes it. It returns true
// even when xml contains errors; those show in the log and in the flags.
bool xmlDocument::set_inner_xml(std::string_view xml)
{
    m_log.clear();
    if ((m_mode & STREAMS) || !m_current || m_node_type != XML_NODE_ELEMENT || !live(m_current))
        return false;
    uint32_t e = m_current;
    xmlElementRecord *r = rec(e);
    if (!r->end_tag_len) {
        if (r->flags & XML_EF_UNENDED)
            return false;
        if (xml.empty())
            return true;
        // Expand the empty-element tag into a start and an end tag.
        size_t slash = size_t(r->start) + r->start_tag_len - 2;
        if (r->start_tag_len < 3 || m_text.compare(slash, 2, "/>") != 0)
            return false;
        std::string name(name_of(e));
        std::string piece = "></" + name + ">";
        replace_text(slash, 2, piece);
        r = rec(e);
        r->start_tag_len -= 1;
        r->end_tag_len = static_cast<uint32_t>(name.size() + 3);
        shift(e, slash + 2, int64_t(piece.size()) - 2, e);
    }
    // The old children are released before the text changes, so shift skips them. Each successor
    // is read first because releasing a record gives it up.
    for (uint32_t c = rec(e)->first_child; c;) {
        uint32_t next = rec(c)->next_sibling;
        release_subtree(c);
        c = next;
    }
    rec(e)->first_child = 0;
    size_t b = content_begin(e), en = content_end(e);
    replace_text(b, en - b, xml);
    shift(e, en, int64_t(xml.size()) - int64_t(en - b), e);
    // Cleared before the parse so that what is set afterwards comes from the new content alone.
    rec(e)->flags &= ~(XML_EF_MARKUP_ERROR | XML_EF_NOT_WELL_FORMED);
    uint32_t saved_free = m_free;
    m_free = 0; // records of one parse are taken in document order
    parse(e, b, b + xml.size(), rec(e)->level + 1, m_log);
    m_free = saved_free;
    r = rec(e);
    // Being not well formed is a property of the document, so the mark moves to record 0 and the
    // element keeps a markup error instead.
    if (r->flags & XML_EF_NOT_WELL_FORMED) {
        r->flags &= ~XML_EF_NOT_WELL_FORMED;
        r->flags |= XML_EF_MARKUP_ERROR;
        rec(0)->flags |= XML_EF_NOT_WELL_FORMED;
    }
    m_child = 0;
    return true;
}

// Inserts xml, which may hold several top-level elements, beside the current element or as
// children of it. Errors in xml do not stop the insertion as long as an element is found; they are
// logged and flagged.
bool xmlDocument::add_subdocument(std::string_view xml, uint32_t flags)
{
    m_log.clear();
    if (m_mode & XML_MODE_READ_STREAM)
        return false;
    const bool child = flags & XML_NF_CHILD;
    if (child && ((m_mode & XML_MODE_WRITE_STREAM) || !m_current))
        return false;
    {
        // A trial parse in a separate document comes first, so text without any element is refused
        // while this document is still untouched.
        xmlDocument probe;
        probe.set_mode_flags(m_mode & XML_MODE_IGNORE_CASE);
        probe.load_string(xml);
        if (!probe.record(0) || !probe.record(0)->first_child)
            return false; // nothing to insert as an element
    }
    if (m_capacity == 0)
        grow_index(8);
    maybe_flush();
    uint32_t parent = child ? m_current : m_parent;
    uint32_t sibling = child ? m_child : m_current;
    if (!live(parent) || (sibling && (!live(sibling) || rec(sibling)->parent != parent)))
        return false;
    size_t at, ins;
    if (!insert_text(parent, sibling, flags, std::string(xml), at, ins))
        return false;
    // Parse into a holder record, then move its children into place.
    uint32_t holder = take_record();
    rec(holder)->flags = 0;
    uint32_t saved_free = m_free;
    m_free = 0;
    // Levels are those of the final place, since moving the elements out of the holder does not
    // recompute them.
    uint32_t base = parent ? rec(parent)->level + 1 : 0;
    uint32_t first = parse(holder, at, at + xml.size(), base, m_log);
    m_free = saved_free;
    uint32_t hflags = rec(holder)->flags;
    uint32_t after = sibling;
    bool before = flags & XML_NF_BEFORE;
    for (uint32_t c = rec(holder)->first_child; c;) {
        uint32_t next = rec(c)->next_sibling;
        xmlElementRecord *cr = rec(c);
        // The element may not be first among its new siblings, so its old flag and links are
        // dropped before link_after sets them again.
        cr->flags &= ~XML_EF_FIRST_CHILD;
        cr->next_sibling = cr->prev_sibling = 0;
        // Just the first element can go before the sibling; the others follow the one moved last.
        // Inserting "<x/><y/>" before S therefore gives x, y, S and not y, x, S.
        link_after(parent, after, c, before && after == sibling);
        before = false;
        after = c;
        c = next;
    }
    // The holder is released alone with its child link cleared, as its former children now belong
    // to parent.
    rec(holder)->first_child = 0;
    release_record(holder);
    if (hflags & (XML_EF_NOT_WELL_FORMED | XML_EF_MARKUP_ERROR)) {
        rec(parent)->flags |= XML_EF_MARKUP_ERROR;
        rec(0)->flags |= XML_EF_NOT_WELL_FORMED;
    }
    if (child) {
        m_child = first;
    } else {
        m_current = first;
        m_child = 0;
        m_node_type = XML_NODE_ELEMENT;
        m_node_offset = m_node_length = 0;
    }
    return true;
}

// Removes the element's text and the whitespace after it when that runs up to
// a '<', and releases its records.
bool xmlDocument::remove_span(uint32_t p)
{
    xmlElementRecord *r = rec(p);
    size_t b = r->start, e = b + r->length;
    // Mirrors insert_text, which ends a node with a line break. Removing b from
    // "<a>\n<b/>\n<c/>\n</a>" cuts 5 characters, so c moves from 9 to 4 and no blank line remains.
    size_t w = e;
    while (w < m_text.size() && xmltok::is_space(m_text[w]))
        ++w;
    if (w < m_text.size() && m_text[w] == '<')
        e = w;
    // The parent is saved and the links undone while the record is still valid. Releasing comes
    // before shift, so the removed elements are not moved.
    uint32_t parent = r->parent;
    unlink(p);
    release_subtree(p);
    replace_text(b, e - b, {});
    shift(parent, e, -int64_t(e - b), 0);
    return true;
}

// Removes the current element with all its content and steps the cursor back to the element before
// it, or to none.
bool xmlDocument::remove_element()
{
    if ((m_mode & STREAMS) || m_node_type != XML_NODE_ELEMENT || !m_current || !live(m_current))
        return false;
    uint32_t p = m_current;
    // A first child's prev_sibling names the last child, so the flag decides whether there is a
    // predecessor. This must be read before remove_span, which clears the links.
    uint32_t prev = (rec(p)->flags & XML_EF_FIRST_CHILD) ? 0 : rec(p)->prev_sibling;
    remove_span(p);
    m_current = prev;
    m_child = 0;
    m_node_type = prev ? XML_NODE_ELEMENT : 0;
    m_node_offset = m_node_length = 0;
    return true;
}

// Works like remove_element on the child position; the current element and node stay as they were.
bool xmlDocument::remove_child_element()
{
    if ((m_mode & STREAMS) || !m_child || !live(m_child))
        return false;
    uint32_t p = m_child;
    uint32_t prev = (rec(p)->flags & XML_EF_FIRST_CHILD) ? 0 : rec(p)->prev_sibling;
    remove_span(p);
    m_child = prev;
    return true;
}

// Removes the current node of any kind and finds its predecessor by walking the parent's content
// again, because nodes other than elements have no links to follow back.
bool xmlDocument::remove_node()
{
    if (m_mode & STREAMS)
        return false;
    size_t removed_at;
    if (m_node_type == XML_NODE_ELEMENT && m_current && live(m_current)) {
        removed_at = rec(m_current)->start;
        remove_span(m_current);
    } else if (m_node_type && m_node_type != XML_NODE_ELEMENT) {
        size_t b = m_node_offset, len = m_node_length;
        bool lone_end = m_node_type == XML_NODE_LONE_END_TAG || m_node_type == XML_NODE_ERROR;
        replace_text(b, len, {});
        shift(m_parent, b + len, -int64_t(len), 0);
        removed_at = b;
        if (lone_end) {
            // Clear the parent's error flag when its own content holds no
            // lone end tag or broken markup any more.
            uint32_t parent = m_parent;
            set_position(parent, 0, 0);
            bool error_left = find_node(XML_NODE_LONE_END_TAG | XML_NODE_ERROR) != 0;
            if (!error_left)
                rec(parent)->flags &= ~XML_EF_MARKUP_ERROR;
        }
    } else {
        return false;
    }
    // The cursor goes to the node before the removed one.
    uint32_t parent = m_parent;
    set_position(parent, 0, 0);
    uint32_t last_elem = 0, last_type = 0, last_off = 0, last_len = 0;
    // Text before the cut has not moved, so old offsets still compare correctly. After removing
    // the comment at 7 from "<a><b/><!--c--></a>", the walk keeps b at 3. If nothing precedes the
    // cut, the saved values stay zero.
    for (;;) {
        uint32_t k = find_node();
        if (!k)
            break;
        // Elements are placed by their record, other nodes by the cursor's offset.
        size_t off = (k == XML_NODE_ELEMENT) ? rec(m_current)->start : m_node_offset;
        if (off >= removed_at)
            break;
        last_elem = m_current;
        last_type = k;
        last_off = m_node_offset;
        last_len = m_node_length;
    }
    // The walk has run past the wanted node, so the saved cursor is written back field by field.
    m_parent = parent;
    m_current = last_elem;
    m_child = 0;
    m_node_type = last_type;
    m_node_offset = last_off;
    m_node_length = last_len;
    return true;
}
