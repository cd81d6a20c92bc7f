// The AS stream decoder fed bytes without a socket: the same packets come out
// whatever the pieces the stream arrives in, a rejected packet is passed over
// with its data (the cipher chain kept in step), and a broken stream stays
// broken. The enciphered streams are made with OpenSSL.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/asDecoder.h"
#include "os/asFraming.h"

namespace {

using bytes = std::vector<uint8_t>;

// KEY and IV are used on both sides: wire_of enciphers with them and the decoders under test get
// them through set_key. Array elements without an initializer are zero.
const uint8_t KEY[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
const uint8_t IV[16] = {0xA0, 0xB1, 0xC2};

// The version can be left out; a third initializer, as in {1, "x", 4}, makes a packet whose header
// carries another version.
struct sent {
    uint16_t command;
    std::string data;
    uint8_t version = AS_PACKET_VERSION;
};

// The wire bytes of the packets, padded and enciphered as one CBC stream when keyed.
bytes wire_of(const std::vector<sent> &packets, bool keyed)
{
    bytes plain;
    for (const sent &p : packets) {
        const auto *d = reinterpret_cast<const uint8_t *>(p.data.data());
        asPacketHeader h;
        h.version = p.version;
        h.command = p.command;
        h.length = static_cast<uint32_t>(p.data.size());
        h.crc = as_data_crc(d, p.data.size());
        uint8_t hdr[AS_HEADER_LEN];
        as_encode_header(h, hdr);
        plain.insert(plain.end(), hdr, hdr + AS_HEADER_LEN);
        plain.insert(plain.end(), d, d + p.data.size());
        // Zero bytes fill the data up to the next 16-byte block: 3 bytes get 13 more, while 16 or
        // 0 get none. The header is one block itself, so every packet starts on a block boundary.
        if (keyed)
            plain.resize(plain.size() + as_wire_length(h.length, true) - h.length, 0);
    }
    if (!keyed)
        return plain;
    bytes out(plain.size());
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // The IV is set once for the whole stream, so the CBC chain runs on from one packet into the
    // next.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, KEY, IV);
    // The text is already a whole number of blocks. With OpenSSL's own padding off, the update
    // call writes all of it and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Only a packet adds to data, so the two vectors share indexes just as long as no other result has
// come.
struct outcome {
    std::vector<asFeed> results; // every result but need_more
    std::vector<std::string> data;
};

// Feeds the wire in pieces of at most `piece` bytes. An `expected` of 0 takes any command, and a
// `capacity` of 0 offers the decoder an empty buffer.
outcome run(const bytes &wire, bool keyed, size_t piece, uint16_t expected, size_t capacity)
{
    asStreamDecoder dec;
    if (keyed)
        dec.set_key(KEY, IV);
    std::vector<uint8_t> mine(capacity);
    dec.expect(expected, mine);
    outcome o;
    size_t off = 0;
    while (off < wire.size()) {
        size_t n = std::min(piece, wire.size() - off), used = 0;
        asFeed r = dec.feed(wire.data() + off, n, used);
        // A feed stops at the end of a packet, so the offset moves by what was used, not by what
        // was offered. A plain "abc" uses 19 bytes of a 4096-byte piece, and the rest is offered
        // again.
        off += used;
        if (r == asFeed::need_more)
            continue;
        o.results.push_back(r);
        if (r == asFeed::packet) {
            asPacketData d = dec.take_data();
            o.data.emplace_back(reinterpret_cast<const char *>(d.bytes.data()), d.bytes.size());
        }
        // A broken decoder uses no more bytes, so without this the offset would stand still and
        // the loop would not end.
        if (r == asFeed::broken)
            break;
    }
    return o;
}

TEST(asDecoder, PiecesDoNotChangeThePackets)
{
    // 65535 is the largest length the header's 16-bit field holds; enciphered it takes 65536
    // bytes.
    std::string big(65535, 0);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 + 7);
    const std::vector<sent> stream = {
        {1, "abc"}, {2, ""}, {3, std::string(16, 'x')}, {4, std::string(17, 'y')}, {5, big}};
    // One byte splits every header and block, 5 never lines up with 16 for long, and 1 << 20 holds
    // the whole stream, so a single piece spans several packets.
    for (bool keyed : {false, true})
        for (size_t piece : {size_t(1), size_t(5), size_t(16), size_t(4096), size_t(1) << 20})
            for (size_t capacity : {size_t(0), size_t(64), size_t(70000)}) {
                outcome o = run(wire_of(stream, keyed), keyed, piece, 0, capacity);
                ASSERT_EQ(o.results.size(), stream.size()) << keyed << " " << piece;
                for (size_t i = 0; i < stream.size(); ++i) {
                    EXPECT_EQ(o.results[i], asFeed::packet);
                    EXPECT_EQ(o.data[i], stream[i].data) << "packet " << i << " piece " << piece;
                }
            }
}

TEST(asDecoder, OtherCommandsArePassedOverWithTheirData)
{
    const std::vector<sent> stream = {
        {9, std::string(33, 'a')}, {9, ""}, {7, "mine"}, {9, "b"}, {7, "again"}};
    for (bool keyed : {false, true})
        for (size_t piece : {size_t(1), size_t(3), size_t(100)}) {
            outcome o = run(wire_of(stream, keyed), keyed, piece, 7, 0);
            // Each packet passed over gives its own result, even the one without data. When keyed,
            // the packet after it deciphers correctly only if the chain has moved past the skipped
            // blocks.
            const std::vector<asFeed> want = {asFeed::skipped, asFeed::skipped, asFeed::packet,
                                              asFeed::skipped, asFeed::packet};
            EXPECT_EQ(o.results, want) << keyed << " " << piece;
            EXPECT_EQ(o.data, (std::vector<std::string>{"mine", "again"})) << keyed << " " << piece;
        }
}

TEST(asDecoder, CrcFailureGoesOnAndWrongVersionBreaks)
{
    bytes wire = wire_of({{1, "hello"}, {2, "next"}}, false);
    // Turns the 'e' of "hello" into 'E'. The header and its length stay intact, so the decoder
    // still knows that the next packet starts at byte 21.
    wire[AS_HEADER_LEN + 1] ^= 0x20; // a byte of the first data section
    outcome o = run(wire, false, 7, 0, 0);
    EXPECT_EQ(o.results, (std::vector<asFeed>{asFeed::crc_mismatch, asFeed::packet}));
    EXPECT_EQ(o.data, (std::vector<std::string>{"next"}));

    for (bool keyed : {false, true}) {
        asStreamDecoder dec;
        if (keyed)
            dec.set_key(KEY, IV);
        bytes bad = wire_of({{1, "x", 4}, {1, "y"}}, keyed);
        size_t used = 0;
        EXPECT_EQ(dec.feed(bad.data(), bad.size(), used), asFeed::broken);
        // The version is judged on the header alone; the data behind it is not consumed.
        EXPECT_EQ(used, AS_HEADER_LEN);
        EXPECT_EQ(dec.break_code(), asReadResult::other_version);
        // The arguments are worked out before the call, so the offset uses the old value of
        // `used`, which the call then overwrites.
        EXPECT_EQ(dec.feed(bad.data() + used, bad.size() - used, used), asFeed::broken);
        EXPECT_EQ(used, 0u);
        EXPECT_EQ(dec.wanted(), 0u);
        // The reset clears the break and the key too: in the keyed round the plain stream below is
        // read correctly.
        dec.reset();
        bytes good = wire_of({{1, "y"}}, false);
        EXPECT_EQ(dec.feed(good.data(), good.size(), used), asFeed::packet);
    }
}

TEST(asDecoder, KeySetBetweenPacketsAppliesToTheNext)
{
    // A plain packet, then the rest of the stream enciphered from its start.
    bytes wire = wire_of({{1, "plain"}}, false);
    // Enciphered on its own, so its chain starts from the IV, just as the decoder's does after
    // set_key.
    bytes rest = wire_of({{2, "secret"}}, true);
    wire.insert(wire.end(), rest.begin(), rest.end());
    asStreamDecoder dec;
    size_t used = 0;
    ASSERT_EQ(dec.feed(wire.data(), wire.size(), used), asFeed::packet);
    EXPECT_EQ(used, AS_HEADER_LEN + 5); // never a byte past the packet
    dec.set_key(KEY, IV);
    ASSERT_EQ(dec.feed(wire.data() + used, wire.size() - used, used), asFeed::packet);
    asPacketData d = dec.take_data();
    // The six data bytes come back without the ten bytes of padding that travelled with them.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d.bytes.data()), d.bytes.size()), "secret");
}

} // namespace
