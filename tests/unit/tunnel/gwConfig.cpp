// The gateway configuration: header and chunk rules, assembly, inflate with
// its cap, the document's vip and mask, and the fetch and build steps over a
// scripted gateway.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "gwSteps.h"
#include "tunnel/gwConfig.h"
#include "tunnel/gwPacket.h"

namespace {

using bytes = std::vector<uint8_t>;

// Most significant byte first, as the gateway sends its numbers: 2500 gives 00 00 09 C4.
bytes be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// Builds the ten-byte header: total size in four bytes, four zero bytes, chunk size in two. A
// total of 2500 in chunks of 1000 is 00 00 09 C4 00 00 00 00 03 E8.
bytes header(uint32_t total, uint16_t chunk)
{
    bytes h = be32(total);
    bytes zero = be32(0);
    h.insert(h.end(), zero.begin(), zero.end());
    h.push_back(uint8_t(chunk >> 8));
    h.push_back(uint8_t(chunk));
    return h;
}

// 4 unused bytes, the zlib stream, then zero bytes up to `size`.
bytes assembled(const std::string &doc, size_t size = 0)
{
    // `n` starts as the worst-case size, which compress2 needs as room, and holds the real length
    // after the call.
    uLongf n = compressBound(doc.size());
    bytes out(4 + n);
    compress2(out.data() + 4, &n, reinterpret_cast<const Bytef *>(doc.data()), doc.size(), 9);
    // Cuts the unused room or pads with zeros, but never cuts into the stream: a `size` below 4 +
    // n has no effect.
    out.resize(std::max<size_t>(4 + n, size));
    return out;
}

const std::string DOC = "<corvane><vip ip=\"10.8.3.17\" mask=\"255.255.255.0\"/></corvane>";

// A total of exactly 1 MiB passes and one byte more is refused with 5, which ends a fetch. A
// header one byte short gives 1 instead, the code for asking again.
TEST(gwConfig, header)
{
    gwConfigHeader h;
    EXPECT_EQ(code_of(gw_parse_config_header(header(2500, 1000).data(), 10, h)), 0);
    EXPECT_EQ(h.total, 2500u);
    EXPECT_EQ(h.chunk, 1000);
    EXPECT_EQ(code_of(gw_parse_config_header(header(1u << 20, 1000).data(), 10, h)), 0);
    EXPECT_EQ(code_of(gw_parse_config_header(header((1u << 20) + 1, 1000).data(), 10, h)), 5);
    EXPECT_EQ(code_of(gw_parse_config_header(header(0xFFFFFFFFu, 1000).data(), 10, h)), 5);
    EXPECT_EQ(code_of(gw_parse_config_header(header(100, 1000).data(), 9, h)), 1);
}

// A chunk shorter than the chunk size ends the assembly. 2500 bytes end with a chunk of 500, but
// 2000 is an exact multiple of 1000, so a third, empty chunk is needed. A wrong sequence number
// gives 1 and leaves the expected number as it was, so the right chunk is still accepted
// afterwards. In the 1500 row the second chunk would reach 2000 and is refused with 5.
TEST(gwConfig, assembly)
{
    struct row {
        const char *what;
        uint32_t total;
        uint16_t chunk;
        std::vector<std::pair<uint32_t, size_t>> replies; // (sequence, chunk bytes)
        std::vector<int> want;
        bool complete;
    } rows[] = {
        {"2500 by 1000", 2500, 1000, {{0, 1000}, {1, 1000}, {2, 500}}, {0, 0, 0}, true},
        {"2000 by 1000 ends empty", 2000, 1000, {{0, 1000}, {1, 1000}, {2, 0}}, {0, 0, 0}, true},
        {"wrong sequence asked again", 2500, 1000, {{1, 1000}, {0, 1000}}, {1, 0}, false},
        {"beyond the total", 1500, 1000, {{0, 1000}, {1, 1000}}, {0, 5}, false},
        {"empty total", 0, 1000, {{0, 0}}, {0}, true},
        {"chunk size 0 ends at an empty chunk", 10, 0, {{0, 0}}, {0}, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        gwConfigAssembly a;
        gwConfigHeader h;
        h.total = r.total;
        h.chunk = r.chunk;
        a.start(h);
        for (size_t i = 0; i < r.replies.size(); ++i) {
            bytes p = be32(r.replies[i].first);
            // Only the bytes after the sequence number take the fill value; resize leaves the four
            // already there untouched.
            p.resize(4 + r.replies[i].second, uint8_t(i));
            EXPECT_EQ(code_of(a.add_chunk(p.data(), static_cast<uint32_t>(p.size()))), r.want[i]) << i;
        }
        EXPECT_EQ(a.complete(), r.complete);
    }
    gwConfigAssembly a;
    gwConfigHeader h;
    h.total = 100;
    h.chunk = 50;
    a.start(h);
    const uint8_t two[2] = {0, 0};
    EXPECT_EQ(a.add_chunk(two, 2), gatewayResult::config); // shorter than its sequence number
    EXPECT_EQ(a.add_chunk(two, 0), gatewayResult::config);
}

// The cap applies to the inflated size, not the received one: exactly 1 MiB is accepted and one
// byte more is refused.
TEST(gwConfig, inflate)
{
    std::string text;
    const std::string big(900000, 'x');
    bytes z = assembled(big);
    // Under 2 KB received stands for 900000 bytes of text, so the output buffer cannot be sized
    // from the input length.
    EXPECT_LT(z.size(), 2048u);
    ASSERT_TRUE(gw_inflate_config(z.data() + 4, static_cast<uint32_t>(z.size() - 4), text));
    EXPECT_EQ(text, big);
    z = assembled(std::string(1u << 20, 'y'));
    EXPECT_TRUE(gw_inflate_config(z.data() + 4, static_cast<uint32_t>(z.size() - 4), text));
    z = assembled(std::string((1u << 20) + 1, 'y'));
    EXPECT_FALSE(gw_inflate_config(z.data() + 4, static_cast<uint32_t>(z.size() - 4), text));
    z = assembled(DOC);
    // Eight less than the whole is the four-byte prefix plus the last four bytes of the stream,
    // its Adler-32 checksum. All the compressed data is there, yet a stream without its end must
    // be refused.
    EXPECT_FALSE(gw_inflate_config(z.data() + 4, static_cast<uint32_t>(z.size() - 8), text)); // cut
    const uint8_t junk[] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(gw_inflate_config(junk, sizeof junk, text));
    EXPECT_FALSE(gw_inflate_config(junk, 0, text));
}

TEST(gwConfig, document)
{
    struct row {
        const char *what;
        std::string doc;
        bool ok;
        std::string vip, mask, gw;
    } rows[] = {
        {"vip and mask", DOC, true, "10.8.3.17", "255.255.255.0", "10.8.3.1"},
        {"/16", "<corvane><x/><vip mask=\"255.255.0.0\" ip=\"172.16.9.4\"/></corvane>", true, "172.16.9.4",
         "255.255.0.0", "172.16.0.1"},
        {"no corvane", "<other><vip ip=\"10.8.3.17\" mask=\"255.255.255.0\"/></other>", false, "", "", ""},
        {"no vip", "<corvane><other/></corvane>", false, "", "", ""},
        {"not xml", "garbage", false, "", "", ""},
        {"no ip attribute", "<corvane><vip mask=\"255.255.255.0\"/></corvane>", true, "", "255.255.255.0",
         "0.0.0.1"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Padded to 3000 bytes, so the parser must stop at the end of the zlib stream and ignore
        // the zeros behind it.
        bytes a = assembled(r.doc, 3000);
        gwVipConfig c;
        ASSERT_EQ(gw_parse_gw_config(a.data(), static_cast<uint32_t>(a.size()), c), r.ok);
        if (!r.ok)
            continue;
        EXPECT_EQ(ip_to_string(c.vip), r.vip);
        EXPECT_EQ(ip_to_string(c.mask), r.mask);
        EXPECT_EQ(ip_to_string(c.gateway_vip), r.gw);
    }
    // Shorter than the four bytes that precede the stream, so there is nothing to inflate.
    const uint8_t three[3] = {};
    gwVipConfig c;
    EXPECT_FALSE(gw_parse_gw_config(three, 3, c));
}

// A gateway serving `doc` in chunks, with switches.
struct configGateway {
    bytes data;
    uint16_t chunk = 1000;
    // 0 means the true size of `data` is announced.
    uint32_t total_override = 0;
    // Each switch spoils one reply and then clears itself, so a repeated request is answered
    // properly.
    bool wrong_seq_once = false, tiny_once = false;
    scriptedIo io;
    // The answer function captures `this`, so the object must stay where it was built and not be
    // copied or moved.
    explicit configGateway(bytes d) : data(std::move(d))
    {
        io.answer = [this](const scriptedIo::sent &s) -> scriptedReply {
            if (s.command == GW_CMD_BUILD)
                return {0, GW_CMD_BUILD, {}, false};
            // An empty payload asks for the header; a chunk request carries its sequence number in
            // four bytes, high byte first.
            if (s.payload.empty())
                return {0, GW_CMD_CONFIG_GET,
                        header(total_override ? total_override : uint32_t(data.size()), chunk), false};
            uint32_t seq =
                uint32_t(s.payload[0]) << 24 | s.payload[1] << 16 | s.payload[2] << 8 | s.payload[3];
            if (tiny_once) {
                tiny_once = false;
                return {0, GW_CMD_CONFIG_GET, {0, 0}, false};
            }
            // Only the number is wrong; the data that follows still belongs to the chunk asked
            // for.
            bytes p = be32(wrong_seq_once ? seq + 1 : seq);
            wrong_seq_once = false;
            // With chunks of 1000, sequence 2 starts at byte 2000: 2500 bytes of data leave 500 to
            // send, while 2000 bytes leave none and the reply is the bare sequence number, the
            // empty last chunk.
            const size_t from = size_t(seq) * chunk;
            if (from < data.size())
                p.insert(p.end(), data.begin() + from, data.begin() + std::min(data.size(), from + chunk));
            return {0, GW_CMD_CONFIG_GET, p, false};
        };
    }
};

// The request counts show where a fetch stops. A wrong sequence costs one extra request, 4 instead
// of 3; an oversized total is refused before any chunk is asked for; a document that inflates past
// the cap fails only after both its chunks have arrived.
TEST(gwConfig, fetch)
{
    struct row {
        const char *what;
        bytes data;
        uint16_t chunk;
        uint32_t total_override;
        bool wrong_seq, tiny;
        int want;
        size_t chunk_requests;
    } rows[] = {
        {"2500 by 1000", assembled(DOC, 2500), 1000, 0, false, false, 0, 3},
        {"2000 by 1000", assembled(DOC, 2000), 1000, 0, false, false, 0, 3},
        {"wrong sequence", assembled(DOC, 2500), 1000, 0, true, false, 0, 4},
        {"900 KB document",
         assembled("<corvane><vip ip=\"10.8.3.17\" mask=\"255.255.255.0\"/><!--" + std::string(900000, 'x') +
                   "--></corvane>"),
         1000, 0, false, false, 0, 1},
        {"total 0xFFFFFFFF", assembled(DOC), 1000, 0xFFFFFFFFu, false, false, 5, 0},
        {"2-byte chunk", assembled(DOC), 1000, 0, false, true, 5, 1},
        {"no vip", assembled("<corvane/>"), 1000, 0, false, false, 5, 1},
        {"over 1 MiB inflated", assembled(std::string(1100000, 'x')), 1000, 0, false, false, 5, 2},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        configGateway g(r.data);
        g.chunk = r.chunk;
        g.total_override = r.total_override;
        g.wrong_seq_once = r.wrong_seq;
        g.tiny_once = r.tiny;
        gwVipConfig c;
        EXPECT_EQ(code_of(gw_get_config(g.io, c)), r.want);
        // The header request uses the same command, so one is taken off to leave the chunk
        // requests.
        EXPECT_EQ(g.io.count(GW_CMD_CONFIG_GET) - 1, r.chunk_requests);
        if (r.want == 0) {
            EXPECT_EQ(ip_to_string(c.gateway_vip), "10.8.3.1");
        }
    }
}

TEST(gwConfig, headerRetriesAndBuild)
{
    {
        scriptedIo io; // a header of the wrong length three times
        // Nine bytes is one short of a header. The request is sent three times in all and then
        // given up, with no chunk request after it.
        for (int i = 0; i < 3; ++i)
            io.replies.push_back({0, GW_CMD_CONFIG_GET, bytes(9), false});
        gwVipConfig c;
        EXPECT_EQ(gw_get_config(io, c), gatewayResult::fail);
        EXPECT_EQ(io.sends.size(), 3u);
    }
    {
        scriptedIo io; // an error reply to the header request
        // An error reply does not end the header step: the fetch goes on to the next reply, and
        // the result comes from the disconnect there.
        io.replies.push_back({0, GW_CMD_ERROR, be32(88), false});
        io.replies.push_back({3, 0, {}, false});
        gwVipConfig c;
        EXPECT_EQ(gw_get_config(io, c), gatewayResult::disconnected);
    }
    // In the cancel row the reply is the very command that means success, yet the set flag wins
    // and gives 18. An empty script, with no reply at all, gives 6.
    struct row {
        const char *what;
        std::vector<scriptedReply> script;
        int want;
    } rows[] = {
        {"built", {{0, GW_CMD_BUILD, {}, false}}, 0},
        {"error 88", {{0, GW_CMD_ERROR, be32(88), false}}, 7},
        {"silence", {}, 6},
        {"cancel", {{0, GW_CMD_BUILD, {}, true}}, 18},
        {"disconnected", {{3, 0, {}, false}}, 3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        scriptedIo io;
        io.replies.assign(r.script.begin(), r.script.end());
        EXPECT_EQ(code_of(gw_build_tunnel(io)), r.want);
    }
}

} // namespace
