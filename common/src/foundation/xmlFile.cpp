// xmlDocument: reading and writing files, and the read- and write-stream
// modes in which a large file is read or written a piece at a time.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include "foundation/xmlCodec.h"
#include "foundation/xmlDocument.h"
#include "foundation/xmlTokenizer.h"

using namespace xmlcodec;

namespace {

// Turns an errno value into one log entry. The message is cut at its first line break and then at
// 100 bytes, so the entry stays on one line and short. A null log means the caller wants no
// report. Callers pass errno straight after the failing call, before another library call can
// change it.
void file_error(std::string *log, int err)
{
    if (!log)
        return;
    std::string msg = std::strerror(err);
    size_t cut = msg.find_first_of("\r\n");
    if (cut != std::string::npos)
        msg.resize(cut);
    if (msg.size() > 100)
        msg.resize(100);
    xmlDocument::add_result(*log, "file_error", std::string_view(msg), XML_RL_MSG | XML_RL_N, err);
}

// Deleter that lets filePtr close a file on every return path. It drops the result of fclose, so
// code that has to notice a failed close, such as a flush of buffered output that hits a full
// disk, goes through close_file instead.
struct fileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using filePtr = std::unique_ptr<std::FILE, fileCloser>;

// Closes the file, logging a failure; returns false when closing failed.
bool close_file(filePtr &f, std::string *log)
{
    // Ownership is released before fclose, because the stream is gone even when fclose fails and a
    // second close by filePtr would be undefined. An empty pointer counts as success.
    std::FILE *raw = f.release();
    if (raw && std::fclose(raw) != 0) {
        file_error(log, errno);
        return false;
    }
    return true;
}

// The bytes of a UTF-8 text in the encoding chosen by the flags (a byte order
// mark), the given encoding, or the one the text declares (else UTF-8).
struct encodedText {
    std::string bytes;
    // Kept apart from the bytes because the caller decides whether the mark is written: it is left
    // out when appending to a file that already has content.
    std::string bom;
    std::string encoding;
    // Length for the log, counted in the units of the target encoding: 16-bit units for UTF-16,
    // characters for UTF-32, bytes otherwise.
    size_t units = 0;
};

// Picks the target encoding in a fixed order: a byte order mark flag wins, with UTF-8 tested
// before UTF-16LE and UTF-16BE; then the given name; then the one declared in the text; then
// UTF-8. The conversion steps are added to lg, while writing the bytes and the mark is left to
// write_text_file and stream_write.
encodedText encode_for_file(std::string_view text, uint32_t fl, const std::string &given, std::string &lg)
{
    std::string enc;
    std::string bom;
    bool be = false, wide = false;
    if (fl & XML_MODE_UTF8_BOM) {
        enc = "UTF-8";
        bom = "\xEF\xBB\xBF";
    } else if (fl & XML_MODE_UTF16LE_FILE) {
        enc = "UTF-16LE";
        bom = "\xFF\xFE";
        wide = true;
    } else if (fl & XML_MODE_UTF16BE_FILE) {
        enc = "UTF-16BE";
        bom = "\xFE\xFF";
        wide = be = true;
    } else {
        enc = !given.empty() ? given : xmlDocument::get_declared_encoding(text);
        if (enc.empty())
            enc = "UTF-8";
        int num = xmlDocument::get_encoding_number(enc);
        if (num == CP_UTF16 || num == CP_UTF16BE) {
            // UTF-16 text is only readable with its byte order mark.
            wide = true;
            be = num == CP_UTF16BE;
            bom = be ? "\xFE\xFF" : "\xFF\xFE";
        }
    }
    std::string out;
    int loss = 0;
    size_t units;
    int num = xmlDocument::get_encoding_number(enc);
    if (wide) {
        std::u16string u = utf16_from_utf8(text, &loss);
        xmlDocument::add_result(lg, "converted_from", std::string_view("UTF-8"),
                                XML_RL_ENCODING | XML_RL_LENGTH, int64_t(text.size()));
        out.resize(u.size() * 2);
        // The bytes are placed by hand, so the result does not depend on the byte order of the
        // machine. The unit 0x20AC becomes 20 AC when be is set and AC 20 when it is not.
        for (size_t k = 0; k < u.size(); ++k) {
            uint16_t v = static_cast<uint16_t>(u[k]);
            out[2 * k] = static_cast<char>(be ? v >> 8 : v & 0xFF);
            out[2 * k + 1] = static_cast<char>(be ? v & 0xFF : v >> 8);
        }
        if (be)
            xmlDocument::add_result(lg, "endian_swap");
        units = u.size();
    } else if (num == CP_UTF8) {
        out.assign(text);
        units = out.size();
    } else if (num == CP_UTF32) {
        xmlDocument::add_result(lg, "converted_from", std::string_view("UTF-8"),
                                XML_RL_ENCODING | XML_RL_LENGTH, int64_t(text.size()));
        const unsigned char *s = reinterpret_cast<const unsigned char *>(text.data());
        size_t k = 0;
        // Builds each UTF-32 character lowest byte first, so U+0041 is written as 41 00 00 00. An
        // invalid sequence becomes a question mark and counts as loss, which is reported once
        // after the conversion.
        while (k < text.size()) {
            uint32_t cp = utf8_next(s, text.size(), &k);
            if (cp == INVALID) {
                cp = '?';
                ++loss;
            }
            for (int b = 0; b < 4; ++b)
                out += static_cast<char>((cp >> (8 * b)) & 0xFF);
        }
        units = out.size() / 4;
    } else {
        xmlDocument::add_result(lg, "converted_from", std::string_view("UTF-8"),
                                XML_RL_ENCODING | XML_RL_LENGTH, int64_t(text.size()));
        out = xmlDocument::utf8_to_ansi(text, &loss);
        units = out.size();
    }
    if (loss)
        xmlDocument::add_result(lg, "conversion_loss");
    return {std::move(out), std::move(bom), std::move(enc), units};
}

} // namespace

// ---------------------------------------------------------------- files

bool xmlDocument::read_text_file(const std::string &path, std::string *text, std::string *log,
                                 uint32_t *flags, std::string *encoding)
{
    // Loads the whole file as bytes, settles the encoding, then converts to UTF-8 with null
    // characters removed. Text, flags and encoding are assigned at the very end, so a failure
    // leaves the caller's values as they were. The local log stands in for a null one, so the code
    // below can log without testing.
    std::string local_log;
    std::string &lg = log ? *log : local_log;
    filePtr f(std::fopen(path.c_str(), "rbe"));
    if (!f) {
        file_error(&lg, errno);
        return false;
    }
    std::string bytes;
    char chunk[16384];
    for (;;) {
        size_t got = std::fread(chunk, 1, sizeof chunk, f.get());
        bytes.append(chunk, got);
        // A short read means end of file or an error, and ferror tells which. A file of exactly
        // 32768 bytes therefore takes three reads, the last one returning 0. EIO is used when the
        // failed read left errno at zero.
        if (got < sizeof chunk) {
            if (std::ferror(f.get())) {
                file_error(&lg, errno ? errno : EIO);
                return false;
            }
            break;
        }
    }
    if (!close_file(f, &lg))
        return false;

    // The incoming mark flags are cleared first, so the flags handed back describe the mark found
    // in this file and not one left over from an earlier file.
    uint32_t fl = flags ? (*flags & ~BOM_FLAGS) : 0;
    std::string enc;
    size_t skip = 0;
    if (const byteOrderMark *b = find_bom(bytes)) {
        enc = b->name;
        fl |= b->flag;
        skip = b->len;
        add_result(lg, "bom");
    }
    if (!skip) {
        // Without a mark, a name supplied by the caller comes before the declaration in the text,
        // which is looked for in the first 1024 bytes. If neither gives a usable name, a leading
        // '<' selects UTF-8; any other start leaves enc empty, and the content is tested further
        // down.
        if (encoding && !encoding->empty())
            enc = *encoding;
        else
            enc = get_declared_encoding(std::string_view(bytes).substr(0, 1024));
        int num = get_encoding_number(enc);
        if (is_wide_code_page(num))
            enc.clear(); // wide text without a mark was read as bytes: decide below
        if (enc.empty() && !bytes.empty() && bytes[0] == '<')
            enc = "UTF-8";
    }
    const bool wide = (fl & (XML_MODE_UTF16LE_FILE | XML_MODE_UTF16BE_FILE)) != 0;
    std::string_view body = std::string_view(bytes).substr(skip);
    std::string out;
    int loss = 0;
    if (wide) {
        // Integer division drops an odd last byte: a body of 5 bytes gives 2 units. The logged
        // length is taken here, before nulls are removed.
        size_t units = body.size() / 2;
        add_result(lg, "read", std::string_view(enc), XML_RL_ENCODING | XML_RL_LENGTH, int64_t(units));
        std::vector<uint16_t> u;
        u.reserve(units);
        bool be = fl & XML_MODE_UTF16BE_FILE;
        size_t nulls = 0;
        for (size_t k = 0; k < units; ++k) {
            uint8_t lo = static_cast<uint8_t>(body[2 * k]), hi = static_cast<uint8_t>(body[2 * k + 1]);
            // Despite their names, lo and hi are simply the first and second byte of the pair. The
            // bytes 00 41 give 0x0041 in big-endian order and 0x4100 in little-endian order.
            uint16_t v = be ? uint16_t(lo << 8 | hi) : uint16_t(hi << 8 | lo);
            if (v == 0) {
                ++nulls;
                continue;
            }
            u.push_back(v);
        }
        if (nulls)
            add_result(lg, "nulls_removed", std::nullopt, XML_RL_COUNT, int64_t(nulls));
        if (be)
            add_result(lg, "endian_swap");
        out = utf8_from_utf16(u.data(), u.size(), &loss);
        add_result(lg, "converted_to", std::string_view("UTF-8"), XML_RL_ENCODING | XML_RL_LENGTH,
                   int64_t(out.size()));
    } else {
        add_result(lg, "read", std::string_view(enc), XML_RL_ENCODING | XML_RL_LENGTH, int64_t(body.size()));
        size_t nulls = 0;
        out.reserve(body.size());
        for (char c : body) {
            if (c == '\0')
                ++nulls;
            else
                out += c;
        }
        if (nulls)
            add_result(lg, "nulls_removed", std::nullopt, XML_RL_COUNT, int64_t(nulls));
        if (enc.empty()) {
            // The test runs on the text after nulls are removed. The "read" entry was logged
            // before the encoding was known, so a second one with the update flag supplies the
            // name. Text that is not valid UTF-8 goes on to the ANSI conversion.
            std::string detected = is_valid_utf8(out, false) ? "UTF-8" : "";
            if (detected != enc) {
                enc = detected;
                add_result(lg, "read", std::string_view(enc), XML_RL_ENCODING | XML_RL_UPDATE);
            }
            add_result(lg, "utf8_detection");
        }
        int num = get_encoding_number(enc);
        if (num != CP_UTF8) {
            if (num == CP_UTF32) {
                std::vector<uint32_t> u(out.size() / 4);
                std::memcpy(u.data(), out.data(), u.size() * 4);
                out = utf8_from_utf32(u.data(), u.size(), &loss);
            } else {
                out = ansi_to_utf8(out, &loss);
            }
            add_result(lg, "converted_to", std::string_view("UTF-8"), XML_RL_ENCODING | XML_RL_LENGTH,
                       int64_t(out.size()));
        }
    }
    if (loss)
        add_result(lg, "conversion_loss");
    if (text)
        *text = std::move(out);
    if (flags)
        *flags = fl;
    if (encoding)
        *encoding = enc;
    return true;
}

// Writes the text in the encoding chosen by encode_for_file and reports that name through
// encoding, though not if something fails. The flags are read but not changed. Without the append
// flag, opening the file already discards its old content, so a later write error leaves it empty
// or partial.
bool xmlDocument::write_text_file(const std::string &path, std::string_view text, std::string *log,
                                  uint32_t *flags, std::string *encoding)
{
    std::string local_log;
    std::string &lg = log ? *log : local_log;
    uint32_t fl = flags ? *flags : 0;
    const bool append = fl & XML_MODE_APPEND_FILE;
    long size = 0;
    if (append) {
        // The existing size is measured through a separate read handle, because the position of a
        // file just opened for appending is not dependable until something is written. A missing
        // file simply gives size 0 and is created by the open below.
        filePtr probe(std::fopen(path.c_str(), "rbe"));
        if (probe && std::fseek(probe.get(), 0, SEEK_END) == 0)
            size = std::ftell(probe.get());
        if (size < 0)
            size = 0;
    }
    filePtr f(std::fopen(path.c_str(), append ? "abe" : "wbe"));
    if (!f) {
        file_error(&lg, errno);
        return false;
    }
    encodedText e = encode_for_file(text, fl, encoding ? *encoding : std::string(), lg);
    const std::string &bom = e.bom;
    const std::string &out = e.bytes;
    size_t units = e.units;
    const std::string &enc = e.encoding;
    // A mark belongs at the very start of a file. When text is appended to existing content,
    // writing it would put a stray character in the middle.
    if (!bom.empty() && size == 0) {
        if (std::fwrite(bom.data(), 1, bom.size(), f.get()) != bom.size()) {
            file_error(&lg, errno);
            close_file(f, &lg);
            return false;
        }
        add_result(lg, "bom");
    }
    if (!out.empty() && std::fwrite(out.data(), 1, out.size(), f.get()) != out.size()) {
        file_error(&lg, errno);
        close_file(f, &lg);
        return false;
    }
    add_result(lg, "write", std::string_view(enc), XML_RL_ENCODING | XML_RL_LENGTH, int64_t(units));
    if (!close_file(f, &lg))
        return false;
    if (encoding)
        *encoding = enc;
    return true;
}

// Replaces the document with the content of a file, and is refused while a stream is open. False
// can mean that the file could not be read, which leaves an empty document, or that the text was
// loaded but is not well-formed; the log tells the two apart.
bool xmlDocument::load_file(const std::string &path)
{
    if (m_mode & (XML_MODE_READ_STREAM | XML_MODE_WRITE_STREAM))
        return false;
    std::string text, log;
    uint32_t flags = m_mode;
    if (!read_text_file(path, &text, &log, &flags, nullptr)) {
        load_text(nullptr);
        m_log = log;
        return false;
    }
    // Only the mark flags are taken over from the reader, so that save_file writes the same kind
    // of file back while the other mode bits stay as the caller set them.
    m_mode = (m_mode & ~BOM_FLAGS) | (flags & BOM_FLAGS);
    load_string(text);
    // The reading steps are put in front of the parse results that load_string left in m_log, so
    // the log follows the order of events.
    m_log = log + m_log;
    return is_well_formed();
}

// Writes m_text with the encoding and append flags held in m_mode. A copy of the flags is passed,
// so the mode stays as it was, and the log is replaced by the results of this save.
bool xmlDocument::save_file(const std::string &path)
{
    if (m_mode & (XML_MODE_READ_STREAM | XML_MODE_WRITE_STREAM))
        return false;
    std::string log;
    uint32_t flags = m_mode;
    bool ok = write_text_file(path, m_text, &log, &flags, nullptr);
    m_log = log;
    return ok;
}

// ---------------------------------------------------------------- write stream

namespace {
// Size in bytes of unwritten text at which maybe_flush starts to look for a part it can write out.
// It is a threshold and not a limit: text keeps growing while the cursor or the open elements
// prevent a flush.
constexpr size_t STREAM_BUFFER = 16384;
}

// Starts a document that is written out while it is being built. The current document is emptied
// before the file is opened, so it is gone even if the open fails. The mode bits change only after
// success, and close_stream has to be called to write the remaining text and close the file.
bool xmlDocument::open_write_stream(const std::string &path, uint32_t flags)
{
    if (m_mode & (XML_MODE_READ_STREAM | XML_MODE_WRITE_STREAM))
        return false;
    load_text(nullptr);
    auto st = std::make_unique<writeStream>();
    const bool append = flags & XML_MODE_APPEND_FILE;
    if (append) {
        filePtr probe(std::fopen(path.c_str(), "rbe"));
        if (probe && std::fseek(probe.get(), 0, SEEK_END) == 0)
            st->size_before = std::max(0L, std::ftell(probe.get()));
    }
    st->file = std::fopen(path.c_str(), append ? "abe" : "wbe");
    if (!st->file) {
        file_error(&m_log, errno);
        return false;
    }
    m_wstream = std::move(st);
    const uint32_t kept = BOM_FLAGS | XML_MODE_APPEND_FILE;
    m_mode = (m_mode & ~kept) | (flags & kept) | XML_MODE_WRITE_STREAM;
    return true;
}

// Converts and writes a piece of the document; the first piece decides the
// encoding and carries the byte order mark.
bool xmlDocument::stream_write(std::string_view text)
{
    if (!m_wstream || m_wstream->failed)
        return false;
    if (text.empty())
        return true;
    // An empty encoding name marks the first piece. Later pieces no longer contain the
    // declaration, so the name chosen here is stored and passed back in for each of them;
    // otherwise the encoding could change in the middle of the file.
    const bool first = m_wstream->encoding.empty();
    encodedText e = encode_for_file(text, m_mode, m_wstream->encoding, m_log);
    if (first) {
        m_wstream->encoding = e.encoding;
        if (!e.bom.empty() && m_wstream->size_before == 0) {
            if (std::fwrite(e.bom.data(), 1, e.bom.size(), m_wstream->file) != e.bom.size()) {
                file_error(&m_log, errno);
                // The failure is remembered because the file now has a gap. Further writes are
                // refused and close_stream reports false.
                m_wstream->failed = true;
                return false;
            }
            add_result(m_log, "bom");
        }
    }
    if (std::fwrite(e.bytes.data(), 1, e.bytes.size(), m_wstream->file) != e.bytes.size()) {
        file_error(&m_log, errno);
        m_wstream->failed = true;
        return false;
    }
    add_result(m_log, "write", std::string_view(e.encoding), XML_RL_ENCODING | XML_RL_LENGTH,
               int64_t(e.units));
    return true;
}

// Writes out the text once it has grown past the buffer, keeping only the
// elements still open (their records now describe the unwritten tail).
void xmlDocument::maybe_flush()
{
    if (!m_wstream || m_text.size() < STREAM_BUFFER)
        return;
    // Only while the cursor's level lies inside the open elements, and every
    // open element is on that chain, can the written part be let go.
    std::vector<uint32_t> chain;
    // Built from the innermost level outwards, while open is ordered from the outermost inwards,
    // which is why the comparison below reads one of them backwards. With a containing b, chain is
    // b, a and open is a, b.
    for (uint32_t p = m_parent; p; p = rec(p)->parent)
        chain.push_back(p);
    if (chain.size() != m_wstream->open.size())
        return;
    for (size_t k = 0; k < chain.size(); ++k)
        if (m_wstream->open[chain.size() - 1 - k].first != chain[k])
            return;
    // Everything up to the end of the innermost open element's content so
    // far is complete; what follows (line breaks after open start tags)
    // stays for later.
    size_t cut = m_text.size();
    if (!chain.empty())
        cut = size_t(rec(chain.front())->start) + rec(chain.front())->length;
    // A live record that starts at or after the cut still describes text to be kept, yet it would
    // be released below. Such a case waits for a later call.
    for (uint32_t p = 1; p < m_in_use; ++p)
        if (!(rec(p)->flags & XML_EF_RELEASED) && rec(p)->start >= cut &&
            std::find(chain.begin(), chain.end(), p) == chain.end())
            return;
    // The text is removed only once it has been written. If the write fails, the text and its
    // records stay as they are.
    if (!stream_write(std::string_view(m_text).substr(0, cut)))
        return;
    m_text.erase(0, cut);
    for (uint32_t p = 1; p < m_in_use; ++p)
        if (!(rec(p)->flags & XML_EF_RELEASED) && std::find(chain.begin(), chain.end(), p) == chain.end())
            release_record(p);
    uint32_t up = 0;
    rec(0)->first_child = 0;
    rec(0)->length = static_cast<uint32_t>(m_text.size());
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        xmlElementRecord *r = rec(*it);
        // Rebases the length to the text that is left. With a cut at 20000, an outer element
        // ending at 20002 keeps length 2, and the innermost one, which ends at the cut, gets 0. A
        // start tag length of 0 marks the tag as already written, which makes tag_span refuse
        // attribute changes.
        size_t end = size_t(r->start) + r->length;
        r->length = static_cast<uint32_t>(end > cut ? end - cut : 0);
        r->start = r->start_tag_len = 0;
        r->first_child = r->next_sibling = 0;
        // Each open element is now the only child of its parent, so it is linked to itself as
        // previous sibling and flagged as first child.
        r->prev_sibling = *it;
        r->flags |= XML_EF_FIRST_CHILD;
        rec(up)->first_child = *it;
        up = *it;
    }
    // The element under the cursor may just have been released, so the cursor goes back to the
    // start of its level. m_parent stays valid, because it is the innermost element of the chain.
    m_current = m_child = 0;
    m_node_type = m_node_offset = m_node_length = 0;
}

// Ends an element written open: its end tag goes after its content so far.
void xmlDocument::close_open(uint32_t p, const std::string &name)
{
    xmlElementRecord *r = rec(p);
    // The name comes from the caller because the start tag may already have been flushed and can
    // no longer be read from m_text. Start and length were rebased in that case, so this sum still
    // points to the end of the content. For the name item, the inserted tag is 7 bytes long.
    size_t off = size_t(r->start) + r->length;
    std::string t = "</" + name + ">";
    replace_text(off, 0, t);
    shift(p, off, int64_t(t.size()), 0);
    r = rec(p);
    r->end_tag_len = static_cast<uint32_t>(t.size());
    r->flags &= ~XML_EF_UNENDED;
    auto &open = m_wstream->open;
    for (size_t k = open.size(); k-- > 0;) {
        if (open[k].first == p) {
            open.erase(open.begin() + static_cast<long>(k));
            break;
        }
    }
}

// Ends whichever stream is open and returns false if there is none. A read stream just closes its
// file. A write stream first ends its open elements, then writes the rest, closes the file and
// leaves an empty document.
bool xmlDocument::close_stream()
{
    if (m_rstream) {
        bool ok = true;
        if (std::fclose(m_rstream->file) != 0) {
            file_error(&m_log, errno);
            ok = false;
        }
        m_rstream.reset();
        m_mode &= ~XML_MODE_READ_STREAM; // the last window stays loaded
        return ok;
    }
    if (!m_wstream)
        return false;
    // Elements are closed from the back of the list, innermost first, so the end tags nest
    // correctly. Each close_open call removes its entry, which ends the loop.
    while (!m_wstream->open.empty()) {
        auto last = m_wstream->open.back();
        close_open(last.first, last.second);
    }
    // stream_write accepts empty text without testing for more, and returns false if an earlier
    // piece failed. The file is closed in either case.
    bool ok = stream_write(m_text) && !m_wstream->failed;
    if (std::fclose(m_wstream->file) != 0) {
        file_error(&m_log, errno);
        ok = false;
    }
    m_wstream.reset();
    m_mode &= ~(XML_MODE_WRITE_STREAM | XML_MODE_APPEND_FILE);
    // The log is put aside and restored around load_text, so the caller can still read how the
    // stream ended.
    std::string log = m_log;
    load_text(nullptr);
    m_log = log;
    return ok;
}

// ---------------------------------------------------------------- read stream

namespace {

// Length of the part of a byte chunk that holds only whole characters: a
// character cut at the end waits for the next step.
size_t whole_characters(std::string_view b, bool utf8)
{
    if (utf8) {
        // Steps back over at most three continuation bytes to the lead byte and checks whether its
        // character fits. For 61 E2 82 the lead E2 stands at index 1 and needs 3 bytes, but the
        // chunk ends at 3, so 1 is returned and E2 82 wait. A chunk made up of continuation bytes
        // alone is passed on whole.
        size_t n = b.size();
        size_t k = n;
        while (k > 0 && n - k < 3 && (static_cast<unsigned char>(b[k - 1]) & 0xC0) == 0x80)
            --k;
        if (k == 0)
            return n;
        unsigned char lead = static_cast<unsigned char>(b[k - 1]);
        size_t need = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
        return (k - 1 + need > n) ? k - 1 : n;
    }
    std::mbstate_t st{};
    size_t k = 0;
    // Other encodings are walked from the start in the C locale's multibyte encoding. An
    // incomplete character ends the usable part, an invalid byte is stepped over with a fresh
    // state, and a null character, for which mbrtowc returns 0, still advances by one byte.
    while (k < b.size()) {
        wchar_t wc;
        size_t r = std::mbrtowc(&wc, b.data() + k, b.size() - k, &st);
        if (r == static_cast<size_t>(-2))
            return k;
        if (r == static_cast<size_t>(-1)) {
            st = std::mbstate_t{};
            r = 1;
        }
        k += r ? r : 1;
    }
    return b.size();
}

} // namespace

// Opens a file to be read window by window. The first 1024 bytes settle the encoding, and then the
// first window is read and parsed. True means that the window was loaded, not that its text is
// well-formed.
bool xmlDocument::open_read_stream(const std::string &path)
{
    if (m_mode & (XML_MODE_READ_STREAM | XML_MODE_WRITE_STREAM))
        return false;
    load_text(nullptr);
    auto st = std::make_unique<readStream>();
    st->file = std::fopen(path.c_str(), "rbe");
    if (!st->file) {
        file_error(&m_log, errno);
        return false;
    }
    std::string head(1024, '\0');
    head.resize(std::fread(head.data(), 1, head.size(), st->file));
    std::string lg;
    uint32_t bom_flags = 0;
    size_t skip = 0;
    if (const byteOrderMark *b = find_bom(head)) {
        st->encoding = b->name;
        bom_flags = b->flag;
        skip = b->len;
        add_result(lg, "bom");
    }
    if (!skip) {
        std::string enc = get_declared_encoding(head);
        int num = get_encoding_number(enc);
        if (is_wide_code_page(num))
            enc.clear();
        if (enc.empty() && !head.empty() && head[0] == '<')
            enc = "UTF-8";
        st->encoding = enc;
        st->detect = enc.empty();
    }
    st->wide = bom_flags & (XML_MODE_UTF16LE_FILE | XML_MODE_UTF16BE_FILE);
    st->big_endian = bom_flags & XML_MODE_UTF16BE_FILE;
    // The bytes read for inspection are handed on as pending, so the first read step puts them in
    // front of its chunk. The mark is left out but counted in offset.
    st->pending = head.substr(skip);
    st->offset = static_cast<int64_t>(skip);
    m_rstream = std::move(st);
    m_mode = (m_mode & ~BOM_FLAGS) | bom_flags | XML_MODE_READ_STREAM;
    std::string utf8;
    if (!stream_read_step(utf8, lg)) {
        m_log = lg;
        // close_stream adds to m_log if closing fails too, so the log is set before the call. It
        // also clears the read mode bit, which allows another open.
        close_stream();
        return false;
    }
    // Set only around load_common, to let it know that the text stops at the end of a window and
    // not at the end of the file.
    m_window_open = !m_rstream->eof;
    load_common(utf8.data(), utf8.size());
    m_window_open = false;
    m_log = lg + m_log;
    return true;
}

// Reads the next chunk and converts it to UTF-8.
bool xmlDocument::stream_read_step(std::string &utf8, std::string &lg)
{
    readStream &st = *m_rstream;
    std::string raw = std::move(st.pending);
    st.pending.clear();
    // Bytes held back by the previous step come first, followed by the new chunk, so a character
    // split between two reads is whole again here.
    size_t old = raw.size();
    raw.resize(old + st.chunk);
    size_t got = std::fread(raw.data() + old, 1, st.chunk, st.file);
    raw.resize(old + got);
    if (got < st.chunk) {
        if (std::ferror(st.file)) {
            file_error(&lg, errno ? errno : EIO);
            // Marking the end after an error as well makes stream_refill refuse further reads from
            // a broken file.
            st.eof = true;
            return false;
        }
        st.eof = true;
    }
    int loss = 0;
    if (st.wide) {
        // Rounds down to whole 16-bit units. An odd byte waits for the next step, or is dropped at
        // the end of the file.
        size_t usable = raw.size() & ~size_t(1);
        auto unit = [&](size_t at) {
            uint8_t a = static_cast<uint8_t>(raw[at]), b = static_cast<uint8_t>(raw[at + 1]);
            return st.big_endian ? uint16_t(a << 8 | b) : uint16_t(b << 8 | a);
        };
        if (!st.eof && usable >= 2 && unit(usable - 2) >= 0xD800 && unit(usable - 2) <= 0xDBFF)
            usable -= 2; // a high surrogate waits for its partner
        if (!st.eof)
            st.pending = raw.substr(usable);
        std::vector<uint16_t> u;
        size_t nulls = 0;
        for (size_t k = 0; k < usable; k += 2) {
            uint16_t v = unit(k);
            if (v == 0)
                ++nulls;
            else
                u.push_back(v);
        }
        st.offset += static_cast<int64_t>(usable);
        add_result(lg, "read", std::string_view(st.encoding), XML_RL_ENCODING | XML_RL_LENGTH,
                   int64_t(usable / 2));
        if (nulls)
            add_result(lg, "nulls_removed", std::nullopt, XML_RL_COUNT, int64_t(nulls));
        if (st.big_endian)
            add_result(lg, "endian_swap");
        utf8 = utf8_from_utf16(u.data(), u.size(), &loss);
        add_result(lg, "converted_to", std::string_view("UTF-8"), XML_RL_ENCODING | XML_RL_LENGTH,
                   int64_t(utf8.size()));
    } else {
        bool as_utf8 = st.detect || get_encoding_number(st.encoding) == CP_UTF8;
        size_t usable = st.eof ? raw.size() : whole_characters(raw, as_utf8);
        st.pending = raw.substr(usable);
        raw.resize(usable);
        st.offset += static_cast<int64_t>(usable);
        add_result(lg, "read", std::string_view(st.encoding), XML_RL_ENCODING | XML_RL_LENGTH,
                   int64_t(usable));
        size_t nulls = 0;
        utf8.clear();
        for (char c : raw) {
            if (c == '\0')
                ++nulls;
            else
                utf8 += c;
        }
        if (nulls)
            add_result(lg, "nulls_removed", std::nullopt, XML_RL_COUNT, int64_t(nulls));
        if (st.detect) {
            // Detection is done once, on the first window, and its result holds for the rest of
            // the stream. Testing each window could decode parts of one file differently.
            st.detect = false;
            st.encoding = is_valid_utf8(utf8, !st.eof) ? "UTF-8" : "";
            if (!st.encoding.empty())
                add_result(lg, "read", std::string_view(st.encoding), XML_RL_ENCODING | XML_RL_UPDATE);
            add_result(lg, "utf8_detection");
        }
        if (get_encoding_number(st.encoding) != CP_UTF8) {
            utf8 = ansi_to_utf8(utf8, &loss);
            add_result(lg, "converted_to", std::string_view("UTF-8"), XML_RL_ENCODING | XML_RL_LENGTH,
                       int64_t(utf8.size()));
        }
    }
    if (loss)
        add_result(lg, "conversion_loss");
    return true;
}

// Replaces the window by the open start tags of the cursor's level, the part
// of the level not yet complete, and the next chunk of the file; the cursor
// stands at the start of the same level in the new window.
bool xmlDocument::stream_refill()
{
    if (!m_rstream || m_rstream->eof)
        return false;
    std::vector<uint32_t> chain;
    // More text can only help if every element around the cursor is still open. An ancestor that
    // has already ended means its level has no further children to wait for.
    for (uint32_t p = m_parent; p; p = rec(p)->parent) {
        if (!(rec(p)->flags & XML_EF_UNENDED))
            return false; // the level is complete in this window
        chain.push_back(p);
    }
    uint32_t last = (m_node_type == XML_NODE_ELEMENT) ? m_current : 0;
    uint32_t p = last ? rec(last)->next_sibling : rec(m_parent)->first_child;
    size_t from = 0;
    bool cut = false;
    // Skips the complete siblings after the cursor and stops at the first one that is cut off by
    // the window. That one is kept from its start, to be parsed again with the text that follows.
    for (; p; p = rec(p)->next_sibling) {
        if (m_parent && (rec(p)->flags & XML_EF_UNENDED)) {
            from = rec(p)->start;
            cut = true;
            break;
        }
        last = p;
    }
    if (!cut) {
        if (!m_parent && last && (rec(last)->flags & XML_EF_UNENDED))
            return false; // a top-level element is still open: nothing follows it yet
        from = last ? size_t(rec(last)->start) + rec(last)->length : content_begin(m_parent);
    }
    std::string text;
    // The start tags are repeated from the outermost inwards, so the new window is parsed at the
    // same depth. Inside b within a, the new text begins with the start tags of a and b, followed
    // by what was kept.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        text.append(m_text, rec(*it)->start, rec(*it)->start_tag_len);
    text.append(m_text, from, std::string::npos);
    // An element larger than the window is parsed again on each refill. Doubling the chunk keeps
    // the number of such passes small: with a chunk of 16384, a kept part of 8193 bytes raises it
    // to 32768.
    if (m_text.size() - from > m_rstream->chunk / 2)
        m_rstream->chunk *= 2;
    std::string utf8, lg;
    if (!stream_read_step(utf8, lg)) {
        m_log += lg;
        return false;
    }
    text += utf8;
    m_window_open = !m_rstream->eof;
    load_common(text.data(), text.size());
    m_window_open = false;
    m_log = lg + m_log;
    // Records are numbered in document order, so the repeated start tags take positions 1 up to
    // the length of the chain, and the last of them is the cursor's parent. Positions from the
    // previous window no longer apply.
    set_position(static_cast<uint32_t>(chain.size()), 0, 0);
    return true;
}
