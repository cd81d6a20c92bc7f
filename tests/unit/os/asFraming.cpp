// AS packet framing against an independent peer (tests/peers/asframe.cpp,
// OpenSSL AES), in a private network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os/asFraming.h"
#include "os/communication.h"
#include "privateNetns.h"
#include "testUtil.h"

namespace {

// The UP pair enciphers what the connection sends and the DOWN pair what the peer sends. They
// differ, so a mix-up of the directions would show. The peer gets them as hex arguments, the
// connection as bytes.
const char *KEY_UP = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char *IV_UP = "f0e0d0c0b0a090807060504030201000";
const char *KEY_DOWN = "8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";
const char *IV_DOWN = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

uint32_t crc_of(const std::string &s)
{
    return as_data_crc(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

TEST(asHeader, EncodesTheSenderLayout)
{
    // In wire order: version, command (2 bytes), length (2), result (2), CRC (4), flags, then the
    // length's high byte; numbers go high byte first. The CRC of "abc" is spelled out in the
    // expected bytes, so this case checks the checksum as well as its place.
    struct {
        const char *what;
        asPacketHeader h;
        std::vector<uint8_t> wire;
    } cases[] = {
        {"command 12, no data", {3, 12, 0, 0, 0, 0}, {3, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"abc with its CRC",
         {3, 0x1234, 3, 0, crc_of("abc"), 0},
         {3, 0x12, 0x34, 0, 3, 0, 0, 0x35, 0x24, 0x41, 0xC2, 0, 0, 0, 0, 0}},
        // Only the result's low 8 bits and the length's low 16 bits are sent;
        // the flags byte is never set by a sender.
        {"result and length truncated",
         {3, 1, 0x1FFFF, 0x1234, 0, 0xFF},
         {3, 0, 1, 0xFF, 0xFF, 0, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (auto &c : cases) {
        uint8_t out[AS_HEADER_LEN];
        as_encode_header(c.h, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + AS_HEADER_LEN), c.wire) << c.what;
    }
}

TEST(asHeader, DecodesTheLongLengthFlag)
{
    // The byte after the flags counts as bits 16 to 23 of the length only when flag 0x02 is set.
    // With high byte 0x01 and low bytes 02 03 the length is 0x0203 without the flag and 0x10203
    // with it.
    struct {
        uint8_t flags, high;
        uint32_t length;
    } cases[] = {{0x00, 0x01, 0x0203}, {0x02, 0x01, 0x10203}, {0x02, 0xFF, 0xFF0203}};
    for (auto &c : cases) {
        uint8_t in[AS_HEADER_LEN] = {3, 0, 7, 0x02, 0x03, 0x12, 0x34, 1, 2, 3, 4, c.flags, c.high};
        asPacketHeader h;
        ASSERT_TRUE(as_decode_header(in, sizeof in, h));
        EXPECT_EQ(h.length, c.length);
        EXPECT_EQ(h.command, 7);
        // All 16 bits of the result are read, although the encoder fills only the low 8.
        EXPECT_EQ(h.result, 0x1234);
        EXPECT_EQ(h.crc, 0x01020304u);
    }
    asPacketHeader h;
    // One byte short of a header.
    uint8_t short_in[15] = {3};
    EXPECT_FALSE(as_decode_header(short_in, sizeof short_in, h));
}

TEST(asHeader, WireLengthPadsOnlyWhenEnciphered)
{
    // Enciphered lengths round up to the next multiple of 16, and 0 stays 0. At 65535 the result
    // no longer fits in 16 bits.
    EXPECT_EQ(as_wire_length(20, true), 32u);
    EXPECT_EQ(as_wire_length(32, true), 32u);
    EXPECT_EQ(as_wire_length(0, true), 0u);
    EXPECT_EQ(as_wire_length(65535, true), 65536u);
    EXPECT_EQ(as_wire_length(20, false), 20u);
}

// The peer process and a connected communicationServer.
class framing : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        std::string why;
        // A skip leaves SetUp here, with pid still -1; TearDown runs all the same and relies on
        // that.
        if (!enter_private_netns(&why))
            GTEST_SKIP() << "needs a private network namespace: " << why;
        keyed = GetParam();
        std::string peer = std::string(OSTREL_BINARY_DIR) + "/tests/peer_asframe";
        int out[2];
        // Both ends close on exec. The copy that dup2 makes does not carry the flag, so the peer
        // keeps the pipe only as its standard output.
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], 1);
            if (keyed)
                execl(peer.c_str(), peer.c_str(), KEY_UP, IV_UP, KEY_DOWN, IV_DOWN, nullptr);
            else
                execl(peer.c_str(), peer.c_str(), nullptr);
            // Reached only when exec failed. _exit leaves without running the exit handlers or
            // flushing the buffers copied from the test process.
            _exit(127);
        }
        ::close(out[1]);
        char line[64] = {};
        size_t got = 0;
        // Reads one byte at a time up to the newline. The limit leaves the last zero of `line` in
        // place, so the text stays terminated. If the peer dies, read returns 0, because the
        // parent has closed its own write end.
        while (got < sizeof line - 1) {
            ssize_t n = ::read(out[0], line + got, 1);
            if (n <= 0 || line[got] == '\n')
                break;
            got += static_cast<size_t>(n);
        }
        ::close(out[0]);
        char *end = nullptr;
        // "PORT 40123" gives 40123. Without the prefix `end` stays null, and without digits it
        // stays at line + 5; the check below refuses both.
        const unsigned long port = std::strncmp(line, "PORT ", 5) == 0 ? std::strtoul(line + 5, &end, 10) : 0;
        ASSERT_TRUE(end != nullptr && end != line + 5 && port <= 65535) << "peer did not start: " << peer;
        ipAddress lo{};
        ASSERT_TRUE(ipAddress::parse(lo, "127.0.0.1"));
        // Starts as true, so the check after connecting shows that the call cleared it.
        bool unreachable = true;
        ASSERT_TRUE(conn.connect(lo, htons(static_cast<uint16_t>(port)), {100, 20}, &unreachable));
        EXPECT_FALSE(unreachable);
        if (keyed) {
            auto ku = testutil::unhex(KEY_UP), iu = testutil::unhex(IV_UP), kd = testutil::unhex(KEY_DOWN),
                 id = testutil::unhex(IV_DOWN);
            conn.set_encrypt_key(ku.data(), iu.data());
            conn.set_decrypt_key(kd.data(), id.data());
        }
    }

    void TearDown() override
    {
        conn.close();
        // With pid at -1, kill would signal every process this one may signal, so it must not run
        // unless fork succeeded. waitpid then collects the child, leaving no zombie behind.
        if (pid > 0) {
            int status = 0;
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
        }
    }

    // Sends `cmd` with `data` and reads the answer of command `cmd`.
    asReadResult exchange(uint16_t cmd, const std::vector<uint8_t> &data, std::vector<uint8_t> &reply,
                          waitTimeout wait = {100, 50}, uint16_t *result = nullptr)
    {
        // A failed send is reported with ADD_FAILURE because the ASSERT macros return nothing and
        // cannot be used in a function that returns a value.
        if (conn.send_message(cmd, static_cast<uint32_t>(data.size()), 0, data.data(), wait) !=
            commResult::ok) {
            ADD_FAILURE() << "send of command " << cmd << " failed";
            return asReadResult::error;
        }
        return read(cmd, reply, wait, result);
    }

    // Hides the system's read inside this class, which is why SetUp writes ::read. A `cmd` of 0
    // takes any command. Besides fetching a packet it checks the buffer rules on each call: a
    // terminating zero after the data, and no buffer when there is no data.
    asReadResult read(uint16_t cmd, std::vector<uint8_t> &reply, waitTimeout wait, uint16_t *result = nullptr)
    {
        // read_message takes the expected command in `c` and the result comes back in `r`.
        uint16_t c = cmd, r = 0xFFFF;
        uint32_t len = 0;
        asPacketData data;
        asReadResult code = conn.read_message(c, len, r, data, wait);
        reply.clear();
        if (code == asReadResult::ok && len != 0) {
            EXPECT_EQ(data.bytes.size(), len);
            reply.assign(data.bytes.begin(), data.bytes.end());
            // The zero lies one past the counted bytes: the size is `len`, but the buffer holds at
            // least one byte more.
            EXPECT_EQ(data.bytes.data()[len], 0) << "terminating zero";
        } else {
            // A good packet with length 0 comes here too, not only the failures.
            EXPECT_TRUE(data.empty() && !data.owned) << "no buffer on code " << code_of(code);
        }
        if (result)
            *result = r;
        return code;
    }

    // Asks the peer for its counters as text. The request does not count itself: after 500 packets
    // the answer says packets=500. It reads from the connection, so no other thread may be reading
    // at the time.
    std::string stats()
    {
        std::vector<uint8_t> r;
        EXPECT_EQ(exchange(0x7005, {}, r), asReadResult::ok);
        return std::string(r.begin(), r.end());
    }

    // High byte first, the form in which the peer's delay commands take their milliseconds: 300
    // becomes 00 00 01 2C.
    static std::vector<uint8_t> be32(uint32_t v)
    {
        return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    }

    bool keyed = false;
    // -1 until the fork, which TearDown takes as no child to stop.
    pid_t pid = -1;
    communicationServer conn;
};

// Data that can be worked out again from the sequence number, so nothing sent has to be kept:
// pattern(1, 3) is 13, 20, 27. Numbers 256 apart give the same bytes, so the command and the
// length are compared as well.
std::vector<uint8_t> pattern(uint32_t seq, uint32_t len)
{
    std::vector<uint8_t> v(len);
    for (uint32_t i = 0; i < len; ++i)
        v[i] = static_cast<uint8_t>(seq * 13 + i * 7);
    return v;
}

// Three threads send on one connection while a fourth reads the echoes. If the bytes of two
// packets mixed, or were enciphered in another order than they were sent, the peer's counters or
// the echoes would show it.
TEST_P(framing, ManySendersKeepTheStreamWhole)
{
    constexpr uint32_t total = 500, threads = 3;
    std::vector<uint32_t> lengths(total);
    std::mt19937 rng(1234);
    // The first six lengths are the edges: none, one, around a cipher block, and the largest. The
    // rest come from a fixed seed, so they are the same on each run.
    for (uint32_t i = 0; i < total; ++i)
        lengths[i] = i < 6 ? std::vector<uint32_t>{0, 1, 15, 16, 17, 65535}[i] : rng() % 65536;

    std::atomic<uint32_t> received{0}, bad{0};
    // Must run while the senders do: the peer echoes what it gets, and unread echoes would fill
    // the socket buffers and stall both directions.
    std::thread reader([&] {
        std::vector<bool> seen(total);
        while (received < total) {
            // Set to 0 on each pass, since read_message leaves the received command here and would
            // otherwise wait for that one next.
            uint16_t cmd = 0, result = 0;
            uint32_t len = 0;
            asPacketData data;
            asReadResult code = conn.read_message(cmd, len, result, data, {100, 100});
            // Stops at once; `received` then stays below the total, so the test fails instead of
            // reading on.
            if (code != asReadResult::ok) {
                bad++;
                break;
            }
            // Unsigned, so a command below 0x1000 wraps to a huge number and fails the range test,
            // which comes first and guards the indexing after it.
            uint32_t seq = cmd - 0x1000u;
            bool ok = seq < total && !seen[seq] && len == lengths[seq] && result == 0 &&
                      (len == 0 || std::memcmp(data.bytes.data(), pattern(seq, len).data(), len) == 0);
            // An echo that came twice is bad as well, since its `seen` entry is already set.
            if (!ok)
                bad++;
            if (seq < total)
                seen[seq] = true;
            received++;
        }
    });
    std::vector<std::thread> senders;
    std::atomic<uint32_t> send_fail{0};
    for (uint32_t t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            // Each thread takes every third number: thread 1 sends 1, 4, 7 and so on, so no number
            // is sent twice.
            for (uint32_t seq = t; seq < total; seq += threads) {
                auto d = pattern(seq, lengths[seq]);
                if (conn.send_message(static_cast<uint16_t>(0x1000 + seq), lengths[seq], 0,
                                      d.empty() ? nullptr : d.data(), {100, 100}) != commResult::ok)
                    send_fail++;
            }
        });
    for (auto &s : senders)
        s.join();
    reader.join();
    EXPECT_EQ(send_fail.load(), 0u);
    EXPECT_EQ(received.load(), total);
    EXPECT_EQ(bad.load(), 0u);
    // Asked only after the reader has ended, because the answer arrives on the same connection.
    EXPECT_NE(stats().find("packets=500 crc_errors=0 header_errors=0"), std::string::npos);
}

TEST_P(framing, PaddingOnTheWire)
{
    struct {
        uint32_t length;
        unsigned keyed_wire, plain_wire;
    } cases[] = {{20, 48, 36}, {32, 48, 48}, {0, 16, 16}, {1, 32, 17}};
    // The wire size is the 16-byte header plus the data: 20 bytes make 16 + 32 = 48 when keyed and
    // 36 when plain. A packet without data is its header alone in both.
    for (auto &c : cases) {
        std::vector<uint8_t> r;
        ASSERT_EQ(exchange(0x1001, pattern(1, c.length), r), asReadResult::ok);
        EXPECT_EQ(r, pattern(1, c.length));
        // "packets=N crc_errors=N header_errors=N last_wire=N"
        std::string s = stats();
        const size_t at = s.find("last_wire=");
        ASSERT_NE(at, std::string::npos) << s;
        // 10 is the length of "last_wire=".
        const unsigned long wire = std::strtoul(s.c_str() + at + 10, nullptr, 10);
        EXPECT_EQ(wire, keyed ? c.keyed_wire : c.plain_wire) << "length " << c.length;
    }
}

TEST_P(framing, FlippedByteIsACrcFailureAndTheStreamGoesOn)
{
    std::vector<uint8_t> r;
    EXPECT_EQ(exchange(0x7001, pattern(2, 100), r), asReadResult::crc_mismatch);
    EXPECT_TRUE(r.empty());
    // The damaged packet was consumed whole, so the next exchange finds its header where it should
    // be and, when keyed, the chain in step.
    EXPECT_EQ(exchange(0x1002, pattern(3, 50), r), asReadResult::ok);
    EXPECT_EQ(r, pattern(3, 50));
}

TEST_P(framing, RefusedSendsPutNothingOnTheWire)
{
    // One byte more than the 16-bit length field can hold. The second refusal is for a length
    // without data.
    std::vector<uint8_t> big(65536, 1);
    EXPECT_EQ(conn.send_message(0x1003, 65536, 0, big.data(), {100, 10}), commResult::error);
    EXPECT_EQ(conn.send_message(0x1003, 10, 0, nullptr, {100, 10}), commResult::error);
    std::vector<uint8_t> r;
    EXPECT_EQ(exchange(0x1004, pattern(4, 65535), r), asReadResult::ok);
    EXPECT_EQ(r, pattern(4, 65535));
    // Only the good packet was counted. When keyed, it also shows that the refused sends did not
    // move the cipher chain, or the peer could not have read it.
    EXPECT_NE(stats().find("packets=1 crc_errors=0 header_errors=0"), std::string::npos);
}

TEST_P(framing, SlowHeaderArrivesWholeOrBreaksTheStream)
{
    std::vector<uint8_t> r;
    // A pause of 300 ms inside the header, reader slices of 100 ms: the rest of
    // the header belongs to the same packet.
    ASSERT_EQ(exchange(0x7002, be32(300), r, {100, 10}), asReadResult::ok);
    // The peer sends the request's own data back after the pause.
    EXPECT_EQ(r, be32(300));
    // A pause longer than the whole wait: the stream is reported broken, now
    // and on every later read; never a later packet taken for this one.
    ASSERT_EQ(conn.send_message(0x7002, 4, 0, be32(600).data(), {100, 10}), commResult::ok);
    EXPECT_EQ(read(0x7002, r, {50, 2}), asReadResult::error);
    // Longer than the 600 ms pause, so the rest of the packet has arrived by the next read, which
    // must still fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(read(0x7002, r, {100, 10}), asReadResult::error);
}

TEST_P(framing, StallInTheDataSectionBreaksTheStream)
{
    std::vector<uint8_t> r;
    ASSERT_EQ(conn.send_message(0x7006, 4, 0, be32(500).data(), {100, 10}), commResult::ok);
    EXPECT_EQ(read(0x7006, r, {50, 2}), asReadResult::error);
    // Even a read that takes any command gets nothing more from the stream.
    EXPECT_EQ(read(0, r, {100, 10}), asReadResult::error);
}

// The session's reader waits in single slices ({interval, 0}: one look for a
// header, then the next pass). A packet whose header has come waits for its
// rest with that slice too: a pause inside the header or the data section
// (a large push on a busy path) is not a broken stream.
TEST_P(framing, ASingleSliceReaderWaitsForThePacketsRest)
{
    std::vector<uint8_t> r;
    // One slice of 2000 ms, far longer than the 100 ms pauses below.
    const waitTimeout reader{2000, 0};
    ASSERT_EQ(conn.send_message(0x7006, 4, 0, be32(100).data(), {100, 10}), commResult::ok);
    ASSERT_EQ(read(0x7006, r, reader), asReadResult::ok);
    EXPECT_EQ(r, std::vector<uint8_t>(64, 0x5A));
    ASSERT_EQ(conn.send_message(0x7002, 4, 0, be32(100).data(), {100, 10}), commResult::ok);
    ASSERT_EQ(read(0x7002, r, reader), asReadResult::ok);
    EXPECT_EQ(r, be32(100));
}

TEST_P(framing, LongPacketGetsItsOwnBuffer)
{
    ASSERT_EQ(conn.send_message(0x7003, 0, 0, nullptr, {100, 10}), commResult::ok);
    // Too small for the 65636 bytes to come. Such a length needs the long-length flag, and
    // send_message refuses it, so the packet has to come from the peer.
    std::vector<uint8_t> mine(65535);
    asPacketData data;
    uint16_t cmd = 0x7003, result = 0;
    uint32_t len = 0;
    ASSERT_EQ(conn.read_message(cmd, len, result, data, {100, 50}, mine), asReadResult::ok);
    ASSERT_EQ(len, 65536u + 100);
    ASSERT_EQ(data.bytes.size(), len);
    ASSERT_NE(data.bytes.data(), mine.data());
    bool same = true;
    for (uint32_t i = 0; i < len; ++i)
        same = same && data.bytes[i] == static_cast<uint8_t>(i * 31 + 7);
    EXPECT_TRUE(same);
}

TEST_P(framing, CallerBufferUsedOnlyWhenPacketAndZeroFit)
{
    // The buffer must hold the wire length of the data plus the zero. 100 bytes need 101 when
    // plain but 112 + 1 = 113 when keyed, so a capacity of 101 serves only the plain run. 65535
    // bytes need 65537 when keyed, and 65535 is too little in either run.
    struct {
        uint32_t length, capacity;
        bool used;
    } cases[] = {{100, 200, true},
                 {100, 101, !GetParam()},
                 {112, 113, true},
                 {65535, 65535, false},
                 {65535, 65537, true}};
    for (auto &c : cases) {
        ASSERT_EQ(conn.send_message(0x1005, c.length, 0, pattern(5, c.length).data(), {100, 10}),
                  commResult::ok);
        std::vector<uint8_t> mine(c.capacity);
        asPacketData data;
        uint16_t cmd = 0x1005, result = 0;
        uint32_t len = 0;
        ASSERT_EQ(conn.read_message(cmd, len, result, data, {100, 50}, mine), asReadResult::ok);
        EXPECT_EQ(data.bytes.data() == mine.data(), c.used) << c.length << " in " << c.capacity;
        EXPECT_EQ(std::vector<uint8_t>(data.bytes.begin(), data.bytes.begin() + len), pattern(5, c.length));
    }
}

TEST_P(framing, OtherCommandIsSkippedWithItsData)
{
    std::vector<uint8_t> r;
    // With one more attempt the expected packet is read after the other one.
    EXPECT_EQ(exchange(0x7004, pattern(6, 30), r, {100, 5}), asReadResult::ok);
    EXPECT_EQ(r, pattern(6, 30));
    // Without: code 1, and the stream is still in step.
    ASSERT_EQ(conn.send_message(0x7004, 0, 0, nullptr, {100, 5}), commResult::ok);
    // No retries: the other packet uses up the only attempt, but it is consumed with its data, so
    // the next read finds the expected one.
    EXPECT_EQ(read(0x7004, r, {100, 0}), asReadResult::other_command);
    EXPECT_EQ(read(0x7004, r, {100, 5}), asReadResult::ok);
    EXPECT_EQ(exchange(0x1006, pattern(7, 17), r), asReadResult::ok);
    EXPECT_EQ(r, pattern(7, 17));
}

TEST_P(framing, AnyCommandWhenNoneExpected)
{
    ASSERT_EQ(conn.send_message(0x1234, 3, 0, reinterpret_cast<const uint8_t *>("abc"), {100, 5}),
              commResult::ok);
    uint16_t cmd = 0, result = 0;
    uint32_t len = 0;
    asPacketData data;
    ASSERT_EQ(conn.read_message(cmd, len, result, data, {100, 50}), asReadResult::ok);
    // The call replaces the 0 with the command that came.
    EXPECT_EQ(cmd, 0x1234);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data.bytes.data()), len), "abc");
}

TEST_P(framing, WrongVersionEndsTheStream)
{
    std::vector<uint8_t> r;
    // The first read names the cause; later ones report only the error, as the stream stays
    // broken.
    EXPECT_EQ(exchange(0x7007, {}, r), asReadResult::other_version);
    EXPECT_EQ(read(0, r, {100, 2}), asReadResult::error);
}

TEST_P(framing, SilenceTimesOutAndCloseEndsTheWait)
{
    std::vector<uint8_t> r;
    // A timeout with nothing received does not break the stream, so the next read can wait again.
    EXPECT_EQ(read(0, r, {50, 3}), asReadResult::timeout);
    // The pause lets the main thread enter its read first, so the close comes in the middle of the
    // wait.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        conn.close();
    });
    // This wait could last 100 slices of 100 ms; the close has to end it with an error, not a
    // timeout.
    EXPECT_EQ(read(0, r, {100, 100}), asReadResult::error);
    closer.join();
    EXPECT_EQ(conn.send_message(0x1000, 0, 0, nullptr, {100, 1}), commResult::error);
}

// Runs each test twice, with names ending in /keyed and /plain.
INSTANTIATE_TEST_SUITE_P(asFraming, framing, ::testing::Values(true, false),
                         [](const auto &p) { return p.param ? "keyed" : "plain"; });

} // namespace
