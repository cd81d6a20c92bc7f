/*
 * Drives HTTP sessions against a forked HTTPS peer and checks return values, bodies, headers and
 * log lines. The suite set-up makes a temporary directory, starts the peer on it, reads the port
 * from the peer's first output line and sends the log to the same directory. The tests build their
 * URLs from that port and choose the verification result by the CA file they pass. Directory,
 * process id, pipe end and port are static and shared by the tests, and the tear-down ends the
 * peer before it deletes the directory.
 */
#include "foundation/httpSession.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/logger.h"
#include "testUtil.h"

// Runs against tests/peers/httpsPeer.py: an HTTPS server on 127.0.0.1 with a
// throw-away CA made at start-up.

namespace {

// Builds the text the peer is expected to serve for /file: 400 lines of 27 bytes, 10800 in all.
// Both sides must agree byte for byte, because resumed and truncated replies are checked as
// substrings of it.
std::string file_body()
{
    std::string s;
    char line[64];
    for (int i = 0; i < 400; ++i) {
        snprintf(line, sizeof line, "line %04d of the test file\n", i);
        s += line;
    }
    return s;
}

// Collects what callback mode delivers. write is static so that it fits a plain function pointer,
// and it finds its object through the user pointer.
struct sink {
    std::string text;
    bool abort_after_first = false;
    static int32_t write(void* user, const char* data, size_t len, httpsession*)
    {
        auto* s = static_cast<sink*>(user);
        s->text.append(data, len);
        // libcurl takes any count other than the one it offered as a write error, so len - 1 stops
        // the transfer. The chunk has been appended by then.
        return s->abort_after_first ? int32_t(len) - 1 : int32_t(len);
    }
};

class httpSessionTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array.
        char tmpl[] = "/tmp/ostrel-http-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;

        // to_peer becomes the child's stdin and from_peer its stdout; index 0 is the read end,
        // index 1 the write end.
        int to_peer[2], from_peer[2];
        ASSERT_EQ(pipe(to_peer), 0);
        ASSERT_EQ(pipe(from_peer), 0);
        peer = fork();
        ASSERT_GE(peer, 0);
        if (peer == 0) {
            dup2(to_peer[0], 0);
            dup2(from_peer[1], 1);
            // If the child kept the write end of its own stdin, it would never see end of file
            // when the parent closes its copy.
            close(to_peer[1]);
            close(from_peer[0]);
            std::string script = std::string(OSTREL_SOURCE_DIR) + "/tests/peers/httpsPeer.py";
            execlp("python3", "python3", script.c_str(), dir.c_str(), (char*)nullptr);
            // Reached only if execlp fails. _exit skips the exit handlers and stdio buffers copied
            // from the test process.
            _exit(127);
        }
        close(to_peer[0]);
        // With the parent's copy of the write end closed, a peer that dies early gives fgets an
        // end of file instead of a hang.
        close(from_peer[1]);
        peer_stdin = to_peer[1];
        FILE* out = fdopen(from_peer[0], "r");
        ASSERT_NE(out, nullptr);
        char line[32] = {};
        // Blocks until the peer has printed its port, so no test connects before that.
        ASSERT_NE(fgets(line, sizeof line, out), nullptr) << "the HTTPS peer did not start";
        // Also closes from_peer[0], which the stream owns since fdopen.
        fclose(out);
        port = atoi(line);
        ASSERT_GT(port, 0);

        logger& log = logger::instance();
        log.set_location(dir.c_str(), "http");
        // The tests search the log for success and failure lines, so the mask and the threshold
        // are set before any session runs.
        log.set_module_mask(0xffffffffu);
        log.set_threshold(LL_D);
    }

    static void TearDownTestSuite()
    {
        logger::instance().set_threshold(0);
        if (peer_stdin >= 0)
            close(peer_stdin); // the peer ends when its stdin closes
        // peer is -1 when the set-up stopped before the fork, and kill(-1) would signal every
        // process this user may signal.
        if (peer > 0) {
            kill(peer, SIGTERM);
            waitpid(peer, nullptr, 0);
        }
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }

    static std::string url(const char* path) { return "https://127.0.0.1:" + std::to_string(port) + path; }
    static std::string ca() { return dir + "/ca.pem"; }
    static std::string foreign() { return dir + "/foreign.pem"; }
    static std::string log_text() { return testutil::read_file(logger::instance().current_file_name()); }

    static inline std::string dir;
    // The -1 defaults let the tear-down tell which set-up steps were reached, since it also runs
    // after a failed set-up.
    static inline pid_t peer = -1;
    static inline int peer_stdin = -1;
    static inline int port = 0;
};

} // namespace

TEST_F(httpSessionTest, getFollowsTheTlsRuleAndStatus)
{
    const std::string body = file_body();
    // Error code 60 is libcurl's failed peer verification. A non-zero resume asks for the file
    // from that byte on, so the body expected for 1000 is the text without its first 1000 bytes.
    struct {
        const char* name;
        const char* path;
        int64_t resume;
        std::string ca_file;
        bool ok;
        std::string want_body;
        std::string want_log; // a line fragment, with %u for the URL
    } cases[] = {
        {"our CA verifies", "/file", 0, ca(), true, body, "get %u succ."},
        {"a foreign CA fails", "/file", 0, foreign(), false, "",
         "get %u(" + foreign() + ") fail, the error code is 60."},
        {"no CA file: not verified", "/file", 0, "", true, body, "get %u succ."},
        {"resume answered 206", "/file", 1000, ca(), true, body.substr(1000), "get %u succ."},
        {"404 fails", "/missing", 0, ca(), false, "not here\n", "server response 404 when downloading %u"},
        {"gzip body is decoded", "/gzip", 0, ca(), true, body, "get %u succ."},
        // libcurl's "partial file": the status decides, what arrived is kept.
        {"fewer bytes than announced", "/truncated", 0, ca(), true, body.substr(0, 1000), "get %u succ."},
    };
    // One session runs all cases, so each also checks that the previous reply is cleared: the
    // foreign CA case expects an empty body right after a full one.
    httpsession s;
    ASSERT_TRUE(s.init(nullptr, nullptr, 5, 10));
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string u = url(c.path);
        EXPECT_EQ(s.get(u, httpsession::MODE_BODY, c.resume, c.ca_file), c.ok);
        EXPECT_EQ(s.response_body, c.want_body);
        std::string want = c.want_log;
        // Each want_log needs a %u; without one, find gives npos and replace throws.
        want.replace(want.find("%u"), 2, u);
        EXPECT_NE(log_text().find(want), std::string::npos) << want;
    }

    // The loop ended with a plain, unresumed request, so the missing 200 below shows that older
    // headers are dropped.
    ASSERT_TRUE(s.get(url("/file"), httpsession::MODE_BODY, 1000, ca()));
    EXPECT_NE(s.response_header.find("206"), std::string::npos); // headers of the latest response
    EXPECT_EQ(s.response_header.find(" 200 "), std::string::npos);
    // Started at -1 so that positive values must have been written by the call.
    double speed = -1, total = -1;
    s.get_transfer_info(speed, total);
    EXPECT_GT(speed, 0);
    EXPECT_GT(total, 0);
}

TEST_F(httpSessionTest, postKeepsTheBodyWhateverTheStatus)
{
    httpsession s;
    ASSERT_TRUE(s.init(nullptr, nullptr, 5, 10));
    // A resume offset left by an earlier get must not leak into the post.
    ASSERT_TRUE(s.get(url("/file"), httpsession::MODE_BODY, 1000, ca()));

    EXPECT_TRUE(s.post(url("/check"), "{\"v\":1}", httpsession::MODE_BODY, ca()));
    EXPECT_EQ(s.response_body, "echo:{\"v\":1}");
    // Unlike get, which fails on the 404 above, post reports success here and leaves judging the
    // reply to the caller.
    EXPECT_TRUE(s.post(url("/fail500"), "abc", httpsession::MODE_BODY, ca()));
    EXPECT_EQ(s.response_body, "refused:abc");

    EXPECT_FALSE(s.post(url("/check"), "x", httpsession::MODE_BODY, foreign()));
    EXPECT_NE(log_text().find("post " + url("/check") + "(" + foreign() + ") fail, the error code is 60."),
              std::string::npos);
    EXPECT_NE(log_text().find("post " + url("/check") + " succ."), std::string::npos);

    // A get after a post is a plain GET again.
    ASSERT_TRUE(s.get(url("/file"), httpsession::MODE_BODY, 0, ca()));
    // A leftover post body or method would change the reply, and so would the offset of 1000 used
    // earlier.
    EXPECT_EQ(s.response_body, file_body());
}

TEST_F(httpSessionTest, callbackModeAndSessionSetUp)
{
    sink out;
    httpsession s;
    // The address is from a range reserved for documentation, so the gets below could not succeed
    // through it.
    s.set_proxy("192.0.2.1", 0, 0); // port 0: no proxy
    ASSERT_TRUE(s.init(&sink::write, &out, 5, 10));
    ASSERT_TRUE(s.init(&sink::write, &out, 5, 10)); // a second init replaces the first handle
    ASSERT_TRUE(s.get(url("/file"), httpsession::MODE_CALLBACK, 0, ca()));
    EXPECT_EQ(out.text, file_body());
    EXPECT_TRUE(s.response_body.empty());

    // A resumed download appends the rest to what the caller already holds.
    out.text = file_body().substr(0, 1234);
    // The peer sends the remaining 10800 - 1234 = 9566 bytes, which the sink appends to the part
    // already there.
    ASSERT_TRUE(s.get(url("/file"), httpsession::MODE_CALLBACK, 1234, ca()));
    EXPECT_EQ(out.text, file_body());

    // A callback that takes less than it is given aborts the transfer.
    out = sink{};
    out.abort_after_first = true;
    EXPECT_FALSE(s.get(url("/file"), httpsession::MODE_CALLBACK, 0, ca()));
    // 23 is libcurl's write error, the result of the short count returned by the sink.
    EXPECT_NE(log_text().find("fail, the error code is 23."), std::string::npos);

    // Callback mode without a callback refuses the data instead of losing it.
    httpsession bare;
    ASSERT_TRUE(bare.init(nullptr, nullptr, 5, 10));
    EXPECT_FALSE(bare.get(url("/file"), httpsession::MODE_CALLBACK, 0, ca()));

    // No server: a connect error, and no session at all.
    httpsession none;
    // No init has run, so the get must fail without a handle to work with.
    EXPECT_FALSE(none.get(url("/file"), httpsession::MODE_BODY, 0, ca()));
    ASSERT_TRUE(none.init(nullptr, nullptr, 2, 4));
    // Nothing is expected to listen on port 1, so the connection fails before any TLS or HTTP
    // exchange.
    EXPECT_FALSE(none.get("https://127.0.0.1:1/file", httpsession::MODE_BODY, 0, ca()));
}

TEST_F(httpSessionTest, oversizedRepliesFail)
{
    // The first case shows that the body limit counts decoded bytes, not the few that cross the
    // wire.
    struct {
        const char* name;
        const char* path;
        std::string want_log;
    } cases[] = {
        {"a small gzip reply that decodes past the body limit", "/bomb",
         "response body exceeds " + std::to_string(httpsession::MAX_BODY_BYTES) + " bytes"},
        {"header lines past the header limit", "/bigheaders",
         "response headers exceed " + std::to_string(httpsession::MAX_HEADER_BYTES) + " bytes"},
    };
    httpsession s;
    ASSERT_TRUE(s.init(nullptr, nullptr, 5, 10));
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(s.get(url(c.path), httpsession::MODE_BODY, 0, ca()));
        // The limits bind what is stored too: even after a failed transfer neither string has
        // grown past its maximum.
        EXPECT_LE(s.response_body.size(), httpsession::MAX_BODY_BYTES);
        EXPECT_LE(s.response_header.size(), httpsession::MAX_HEADER_BYTES);
        EXPECT_NE(log_text().find(c.want_log), std::string::npos) << c.want_log;
    }
    // The session stays usable after an aborted transfer.
    ASSERT_TRUE(s.get(url("/file"), httpsession::MODE_BODY, 0, ca()));
    EXPECT_EQ(s.response_body, file_body());

    // Callback mode (a download streamed to a file) has no limit of its own.
    struct counter {
        // Counts instead of storing, so the large download needs no matching buffer. all_zero
        // stays false after the first byte that is not zero.
        size_t bytes = 0;
        bool all_zero = true;
        static int32_t write(void* user, const char* data, size_t len, httpsession*)
        {
            auto* c = static_cast<counter*>(user);
            for (size_t i = 0; i < len; ++i)
                c->all_zero = c->all_zero && data[i] == 0;
            c->bytes += len;
            return int32_t(len);
        }
    } got;
    httpsession d;
    ASSERT_TRUE(d.init(&counter::write, &got, 5, 30));
    EXPECT_TRUE(d.get(url("/bomb"), httpsession::MODE_CALLBACK, 0, ca()));
    // 17 << 20 is 17825792 bytes, the full decoded size of the reply that failed in body mode.
    EXPECT_EQ(got.bytes, size_t(17) << 20);
    EXPECT_TRUE(got.all_zero);
}
