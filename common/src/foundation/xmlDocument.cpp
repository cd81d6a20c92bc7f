// xmlDocument: the element index, loading and parsing, and the result log.
#include "foundation/xmlDocument.h"

#include <algorithm>
#include <limits>

#include "foundation/xmlTokenizer.h"

using xmltok::next_token;
using xmltok::tag_name_at;

// Loading null leaves an empty document whose record 0, the document itself, already exists.
xmlDocument::xmlDocument()
{
    load_text(nullptr);
}

xmlDocument::xmlDocument(const char *text)
{
    load_text(nullptr);
    load_text(text);
}

xmlDocument::~xmlDocument()
{
    if (m_wstream || m_rstream)
        close_stream(); // nothing written so far is lost
}

// ---------------------------------------------------------------- index

xmlElementRecord *xmlDocument::rec(uint32_t position)
{
    // The high bits of a position choose the segment and the low bits the slot in it. Nothing is
    // checked here: the position must be below m_capacity. The pointer may dangle once grow_index
    // has run, since a partly filled last segment is replaced by a larger one, so hold positions,
    // not pointers, across take_record.
    return &m_segments[position >> SEGMENT_BITS][position & (SEGMENT_SIZE - 1)];
}

const xmlElementRecord *xmlDocument::rec(uint32_t position) const
{
    return &m_segments[position >> SEGMENT_BITS][position & (SEGMENT_SIZE - 1)];
}

// The bounds come first because rec() does not check them. Record 0 counts as live too.
bool xmlDocument::live(uint32_t position) const
{
    return position < m_in_use && position < m_capacity && !(rec(position)->flags & XML_EF_RELEASED);
}

const xmlElementRecord *xmlDocument::record(uint32_t position) const
{
    return live(position) ? rec(position) : nullptr;
}

// Only ever enlarges the index. Positions keep their meaning, as existing records are copied to
// the same slots. From an empty index, a capacity of SEGMENT_SIZE + 10 makes one full segment in
// the first pass and one of 10 records in the second.
void xmlDocument::grow_index(uint32_t capacity)
{
    if (capacity <= m_capacity)
        return;
    // Fill the last segment up to its new size, then add whole segments as needed.
    while (m_capacity < capacity) {
        uint32_t seg = m_capacity >> SEGMENT_BITS;
        uint32_t have = (seg < m_segment_sizes.size()) ? m_segment_sizes[seg] : 0;
        uint64_t want64 =
            std::min<uint64_t>(uint64_t(capacity) - (uint64_t(seg) << SEGMENT_BITS), SEGMENT_SIZE);
        uint32_t want = static_cast<uint32_t>(want64);
        if (seg >= m_segments.size()) {
            m_segments.emplace_back(new xmlElementRecord[want]);
            m_segment_sizes.push_back(want);
        } else if (want > have) {
            std::unique_ptr<xmlElementRecord[]> bigger(new xmlElementRecord[want]);
            // Only the last segment can be partly filled, so growth copies at most one segment.
            std::copy(m_segments[seg].get(), m_segments[seg].get() + have, bigger.get());
            m_segments[seg] = std::move(bigger);
            m_segment_sizes[seg] = want;
        }
        m_capacity = (seg << SEGMENT_BITS) + want;
        // A segment left partly filled means the requested capacity has been reached.
        if (want < SEGMENT_SIZE)
            break;
    }
}

// Reuses a released record if there is one, else takes the next unused position. Either way the
// caller gets a blank record that is not linked to anything yet. May grow the index and so move
// records.
uint32_t xmlDocument::take_record()
{
    // Released records form a list through next_sibling. 0 can end it because position 0 is the
    // document and is not handed out here. The link is read before the record is wiped.
    if (m_free) {
        uint32_t p = m_free;
        m_free = rec(p)->next_sibling;
        *rec(p) = xmlElementRecord{};
        return p;
    }
    if (m_in_use >= m_capacity) {
        // Grows by half, but by at least 8 records: 10 becomes 18 and 100 becomes 150. The sum is
        // made in 64 bits and capped, so that it cannot wrap.
        uint64_t want = uint64_t(m_capacity) + std::max<uint32_t>(m_capacity / 2, 8);
        want = std::min<uint64_t>(want, std::numeric_limits<uint32_t>::max());
        grow_index(static_cast<uint32_t>(want));
    }
    uint32_t p = m_in_use++;
    *rec(p) = xmlElementRecord{};
    return p;
}

// Does not detach the record: links from its parent and siblings must be gone before the call, as
// next_sibling is reused for the free list.
void xmlDocument::release_record(uint32_t position)
{
    xmlElementRecord *r = rec(position);
    *r = xmlElementRecord{};
    r->flags = XML_EF_RELEASED;
    r->next_sibling = m_free;
    m_free = position;
}

// Position 1 is the first to hand out, as 0 belongs to the document. With the capacity at 0 even
// rec(0) is out of bounds until grow_index has run.
void xmlDocument::clear_index()
{
    m_segments.clear();
    m_segment_sizes.clear();
    m_capacity = 0;
    m_in_use = 1;
    m_free = 0;
}

// ---------------------------------------------------------------- loading

void xmlDocument::reset_cursor()
{
    m_parent = m_current = m_child = 0;
    m_node_type = m_node_offset = m_node_length = 0;
}

bool xmlDocument::load_text(const char *text)
{
    // A document bound to a stream refuses new text and keeps what it has.
    if (m_mode & (XML_MODE_READ_STREAM | XML_MODE_WRITE_STREAM))
        return false;
    return load_common(text, text ? std::char_traits<char>::length(text) : 0);
}

bool xmlDocument::load_text(const char *text, size_t length)
{
    if (m_mode & (XML_MODE_READ_STREAM | XML_MODE_WRITE_STREAM))
        return false;
    return load_common(text, text ? length : 0);
}

bool xmlDocument::load_string(std::string_view text)
{
    if (m_mode & (XML_MODE_READ_STREAM | XML_MODE_WRITE_STREAM))
        return false;
    // An empty view may carry a null pointer. Passing "" instead has it handled as an empty text,
    // which keeps the allocated segments, where null would free them.
    return load_common(text.data() ? text.data() : "", text.size());
}

bool xmlDocument::load_common(const char *text, size_t length)
{
    // Offsets are 32-bit words: a text that does not fit is not loaded.
    if (length >= std::numeric_limits<uint32_t>::max())
        text = nullptr;
    // Null frees the index as well. Otherwise the segments are kept for reuse, and stale records
    // do no harm because take_record blanks each one it hands out.
    if (!text) {
        m_text.clear();
        clear_index();
    } else {
        m_text.assign(text, length);
    }
    m_log.clear();
    reset_cursor();
    m_saved.clear();
    m_in_use = 1;
    m_free = 0;
    // A first guess of one element per 64 bytes plus 8: 6400 bytes give 108 records. take_record
    // grows the index if the text holds more.
    grow_index(static_cast<uint32_t>(m_text.size() / 64 + 8));
    *rec(0) = xmlElementRecord{};
    // An empty text fails without an entry in the log.
    if (m_text.empty())
        return false;
    uint32_t root = parse(0, 0, m_text.size(), 0, m_log);
    // Fetched only after parse, which may have grown the index and moved record 0.
    xmlElementRecord *doc = rec(0);
    doc->length = static_cast<uint32_t>(m_text.size());
    if (!root) {
        add_result(m_log, "no_root_element");
    } else if (rec(doc->first_child)->next_sibling) {
        add_result(m_log, "root_has_sibling");
    }
    reset_cursor();
    return is_well_formed();
}

// Judges by the mode and the flags and links that parse left, without reading the text again. A
// write stream passes unchecked, and a read stream needs only to be free of errors, since the
// single-root rule is applied to whole documents alone.
bool xmlDocument::is_well_formed() const
{
    if (m_mode & XML_MODE_WRITE_STREAM)
        return true;
    if (m_capacity == 0)
        return (m_mode & XML_MODE_READ_STREAM) != 0;
    const xmlElementRecord *doc = rec(0);
    if (doc->flags & XML_EF_NOT_WELL_FORMED)
        return false;
    if (m_mode & XML_MODE_READ_STREAM)
        return true;
    // Exactly one top-level element: there is a first child and nothing follows it.
    return doc->first_child != 0 && live(doc->first_child) && rec(doc->first_child)->next_sibling == 0;
}

bool xmlDocument::names_equal(std::string_view a, std::string_view b) const
{
    return a.size() == b.size() && xmltok::name_matches(a, b, m_mode & XML_MODE_IGNORE_CASE);
}

// Appends in constant time, because the first child's prev_sibling points to the last child. With
// children a, b and c, a's prev_sibling is c while c's next_sibling is 0; an only child points to
// itself. Code walking backwards must stop at XML_EF_FIRST_CHILD.
void xmlDocument::link_last_child(uint32_t parent, uint32_t p)
{
    xmlElementRecord *par = rec(parent);
    xmlElementRecord *r = rec(p);
    r->parent = parent;
    r->next_sibling = 0;
    if (!par->first_child) {
        par->first_child = p;
        r->prev_sibling = p;
        r->flags |= XML_EF_FIRST_CHILD;
    } else {
        xmlElementRecord *first = rec(par->first_child);
        uint32_t last = first->prev_sibling;
        rec(last)->next_sibling = p;
        r->prev_sibling = last;
        first->prev_sibling = p;
    }
}

// Parses text [begin, end) as the content of record P. Elements get levels
// from base_level. Returns the first element created (0 if none).
uint32_t xmlDocument::parse(uint32_t P, size_t begin, size_t end, uint32_t base_level, std::string &log)
{
    // The views here and the names on the stack point into m_text, which must not change while
    // parsing.
    std::string_view all(m_text);
    // Cut at the end but not at the beginning, so token offsets stay offsets into m_text.
    std::string_view t = all.substr(0, end);
    const bool icase = m_mode & XML_MODE_IGNORE_CASE;

    struct open_entry {
        uint32_t position;
        std::string_view name;
    };
    std::vector<open_entry> stack; // the open elements; the sentinel is P itself
    stack.push_back({P, {}});
    // Depths on the stack for each name, so that an end tag finds its element
    // in constant time however deep the nesting is.
    std::unordered_map<std::string, std::vector<uint32_t>> by_name;
    uint32_t current_parent = P;
    uint32_t first_created = 0;
    uint32_t created_from = m_in_use;
    bool moved_up = false;
    std::vector<xmltok::message> msgs;

    // Closes stack entries [lo, top] as unended. Each one's children move up
    // to follow it, so the whole run ends up as children of the entry below lo
    // in document order; every child is relinked once, which keeps this linear.
    auto close_unended = [&](size_t lo, size_t number2) {
        // Nothing to close when the matched element is already the innermost one.
        size_t top = stack.size() - 1;
        if (lo > top)
            return;
        uint32_t target = stack[lo - 1].position;
        rec(P)->flags |= XML_EF_NOT_WELL_FORMED;
        bool error = false;
        // Goes from the innermost element outwards, so the log names the deepest unended tag
        // first.
        for (size_t k = top + 1; k-- > lo;) {
            xmlElementRecord *e = rec(stack[k].position);
            // Without an end tag the element covers its start tag only.
            e->length = e->start_tag_len;
            e->end_tag_len = 0;
            e->flags |= XML_EF_UNENDED;
            // The faulty markup will lie in the target once the contents have moved up, so the
            // error flag moves there too.
            if (e->flags & XML_EF_MARKUP_ERROR) {
                error = true;
                e->flags &= ~XML_EF_MARKUP_ERROR;
            }
            if (log.size() <= 999)
                add_result(log, "unended_start_tag", stack[k].name, 0, e->start,
                           static_cast<uint32_t>(number2));
        }
        if (error)
            rec(target)->flags |= XML_EF_MARKUP_ERROR;
        xmlElementRecord *tg = rec(target);
        // An open element is the last child of its parent, so appending after stack[lo] keeps
        // document order. If b holds c and an open d, and d holds e, the target ends up with b, c,
        // d, e in a row.
        uint32_t last = stack[lo].position; // currently the target's last child
        for (size_t k = lo; k <= top; ++k) {
            xmlElementRecord *e = rec(stack[k].position);
            uint32_t c = e->first_child;
            e->first_child = 0;
            while (c) {
                xmlElementRecord *cr = rec(c);
                // Saved before the relinking below clears it.
                uint32_t next = cr->next_sibling;
                cr->parent = target;
                cr->flags &= ~XML_EF_FIRST_CHILD;
                cr->prev_sibling = last;
                cr->next_sibling = 0;
                rec(last)->next_sibling = c;
                last = c;
                moved_up = true;
                c = next;
            }
        }
        // Restores the rule link_last_child depends on: the first child points to the last, which
        // has just changed.
        rec(tg->first_child)->prev_sibling = last;
        // Each closed element takes its own depth off the list of its name; the deepest depth
        // stands last there, so popping from the back matches this inner-to-outer order.
        for (size_t k = top + 1; k-- > lo;) {
            auto it = by_name.find(xmltok::stack_key(stack[k].name, icase));
            if (it != by_name.end()) {
                it->second.pop_back();
                if (it->second.empty())
                    by_name.erase(it);
            }
        }
        stack.resize(lo);
    };

    size_t i = begin;
    for (;;) {
        msgs.clear();
        xmltok::token tk = next_token(t, i, &msgs);
        if (tk.kind == xmltok::TK_EOF)
            break;
        // Moves on by at least one byte, so a token that consumed nothing cannot stall the loop.
        i = std::max(tk.end, i + 1);
        switch (tk.kind) {
        case xmltok::TK_ERROR:
            // A window of a file read as a stream may end inside markup
            // that the next window completes.
            if (m_window_open && tk.end == end && !msgs.empty() &&
                std::string_view(msgs.back().code) == "unterminated_tag_syntax")
                break;
            // A syntax error does not stop the parse: it marks the document part and the enclosing
            // element, is logged, and scanning goes on behind the token.
            rec(P)->flags |= XML_EF_NOT_WELL_FORMED;
            rec(current_parent)->flags |= XML_EF_MARKUP_ERROR;
            for (auto &m : msgs) {
                if (log.size() > 999)
                    break;
                if (m.type)
                    add_result(log, m.code, std::string_view(m.type), XML_RL_TYPE, m.offset);
                else
                    add_result(log, m.code, std::nullopt, 0, m.offset);
            }
            break;
        // A start tag. The record is linked at once, while its length and end tag are filled in
        // when the end tag turns up.
        case 1: {
            uint32_t p = take_record();
            if (!first_created)
                first_created = p;
            // Must follow take_record, which can move the records.
            xmlElementRecord *r = rec(p);
            r->start = static_cast<uint32_t>(tk.start);
            r->start_tag_len = static_cast<uint32_t>(tk.end - tk.start);
            // With only the sentinel on the stack this is base_level itself, and each open element
            // adds one.
            r->level = base_level + static_cast<uint32_t>(stack.size() - 1);
            link_last_child(current_parent, p);
            if (tk.empty) {
                r->length = r->start_tag_len;
            } else {
                std::string_view name = tag_name_at(t.substr(0, tk.end), tk.start + 1);
                // The stack size before the push is the index the new entry will get, so this line
                // must stay ahead of push_back.
                by_name[xmltok::stack_key(name, icase)].push_back(static_cast<uint32_t>(stack.size()));
                stack.push_back({p, name});
                current_parent = p;
            }
            break;
        }
        // An end tag. It closes the nearest open element of that name, and elements opened inside
        // that one and still open are closed as unended first.
        case 0: {
            std::string_view name = tag_name_at(t.substr(0, tk.end), tk.start + 2);
            auto it = by_name.find(xmltok::stack_key(name, icase));
            // 0 can stand for no match because that depth belongs to the sentinel, which is not
            // entered in by_name.
            size_t depth = 0;
            if (it != by_name.end()) {
                // The key folds case the same way the comparison does, so the
                // topmost entry is the match; confirm with the comparison.
                for (size_t k = it->second.size(); k-- > 0;) {
                    if (names_equal(stack[it->second[k]].name, name)) {
                        depth = it->second[k];
                        break;
                    }
                }
            }
            // An end tag without an open partner is reported against the element around it and
            // otherwise ignored; the stack stays as it was.
            if (!depth) {
                rec(P)->flags |= XML_EF_NOT_WELL_FORMED;
                rec(current_parent)->flags |= XML_EF_MARKUP_ERROR;
                if (log.size() <= 999)
                    add_result(log, "lone_end_tag", name, 0, tk.start);
                break;
            }
            // Leaves the matched element on top of the stack, which the pop_back calls below rely
            // on.
            close_unended(depth + 1, tk.start + 1);
            xmlElementRecord *m = rec(stack[depth].position);
            m->length = static_cast<uint32_t>(tk.end - m->start);
            m->end_tag_len = static_cast<uint32_t>(tk.end - tk.start);
            // The entry is sure to exist: only deeper depths were removed above, so the matched
            // element's own is still there and is the last.
            auto jt = by_name.find(xmltok::stack_key(name, icase));
            jt->second.pop_back();
            if (jt->second.empty())
                by_name.erase(jt);
            stack.pop_back();
            // The sentinel is not popped, since a match has depth 1 or more, so back() is valid.
            current_parent = stack.back().position;
            break;
        }
        default:
            break; // text, whitespace, CDATA, PI, comment, doctype: not indexed
        }
    }
    if (m_window_open) {
        // The elements still open at the end of a window are closed by
        // text not read yet: unended for now, but no error.
        for (size_t k = stack.size(); k-- > 1;) {
            xmlElementRecord *e = rec(stack[k].position);
            e->length = e->start_tag_len;
            e->flags |= XML_EF_UNENDED;
        }
    } else {
        // From depth 1 up: whatever is still open at the end is unended, and only the sentinel
        // stays.
        close_unended(1, end);
    }
    if (moved_up) {
        // Elements moved up out of unended parents: make every level exact.
        // Records of one parse are numbered in document order, parents first.
        for (uint32_t p = created_from; p < m_in_use; ++p) {
            xmlElementRecord *r = rec(p);
            if (r->flags & XML_EF_RELEASED)
                continue;
            // Going up in position, the parent's level is already corrected when its children read
            // it.
            r->level = (r->parent == P) ? base_level : rec(r->parent)->level + 1;
        }
    }
    return first_created;
}

// Copies text, log, cursor, mode, saved positions and index, so positions mean the same in both
// documents. Does nothing, and does not say so, when either one is bound to a stream or both are
// the same.
void xmlDocument::copy_from(const xmlDocument &o)
{
    const uint32_t streams = XML_MODE_READ_STREAM | XML_MODE_WRITE_STREAM;
    if (&o == this || (m_mode & streams) || (o.m_mode & streams))
        return;
    m_text = o.m_text;
    m_log = o.m_log;
    m_parent = o.m_parent;
    m_current = o.m_current;
    m_child = o.m_child;
    m_node_type = o.m_node_type;
    m_node_offset = o.m_node_offset;
    m_node_length = o.m_node_length;
    m_mode = o.m_mode;
    m_saved = o.m_saved;
    clear_index();
    // Growing from an empty index to the same capacity gives the same segment sizes as in the
    // source, which the copy loop needs. The minimum of 1 keeps record 0 present.
    grow_index(std::max<uint32_t>(o.m_capacity, 1));
    for (uint32_t s = 0; s < o.m_segments.size(); ++s)
        std::copy(o.m_segments[s].get(), o.m_segments[s].get() + o.m_segment_sizes[s], m_segments[s].get());
    // Set last, because clear_index has reset both.
    m_in_use = o.m_in_use;
    m_free = o.m_free;
}

// ---------------------------------------------------------------- result log

namespace {

// Attribute texts in the log are cut to this many bytes (at a character
// boundary), so that one long name cannot blow the log's size bound.
constexpr size_t LOG_TEXT_MAX = 100;

std::string_view clip(std::string_view s)
{
    if (s.size() <= LOG_TEXT_MAX)
        return s;
    size_t n = LOG_TEXT_MAX;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character starts at
    // byte 99, byte 100 is such a byte, so the cut moves back to 99 and the character is left out
    // whole.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return s.substr(0, n);
}

} // namespace

// Appends one empty element to the log, or with XML_RL_UPDATE rewrites the attributes of an entry
// already there. The flags choose the attribute names, the first match in each chain winning. A
// number of -1 and a number2 of 0xFFFFFFFF mean that the attribute is absent.
void xmlDocument::add_result(std::string &log, std::string_view code, std::optional<std::string_view> text,
                             uint32_t flags, int64_t number, uint32_t number2)
{
    // Tested before writing, so the last entry may carry the log somewhat past this size. A full
    // log takes no updates either.
    if (log.size() > 999)
        return;
    const char *text_attr = (flags & XML_RL_TYPE)       ? "type"
                            : (flags & XML_RL_ENCODING) ? "encoding"
                            : (flags & XML_RL_MSG)      ? "msg"
                                                        : "tagname";
    const char *num_attr = (flags & XML_RL_N)        ? "n"
                           : (flags & XML_RL_COUNT)  ? "count"
                           : (flags & XML_RL_LENGTH) ? "length"
                                                     : "offset";
    bool with_number = number != -1;
    if (flags & XML_RL_UPDATE) {
        // The log is itself markup, so it is loaded into a scratch document to be edited. Loading
        // only appends to that document's own log, without the update flag, so this does not
        // recurse further. If no entry has the code, the log stays unchanged.
        xmlDocument tmp;
        tmp.load_string(log);
        if (!tmp.find_element(code))
            return;
        if (text)
            tmp.set_attribute(tmp.current_position(), text_attr, clip(*text));
        if (with_number)
            tmp.set_attribute(tmp.current_position(), num_attr, std::to_string(number));
        if (number2 != 0xFFFFFFFFu)
            tmp.set_attribute(tmp.current_position(), "offset2", std::to_string(number2));
        log = tmp.text();
        return;
    }
    log += '<';
    log += code;
    if (text) {
        log += ' ';
        log += text_attr;
        log += "=\"";
        // Clipped before escaping, so that the cut cannot fall inside an escape sequence.
        log += xmltok::escape(clip(*text), xmltok::ESCAPE_ATTRIBUTE);
        log += '"';
    }
    if (with_number) {
        log += ' ';
        log += num_attr;
        log += "=\"";
        log += std::to_string(number);
        log += '"';
    }
    if (number2 != 0xFFFFFFFFu) {
        log += " offset2=\"";
        log += std::to_string(number2);
        log += '"';
    }
    log += "/>";
}

// Turns a result log into one line of readable phrases in log order. An entry bom followed by read
// with encoding UTF-8 and length 12 gives "BOM + UTF-8 length 12".
std::string xmlDocument::describe_result(std::string_view log)
{
    xmlDocument d;
    // The result is ignored: a log with several entries has no single root and so does not count
    // as well formed, yet its elements can still be walked.
    d.load_string(log);
    std::string out;
    while (d.find_element()) {
        uint32_t p = d.current_position();
        std::string code = d.get_tag_name(p);
        auto a = [&](const char *n) { return d.get_attribute(p, n); };
        std::string phrase;
        if (code == "root_has_sibling")
            phrase = "root element has sibling";
        else if (code == "no_root_element")
            phrase = "no root element";
        else if (code == "lone_end_tag")
            phrase = "lone end tag '" + a("tagname") + "' at offset " + a("offset");
        else if (code == "unended_start_tag")
            phrase = "start tag '" + a("tagname") + "' at offset " + a("offset") +
                     " expecting end tag at offset " + a("offset2");
        else if (code == "first_tag_syntax")
            phrase = "tag syntax error at offset " + a("offset") + " expecting tag name / ! or ?";
        else if (code == "exclamation_tag_syntax")
            phrase = "tag syntax error at offset " + a("offset") + " expecting 'DOCTYPE' [ or -";
        else if (code == "doctype_tag_syntax")
            phrase = "tag syntax error at offset " + a("offset") + " expecting markup declaration";
        else if (code == "comment_tag_syntax")
            phrase = "tag syntax error at offset " + a("offset") + " expecting - to begin comment";
        else if (code == "cdata_section_syntax")
            phrase = "tag syntax error at offset " + a("offset") + " expecting 'CDATA'";
        else if (code == "unterminated_tag_syntax")
            phrase = "unterminated tag at offset " + a("offset");
        else if (code == "file_error")
            phrase = a("msg");
        else if (code == "bom")
            phrase = "BOM +";
        else if (code == "read" || code == "write") {
            // The encoding is optional here; without one the phrase starts at the length.
            std::string enc = a("encoding");
            phrase = (enc.empty() ? "" : enc + " ") + "length " + a("length");
        } else if (code == "converted_to")
            phrase = "to " + a("encoding") + " length " + a("length");
        else if (code == "converted_from")
            phrase = a("encoding") + " length " + a("length") + " to";
        else if (code == "nulls_removed")
            phrase = "removed " + a("count") + " nulls";
        else if (code == "conversion_loss")
            phrase = "(chars lost in conversion!)";
        else if (code == "utf8_detection")
            phrase = "(used UTF-8 detection)";
        else if (code == "endian_swap")
            phrase = "endian swap";
        else if (code == "truncation_error")
            phrase = "encoding " + a("encoding") + " adjustment error";
        // Codes not in the chain above yield no phrase and are passed over, without leaving a
        // double space.
        if (phrase.empty())
            continue;
        if (!out.empty())
            out += ' ';
        out += phrase;
    }
    return out;
}
