// The gateway packet layer and the cipher suites: the suite table, the keyed
// per-SA state against OpenSSL, the packing and receive rules with their edge
// rows, and the wire check by an independent python3-cryptography checker in
// both directions (our datagrams decoded there, its datagrams unpacked here).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/saTable.h"
#include "testUtil.h"
#include "tunnel/cipherSuite.h"
#include "tunnel/dltPacket.h"
#include "tunnel/gwPacket.h"

namespace {

using testutil::hex;
using testutil::unhex;

// 10 leaves the data as plain text, 20 is RC4 and 50 is AES-256-CBC, as the comparison with
// OpenSSL below shows.
const uint32_t ALGOS[] = {10, 20, 50};
// 10 has no HMAC function but still a 16-byte trailer, 20 is HMAC-MD5 and 30 is HMAC-SHA1.
const uint32_t HMACS[] = {10, 20, 30};

// Repeatable test data: the standard fixes the output of mt19937, so a seed gives the same bytes
// on any platform and a failure can be reproduced. A length of 0 gives an empty vector.
std::vector<uint8_t> bytes_of(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// The keyed cipher state of one suite together with the secret, key and IV it came from, so that a
// test can repeat the work with OpenSSL. With the default seed two objects hold the same keys.
struct keyed {
    uint8_t secret[32];
    uint8_t key[32];
    uint8_t iv[32];
    std::shared_ptr<const saCipher> c;
    keyed(uint32_t algo, uint32_t hmac, uint32_t seed = 7)
    {
        auto s = bytes_of(32, seed);
        std::memcpy(secret, s.data(), 32);
        suite_derive_sa_keys(secret, key, iv);
        c = saCipher::make(algo, hmac, key, iv);
    }
};

TEST(cipherSuite, table)
{
    // Numbers outside the table fall back to the strongest entry: algorithms 30 and 0 act as 50,
    // and HMAC 99 acts as 30. Block size 1 means that no padding is needed.
    struct row {
        uint32_t algo;
        bool enc;
        uint32_t key_len;
        uint16_t block;
        uint32_t code;
    } algos[] = {{10, false, 16, 1, 11},
                 {20, true, 16, 1, 10},
                 {50, true, 32, 16, 12},
                 {30, true, 32, 16, 12},
                 {0, true, 32, 16, 12}};
    for (const auto &r : algos) {
        SCOPED_TRACE(r.algo);
        EXPECT_EQ(cipherSuite::get_encrypt_func(r.algo) != nullptr, r.enc);
        EXPECT_EQ(cipherSuite::get_decrypt_func(r.algo) != nullptr, r.enc);
        EXPECT_EQ(cipherSuite::get_key_len(r.algo), r.key_len);
        EXPECT_EQ(cipherSuite::get_block_size(r.algo), r.block);
        EXPECT_EQ(cipherSuite::get_algo_code(r.algo), r.code);
    }
    struct hrow {
        uint32_t hmac;
        bool fn;
        uint16_t len;
        // HMAC 10 has no function yet keeps a length of 16, because its trailer is still sent, as
        // zeros.
        uint32_t code;
    } hmacs[] = {{10, false, 16, 3}, {20, true, 16, 2}, {30, true, 20, 1}, {99, true, 20, 1}};
    for (const auto &r : hmacs) {
        SCOPED_TRACE(r.hmac);
        EXPECT_EQ(cipherSuite::get_hmac_func(r.hmac) != nullptr, r.fn);
        EXPECT_EQ(cipherSuite::get_hmac_len(r.hmac), r.len);
        EXPECT_EQ(cipherSuite::get_hmac_code(r.hmac), r.code);
    }
    // The way back from a wire code gives one number per code: 12 becomes 50, although 30 is sent
    // as 12 as well. A code outside the table, such as 7, gives 0.
    EXPECT_EQ(cipherSuite::algo_from_code(11), 10u);
    EXPECT_EQ(cipherSuite::algo_from_code(12), 50u);
    EXPECT_EQ(cipherSuite::hmac_from_code(1), 30u);
    EXPECT_EQ(cipherSuite::hmac_from_code(7), 0u);
}

// The keyed state gives what OpenSSL gives with a fresh key schedule per
// packet: every packet from the same IV / keystream start.
TEST(cipherSuite, keyedStateMatchesOpenSsl)
{
    // RC4 needs the legacy provider; both stay loaded until the program ends
    // (with them gone the later tests' digests would have no implementation).
    static struct providers {
        OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        // Once a provider is loaded by hand, OpenSSL no longer loads the default one by itself, so
        // AES and the digests need this line.
        OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
        ~providers()
        {
            OSSL_PROVIDER_unload(legacy);
            OSSL_PROVIDER_unload(deflt);
        }
    } loaded;
    ASSERT_NE(loaded.legacy, nullptr);
    EVP_CIPHER *rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    ASSERT_NE(rc4, nullptr);
    for (uint32_t algo : ALGOS)
        for (uint32_t hm : HMACS) {
            SCOPED_TRACE(testing::Message() << algo << "," << hm);
            keyed k(algo, hm);
            // Whole AES blocks, since padding is off on both sides. 1520 is the encrypted part of
            // the largest datagram: 9 + 1500 = 1509 bytes, filled up to 95 blocks.
            for (size_t n : {16u, 64u, 1520u}) {
                auto data = bytes_of(n, static_cast<uint32_t>(n));
                for (int round = 0; round < 2; ++round) { // the second packet starts over
                    std::vector<uint8_t> ours = data;
                    // Algorithm 10 has no function, so both copies simply stay equal to the data.
                    if (k.c->encrypt_func) {
                        ASSERT_TRUE(k.c->encrypt_func(*k.c, ours.data(), static_cast<uint32_t>(n)));
                    }
                    std::vector<uint8_t> ref = data;
                    if (algo != 10) {
                        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
                        int out = 0;
                        // RC4 takes the first 16 bytes of the key and no IV; AES takes all 32
                        // bytes of the key but only the first 16 of the IV.
                        EVP_EncryptInit_ex(ctx, algo == 20 ? rc4 : EVP_aes_256_cbc(), nullptr, k.key, k.iv);
                        EVP_CIPHER_CTX_set_padding(ctx, 0);
                        // No final call is needed: with padding off and whole blocks nothing is
                        // held back.
                        EVP_EncryptUpdate(ctx, ref.data(), &out, data.data(), static_cast<int>(n));
                        EVP_CIPHER_CTX_free(ctx);
                    }
                    EXPECT_EQ(hex(ours), hex(ref));
                    if (k.c->decrypt_func) {
                        ASSERT_TRUE(k.c->decrypt_func(*k.c, ours.data(), static_cast<uint32_t>(n)));
                        EXPECT_EQ(hex(ours), hex(data));
                    }
                }
                if (k.c->hmac_func) {
                    uint8_t mac[20];
                    const uint32_t len = k.c->hmac_func(*k.c, data.data(), static_cast<uint32_t>(n), mac);
                    uint8_t ref[20];
                    unsigned rlen = 0;
                    // The HMAC key is as long as the cipher's key, so it depends on the algorithm
                    // too: 16 bytes with 10 and 20, 32 bytes with 50.
                    HMAC(hm == 20 ? EVP_md5() : EVP_sha1(), k.key, static_cast<int>(k.c->key_len),
                         data.data(), n, ref, &rlen);
                    EXPECT_EQ(len, rlen);
                    EXPECT_EQ(hex(mac, len), hex(ref, rlen));
                }
            }
        }
    EVP_CIPHER_free(rc4);
}

TEST(cipherSuite, aesRefusesPartialBlocks)
{
    keyed k(50, 30);
    // 33 bytes are two blocks and one byte. Both directions must refuse before they write, so that
    // the buffer is not left half converted.
    auto data = bytes_of(33, 1);
    auto copy = data;
    EXPECT_FALSE(k.c->decrypt_func(*k.c, copy.data(), 33));
    EXPECT_FALSE(k.c->encrypt_func(*k.c, copy.data(), 33));
    EXPECT_EQ(copy, data);
}

TEST(cipherSuite, saRecordKeyedFromSecret)
{
    keyed k(50, 20);
    saInfo sa;
    sa_set_cipher(sa, k.secret, 50, 20);
    // The expected keys form a chain of MD5 digests: the first is taken over the 32-byte secret
    // and the later ones over the digest before. The first two make up the key, the last two the
    // IV.
    uint8_t md[4][16];
    unsigned n = 0;
    ASSERT_EQ(EVP_Digest(k.secret, 32, md[0], &n, EVP_md5(), nullptr), 1);
    for (int i = 1; i < 4; ++i)
        ASSERT_EQ(EVP_Digest(md[i - 1], 16, md[i], &n, EVP_md5(), nullptr), 1);
    EXPECT_EQ(hex(sa.key, 32), hex(md[0], 16) + hex(md[1], 16));
    EXPECT_EQ(hex(sa.iv, 32), hex(md[2], 16) + hex(md[3], 16));
    EXPECT_EQ(sa.key_len, 32u);
    EXPECT_EQ(sa.block_len, 16);
    EXPECT_EQ(sa.hmac_len, 16);
    ASSERT_TRUE(sa.cipher);
    saInfo copy(sa); // the table copies records: the cipher goes along
    EXPECT_EQ(copy.cipher.get(), sa.cipher.get());
}

// ---- packing and receiving ----

struct packed {
    // The finished datagram, cut to the length gw_pack returned. A refused message has length 0
    // and an empty wire.
    std::vector<uint8_t> wire;
    uint32_t len;
};

packed pack(uint16_t cmd, const std::vector<uint8_t> &payload, const saCipher *c, bool built)
{
    packed p;
    p.wire.assign(GW_READ_CAPACITY, 0xEE); // not zero: padding must be written
    // gw_pack works in place and expects the payload right behind the header. The copy comes
    // before any length check, so the payload must fit into GW_READ_CAPACITY less the header, as
    // the 1501 bytes used below do.
    if (!payload.empty())
        std::memcpy(p.wire.data() + GW_HEADER_LEN, payload.data(), payload.size());
    const uint8_t hop[4] = {};
    p.len =
        gw_pack(p.wire.data(), GW_READ_CAPACITY, cmd, static_cast<uint32_t>(payload.size()), hop, c, built);
    p.wire.resize(p.len);
    return p;
}

TEST(gwPacket, edgeRows)
{
    { // a config-get is 22 bytes, 32 under AES, its header says 0
        // The 9-byte header is followed by 13 zero bytes, which makes 22, and AES rounds this up
        // to two blocks. The length field still says 0, so the receiver can tell the filling from
        // payload.
        keyed k(50, 30);
        auto plain = pack(GW_CMD_CONFIG_GET, {}, nullptr, false);
        EXPECT_EQ(plain.len, 22u);
        EXPECT_EQ(hex(plain.wire), "001f000004" + std::string(34, '0'));
        auto enc = pack(GW_CMD_CONFIG_GET, {}, k.c.get(), false);
        EXPECT_EQ(enc.len, 32u);
    }
    { // 100 bytes under built (50,30): 112 + 1 + 20, pad count 3
        // Header and payload are 109 bytes, so 3 bytes of padding make 7 AES blocks, 112 bytes.
        // The pad count follows outside the encrypted part, which is why it can be read at offset
        // 112, and the 20-byte HMAC comes last.
        keyed k(50, 30);
        auto p = pack(GW_CMD_DATA, bytes_of(100, 3), k.c.get(), true);
        ASSERT_EQ(p.len, 133u);
        EXPECT_EQ(p.wire[112], 3);
    }
    { // built (10,10): plain text, pad count 0, 16 zero bytes
        keyed k(10, 10);
        auto payload = bytes_of(50, 4);
        auto p = pack(GW_CMD_DATA, payload, k.c.get(), true);
        ASSERT_EQ(p.len, 9u + 50 + 1 + 16);
        EXPECT_EQ(hex(p.wire.data() + 9, 50), hex(payload));
        // These 17 bytes are the pad count and the 16-byte trailer, both zero for this suite.
        EXPECT_EQ(hex(p.wire.data() + 59, 17), std::string(34, '0'));
    }
    { // 1500 bytes fit; 1501 are refused, as is a too small buffer
        keyed k(50, 30);
        // 1509 bytes become 1520 with 11 bytes of padding; the pad count and the HMAC add 21,
        // which gives 1541.
        EXPECT_EQ(pack(GW_CMD_DATA, bytes_of(1500, 5), k.c.get(), true).len, 1520u + 21);
        EXPECT_EQ(pack(GW_CMD_DATA, bytes_of(1501, 5), k.c.get(), true).len, 0u);
        uint8_t small[64] = {};
        const uint8_t hop[4] = {};
        // 9 + 60 = 69 bytes exceed the 64-byte buffer even before AES padding.
        EXPECT_EQ(gw_pack(small, sizeof small, GW_CMD_DATA, 60, hop, k.c.get(), false), 0u);
    }
    { // the next-hop field
        uint8_t out[4];
        ipAddress a{};
        ip_from_string(a, "10.8.3.1");
        // Three cases that must stay apart: a set address gives its four bytes, an empty address
        // gives all ones, and no address at all gives zeros.
        gw_next_hop_field(&a, out);
        EXPECT_EQ(hex(out, 4), "0a080301");
        ipAddress none{};
        gw_next_hop_field(&none, out);
        EXPECT_EQ(hex(out, 4), "ffffffff");
        gw_next_hop_field(nullptr, out);
        EXPECT_EQ(hex(out, 4), "00000000");
    }
}

TEST(gwPacket, roundTripEverySuite)
{
    for (uint32_t algo : ALGOS)
        for (uint32_t hm : HMACS)
            for (bool built : {false, true})
                for (size_t n : {0u, 1u, 12u, 13u, 100u, 1400u, 1500u}) {
                    SCOPED_TRACE(testing::Message() << algo << "," << hm << " built " << built << " n " << n);
                    keyed k(algo, hm);
                    auto payload = bytes_of(n, static_cast<uint32_t>(n + algo));
                    const uint16_t cmd = n < 13 ? GW_CMD_CONFIG_GET : GW_CMD_DATA;
                    auto p = pack(cmd, payload, k.c.get(), built);
                    // gw_wire_len has to predict the packed length exactly, padding and trailer
                    // included.
                    ASSERT_EQ(p.len, gw_wire_len(cmd, static_cast<uint32_t>(n), k.c.get(), built));
                    gwHeader h;
                    ASSERT_EQ(gw_unpack(p.wire.data(), p.len, k.c.get(), built, cmd, h), GW_RX_OK);
                    EXPECT_EQ(h.command, cmd);
                    // The length reported is that of the payload as it was sent, without filling
                    // or padding.
                    ASSERT_EQ(h.length, n);
                    EXPECT_EQ(hex(p.wire.data() + 9, n), hex(payload));
                }
}

TEST(gwPacket, receiveRules)
{
    // An expected command of 0 accepts any command. The length is what gw_unpack is told, so a
    // shorter value than was packed acts as a cut datagram.
    struct row {
        const char *what;
        uint32_t algo, hmac;
        bool built;
        uint32_t length; // datagram length
        uint16_t expected;
        gwUnpackResult want;
    };
    // Datagrams made by packing a 100-byte data frame, then cut or altered.
    const row rows[] = {
        {"20 bytes under HMAC-SHA1", 50, 30, true, 20, 0, GW_RX_TOO_SHORT},
        {"21 bytes reach the HMAC", 50, 30, true, 21, 0, GW_RX_HMAC},
        {"16 bytes without HMAC", 10, 10, true, 16, 0, GW_RX_TOO_SHORT},
        {"cut built datagram", 20, 20, true, 60, 0, GW_RX_HMAC},
        {"AES length not whole blocks", 50, 30, false, 100, 0, GW_RX_DECRYPT},
        {"AES whole blocks, header says more", 50, 30, false, 32, 0, GW_RX_LENGTH},
        {"RC4 cut: header says more", 20, 20, false, 50, 0, GW_RX_LENGTH},
        {"plain cut to 8", 10, 10, false, 8, 0, GW_RX_SMALL},
        {"another command", 10, 10, false, 109, GW_CMD_BUILD, GW_RX_COMMAND},
        {"expected command", 10, 10, false, 109, GW_CMD_DATA, GW_RX_OK},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        keyed k(r.algo, r.hmac);
        auto p = pack(GW_CMD_DATA, bytes_of(100, 9), k.c.get(), r.built);
        // Keeps a changed row from making gw_unpack read past the end of the packed datagram.
        ASSERT_LE(r.length, p.len);
        gwHeader h;
        EXPECT_EQ(gw_unpack(p.wire.data(), r.length, k.c.get(), r.built, r.expected, h), r.want);
    }
    { // the error command passes any filter
        // A step that waits for R2 must still learn that the gateway refused, so an error reply
        // gets through whatever command is expected.
        std::vector<uint8_t> code = {0, 0, 0, 87};
        auto p = pack(GW_CMD_ERROR, code, nullptr, false);
        gwHeader h;
        EXPECT_EQ(gw_unpack(p.wire.data(), p.len, nullptr, false, GW_CMD_R2, h), GW_RX_OK);
        EXPECT_EQ(h.command, GW_CMD_ERROR);
    }
    { // a wrong version
        auto p = pack(GW_CMD_HELO, bytes_of(21, 1), nullptr, false);
        // Packing writes 0x04 here. 0x06 sets one bit more and is refused, while 0xF5 has 0x04 set
        // and 0x02 clear as before and is accepted.
        p.wire[GW_OFF_FLAGS] = 0x06;
        gwHeader h;
        EXPECT_EQ(gw_unpack(p.wire.data(), p.len, nullptr, false, 0, h), GW_RX_VERSION);
        p.wire[GW_OFF_FLAGS] = 0xF5; // other bits are free
        EXPECT_EQ(gw_unpack(p.wire.data(), p.len, nullptr, false, 0, h), GW_RX_OK);
    }
    { // a trailer altered in its last byte, for each HMAC
        // HMAC 10 belongs in this list as well: its trailer has to be zeros, so a single changed
        // bit is refused although no HMAC is computed.
        for (uint32_t hm : HMACS) {
            keyed k(20, hm);
            auto p = pack(GW_CMD_DATA, bytes_of(64, 2), k.c.get(), true);
            p.wire[p.len - 1] ^= 1;
            gwHeader h;
            EXPECT_EQ(gw_unpack(p.wire.data(), p.len, k.c.get(), true, 0, h), GW_RX_HMAC) << hm;
        }
    }
}

// The peer sends its plain peer-link messages from the socket its link
// frames come from: under the link's RX SA (every suite, built) such a
// message is refused with its bytes untouched and goes on to the peer-link
// controller; a frame that fails the SA's check, or a datagram that is not a
// whole peer-link packet, does not.
TEST(gwPacket, peerMessageFromALinksAddress)
{
    const uint8_t vip[4] = {10, 8, 3, 18};
    // The body must not end in zeros: under HMAC 10 a zero trailer counts as right, and the
    // message would no longer be refused for its trailer.
    const std::vector<uint8_t> body = bytes_of(120, 11);
    std::vector<uint8_t> message(DLT_BUFFER_LEN);
    message.resize(dlt_build_packet(message.data(), DLT_HEAD_VERSION_NEW, DNCN_AUTH_RESPONSE, vip,
                                    body.data(), body.size()));
    ASSERT_FALSE(message.empty());
    // A message of the header alone is shorter than a trailer and so is refused for its length,
    // while the one above fails the HMAC. Both kinds of refusal must lead on to the peer-link
    // controller.
    std::vector<uint8_t> empty(DLT_BUFFER_LEN);
    empty.resize(dlt_build_packet(empty.data(), DLT_HEAD_VERSION_NEW, DNCN_HOLE_FOR_PEER_TX_LINK_BUILD, vip,
                                  nullptr, 0));
    ASSERT_EQ(empty.size(), size_t(DLT_HEADER_LEN));
    for (uint32_t algo : ALGOS)
        for (uint32_t hm : HMACS) {
            SCOPED_TRACE(testing::Message() << algo << "," << hm);
            keyed k(algo, hm);
            struct row {
                const char *what;
                std::vector<uint8_t> wire;
                bool plain;
            };
            std::vector<uint8_t> bad_crc = message,
                                 frame = pack(GW_CMD_DATA, bytes_of(100, 9), k.c.get(), true).wire;
            // One bit in the last header byte spoils the CRC, and one in the last frame byte
            // spoils the trailer. Neither changes a length, so only the checks themselves can
            // tell.
            bad_crc[DLT_HEADER_LEN - 1] ^= 1;
            frame[frame.size() - 1] ^= 1;
            const row rows[] = {
                {"a peer-link message", message, true},
                {"one without payload, shorter than any trailer", empty, true},
                {"one cut short", std::vector<uint8_t>(message.begin(), message.end() - 1), false},
                {"a message with a wrong CRC", bad_crc, false},
                {"a link frame with a wrong trailer", frame, false},
                {"random bytes", bytes_of(200, 5), false},
            };
            for (const row &r : rows) {
                SCOPED_TRACE(r.what);
                // A working copy, because gw_unpack decrypts in place; the original is needed to
                // prove that the bytes were left alone.
                std::vector<uint8_t> wire = r.wire;
                gwHeader h;
                const gwUnpackResult result =
                    gw_unpack(wire.data(), uint32_t(wire.size()), k.c.get(), true, 0, h);
                // The question whether it is a peer message only makes sense after a refusal, so
                // an accepted datagram ends the test here.
                ASSERT_NE(result, GW_RX_OK);
                EXPECT_EQ(gw_refused_is_peer_message(result, wire.data(), uint32_t(wire.size())), r.plain);
                // Only messages that go on to the controller need their bytes intact, so the other
                // rows are not compared.
                if (r.plain) {
                    EXPECT_EQ(hex(wire), hex(r.wire));
                }
            }
        }
}

TEST(gwPacket, constantTimeCompare)
{
    uint8_t a[20] = {}, b[20] = {};
    EXPECT_TRUE(gw_equal_const_time(a, b, 20));
    // The first, a middle and the last byte: a comparison that looks at only part of the range
    // would miss one of them. The test covers the answers and does not measure time.
    for (int i : {0, 10, 19}) {
        b[i] = 1;
        EXPECT_FALSE(gw_equal_const_time(a, b, 20)) << i;
        // Put back so that the next round differs in one byte only.
        b[i] = 0;
    }
}

TEST(gwPacket, keepaliveFrame)
{
    uint8_t frame[GW_MAX_PAYLOAD];
    const uint8_t peer[6] = {2, 0, 0, 0, 0, 1}, own[6] = {2, 0, 0, 0, 0, 2};
    ipAddress peer_vip{}, own_vip{};
    ip_from_string(peer_vip, "10.8.3.1");
    ip_from_string(own_vip, "10.8.3.17");
    const uint32_t n = gw_build_keepalive_frame(frame, peer, own, peer_vip, own_vip, 4321, 7);
    // The text starts at offset 46: 14 bytes of Ethernet, 20 of IPv4 and 8 of ICMP header make 42,
    // and four more bytes come before the 28 characters.
    ASSERT_EQ(n, 46u + 28);
    // The destination comes first in an Ethernet header, so the peer's address leads, followed by
    // our own and the IPv4 type 0800.
    EXPECT_EQ(hex(frame, 14), "020000000001020000000002"
                              "0800");
    EXPECT_EQ(hex(frame + 14 + 12, 8), "0a0803110a080301");
    EXPECT_EQ(frame[34], 8);                   // echo request
    // 4321 is 10e1 in hex; both fields are in network byte order.
    EXPECT_EQ(hex(frame + 38, 4), "10e10007"); // identifier, sequence
    EXPECT_EQ(std::string(reinterpret_cast<char *>(frame + 46), 28), "This is a keepalive packet .");
    testutil::tempFile file("keepalive " + hex(frame, n) + "\n", "gwka");
    std::string out;
    ASSERT_EQ(testutil::run("/usr/bin/python3 " OSTREL_SOURCE_DIR "/tests/unit/foundation/frameCheck.py < " +
                                file.path(),
                            out),
              0);
    EXPECT_EQ(out, "ok keepalive\n");
}

// ---- the independent wire check ----

std::vector<std::string> python(const std::string &input)
{
    // The requests of a test go to the checker in one run, one per line, and the answers are
    // matched to them by position. Starting python for each datagram would be far slower.
    testutil::tempFile file(input, "gwwire");
    const std::string cmd = std::string("/usr/bin/python3 ") +
                            OSTREL_SOURCE_DIR "/tests/unit/tunnel/gwWireCheck.py < " + file.path();
    std::string out;
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a function with a
    // result does not allow. Callers notice a failed run by the number of lines.
    EXPECT_EQ(testutil::run(cmd, out), 0) << cmd;
    return testutil::lines(out);
}

// One request to the checker. The secret's seed depends on the suite, 5030 for (50, 30), so keys
// mixed up between suites do not go unnoticed.
struct wireCase {
    uint32_t algo, hmac;
    bool built;
    uint16_t cmd;
    std::vector<uint8_t> payload;
    keyed k;
    wireCase(uint32_t a, uint32_t h, bool b, uint16_t c, size_t n)
        : algo(a),
          hmac(h),
          built(b),
          cmd(c),
          payload(bytes_of(n, static_cast<uint32_t>(n * 31 + a + h))),
          k(a, h, a * 100 + h)
    {}
    std::string fields() const
    {
        // The order of the fields is the checker's input format and has to change on both sides
        // together. The line carries the secret and not the derived keys, so key derivation is
        // tested too. An empty payload is written as "-" to keep its place among the fields.
        return std::to_string(algo) + " " + std::to_string(hmac) + " " + (built ? "1 " : "0 ") +
               hex(k.secret, 32) + " " + std::to_string(cmd) + " " + (payload.empty() ? "-" : hex(payload));
    }
};

std::vector<wireCase> wire_cases()
{
    // 3 algorithms, 3 HMACs, built or not, 6 lengths and 2 commands make 216 cases.
    std::vector<wireCase> v;
    for (uint32_t algo : ALGOS)
        for (uint32_t hm : HMACS)
            for (bool built : {false, true})
                for (size_t n : {0u, 1u, 12u, 13u, 100u, 1400u})
                    for (uint16_t cmd : {GW_CMD_DATA, GW_CMD_CONFIG_GET})
                        v.emplace_back(algo, hm, built, cmd, n);
    return v;
}

TEST(gwPacket, wireCheckOurDatagrams)
{
    const auto cases = wire_cases();
    std::string input;
    for (const auto &c : cases) {
        auto p = pack(c.cmd, c.payload, c.k.c.get(), c.built);
        input += "check " + c.fields() + " " + hex(p.wire) + "\n";
    }
    const auto out = python(input);
    // Must hold before the loop, which indexes the answers by case; a checker that stopped early
    // would otherwise lead to reads past the end.
    ASSERT_EQ(out.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(out[i], "ok") << cases[i].fields().substr(0, 40);
}

// Messages of one link packed together (the cipher running over several
// side by side) leave byte for byte as packed one by one, in every suite,
// for every lane count, with mixed lengths and one that does not fit; the
// independent checker reads them as well.
TEST(gwPacket, packManyMatchesOneByOne)
{
    std::string input;
    std::vector<std::string> what;
    for (uint32_t algo : ALGOS)
        for (uint32_t hm : HMACS)
            for (bool built : {false, true})
                for (size_t count : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 17u, 40u})
                    for (bool equal : {true, false}) {
                        SCOPED_TRACE(testing::Message()
                                     << algo << "," << hm << " built " << built << " count " << count
                                     << (equal ? " equal" : " mixed"));
                        wireCase c(algo, hm, built, GW_CMD_DATA, 0);
                        // Sized once before the loop, because the jobs keep pointers into these
                        // buffers.
                        std::vector<std::vector<uint8_t>> payloads(count), many(count);
                        std::vector<gwPackJob> jobs(count);
                        for (size_t i = 0; i < count; ++i) {
                            // Mixed lengths start 13, 410, 807, and message 3 has 1501 bytes, one
                            // too many. Its refusal must not disturb the messages packed beside
                            // it, such as number 4 with 100 bytes.
                            const size_t n = equal ? 1400 : (i == 3 ? 1501 : (i * 397 + 13) % 1501);
                            payloads[i] = bytes_of(n, static_cast<uint32_t>(i + 7 * count));
                            many[i].assign(GW_READ_CAPACITY, 0xEE);
                            std::memcpy(many[i].data() + GW_HEADER_LEN, payloads[i].data(),
                                        std::min<size_t>(n, GW_READ_CAPACITY - GW_HEADER_LEN));
                            jobs[i].buffer = many[i].data();
                            jobs[i].payload_len = static_cast<uint32_t>(n);
                            // A different next hop per message shows up headers that were swapped
                            // between messages.
                            jobs[i].next_hop[3] = static_cast<uint8_t>(i);
                        }
                        gw_pack_many(jobs.data(), count, GW_READ_CAPACITY, GW_CMD_DATA, c.k.c.get(), built);
                        for (size_t i = 0; i < count; ++i) {
                            packed one;
                            // The same fill as in the batch, so that the two buffers start out
                            // alike and differ only in how they are packed.
                            one.wire.assign(GW_READ_CAPACITY, 0xEE);
                            std::memcpy(
                                one.wire.data() + GW_HEADER_LEN, payloads[i].data(),
                                std::min<size_t>(payloads[i].size(), GW_READ_CAPACITY - GW_HEADER_LEN));
                            one.len = gw_pack(one.wire.data(), GW_READ_CAPACITY, GW_CMD_DATA,
                                              static_cast<uint32_t>(payloads[i].size()), jobs[i].next_hop,
                                              c.k.c.get(), built);
                            // For the message that does not fit both lengths are 0, and the
                            // comparison below is then between two empty strings.
                            ASSERT_EQ(jobs[i].length, one.len) << "message " << i;
                            EXPECT_EQ(hex(many[i].data(), jobs[i].length), hex(one.wire.data(), one.len))
                                << "message " << i;
                            // The first (next hop 0.0.0.0, as the checker
                            // expects) goes to the checker too.
                            if (i != 0 || jobs[i].length == 0)
                                continue;
                            // The case was built with an empty payload; the checker needs the real
                            // one in the request line.
                            c.payload = payloads[i];
                            many[i].resize(jobs[i].length);
                            input += "check " + c.fields() + " " + hex(many[i]) + "\n";
                            // Requests are added for only some of the messages, so a label is kept
                            // for each to name the right one when an answer is wrong.
                            what.push_back(c.fields().substr(0, 40));
                        }
                    }
    const auto out = python(input);
    ASSERT_EQ(out.size(), what.size());
    for (size_t i = 0; i < what.size(); ++i)
        EXPECT_EQ(out[i], "ok") << what[i];
}

TEST(gwPacket, wireCheckTheirDatagrams)
{
    const auto cases = wire_cases();
    std::string input;
    // Only the fields go out this time: the checker packs the datagram itself, so an error made
    // alike in our packing and unpacking cannot hide.
    for (const auto &c : cases)
        input += "make " + c.fields() + "\n";
    const auto out = python(input);
    ASSERT_EQ(out.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.fields().substr(0, 40));
        // Tests for the prefix, six characters long, which the next line cuts off before the hex
        // digits.
        ASSERT_EQ(out[i].rfind("dgram ", 0), 0u);
        auto dgram = unhex(out[i].substr(6));
        // Keeps the buffer from being empty. The length passed on below is therefore taken from
        // the text, two digits per byte, and not from the vector.
        dgram.resize(std::max<size_t>(dgram.size(), 1));
        gwHeader h;
        ASSERT_EQ(gw_unpack(dgram.data(), static_cast<uint32_t>(out[i].size() - 6) / 2, c.k.c.get(), c.built,
                            c.cmd, h),
                  GW_RX_OK);
        ASSERT_EQ(h.length, c.payload.size());
        EXPECT_EQ(hex(dgram.data() + 9, h.length), hex(c.payload));
    }
}

} // namespace
