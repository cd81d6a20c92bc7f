#pragma once
// xmlDocument: an XML document kept as one text buffer with an index of its
// elements beside it. The text is parsed once on load; navigation, reading and
// editing then work on the text in place and keep the index in step. Only
// elements have index records; every other node is found by scanning the text
// between elements when it is asked for.
//
// The class is deliberately lenient (no DTD processing, HTML entity names,
// unquoted attribute values, repair of mismatched tags); well-formedness here
// means: no markup error was recorded and there is exactly one root element.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Mode flags of a document.
inline constexpr uint32_t XML_MODE_UTF16LE_FILE = 0x1;  // the file is UTF-16 little-endian
inline constexpr uint32_t XML_MODE_UTF8_BOM = 0x4;      // the file carries a UTF-8 byte order mark
inline constexpr uint32_t XML_MODE_IGNORE_CASE = 0x8;   // names compare ASCII case-insensitively
inline constexpr uint32_t XML_MODE_READ_STREAM = 0x10;  // read-stream mode
inline constexpr uint32_t XML_MODE_WRITE_STREAM = 0x20; // write-stream mode
inline constexpr uint32_t XML_MODE_APPEND_FILE = 0x40;  // write-stream mode appends
inline constexpr uint32_t XML_MODE_UTF16BE_FILE = 0x80; // the file is UTF-16 big-endian
inline constexpr uint32_t XML_MODE_TRIM_WHITESPACE = 0x100;
inline constexpr uint32_t XML_MODE_COLLAPSE_WHITESPACE = 0x200;

// Node kinds (also the token kinds of the tokenizer).
inline constexpr uint32_t XML_NODE_END_TAG = 0;
inline constexpr uint32_t XML_NODE_ELEMENT = 1;
inline constexpr uint32_t XML_NODE_TEXT = 2;
inline constexpr uint32_t XML_NODE_WHITESPACE = 4;
inline constexpr uint32_t XML_NODE_CDATA = 8;
inline constexpr uint32_t XML_NODE_PI = 16;
inline constexpr uint32_t XML_NODE_COMMENT = 32;
inline constexpr uint32_t XML_NODE_DOCTYPE = 64;
inline constexpr uint32_t XML_NODE_LONE_END_TAG = 128;
inline constexpr uint32_t XML_NODE_ERROR = 0x8000;

// Node flags of the insertion operations.
inline constexpr uint32_t XML_NF_CDATA = 0x1;     // write text as a CDATA section
inline constexpr uint32_t XML_NF_NO_LINES = 0x2;  // no line breaks around the inserted text
inline constexpr uint32_t XML_NF_SPACE_END = 0x4; // empty element ends with " />"
inline constexpr uint32_t XML_NF_KEEP_REFS = 0x8; // keep well-formed entity references
inline constexpr uint32_t XML_NF_OPEN = 0x10;     // write the start tag only, element left open
inline constexpr uint32_t XML_NF_BEFORE = 0x2000; // insert before the current element (or child)
inline constexpr uint32_t XML_NF_CHILD = 0x4000;  // insert as a child of the current element

// Flags in an element record.
inline constexpr uint32_t XML_EF_RELEASED = 0x20000;
inline constexpr uint32_t XML_EF_FIRST_CHILD = 0x80000;
inline constexpr uint32_t XML_EF_UNENDED = 0x100000;
inline constexpr uint32_t XML_EF_MARKUP_ERROR = 0x200000;
inline constexpr uint32_t XML_EF_NOT_WELL_FORMED = 0x800000;

// Result-log flags of add_result.
inline constexpr uint32_t XML_RL_COUNT = 0x1;    // number is "count"
inline constexpr uint32_t XML_RL_TYPE = 0x2;     // text is "type"
inline constexpr uint32_t XML_RL_N = 0x4;        // number is "n"
inline constexpr uint32_t XML_RL_ENCODING = 0x8; // text is "encoding"
inline constexpr uint32_t XML_RL_LENGTH = 0x10;  // number is "length"
inline constexpr uint32_t XML_RL_UPDATE = 0x20;  // set the attributes on the first entry of that code
inline constexpr uint32_t XML_RL_MSG = 0x40;     // text is "msg"

// One element of the index. Every field is a full 32-bit word, so long names,
// long tags and deep nesting cannot spill into each other.
struct xmlElementRecord {
    uint32_t start = 0;         // offset of the '<' of the start tag
    uint32_t length = 0;        // to the end of the end tag (start tag only when none)
    uint32_t start_tag_len = 0; // '<' to '>' inclusive
    uint32_t end_tag_len = 0;   // 0 when there is no end tag
    uint32_t level = 0;         // nesting level, 0 for top-level elements
    uint32_t flags = 0;         // XML_EF_*
    uint32_t parent = 0;
    uint32_t first_child = 0;
    uint32_t next_sibling = 0;
    uint32_t prev_sibling = 0; // for a first child: the parent's last child
};

class xmlDocument {
public:
    static constexpr uint32_t SEGMENT_BITS = 16;
    static constexpr uint32_t SEGMENT_SIZE = 1u << SEGMENT_BITS;

    xmlDocument();
    explicit xmlDocument(const char *text);
    ~xmlDocument();
    xmlDocument(const xmlDocument &) = delete;
    xmlDocument &operator=(const xmlDocument &) = delete;

    // ---- loading and the model ----
    bool load_text(const char *text);                // NUL-terminated or null
    bool load_text(const char *text, size_t length); // exactly length bytes
    bool load_string(std::string_view text);
    bool is_well_formed() const;
    void copy_from(const xmlDocument &other);

    const std::string &text() const { return m_text; }
    const std::string &result_log() const { return m_log; }
    uint32_t mode_flags() const { return m_mode; }
    void set_mode_flags(uint32_t flags) { m_mode = flags; }

    static void add_result(std::string &log, std::string_view code,
                           std::optional<std::string_view> text = std::nullopt, uint32_t flags = 0,
                           int64_t number = -1, uint32_t number2 = 0xFFFFFFFFu);
    static std::string describe_result(std::string_view log);

    // ---- index access ----
    const xmlElementRecord *record(uint32_t position) const; // null when not a live record
    uint32_t records_in_use() const { return m_in_use; }
    uint32_t index_capacity() const { return m_capacity; }
    uint32_t parent_position() const { return m_parent; }
    uint32_t current_position() const { return m_current; }
    uint32_t child_position() const { return m_child; }
    uint32_t current_node_type() const { return m_node_type; }
    uint32_t current_node_offset() const { return m_node_offset; }
    uint32_t current_node_length() const { return m_node_length; }

    // ---- navigation ----
    bool find_element(std::string_view path = {});
    bool enter_element();
    bool leave_element();
    bool find_child_element(std::string_view path = {});
    uint32_t find_node(uint32_t kind_mask = 0);
    void set_position(uint32_t parent, uint32_t current, uint32_t child);
    uint32_t get_parent_of(uint32_t position) const;

    std::string get_tag_name(uint32_t position) const;
    std::string get_node_name() const;
    std::string get_data(uint32_t position) const;
    std::string get_inner_text(uint32_t position) const;
    std::string get_subdocument(uint32_t position) const;
    std::string get_element_path(uint32_t position) const;

    std::string get_attribute(uint32_t position, std::string_view name) const;
    std::string get_attribute(std::string_view name) const { return get_attribute(m_current, name); }
    std::string get_attribute_name(uint32_t index) const;
    bool get_attribute_at(uint32_t index, std::string &name, std::string &value) const;
    bool set_attribute(uint32_t position, std::string_view name, std::string_view value,
                       uint32_t escape_flags = 0);
    bool set_attribute(uint32_t position, std::string_view name, int value, uint32_t escape_flags = 0);
    bool set_attribute(std::string_view name, std::string_view value)
    {
        return set_attribute(m_current, name, value);
    }

    bool save_position(std::string_view name, uint32_t map = 0);
    bool restore_position(std::string_view name, uint32_t map = 0);
    bool set_map_size(uint32_t buckets, uint32_t map = 0);

    // ---- editing ----
    bool add_element(std::string_view name, std::optional<std::string_view> text = std::nullopt,
                     uint32_t node_flags = 0);
    bool add_element(std::string_view name, int value, uint32_t node_flags = 0);
    bool add_node(uint32_t kind, std::string_view text, uint32_t node_flags = 0);
    bool set_data(uint32_t position, std::string_view text, uint32_t node_flags = 0);
    bool set_data(uint32_t position, int value);
    bool set_inner_xml(std::string_view xml);
    bool add_subdocument(std::string_view xml, uint32_t node_flags = 0);
    bool remove_element();
    bool remove_child_element();
    bool remove_node();

    // ---- files and encodings ----
    bool load_file(const std::string &path);
    bool save_file(const std::string &path);

    // Write-stream mode: the document is written to the file while it is
    // built. Elements added with XML_NF_OPEN stay open until leave_element
    // steps out of them (which writes their end tag) or close_stream, which
    // ends every open element, writes what is left and closes the file.
    // flags: XML_MODE_APPEND_FILE and the byte-order-mark flags.
    bool open_write_stream(const std::string &path, uint32_t flags = 0);
    // Read-stream mode: the file is read a window at a time. Inside an
    // element still open in the window, find_element reads on (keeping the
    // open start tags and the element not yet complete) instead of stopping
    // at the window's end, so a search at that level walks the whole file.
    bool open_read_stream(const std::string &path);
    // Ends either stream mode; after reading, the last window stays loaded.
    bool close_stream();

    static bool read_text_file(const std::string &path, std::string *text = nullptr,
                               std::string *log = nullptr, uint32_t *flags = nullptr,
                               std::string *encoding = nullptr);
    static bool write_text_file(const std::string &path, std::string_view text, std::string *log = nullptr,
                                uint32_t *flags = nullptr, std::string *encoding = nullptr);
    static std::string get_declared_encoding(std::string_view text);
    static int get_encoding_number(std::string_view name);
    static size_t utf16_to_utf8(const uint16_t *utf16, size_t units, char *buffer, size_t size);
    static size_t utf8_to_utf16(const char *utf8, size_t count, uint16_t *buffer);
    static std::string utf8_to_ansi(std::string_view text, int *lost = nullptr);
    static std::string ansi_to_utf8(std::string_view text, int *lost = nullptr);

private:
    struct savedPosition {
        uint32_t position = 0;
        uint8_t which = 0; // 0 parent, 1 current, 2 child
    };
    struct writeStream {
        std::FILE *file = nullptr;
        std::string encoding; // decided by the first write
        long size_before = 0; // file length when opened
        bool failed = false;
        std::vector<std::pair<uint32_t, std::string>> open; // elements written open, outermost first
    };
    struct readStream {
        std::FILE *file = nullptr;
        std::string encoding; // "" for the locale's multibyte encoding
        bool wide = false;    // UTF-16
        bool big_endian = false;
        size_t chunk = 16384; // bytes per step; doubles when much is carried over
        std::string pending;  // bytes of a character cut at the end of the last step
        bool eof = false;
        bool detect = false; // no encoding known: the first step decides
        int64_t offset = 0;  // bytes consumed so far, the mark included
    };
    bool stream_read_step(std::string &utf8, std::string &log);
    bool stream_refill();
    bool stream_write(std::string_view text);
    void maybe_flush();
    void close_open(uint32_t position, const std::string &name);

    // index
    xmlElementRecord *rec(uint32_t position);
    const xmlElementRecord *rec(uint32_t position) const;
    bool live(uint32_t position) const;
    void grow_index(uint32_t capacity);
    uint32_t take_record();
    void release_record(uint32_t position);
    void clear_index();

    // parsing
    void reset_cursor();
    bool load_common(const char *text, size_t length);
    uint32_t parse(uint32_t parent_record, size_t begin, size_t end, uint32_t base_level, std::string &log);
    void link_last_child(uint32_t parent, uint32_t position);
    bool names_equal(std::string_view a, std::string_view b) const;

    // navigation helpers
    std::string_view name_of(uint32_t position) const;
    size_t content_begin(uint32_t position) const;
    size_t content_end(uint32_t position) const;
    bool tag_span(uint32_t position, size_t &begin, size_t &end) const;
    bool path_matches(std::string_view path, uint32_t position) const;
    std::string decode(std::string_view value) const;

    // editing helpers
    void shift(uint32_t ancestor, size_t offset, int64_t delta, uint32_t skip);
    bool insert_text(uint32_t parent, uint32_t sibling, uint32_t node_flags, std::string text,
                     size_t &new_start, size_t &insert_offset);
    void link_after(uint32_t parent, uint32_t sibling, uint32_t position, bool before);
    void unlink(uint32_t position);
    void release_subtree(uint32_t position);
    bool remove_span(uint32_t position);
    void replace_text(size_t offset, size_t old_length, std::string_view text);

    std::string m_text;
    std::string m_log;
    uint32_t m_parent = 0;
    uint32_t m_current = 0;
    uint32_t m_child = 0;
    uint32_t m_in_use = 1;
    uint32_t m_free = 0;
    uint32_t m_node_type = 0;
    uint32_t m_node_offset = 0;
    uint32_t m_node_length = 0;
    uint32_t m_mode = 0;
    std::vector<std::unordered_map<std::string, savedPosition>> m_saved;
    std::vector<std::unique_ptr<xmlElementRecord[]>> m_segments;
    std::vector<uint32_t> m_segment_sizes;
    std::unique_ptr<writeStream> m_wstream;
    std::unique_ptr<readStream> m_rstream;
    bool m_window_open = false; // parsing a window that more text follows
    uint32_t m_capacity = 0;
};
