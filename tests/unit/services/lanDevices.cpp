// LAN device protocol: the packet and the proof, the asking side against a
// scripted device on the loopback of a private namespace (hostile answers
// included), the log export's stream reading and records, and the creation
// of an export file with a local user's rights.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "foundation/md5.h"
#include "foundation/rc4.h"
#include "privateNetns.h"
#include "services/deviceDiscover.h"
#include "services/discoveryPacket.h"
#include "services/exportFileOpen.h"
#include "services/exportLogClient.h"
#include "testUtil.h"

namespace {

using bytes = std::vector<uint8_t>;

// Builds a whole packet in a buffer of exactly header plus payload and trims it to the length
// reported. The payload comes back enciphered, so tests can damage single bytes of what would be
// on the wire.
bytes pack(uint8_t cmd, const std::string &payload)
{
    bytes out(DISCOVERY_HEADER_SIZE + payload.size());
    uint32_t total = 0;
    EXPECT_TRUE(pack_discovery_packet(cmd, out.data(), uint32_t(out.size()), total, payload.data(),
                                      uint32_t(payload.size())));
    out.resize(total);
    return out;
}

TEST(discoveryPacket, packAndUnpack)
{
    bytes empty = pack(DDC_DISCOVER, "");
    // An empty payload leaves both the length (bytes 2 and 3) and the CRC (bytes 4 to 7) at zero;
    // byte 1 is the command.
    EXPECT_EQ(empty, (bytes{2, 1, 0, 0, 0, 0, 0, 0}));

    bytes p = pack(DDC_GET_STATUS, "{\"a\":1}");
    // 8 header bytes plus 7 of JSON. The length that follows is big-endian, so the 7 is in byte 3.
    ASSERT_EQ(p.size(), 15u);
    EXPECT_EQ(p[2], 0);
    EXPECT_EQ(p[3], 7);
    EXPECT_NE(std::string(p.begin() + 8, p.end()), "{\"a\":1}"); // enciphered on the wire
    uint16_t len = 0;
    // Unpacking deciphers in place: the same bytes that differed from the JSON above now hold it,
    // right behind the header.
    ASSERT_TRUE(unpack_discovery_packet(p.data(), uint32_t(p.size()), len));
    EXPECT_EQ(std::string(p.begin() + 8, p.begin() + 8 + len), "{\"a\":1}");

    // 8 + 3 = 11 bytes are needed, one more than this buffer has, so packing must refuse.
    uint8_t small[10];
    uint32_t total = 0;
    EXPECT_FALSE(pack_discovery_packet(DDC_GET_STATUS, small, sizeof small, total, "abc", 3));
}

TEST(discoveryPacket, unpackRefusals)
{
    struct row {
        const char *name;
        // Changes an intact packet, or replaces it outright, before it is unpacked.
        std::function<void(bytes &)> spoil;
        bool accepted;
    };
    const row rows[] = {
        {"intact", [](bytes &) {}, true},
        {"length 0 needs no CRC", [](bytes &b) { b = {2, 3, 0, 0, 9, 9, 9, 9}; }, true},
        {"shorter than the header", [](bytes &b) { b.resize(7); }, false},
        {"20 bytes claiming 65535",
         [](bytes &b) {
             // Cut to 20 bytes, the packet has 12 payload bytes left while its length field claims
             // 0xFFFF. The length must be checked against the received size before any payload is
             // touched.
             b.resize(20);
             b[2] = 0xFF;
             b[3] = 0xFF;
         },
         false},
        {"length one past the received bytes", [](bytes &b) { b[3] = uint8_t(b[3] + 1); }, false},
        {"bad CRC", [](bytes &b) { b[7] ^= 1; }, false},
        {"damaged payload", [](bytes &b) { b[9] ^= 0x40; }, false},
    };
    for (const row &r : rows) {
        // The payload is 32 bytes and the packet 40, so cutting to 20 really shortens it, and
        // raising byte 3 from 32 to 33 claims just one byte too many.
        bytes b = pack(DDC_DISCOVER_REPLY, "{\"disco_token\":\"x\",\"name\":\"dev\"}");
        r.spoil(b);
        bytes guarded = b; // exactly the received bytes, so ASan sees any overrun
        uint16_t len = 0;
        EXPECT_EQ(unpack_discovery_packet(guarded.data(), uint32_t(guarded.size()), len), r.accepted)
            << r.name;
    }
}

TEST(discoveryPacket, tokenAndProof)
{
    std::string ni = make_random_token("/dev/urandom");
    EXPECT_TRUE(std::regex_match(ni, std::regex("tarv[0-9A-F]{32}"))) << ni;
    EXPECT_NE(ni, make_random_token("/dev/urandom"));
    // A random source that cannot be opened gives an empty token rather than a predictable one.
    EXPECT_EQ(make_random_token("/nonexistent/random"), "");

    // By hand: RC4 under MD5(token) over ni + address, then hex MD5.
    std::string token = "tarv00112233445566778899AABBCCDDEEFF", address = "10.9.0.2";
    // The key is the MD5 of the token's text, in binary form; the hex form appears only in the
    // final proof.
    uint8_t key[16];
    md5_digest(token.data(), uint32_t(token.size()), key);
    std::string data = ni + address;
    rc4State st;
    rc4_init(key, 16, &st);
    rc4_crypt(reinterpret_cast<uint8_t *>(data.data()), data.size(), &st);
    std::string proof = make_enc_ni(token, ni, address);
    EXPECT_EQ(proof, md5(data).hexdigest());
    EXPECT_TRUE(std::regex_match(proof, std::regex("[0-9a-f]{32}")));
    // The address is part of the hashed data, so a proof made for one address does not match for
    // another.
    EXPECT_NE(proof, make_enc_ni(token, ni, "10.9.0.3"));
}

// ---- the asking side against a scripted device ----

struct lineSink : logOutPutBase {
    // Guards `lines`, since the logger may call output() from a thread other than the one that
    // searches.
    std::mutex m;
    std::vector<std::string> lines;
    void output(const std::string &line) override
    {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(line);
    }
    bool enabled(int, int, const char *, const char *) override { return true; }
    bool has(const std::string &needle)
    {
        std::lock_guard<std::mutex> g(m);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.find(needle) != std::string::npos; });
    }
};

lineSink &sink()
{
    // A function static outlives the tests, as it must: the logger is given its address once for
    // the suite.
    static lineSink s;
    return s;
}

struct fakeContext : discoverContext {
    std::string random_device() override { return "/dev/urandom"; }
    bool find_device(const ipAddress &vip, std::string &admin_token, uint32_t &feature) override
    {
        if (ip_to_string(vip) != "127.0.0.9")
            return false;
        admin_token = "0123456789abcdef0123456789abcdef";
        feature = feature_bits;
        return true;
    }
    // The two own addresses differ on purpose: a proof sent through the tunnel is made over this
    // one, a proof on the LAN over local_ip(), so a mix-up shows.
    ipAddress own_vip() override { return ip_address_from_text("10.77.0.5"); }
    ipAddress local_ip() override { return ip_address_from_text("127.0.0.1"); }
    bool send_via_tunnel(const uint8_t *payload, uint32_t length, const ipAddress &, uint16_t dport,
                         uint16_t sport) override
    {
        // Keeps the datagram for the test to unpack. The ports arrive in network byte order and
        // are stored in host order.
        tunnel_sent.assign(payload, payload + length);
        tunnel_ports = {ntohs(dport), ntohs(sport)};
        return false; // no tunnel here
    }
    uint32_t feature_bits = 0;
    bytes tunnel_sent;
    std::pair<uint16_t, uint16_t> tunnel_ports{0, 0};
};

// A device on 127.0.0.1:8200 (or another loopback address) that answers
// each request it receives with the next scripted datagrams.
struct fakeDevice {
    int fd = -1;
    std::thread t;
    std::vector<bytes> requests; // m
    size_t request_count()
    {
        std::lock_guard<std::mutex> g(m);
        return requests.size();
    }
    std::mutex m;
    explicit fakeDevice(const char *address = "127.0.0.1")
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(DISCOVERY_PORT);
        inet_pton(AF_INET, address, &a.sin_addr);
        // The socket is bound in the constructor, before serve() starts the thread, so a request
        // sent in between waits in the socket's buffer and is not lost.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    // `answer` gets the request and returns the datagrams to send back and
    // the source address each leaves from ("" = the device's own).
    void serve(std::function<std::vector<std::pair<std::string, bytes>>(const bytes &)> answer)
    {
        // The script is copied into the thread, because serve() returns while the thread still
        // uses it.
        t = std::thread([this, answer] {
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                // Five seconds without a request end the thread, which bounds the test if the
                // client never sends. The destructor's shutdown wakes this poll earlier.
                if (::poll(&p, 1, 5000) <= 0)
                    return;
                uint8_t buf[2000];
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
                if (n <= 0)
                    return;
                bytes req(buf, buf + n);
                {
                    std::lock_guard<std::mutex> g(m);
                    // The request is recorded before it is answered, so once the client has its
                    // reply, request_count() already includes that request.
                    requests.push_back(req);
                }
                for (auto &[source, d] : answer(req)) {
                    int out = fd;
                    if (!source.empty()) {
                        // A datagram gets its source address from its socket, so another sender
                        // needs a socket of its own. No port is set for it, so the system picks
                        // one.
                        out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                        sockaddr_in s{};
                        s.sin_family = AF_INET;
                        inet_pton(AF_INET, source.c_str(), &s.sin_addr);
                        ::bind(out, reinterpret_cast<sockaddr *>(&s), sizeof s);
                    }
                    ::sendto(out, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
                    // Closes the extra socket of a foreign sender; the device's own must stay open
                    // for the next request.
                    if (out != fd)
                        ::close(out);
                }
            }
        });
    }
    ~fakeDevice()
    {
        ::shutdown(fd, SHUT_RDWR);
        // The join happens in the destructor's body, while the mutex and the request list the
        // thread uses still exist, and before the descriptor is closed.
        if (t.joinable())
            t.join();
        ::close(fd);
    }
};

class lanClient : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        logger &log = logger_instance();
        // Static, so the log directory lasts beyond this function for as long as the logger may
        // write there.
        static testutil::tempDir logs("lan-log");
        log.set_location(logs.path.c_str(), "t");
        // All modules and the lowest threshold, so that the lines the tests look for are not
        // filtered out before they reach the sink.
        log.set_module_mask(~0u);
        log.set_threshold(LL_V);
        log.set_sink(&sink());
    }
    void SetUp() override
    {
        // The devices bind a fixed port on loopback addresses; a private namespace keeps that
        // apart from the machine's own services. Where none can be made, the tests are skipped,
        // not failed.
        std::string why;
        if (!enter_private_netns(&why))
            GTEST_SKIP() << "needs a private network namespace: " << why;
    }
    fakeContext ctx;
    // Declared after `ctx`, whose address it takes, so it is built later and destroyed earlier.
    deviceDiscoverClient client{&ctx};
};

const std::string DEVICE_ANSWER = "{\"name\":\"dev\",\"disco_token\":\"tarvAAAA\"}";

TEST_F(lanClient, searchThenControl)
{
    fakeDevice dev;
    // The search is answered twice with different tokens. The status reply then depends on a proof
    // made with the second one, so a client that kept the first would get an empty body instead of
    // status 5.
    dev.serve([](const bytes &req) -> std::vector<std::pair<std::string, bytes>> {
        if (req[1] == DDC_DISCOVER)
            return {{"", pack(DDC_DISCOVER_REPLY, DEVICE_ANSWER)},
                    {"", pack(DDC_DISCOVER_REPLY, "{\"name\":\"dev\",\"disco_token\":\"tarvBBBB\"}")}};
        // Unpacking writes into the packet, so it works on a copy of the const request.
        bytes r = req;
        uint16_t len = 0;
        EXPECT_TRUE(unpack_discovery_packet(r.data(), uint32_t(r.size()), len));
        FJson q;
        FJsonReader().parse(reinterpret_cast<const char *>(r.data() + 8), len, q);
        bool good =
            q.get("enc_ni").asString() == make_enc_ni("tarvBBBB", q.get("ni").asString(), "127.0.0.1");
        if (req[1] == DDC_GET_STATUS)
            return {{"", good ? pack(DDC_GET_STATUS, "{\"status\":5}") : pack(DDC_GET_STATUS, "")}};
        // A wrong type gets no answer at all, so remote_maint() would run into its time limit and
        // fail.
        if (req[1] == DDC_REMOTE_MAINT && q.get("rt_type").asUInt() != 7)
            return {};
        return {{"", pack(req[1], "")}};
    });
    FJson devices;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.search("127.0.0.1", 2, devices));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The search must listen for its full 2 seconds even though both answers come at once, since
    // more devices could still reply.
    EXPECT_GE(took, 2.0);
    EXPECT_LE(took, 4.2);
    ASSERT_EQ(devices.size(), 2u); // both answers, the later token kept
    EXPECT_EQ(devices[0u].get("device_ip").asString(), "127.0.0.1");
    EXPECT_EQ(client.get_disco_token("127.0.0.1"), "tarvBBBB");

    FJson status;
    ASSERT_TRUE(client.get_status("127.0.0.1", status, 3));
    EXPECT_EQ(status.get("status").asInt(), 5);
    EXPECT_TRUE(client.reboot("127.0.0.1", 3));
    EXPECT_TRUE(client.remote_maint("127.0.0.1", 7, 3));
    EXPECT_TRUE(client.do_update("127.0.0.1", 3));
    // One discovery, then one request each for status, reboot, maintenance and update: no step is
    // sent twice.
    EXPECT_EQ(dev.request_count(), 5u);

    // Found by no search and not in the device table: nothing is sent.
    EXPECT_FALSE(client.get_status("127.0.0.3", status, 3));
    EXPECT_EQ(dev.request_count(), 5u);
}

TEST_F(lanClient, deviceOfTheVirtualNetworkGoesThroughTheTunnel)
{
    struct row {
        uint32_t feature;
        bool proof;
    };
    // The same request with and without the feature bit: the proof members go only to a device
    // that announces support.
    for (row r : {row{0, false}, row{DEVICE_FEATURE_CONTROL_PROOF, true}}) {
        ctx.feature_bits = r.feature;
        ctx.tunnel_sent.clear();
        FJson status;
        EXPECT_FALSE(client.get_status("127.0.0.9", status, 1)); // the stand-in tunnel sends nothing
        // The tunnel's failure comes after the payload was captured, so there is a complete packet
        // to inspect although get_status() failed.
        ASSERT_GE(ctx.tunnel_sent.size(), 8u);
        EXPECT_EQ(ctx.tunnel_ports, std::make_pair(uint16_t(8200), uint16_t(9527)));
        uint16_t len = 0;
        ASSERT_TRUE(unpack_discovery_packet(ctx.tunnel_sent.data(), uint32_t(ctx.tunnel_sent.size()), len));
        FJson q;
        FJsonReader().parse(reinterpret_cast<const char *>(ctx.tunnel_sent.data() + 8), len, q);
        EXPECT_EQ(q.isMember("enc_ni"), r.proof);
        if (r.proof) {
            // For a device of the virtual network the key is its admin token from the device
            // table, and the address is the own virtual one, not the local address.
            EXPECT_EQ(q.get("enc_ni").asString(),
                      make_enc_ni("0123456789abcdef0123456789abcdef", q.get("ni").asString(), "10.77.0.5"));
        }
    }
}

TEST_F(lanClient, hostileAnswers)
{
    // 20 bytes whose header claims 65535; the remaining 12 cannot cover that.
    bytes claim(20, 0);
    claim[0] = 2;
    claim[1] = DDC_DISCOVER_REPLY;
    claim[2] = claim[3] = 0xFF;
    bytes bad_crc = pack(DDC_DISCOVER_REPLY, DEVICE_ANSWER);
    bad_crc[4] ^= 1;
    bytes big(1500, 'x');
    // This packet and the next have a valid length and CRC, so they reach the JSON checks: a token
    // that is a number, and a document that is an array.
    bytes bad_token = pack(DDC_DISCOVER_REPLY, "{\"name\":\"dev\",\"disco_token\":5}");
    bytes not_object = pack(DDC_DISCOVER_REPLY, "[1,2]");

    // During a search: none of these is taken.
    {
        fakeDevice dev;
        dev.serve([&](const bytes &) -> std::vector<std::pair<std::string, bytes>> {
            return {{"", claim}, {"", bad_crc}, {"", big}, {"", bad_token}, {"", not_object}};
        });
        FJson devices;
        // A search that takes no answer still succeeds; its result is an empty list, and no token
        // is stored.
        ASSERT_TRUE(client.search("127.0.0.1", 1, devices));
        EXPECT_EQ(devices.size(), 0u);
        EXPECT_EQ(client.get_disco_token("127.0.0.1"), "");
    }
    // During a request: each answer makes it fail, or is not the device's.
    struct row {
        const char *name;
        std::vector<std::pair<std::string, bytes>> answers;
        bool ok;
        // Text the log must contain after the request, or nullptr where the row checks none.
        const char *line;
    };
    std::vector<row> rows = {
        {"20 bytes claiming 65535",
         {{"",
           [&] {
               // The command is set to the one expected, so the false length is what makes the
               // packet fail, not the command check.
               bytes b = claim;
               b[1] = DDC_GET_STATUS;
               return b;
           }()}},
         false,
         "unpacket fail from : [127.0.0.1]:8200"},
        {"another command", {{"", pack(DDC_REBOOT, "")}}, false, "err cmd : 4, from : [127.0.0.1]:8200"},
        {"bad CRC",
         {{"",
           [&] {
               bytes b = pack(DDC_GET_STATUS, "{}");
               b[5] ^= 1;
               return b;
           }()}},
         false,
         "unpacket fail from : [127.0.0.1]:8200"},
        {"length beyond the datagram",
         {{"",
           [&] {
               bytes b = pack(DDC_GET_STATUS, "{}");
               // The payload "{}" has length 2, so setting the high byte makes the claim 0xFF02,
               // or 65282 bytes.
               b[2] = 0xFF;
               return b;
           }()}},
         false,
         "unpacket fail"},
        {"1500 bytes", {{"", big}}, false, "recv message fail."},
        {"another address, then the device",
         {{"127.0.0.2", pack(DDC_GET_STATUS, "{\"from\":2}")}, {"", pack(DDC_GET_STATUS, "{\"from\":1}")}},
         true,
         nullptr},
        {"another address only",
         {{"127.0.0.2", pack(DDC_GET_STATUS, "{\"from\":2}")}},
         false,
         "recv message fail."},
        {"status not an object", {{"", pack(DDC_GET_STATUS, "5")}}, false, nullptr},
    };
    for (const row &r : rows) {
        fakeDevice dev;
        dev.serve([&](const bytes &req) -> std::vector<std::pair<std::string, bytes>> {
            // Discovery gets a good answer in each row, so the row's own answers meet the request
            // under test.
            if (req[1] == DDC_DISCOVER)
                return {{"", pack(DDC_DISCOVER_REPLY, DEVICE_ANSWER)}};
            return r.answers;
        });
        FJson devices;
        // The search comes first because get_status() sends nothing to an address that neither a
        // search nor the device table knows.
        ASSERT_TRUE(client.search("127.0.0.1", 0, devices));
        // Rows share messages such as "recv message fail.", so a line left from an earlier row
        // could satisfy this one.
        sink().lines.clear();
        FJson status;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(client.get_status("127.0.0.1", status, 1), r.ok) << r.name;
        // With a limit of 1 second, this leaves half a second of slack. A datagram from a foreign
        // address must not start the wait anew.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500)) << r.name;
        if (r.ok) {
            EXPECT_EQ(status.get("from").asInt(), 1) << r.name;
        }
        if (r.line) {
            EXPECT_TRUE(sink().has(r.line)) << r.name;
        }
    }
}

// The token of an answer: a device may leave it out (found, token empty,
// an older token replaced); one of another type spoils the answer.
TEST_F(lanClient, searchAnswerToken)
{
    struct row {
        const char *name;
        const char *answer;
        // How many entries the second answer adds to the list: 1 if it is taken, 0 if it is
        // refused.
        size_t kept;
        const char *token;
    };
    const row rows[] = {
        {"a text", "{\"name\":\"dev\",\"disco_token\":\"tarvCCCC\"}", 1, "tarvCCCC"},
        {"none", "{\"name\":\"dev\"}", 1, ""},
        {"a number", "{\"name\":\"dev\",\"disco_token\":5}", 0, "tarvAAAA"},
        {"null", "{\"name\":\"dev\",\"disco_token\":null}", 0, "tarvAAAA"},
    };
    for (const row &r : rows) {
        fakeDevice dev;
        dev.serve([&](const bytes &) -> std::vector<std::pair<std::string, bytes>> {
            // The first answer stores tarvAAAA, so the second one's effect is visible: it replaces
            // the token, empties it, or leaves it alone.
            return {{"", pack(DDC_DISCOVER_REPLY, DEVICE_ANSWER)}, {"", pack(DDC_DISCOVER_REPLY, r.answer)}};
        });
        FJson devices;
        ASSERT_TRUE(client.search("127.0.0.1", 1, devices)) << r.name;
        // The first answer counts for one entry, so a taken second answer makes 2 and a refused
        // one leaves 1.
        ASSERT_EQ(devices.size(), 1 + r.kept) << r.name;
        EXPECT_EQ(devices[devices.size() - 1].get("device_ip").asString(), "127.0.0.1") << r.name;
        EXPECT_EQ(client.get_disco_token("127.0.0.1"), r.token) << r.name;
    }
}

// ---- log export ----

struct memorySource : exportByteSource {
    bytes data;
    size_t pos = 0;
    result read_exact(uint8_t *buffer, uint32_t length, bool packet_start) override
    {
        // The end of the data at a packet boundary is a closed connection. The check below covers
        // an end in the middle of a packet.
        if (pos == data.size() && packet_start)
            return broken; // the device closed
        // `pos` never passes the end, so the subtraction cannot wrap. A short read moves it to the
        // end, so the partial bytes are not offered again.
        if (data.size() - pos < length) {
            pos = data.size();
            return broken;
        }
        std::memcpy(buffer, data.data() + pos, length);
        pos += length;
        return ok;
    }
};

TEST(exportLog, streamSteps)
{
    memorySource src;
    auto add = [&](const bytes &b) { src.data.insert(src.data.end(), b.begin(), b.end()); };
    add(pack(DDC_LOG_DATA, "line one\n"));
    add(pack(DDC_GET_STATUS, "{}")); // another command: skipped, stream kept
    bytes damaged = pack(DDC_LOG_DATA, "damaged");
    // Index 12 is the fifth payload byte, behind the 8-byte header; the changed byte no longer
    // fits the CRC.
    damaged[12] ^= 1;
    add(damaged);
    bytes huge = {2, DDC_LOG_DATA, 0xFF, 0xFF, 0, 0, 0, 0}; // more than fits: read over
    // All 65535 claimed bytes are really present. The reader must consume each of them, or it
    // would take a 'z' for the next header and miss "line two".
    huge.resize(8 + 65535, 'z');
    add(huge);
    add(pack(DDC_LOG_DATA, "line two\n"));
    add(pack(DDC_LOG_DATA, "cut off"));
    // Removes the last two bytes, so the final packet promises 7 payload bytes and delivers 5.
    // That must end the stream without a record.
    src.data.resize(src.data.size() - 2);

    std::vector<uint8_t> buf(DISCOVERY_MAX_LENGTH);
    std::vector<std::string> got;
    std::vector<exportStep> steps;
    // Six steps are expected; the bound of 10 stops the test if the stream never reports its end.
    for (int i = 0; i < 10; ++i) {
        uint16_t len = 0;
        exportStep s = export_next_packet(src, buf.data(), len);
        steps.push_back(s);
        // The text is copied out at once, because the next call reuses the same buffer.
        if (s == exportStep::record)
            got.emplace_back(reinterpret_cast<char *>(buf.data() + 8), len);
        if (s == exportStep::ended)
            break;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"line one\n", "line two\n"}));
    EXPECT_EQ(steps, (std::vector<exportStep>{exportStep::record, exportStep::skipped, exportStep::skipped,
                                              exportStep::skipped, exportStep::record, exportStep::ended}));
}

TEST(exportLog, recordsReadBack)
{
    // The seed depends on the time alone, and it fits in 16 bits.
    EXPECT_EQ(export_seed(1700000000), export_seed(1700000000));
    EXPECT_LE(export_seed(1700000001), 0xFFFFu);
    uint8_t head[8];
    export_file_header(head);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(head), 8), std::string("QZLOGV7\x01", 8));

    std::string text = "a log line\n";
    bytes sealed(text.begin(), text.end());
    uint8_t rec[8];
    // The record head is little-endian, unlike the network packets: 4660 is 0x1234, stored as
    // 0x34, 0x12, and the length 11 starts at byte 4. The text itself is enciphered in place.
    export_seal_record(4660, sealed.data(), uint32_t(sealed.size()), rec);
    EXPECT_EQ(bytes(rec, rec + 8), (bytes{0x34, 0x12, 0, 0, uint8_t(text.size()), 0, 0, 0}));
    // Enciphering again under MD5("4660") gives the text back.
    uint8_t key[16];
    // The key comes from the seed's decimal digits, 4 characters, not from its binary value. A
    // reader can thus rebuild it from the record head.
    md5_digest("4660", 4, key);
    rc4State st;
    rc4_init(key, 16, &st);
    rc4_crypt(sealed.data(), sealed.size(), &st);
    EXPECT_EQ(std::string(sealed.begin(), sealed.end()), text);
}

TEST(exportLog, clientRefusesWithoutDevice)
{
    std::string why;
    if (!enter_private_netns(&why))
        GTEST_SKIP() << why;
    exportLogClient c;
    int opened = 0;
    // Counts its calls and fails, so the test can tell whether the client got as far as creating
    // the file.
    auto opener = [&](const std::string &) {
        ++opened;
        return -1;
    };
    EXPECT_FALSE(c.start_export("127.0.0.1", "", "/tmp/none", opener)); // nothing listens
    EXPECT_FALSE(c.start_export("not an address", "", "/tmp/none", opener));
    // The file is opened only once a device has been reached, so a failed start leaves no empty
    // file behind.
    EXPECT_EQ(opened, 0);
    c.stop_export(); // idle: nothing to stop
    EXPECT_FALSE(c.running());
}

TEST(exportFile, createdWithTheUsersRights)
{
    // Taking on another user's identity and giving files away with chown both need root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    testutil::tempDir dir("lan-export");
    ::chmod(dir.path.c_str(), 0755);
    // The outer directory stays root's, readable but not writable for user 65534; this inner one
    // is handed to that user. The rows depend on the difference.
    std::string own = dir.path + "/nobody";
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    std::string existing = dir.write("nobody/existing", "keep");
    ::chown(existing.c_str(), 65534, 65534);
    std::string link = own + "/link";
    // The link points to a file that does not exist in root's directory. Following it with root's
    // rights would create that file.
    ASSERT_EQ(::symlink((dir.path + "/target").c_str(), link.c_str()), 0);

    struct row {
        std::string path;
        bool created;
    };
    // An existing file and a link are refused even in the user's own directory; rootdir.log is
    // refused because the user may not write there, although the process is root. Only a new name
    // in the own directory succeeds.
    const row rows[] = {
        {existing, false},
        {link, false},
        {dir.path + "/rootdir.log", false},
        {own + "/x.log", true},
    };
    for (const row &r : rows) {
        int fd = create_file_as_user(r.path, 65534, 65534);
        EXPECT_EQ(fd >= 0, r.created) << r.path;
        if (fd >= 0) {
            // Checks the open descriptor, not the path, so it is the created file itself that is
            // examined.
            struct stat st;
            ASSERT_EQ(::fstat(fd, &st), 0);
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(st.st_gid, 65534u);
            // The mask drops the file type bits and keeps the permissions: read and write for the
            // owner, nothing for others.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            ::close(fd);
        }
    }
    // The refusals must also leave no trace: the old content is intact, and neither the link's
    // target nor rootdir.log has come into being.
    EXPECT_EQ(testutil::capture("cat " + existing), "keep");
    EXPECT_NE(::access((dir.path + "/target").c_str(), F_OK), 0);
    EXPECT_NE(::access((dir.path + "/rootdir.log").c_str(), F_OK), 0);
}

} // namespace
