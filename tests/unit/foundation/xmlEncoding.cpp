// Files and encodings: byte order marks, declared encodings, conversions.
// iconv (an independent converter) makes the input files and checks output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "foundation/xmlDocument.h"
#include "xmlTestUtil.h"

using testutil::capture;
using testutil::read_file;
using testutil::run;
using testutil::write_file;
using xmltest::temp_path;

namespace {

// The text holds characters of 2, 3 and 4 bytes in UTF-8. The last one needs a surrogate pair in
// UTF-16, so byte counts and unit counts differ.
const std::string SAMPLE =
    "<?xml version=\"1.0\"?>\n<r a=\"\xC3\xA9t\xC3\xA9\">\xE2\x82\xAC \xF0\x9F\x98\x80 z</r>\n";

// Keeps the paths a test uses and deletes the files afterwards, also when a failed assertion has
// ended the test early.
class XmlFiles : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (auto &p : files)
            unlink(p.c_str());
    }
    // Only reserves a name for clean-up and creates nothing; unlink simply fails for a path that
    // was never written or is listed twice. The path is returned as a copy, so later additions to
    // the vector do not disturb it.
    std::string file(const std::string &name)
    {
        files.push_back(temp_path(name));
        return files.back();
    }
    std::vector<std::string> files;
};

TEST_F(XmlFiles, Utf16WithMarkLoadsAsUtf8)
{
    // Only the big-endian case expects a byte swap, which holds on a little-endian machine.
    struct {
        const char *iconv_to;
        const char *bom;
        const char *extra_log;
    } cases[] = {{"UTF-16LE", "\xFF\xFE", ""}, {"UTF-16BE", "\xFE\xFF", "<endian_swap/>"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.iconv_to);
        std::string utf8 = file("in.xml"), wide = file("wide.xml");
        write_file(utf8, SAMPLE);
        // With the byte order named, iconv writes no mark, so the body is made first and the mark
        // is put in front by hand.
        ASSERT_EQ(run("iconv -f UTF-8 -t " + std::string(c.iconv_to) + " " + utf8 + " > " + wide + ".body"),
                  0);
        write_file(wide, std::string(c.bom) + read_file(wide + ".body"));
        // This helper file was not registered through file(), so it is deleted here.
        unlink((wide + ".body").c_str());
        xmlDocument d;
        ASSERT_TRUE(d.load_file(wide)) << d.result_log();
        EXPECT_EQ(d.text(), SAMPLE);
        // The mark's 2 bytes are not counted, and each unit takes 2 bytes. For SAMPLE the file has
        // 90 bytes, giving (90 - 2) / 2 = 44 units, while the UTF-8 text has 50 bytes. The log
        // counts units when reading and bytes after converting.
        size_t units = (read_file(wide).size() - 2) / 2;
        EXPECT_EQ(d.result_log(), "<bom/><read encoding=\"" + std::string(c.iconv_to) + "\" length=\"" +
                                      std::to_string(units) + "\"/>" + c.extra_log +
                                      "<converted_to encoding=\"UTF-8\" length=\"" +
                                      std::to_string(SAMPLE.size()) + "\"/>");
        ASSERT_TRUE(d.find_element("r"));
        EXPECT_EQ(d.get_attribute("a"), "\xC3\xA9t\xC3\xA9");
        // Saved again, the file carries the same mark and encoding.
        std::string out = file("out.xml");
        // Nothing in the text declares an encoding, so mark and byte order can only come from what
        // the document kept from loading.
        ASSERT_TRUE(d.save_file(out)) << d.result_log();
        EXPECT_EQ(read_file(out), read_file(wide));
    }
}

TEST_F(XmlFiles, DeclaredUtf16SavesReadableBytes)
{
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<r>\xC3\xA9 \xF0\x9F\x98\x80</r>\n";
    xmlDocument d;
    // The string is UTF-8 although it declares UTF-16. load_string takes it as it is; the
    // declaration takes effect when the file is saved.
    ASSERT_TRUE(d.load_string(text));
    std::string out = file("decl16.xml"), back = file("back.txt");
    ASSERT_TRUE(d.save_file(out)) << d.result_log();
    EXPECT_NE(d.result_log().find("<write encoding=\"UTF-16\""), std::string::npos) << d.result_log();
    ASSERT_EQ(run("iconv -f UTF-16 -t UTF-8 " + out + " > " + back), 0);
    EXPECT_EQ(read_file(back), text);
    // xmllint reads the file as the same document, and so does load_file.
    EXPECT_EQ(run("xmllint --noout " + out + " 2>/dev/null"), 0);
    xmlDocument again;
    ASSERT_TRUE(again.load_file(out));
    EXPECT_EQ(again.text(), text);
}

TEST_F(XmlFiles, DetectionAndLoss)
{
    // No mark, no declaration, not starting with '<': UTF-8 by detection.
    std::string plain = file("plain.xml");
    write_file(plain, " <a>\xC3\xA9</a>");
    xmlDocument d;
    ASSERT_TRUE(d.load_file(plain));
    // The length is in bytes: 1 for the space, 3 for <a>, 2 for the accented letter and 4 for
    // </a>.
    EXPECT_EQ(d.result_log(), "<read encoding=\"UTF-8\" length=\"10\"/><utf8_detection/>");
    EXPECT_EQ(xmlDocument::describe_result(d.result_log()), "UTF-8 length 10 (used UTF-8 detection)");
    // Not valid UTF-8: left to the locale (the C locale here, ASCII only).
    std::string latin = file("latin.xml");
    write_file(latin, " <a>\xE9</a>");
    // The same document is used again; each load replaces the text and the log of the one before.
    ASSERT_TRUE(d.load_file(latin));
    EXPECT_EQ(d.text(), " <a>?</a>");
    EXPECT_EQ(
        d.result_log(),
        "<read encoding=\"\" length=\"9\"/><utf8_detection/><converted_to encoding=\"UTF-8\" length=\"9\"/>"
        "<conversion_loss/>");
    // Written through the locale: what it cannot hold becomes '?'.
    ASSERT_TRUE(d.load_string("<?xml version='1.0' encoding='iso-8859-1'?><a>\xC3\xA9x</a>"));
    std::string out = file("iso.xml");
    // Saving succeeds in spite of the lost character. Only the conversion_loss entry in the log
    // tells the caller.
    ASSERT_TRUE(d.save_file(out));
    EXPECT_EQ(read_file(out), "<?xml version='1.0' encoding='iso-8859-1'?><a>?x</a>");
    EXPECT_NE(d.result_log().find("<conversion_loss/>"), std::string::npos);
    // A declaration of UTF-16 in a file without a mark can only have been
    // read because the bytes are 8-bit: they are not decoded as 2-byte units.
    std::string decl = file("decl.xml");
    write_file(decl, "<?xml version='1.0' encoding='UTF-16'?><a>\xC3\xA9</a>");
    // The log below names UTF-8 and 48 bytes: 39 for the declaration, 3 for <a>, 2 for the letter
    // and 4 for </a>.
    ASSERT_TRUE(d.load_file(decl)) << d.result_log();
    EXPECT_EQ(d.text(), "<?xml version='1.0' encoding='UTF-16'?><a>\xC3\xA9</a>");
    EXPECT_EQ(d.result_log(), "<read encoding=\"UTF-8\" length=\"48\"/>");
    // NUL bytes are dropped.
    std::string nul = file("nul.xml");
    // The length 10 is given because the string constructor would otherwise stop at the NUL and
    // leave just "<a>x".
    write_file(nul, std::string("<a>x\0y</a>", 10));
    ASSERT_TRUE(d.load_file(nul));
    EXPECT_EQ(d.text(), "<a>xy</a>");
    EXPECT_NE(d.result_log().find("<nulls_removed count=\"1\"/>"), std::string::npos);
}

TEST_F(XmlFiles, MissingFileAndUnwritablePath)
{
    // The document starts with valid content, so the later is_well_formed check shows that a
    // failed load does not leave it looking well formed.
    xmlDocument d("<a/>");
    EXPECT_FALSE(d.load_file("/nonexistent/dir/x.xml"));
    EXPECT_EQ(d.result_log(), "<file_error msg=\"No such file or directory\" n=\"2\"/>");
    EXPECT_EQ(xmlDocument::describe_result(d.result_log()), "No such file or directory");
    EXPECT_FALSE(d.is_well_formed());
    // Gives the document content again, so that the failures below come from the path and not from
    // the document.
    d.load_text("<a/>");
    EXPECT_FALSE(d.save_file("/nonexistent/dir/x.xml"));
    EXPECT_NE(d.result_log().find("file_error"), std::string::npos);
    // /dev/full can be opened, but writing to it reports a full device. The failure must therefore
    // be noticed when data is written or flushed, not at opening.
    EXPECT_FALSE(d.save_file("/dev/full")); // the write itself fails
    EXPECT_NE(d.result_log().find("file_error"), std::string::npos);
}

TEST_F(XmlFiles, Utf8MarkAndAppend)
{
    std::string f = file("bom8.xml");
    write_file(f, "\xEF\xBB\xBF<a/>");
    xmlDocument d;
    ASSERT_TRUE(d.load_file(f));
    EXPECT_EQ(d.text(), "<a/>");
    // The mark is not part of the text; a mode flag remembers it, and save_file writes it back
    // from there.
    EXPECT_TRUE(d.mode_flags() & XML_MODE_UTF8_BOM);
    std::string out = file("bom8out.xml");
    ASSERT_TRUE(d.save_file(out));
    EXPECT_EQ(read_file(out), "\xEF\xBB\xBF<a/>");
    // The marks of an earlier file do not stay with the document.
    std::string plain = file("plain8.xml");
    write_file(plain, "<b/>");
    ASSERT_TRUE(d.load_file(plain));
    // If the flag survived this load, the save below would put a mark into a file that had none.
    EXPECT_FALSE(d.mode_flags() & XML_MODE_UTF8_BOM);
    ASSERT_TRUE(d.save_file(plain));
    EXPECT_EQ(read_file(plain), "<b/>");
    // Appending writes no second mark.
    std::string log;
    // The flags ask for a mark and for appending at once. The file already begins with a mark, and
    // a second one would land in the middle of the text.
    uint32_t flags = XML_MODE_UTF8_BOM | XML_MODE_APPEND_FILE;
    ASSERT_TRUE(xmlDocument::write_text_file(out, "<b/>", &log, &flags));
    EXPECT_EQ(read_file(out), "\xEF\xBB\xBF<a/><b/>");
    EXPECT_EQ(log.find("<bom/>"), std::string::npos);
}

TEST_F(XmlFiles, WriteStream)
{
    // A document far larger than the stream's buffer, written while it is built.
    std::string path = file("stream.xml");
    xmlDocument d;
    ASSERT_TRUE(d.open_write_stream(path));
    EXPECT_TRUE(d.is_well_formed());
    // While the document is being streamed out, loading and searching are refused; adding nodes
    // and setting attributes of the newest element still work.
    EXPECT_FALSE(d.load_text("<a/>"));
    EXPECT_FALSE(d.find_element());
    ASSERT_TRUE(d.add_node(XML_NODE_PI, "xml version=\"1.0\""));
    // XML_NF_OPEN writes just the start tag. The end tag follows when the element is left or the
    // stream is closed.
    ASSERT_TRUE(d.add_element("root", std::nullopt, XML_NF_OPEN));
    ASSERT_TRUE(d.enter_element());
    std::string expected = "<?xml version=\"1.0\"?>\n<root>\n";
    // The largest text held in memory, measured after each item.
    size_t most = 0;
    const int n = 3000;
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(d.add_element("item"));
        // The attribute is set after the element was added, so the element just added must still
        // be in memory and not yet written out.
        ASSERT_TRUE(d.set_attribute(d.current_position(), "n", i));
        expected += "<item n=\"" + std::to_string(i) + "\"/>\n";
        if (i == n / 2) {
            // A nested open element, ended by stepping out of it.
            ASSERT_TRUE(d.add_element("group", std::nullopt, XML_NF_OPEN));
            ASSERT_TRUE(d.enter_element());
            expected += "<group>\n";
            for (int j = 0; j < 1000; ++j) {
                ASSERT_TRUE(d.add_element("inner", std::string_view("x&y")));
                expected += "<inner>x&amp;y</inner>\n";
            }
            // Writes the end tag and makes group the current element again, so the next item
            // follows it inside root.
            ASSERT_TRUE(d.leave_element());
            expected += "</group>\n";
        }
        most = std::max(most, d.text().size());
        // Removing is refused during streaming.
        EXPECT_FALSE(d.remove_element());
    }
    // The finished file has about 73,000 bytes: some 50,000 for the items and 23,000 for the inner
    // elements. A limit of 20,000 can only be met when written text is dropped.
    EXPECT_LT(most, 20000u); // the written part was let go
    ASSERT_TRUE(d.close_stream()) << d.result_log();
    expected += "</root>\n";
    std::string got = read_file(path);
    // Finds the first differing byte, so that a failure prints 80 bytes around it and not the
    // whole file. The four-iterator form stops at the end of the shorter string.
    size_t diff = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
    EXPECT_TRUE(got == expected) << "differs at byte " << diff << ": ..."
                                 << got.substr(diff > 40 ? diff - 40 : 0, 80);
    EXPECT_NE(d.result_log().find("<write encoding=\"UTF-8\""), std::string::npos);
    // The stream is closed already, so a second call has nothing to close.
    EXPECT_FALSE(d.close_stream());
    EXPECT_EQ(run("xmllint --noout " + path + " 2>/dev/null"), 0);
    // After closing, the document is an ordinary one again.
    EXPECT_TRUE(d.load_file(path));
}

TEST_F(XmlFiles, WriteStreamClosesOpenElementsAndEncodes)
{
    std::string path = file("stream16.xml"), back = file("stream16.txt");
    xmlDocument d;
    ASSERT_TRUE(d.open_write_stream(path));
    // The declaration must be the first node, since it decides the encoding in which the stream
    // writes all that follows.
    ASSERT_TRUE(d.add_node(XML_NODE_PI, "xml version=\"1.0\" encoding=\"UTF-16\""));
    ASSERT_TRUE(d.add_element("a", std::nullopt, XML_NF_OPEN));
    ASSERT_TRUE(d.enter_element());
    ASSERT_TRUE(d.add_element("b", std::nullopt, XML_NF_OPEN));
    ASSERT_TRUE(d.enter_element());
    ASSERT_TRUE(d.add_element("c", std::string_view("\xC3\xA9")));
    // a and b are both still open. close_stream ends them from the inside out, which the expected
    // text below shows.
    ASSERT_TRUE(d.close_stream());
    // Once an open element's start tag has been written out, its attributes
    // can no longer change.
    std::string big = file("streamattr.xml");
    ASSERT_TRUE(d.open_write_stream(big));
    ASSERT_TRUE(d.add_element("r", std::nullopt, XML_NF_OPEN));
    uint32_t r = d.current_position();
    ASSERT_TRUE(d.enter_element());
    // Each element takes 18 bytes with its line break, 36,000 in all. As less than 20,000 stay in
    // memory, the start tag of r must be gone by then.
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(d.add_element("e", std::string_view("0123456789")));
    EXPECT_LT(d.text().size(), 20000u);
    // Steps back to r as the current element at the top level, to try to change its start tag.
    d.set_position(0, r, 0);
    EXPECT_FALSE(d.set_attribute(r, "late", "x"));
    // r is entered again so that the stream is closed from inside it, as before the attempt.
    ASSERT_TRUE(d.enter_element());
    ASSERT_TRUE(d.close_stream());
    EXPECT_EQ(run("xmllint --noout " + big + " 2>/dev/null"), 0);
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<a>\n<b>\n<c>\xC3\xA9</c>\n</b>\n</a>\n";
    ASSERT_EQ(run("iconv -f UTF-16 -t UTF-8 " + path + " > " + back), 0);
    EXPECT_EQ(read_file(back), text);
    EXPECT_EQ(run("xmllint --noout " + path + " 2>/dev/null"), 0);
    // A file that cannot be opened is refused with its error logged.
    EXPECT_FALSE(d.open_write_stream("/nonexistent/dir/s.xml"));
    EXPECT_NE(d.result_log().find("file_error"), std::string::npos);
    // A refused open must not leave the document in stream mode.
    EXPECT_FALSE(d.mode_flags() & XML_MODE_WRITE_STREAM);
}

TEST_F(XmlFiles, ReadStream)
{
    // Items with multibyte text (so that chunks end inside characters), one
    // item larger than several chunks, and nested children.
    std::string text = "<?xml version=\"1.0\"?>\n<root kind=\"big\">\n";
    // Besides the numbered items, the text has an other element, which a search by name must pass
    // over, and one item of more than 70,000 bytes. The ">" inside the comments must not be taken
    // for the end of a tag.
    const int n = 4000;
    for (int i = 0; i < n; ++i) {
        text += "  <item n=\"" + std::to_string(i) + "\"><v>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 " +
                std::to_string(i) + "</v><!-- > --><w/></item>\n";
        if (i == 100)
            text += "  <other/>\n  <item n=\"big\"><v>" + std::string(70000, 'x') + "</v></item>\n";
    }
    text += "</root>\n";
    std::string utf8 = file("rs8.xml"), utf16 = file("rs16.xml");
    write_file(utf8, text);
    // The octal escapes are the bytes FF FE. iconv adds no mark for UTF-16LE, so printf writes it
    // first.
    ASSERT_EQ(
        run("printf '\\377\\376' > " + utf16 + " && iconv -f UTF-8 -t UTF-16LE " + utf8 + " >> " + utf16), 0);
    for (const std::string &path : {utf8, utf16}) {
        SCOPED_TRACE(path);
        xmlDocument d;
        ASSERT_TRUE(d.open_read_stream(path)) << d.result_log();
        EXPECT_TRUE(d.mode_flags() & XML_MODE_READ_STREAM);
        EXPECT_LT(d.text().size(), 40000u); // a window, not the file
        // A document read as a stream can be neither reloaded nor edited until the stream is
        // closed.
        EXPECT_FALSE(d.load_text("<a/>"));
        EXPECT_FALSE(d.add_element("x"));
        ASSERT_TRUE(d.find_element("root"));
        EXPECT_EQ(d.get_attribute("kind"), "big");
        ASSERT_TRUE(d.enter_element());
        int count = 0, expect_n = 0;
        bool big_seen = false;
        // Each round enters an item, reads its v and leaves again. leave_element makes the item
        // current once more, so the next search continues behind it; without it the search would
        // stay among the item's children.
        while (d.find_element("item")) {
            uint32_t p = d.current_position();
            std::string nv = d.get_attribute(p, "n");
            ASSERT_TRUE(d.enter_element());
            ASSERT_TRUE(d.find_element("v"));
            std::string v = d.get_data(d.current_position());
            ASSERT_TRUE(d.leave_element());
            if (nv == "big") {
                // The value is larger than the window checked above, so the window has to grow to
                // hold a whole element.
                EXPECT_EQ(v, std::string(70000, 'x'));
                big_seen = true;
                // The big item is not counted, so count and expect_n follow the numbered items
                // alone.
                continue;
            }
            ASSERT_EQ(nv, std::to_string(expect_n)) << "item out of order";
            ASSERT_EQ(v, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 " + std::to_string(expect_n));
            ++expect_n;
            ++count;
        }
        EXPECT_EQ(count, n);
        EXPECT_TRUE(big_seen);
        // The search has run to the end of root by now, so the whole file has been read and
        // judged.
        EXPECT_TRUE(d.is_well_formed()) << d.result_log();
        EXPECT_TRUE(d.close_stream());
        EXPECT_FALSE(d.mode_flags() & XML_MODE_READ_STREAM);
        // A character cut in two at the edge of a chunk would have been replaced and logged as a
        // loss.
        EXPECT_EQ(d.result_log().find("conversion_loss"), std::string::npos) << d.result_log();
    }
    xmlDocument d;
    EXPECT_FALSE(d.open_read_stream("/nonexistent/dir/x.xml"));
    EXPECT_NE(d.result_log().find("file_error"), std::string::npos);
    EXPECT_FALSE(d.mode_flags() & XML_MODE_READ_STREAM);
}

TEST(XmlEncoding, Utf16Conversions)
{
    // A lone low surrogate does not swallow the unit after it; a lone high
    // surrogate at the end is replaced too.
    const uint16_t units[] = {'a', 0xDC00, 'b', 0xD83D, 0xDE00, 'c', 0xD800};
    char buf[32];
    // The result has 9 bytes: "a?b" takes 3, the pair D83D DE00 gives one character of 4, and "c?"
    // takes 2.
    size_t n = xmlDocument::utf16_to_utf8(units, 7, buf, sizeof buf);
    // The literal is split because "c" is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_EQ(std::string(buf, n), "a?b\xF0\x9F\x98\x80"
                                   "c?");
    // The returned length does not include the terminating NUL.
    EXPECT_EQ(buf[n], '\0');
    // The output stops before a character that does not fit.
    n = xmlDocument::utf16_to_utf8(units + 3, 2, buf, 3);
    // The pair needs 4 bytes and 3 are allowed, so nothing is written, not even a part of the
    // character.
    EXPECT_EQ(n, 0u);
    n = xmlDocument::utf16_to_utf8(units, 4, buf, 4);
    // All 4 allowed bytes hold characters here, so the string is built from the returned length
    // and not from a terminator.
    EXPECT_EQ(std::string(buf, n), "a?b?"); // a high surrogate with nothing after it
    uint16_t out[16];
    const std::string in = "x\xC3\xA9\xF0\x9F\x98\x80\xFF";
    // No output size is passed, so the caller must provide the room. The 8 input bytes become 5
    // units: one for x, one for the accented letter, two for the pair and one "?" for the invalid
    // byte FF.
    size_t u = xmlDocument::utf8_to_utf16(in.data(), in.size(), out);
    ASSERT_EQ(u, 5u);
    EXPECT_EQ(out[1], 0xE9);
    EXPECT_EQ(out[2], 0xD83D);
    EXPECT_EQ(out[3], 0xDE00);
    EXPECT_EQ(out[4], '?');
}

TEST(XmlEncoding, NamesAndDeclarations)
{
    // Names are matched without regard to case, and several spellings share a number. An empty
    // name gives 0 and an unknown one -1, so the two can be told apart.
    struct {
        const char *name;
        int number;
    } names[] = {{"utf-8", 65001},        {"UTF8", 65001},     {"cp65001", 65001},
                 {"unicode", 1200},       {"UCS-2", 1200},     {"utf-16be", 1201},
                 {"UnicodeFFFE", 1201},   {"us-ascii", 20127}, {"ISO-8859-1", 28591},
                 {"latin1", 28591},       {"Shift_JIS", 932},  {"gbk", 936},
                 {"GB2312", 936},         {"UTF-32LE", 65005}, {"", 0},
                 {"no-such-encoding", -1}};
    for (const auto &c : names)
        EXPECT_EQ(xmlDocument::get_encoding_number(c.name), c.number) << c.name;
    // An overlong name must be treated as an unknown one.
    EXPECT_EQ(xmlDocument::get_encoding_number(std::string(120, 'a')), -1);
    // The keywords of an XML declaration are accepted in capitals too. In HTML a meta element
    // counts when it is inside head, so the one placed after </head> gives nothing. Nor does an
    // html element below another root.
    struct {
        const char *text;
        const char *encoding;
    } decls[] = {
        {"<?xml version='1.0' encoding='Shift_JIS'?><a/>", "Shift_JIS"},
        {"<?XML ENCODING=\"latin1\"?><a/>", "latin1"},
        {" <?xml encoding='x'?><a/>", ""}, // not at offset 0
        {"<html><head><meta http-equiv='Content-Type' content='text/html; "
         "charset=windows-1252'></head></html>",
         "windows-1252"},
        {"<html><head><title>t</title></head><meta http-equiv='content-type' content='charset=x'></html>",
         ""},
        {"<a><html/></a>", ""},
        {"", ""},
    };
    for (const auto &c : decls)
        EXPECT_EQ(xmlDocument::get_declared_encoding(c.text), c.encoding) << c.text;
}

TEST(XmlEncoding, LocaleRoundTrip)
{
    // In a UTF-8 locale the multibyte routines carry every character.
    if (!setlocale(LC_CTYPE, "C.UTF-8"))
        GTEST_SKIP() << "no C.UTF-8 locale";
    // Starts at -1 to show that the function sets the count even when nothing is lost.
    int lost = -1;
    const std::string s = "a\xC3\xA9\xE2\x82\xAC";
    EXPECT_EQ(xmlDocument::ansi_to_utf8(xmlDocument::utf8_to_ansi(s, &lost)), s);
    EXPECT_EQ(lost, 0);
    // Code points beyond the 16-bit range count as lost on the way out.
    EXPECT_EQ(xmlDocument::utf8_to_ansi("\xF0\x9F\x98\x80", &lost), "?");
    // The 4 input bytes are one character and count as one loss.
    EXPECT_EQ(lost, 1);
    // The locale belongs to the whole process, and other tests here expect the C locale, so it is
    // put back.
    setlocale(LC_CTYPE, "C");
}

} // namespace
