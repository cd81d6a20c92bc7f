// The domain-pattern list: grouping, matching, negation and the enciphered
// pattern file (written here with a separate RC4), and the wildcard matcher
// against the C library's fnmatch on random patterns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "ctlsocket/peerFileAccess.h"
#include "ctlsocket/uiInterfaceBase.h"
#include "services/proxy_auto_config.h"
#include "testUtil.h"

namespace {

// RC4 as the file's writer would run it, one fresh state a call.
std::string rc4(const std::string &in)
{
    // These 16 bytes have to equal the key the list deciphers with, otherwise no record built
    // below reads back as its pattern.
    const unsigned char key[16] = {0x9c, 0x41, 0xe7, 0x02, 0x8d, 0xb3, 0x5f, 0x6a,
                                   0x17, 0xc0, 0x2e, 0x94, 0xb8, 0x5d, 0x3a, 0xf1};
    unsigned char s[256];
    for (int i = 0; i < 256; ++i)
        s[i] = static_cast<unsigned char>(i);
    // Key setup: the 16 key bytes are used 16 times over to shuffle the 256 entries, and the mask
    // keeps j a valid index.
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % 16]) & 255;
        std::swap(s[i], s[j]);
    }
    std::string out = in;
    // Each step swaps two entries and XORs one byte with the keystream. XOR undoes itself, so the
    // same call also deciphers.
    for (size_t n = 0, i = 0, j = 0; n < out.size(); ++n) {
        i = (i + 1) & 255;
        j = (j + s[i]) & 255;
        std::swap(s[i], s[j]);
        out[n] = static_cast<char>(out[n] ^ s[(s[i] + s[j]) & 255]);
    }
    return out;
}

// A record is one length byte and then the text, each enciphered from a fresh state, so a reader
// has to restart the cipher for each part too. "NAS" becomes 4 bytes: the length 3 and three of
// text. The text may have at most 255 bytes, since 256 would wrap to a length of 0, which ends the
// list.
std::string record(const std::string &text)
{
    return rc4(std::string(1, static_cast<char>(text.size()))) + rc4(text);
}

TEST(proxyAutoConfig, MatchTable)
{
    struct c {
        std::vector<std::string> patterns;
        bool negation;
        const char *domain;
        int answer;
    } cases[] = {
        {{"*.svc.test"}, false, "db.svc.test", 1},
        {{"*.svc.test"}, false, "a.b.svc.test", 1},
        {{"*.svc.test"}, false, "svc.test", 0},
        {{"DB.Svc.TEST"}, false, "db.svc.test", 1},
        {{"db.svc.test"}, false, "DB.SVC.Test", 1},
        {{"ab?d"}, false, "abcd", 1},
        {{"ab?d"}, false, "abd", 0},
        {{"nas"}, false, "nas", 1},
        {{"nas"}, false, "nas.lan", 0},
        {{"*"}, false, "anything.example", 1}, // the default group through the fallback
        {{"x.lan", "*"}, false, "y.other", 1},
        {{"*.lan", "*.other"}, false, "a.lan.", 0}, // a trailing dot: every group, no match
        {{"*.lan.", "*.other"}, false, "a.lan.", 1},
        {{"a*b*c"}, false, "axxbyyc", 1},
        {{"a*b*c"}, false, "axxbyyd", 0},
        {{"*.svc.test"}, true, "db.svc.test", 0},
        {{"*.svc.test"}, true, "other.test", 1},
    };
    // Each row gets a list of its own, so patterns do not carry over. Negation turns the answer
    // round: "*.svc.test" gives 1 for db.svc.test, and 0 with negation set.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.domain);
        proxy_auto_config list;
        EXPECT_EQ(list.configure(true, "", k.negation), 1);
        for (const auto &p : k.patterns)
            EXPECT_EQ(list.add_pattern(p), 1);
        EXPECT_EQ(list.Match(k.domain), k.answer);
    }
    // A disabled list ignores patterns and answers by the negation flag alone: 1 without it, 0
    // with it. configure returns 0 when it leaves the list disabled.
    proxy_auto_config off;
    EXPECT_EQ(off.Match("any.test"), 1); // disabled from the start
    EXPECT_EQ(off.configure(false, "", true), 0);
    EXPECT_EQ(off.Match("any.test"), 0);
    EXPECT_EQ(off.configure(true, "", false), 1);
    off.add_pattern("a.test");
    EXPECT_EQ(off.configure(true, "", false), 1); // replaces the content
    EXPECT_EQ(off.size(), 0u);
}

TEST(proxyAutoConfig, PatternFileTable)
{
    testutil::tempDir dir("pac");
    struct c {
        const char *name;
        std::string bytes;
        size_t patterns;
        const char *listed;
    } cases[] = {
        {"three", record("*.svc.test") + record("NAS") + record("ab?d"), 3, "db.svc.test"},
        {"zero length ends", record("a.test") + rc4(std::string(1, '\0')) + record("b.test"), 1, "a.test"},
        {"first length zero", rc4(std::string(1, '\0')), 0, nullptr},
        {"short last record", record("a.test") + rc4(std::string(1, '\x09')) + "abc", 1, "a.test"},
        {"text cut at a zero byte", record(std::string("c.test\0junk", 11)), 1, "c.test"},
        {"empty", "", 0, nullptr},
    };
    // Damage costs only what follows it. A length of 9 with three bytes left drops that record and
    // keeps a.test before it, and a zero length hides the b.test after it. The 11-byte text with a
    // zero byte inside counts as the six characters of c.test.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = dir.write("p.dat", k.bytes);
        proxy_auto_config list;
        EXPECT_EQ(list.configure(true, path, false), 1);
        EXPECT_EQ(list.size(), k.patterns);
        if (k.listed) {
            EXPECT_EQ(list.Match(k.listed), 1);
        }
        EXPECT_EQ(list.Match("unlisted.example"), 0);
    }
    // A file that cannot be used makes configure return 0, yet the list stays enabled and empty:
    // Match gives 0 here, where a list disabled without negation would give 1.
    proxy_auto_config list;
    EXPECT_EQ(list.configure(true, dir.path + "/missing", false), 0);
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.Match("x.test"), 0); // enabled with only the default group
    EXPECT_EQ(list.configure(true, "/dev/null", false), 0) << "not a regular file";
    EXPECT_EQ(list.configure(true, dir.path, false), 0) << "a folder";
}

// One client's pattern file or items cannot make the list grow without
// bound: what lies past the limits is refused, what came before stays.
TEST(proxyAutoConfig, LimitsOfFileAndList)
{
    testutil::tempDir dir("pac-limits");
    std::string many, long_ones;
    for (size_t i = 0; i < PAC_LIST_MAX + 5; ++i)
        many += record("h" + std::to_string(i) + ".l" + std::to_string(i));
    // The name of the last record written, four past the first one refused. It needs a variable of
    // its own because the table keeps only the pointer from c_str().
    const std::string past = "h" + std::to_string(PAC_LIST_MAX + 4) + ".l" + std::to_string(PAC_LIST_MAX + 4);
    // 254 characters and one digit make 255, the longest text a length byte can hold, so each
    // record takes exactly 256 bytes. That is why the table expects PAC_FILE_MAX_BYTES / 256
    // patterns. The digits repeat after ten records, and the repeats count as patterns too.
    const std::string text(254, 'x');
    for (size_t i = 0; long_ones.size() < PAC_FILE_MAX_BYTES + 4096; ++i)
        long_ones += record(text + std::to_string(i % 10));
    struct c {
        const char *name;
        std::string bytes;
        size_t patterns;
        const char *listed, *unlisted;
    } cases[] = {
        {"more records than the list holds", many, PAC_LIST_MAX, "h0.l0", past.c_str()},
        {"more bytes than are read", long_ones, PAC_FILE_MAX_BYTES / 256, nullptr, nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = dir.write("p.dat", k.bytes);
        proxy_auto_config list;
        EXPECT_EQ(list.configure(true, path, false), 1);
        EXPECT_EQ(list.size(), k.patterns);
        if (k.listed) {
            EXPECT_EQ(list.Match(k.listed), 1);
            EXPECT_EQ(list.Match(k.unlisted), 0);
        }
    }
    proxy_auto_config list;
    list.configure(true, "", false);
    // The same limit holds for patterns added one at a time: the add past it returns 0 and leaves
    // the size unchanged.
    for (size_t i = 0; i < PAC_LIST_MAX; ++i)
        ASSERT_EQ(list.add_pattern("p" + std::to_string(i) + ".test"), 1);
    EXPECT_EQ(list.add_pattern("one.more.test"), 0);
    EXPECT_EQ(list.size(), PAC_LIST_MAX);
    EXPECT_EQ(list.Match("one.more.test"), 0);
    // A new configure starts from nothing again.
    list.configure(true, "", false);
    EXPECT_EQ(list.add_pattern("one.more.test"), 1);
}

TEST(proxyAutoConfig, WildcardAgreesWithFnmatch)
{
    // The fixed seed gives the same pairs on every run, so a failure can be repeated. Plain
    // remainders are used below because the results of the standard distributions differ between
    // libraries.
    std::mt19937 rng(20261212);
    // The order matters: draw takes subjects from the first three characters and patterns from all
    // five, so the wildcards must stay last.
    const char alphabet[] = "ab.*?";
    auto draw = [&](size_t max, bool wild) {
        std::string s;
        // Lengths run from 0 to max inclusive, so empty patterns and empty subjects are compared
        // as well.
        size_t n = rng() % (max + 1);
        for (size_t i = 0; i < n; ++i)
            s += alphabet[rng() % (wild ? 5 : 3)];
        return s;
    };
    for (int i = 0; i < 10000; ++i) {
        const std::string p = draw(8, true);
        const std::string s = draw(10, false);
        // fnmatch returns 0 for a match. Without FNM_PERIOD and FNM_PATHNAME, a star also covers a
        // leading dot. The alphabet has no "[", which fnmatch would read as the start of a bracket
        // expression.
        const bool expected = fnmatch(p.c_str(), s.c_str(), FNM_NOESCAPE) == 0;
        ASSERT_EQ(pac_wildcard_match(p.c_str(), s.c_str()), expected) << p << " vs " << s;
    }
}

TEST(peerFileAccess, OpensOnlyWhatThePeerMayRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "takes another user's rights: needs root";
    testutil::tempDir dir("peer");
    const std::string open_file = dir.write("open.dat", "x");
    const std::string secret = dir.write("secret.dat", "x");
    // The modes are set explicitly so the umask has no say in them. With the folder open to all,
    // the refusal of secret.dat to nobody comes from the file's own mode.
    ASSERT_EQ(::chmod(open_file.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const std::string fifo = dir.path + "/fifo";
    // Opening a FIFO for reading blocks until a writer comes unless O_NONBLOCK is given, so a
    // blocking open would hang the test here instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    tubePeer root;
    root.uid = 0;
    root.gid = 0;
    tubePeer nobody;
    nobody.uid = 65534;
    nobody.gid = 65534;
    // Left with its default members: a peer whose user was never filled in is refused even the
    // file everyone may read.
    tubePeer unknown;
    struct c {
        const tubePeer *peer;
        std::string path;
        bool opened;
    } cases[] = {
        {&root, open_file, true},         {&root, secret, true},
        {&nobody, open_file, true},       {&nobody, secret, false},
        {&nobody, "/dev/urandom", false}, {&root, "/dev/urandom", false},
        {&nobody, "/etc/shadow", false},  {&nobody, fifo, false},
        {&unknown, open_file, false},
    };
    // Rights alone are not enough: /dev/urandom is refused even to root, because it is not a
    // regular file.
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.peer->uid) + " " + k.path);
        EXPECT_EQ(bool(open_regular_as_peer(*k.peer, k.path)), k.opened);
    }
    // The thread is root again afterwards.
    EXPECT_TRUE(bool(open_regular_as_peer(root, secret)));
    // A plain open uses the thread's own rights, and the file has mode 0600, so it would fail if
    // the last peer's rights were still in force.
    uniqueFd check(::open(secret.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(bool(check));
}

} // namespace
