// Peer-link packet header and key-tree readers, byte-fed. Oracles: zlib's
// check value for the CRC, OpenSSL's MD5 and P-224 for keys and proofs, and a
// few lines of RC4 written here.
#include "tunnel/dltPacket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/ecdh.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes packet(uint8_t version, uint16_t type, const std::string &payload)
{
    bytes out(DLT_BUFFER_LEN);
    const uint8_t vip[4] = {10, 8, 3, 18};
    const size_t n = dlt_build_packet(out.data(), version, type, vip,
                                      reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
    out.resize(n);
    return out;
}

// A fresh P-224 public key in its 57-byte wire form, made by OpenSSL.
bytes openssl_pub_key()
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY *key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_group_name(ctx, "secp224r1");
    EVP_PKEY_keygen(ctx, &key);
    // The generated key does not depend on the context, so the context can be freed before the key
    // is read.
    EVP_PKEY_CTX_free(ctx);
    // OpenSSL encodes the point uncompressed by default: one 0x04 byte, 28 bytes of x and 28 bytes
    // of y, 57 in all.
    bytes out(DLT_PUB_KEY_LEN);
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &n);
    EVP_PKEY_free(key);
    EXPECT_EQ(n, DLT_PUB_KEY_LEN);
    return out;
}

// Gives a reader a tree with a single key, so a wrong key name is the same as a missing value.
FProtobuf tree_with(const char *key, const FProtobuf &value)
{
    FProtobuf t(PROVT_OBJECT);
    t[key] = value;
    return t;
}

// The constructor with a length makes a byte value, which the readers tell apart from a string
// value. Passing the length also keeps zero bytes inside the data.
FProtobuf bytes_value(const bytes &b)
{
    return FProtobuf(reinterpret_cast<const char *>(b.data()), unsigned(b.size()));
}

} // namespace

TEST(dltPacket, headerChecks)
{
    const bytes good = packet(2, DNCN_NOTIFY_REQUEST, "123456789");
    // 16 header bytes and the 9 payload bytes.
    ASSERT_EQ(good.size(), 25u);
    // zlib's check value of "123456789", big-endian at offset 12.
    EXPECT_EQ(bytes(good.begin() + 12, good.begin() + 16), (bytes{0xCB, 0xF4, 0x39, 0x26}));

    // The received count is kept apart from the data, so a row can claim fewer bytes than the
    // buffer holds, as a short read would.
    struct row {
        const char *what;
        bytes data;
        size_t received;
        bool valid;
    };
    bytes bad_magic = good;
    bad_magic[2] = 0x21;
    bytes bad_crc = good;
    // Flips the lowest bit of the last CRC byte, 0x26 to 0x27; a single wrong bit must be enough
    // to refuse the packet.
    bad_crc[15] ^= 1;
    bytes long_length = good;
    long_length[7] = 10; // one more than the 9 payload bytes received
    bytes empty = packet(2, DNCN_BROKEN, "");
    bytes empty_crc = empty;
    empty_crc[12] = 0xAB; // a length of 0 is valid whatever the CRC field holds
    bytes v3 = packet(3, DNCN_AUTH_REQUEST, "x");
    bytes trailing = good;
    trailing.push_back(0); // bytes after the payload are not looked at
    const std::vector<row> rows = {
        {"valid", good, good.size(), true},
        {"15 bytes", good, 15, false},
        {"16 bytes, length 0", empty, 16, true},
        {"length 0, any crc", empty_crc, 16, true},
        {"magic", bad_magic, bad_magic.size(), false},
        {"crc", bad_crc, bad_crc.size(), false},
        {"length beyond the datagram", long_length, long_length.size(), false},
        {"length beyond the bytes received", good, good.size() - 1, false},
        {"version 3", v3, v3.size(), true},
        {"trailing byte", trailing, trailing.size(), true},
    };
    for (const row &r : rows) {
        dltHeader h;
        EXPECT_EQ(dlt_check_packet(r.data.data(), r.received, h), r.valid) << r.what;
    }
    dltHeader h;
    // The table looks at the verdict alone; here the fields are read back, with type and length
    // already in host order and the address still in network byte order.
    ASSERT_TRUE(dlt_check_packet(good.data(), good.size(), h));
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.type, DNCN_NOTIFY_REQUEST);
    EXPECT_EQ(h.length, 9);
    EXPECT_EQ(std::memcmp(h.vip, "\x0a\x08\x03\x12", 4), 0);
}

// The largest payload fills the buffer exactly. One byte more returns 0, so a caller must take 0
// as "nothing to send" and not as a length.
TEST(dltPacket, payloadCap)
{
    uint8_t out[DLT_BUFFER_LEN];
    const uint8_t vip[4] = {};
    std::string payload(DLT_MAX_PAYLOAD, 'a');
    EXPECT_EQ(
        dlt_build_packet(out, 2, 1, vip, reinterpret_cast<const uint8_t *>(payload.data()), payload.size()),
        DLT_BUFFER_LEN);
    payload.push_back('a');
    EXPECT_EQ(
        dlt_build_packet(out, 2, 1, vip, reinterpret_cast<const uint8_t *>(payload.data()), payload.size()),
        0u);
}

// The port is kept in network order in memory, and those two bytes are then read as a
// little-endian number. 4000 is 0x0FA0, stored as 0F A0, and read little-endian that is 0xA00F, or
// 40975. Both directions must keep this swap, or peers would disagree on the port.
TEST(dltPacket, portTravelsAsStoredValueReadLittleEndian)
{
    const uint16_t port = htons(4000);
    EXPECT_EQ(dlt_port_to_wire(port), 40975);
    EXPECT_EQ(dlt_port_from_wire(40975), port);
}

TEST(dltPacket, publicKeyChecks)
{
    const bytes key = openssl_pub_key();
    bytes no_prefix = key;
    // 0x02 starts a compressed point in the standard encoding, but a 57-byte key has to start with
    // 0x04.
    no_prefix[0] = 0x02;
    bytes off_curve = key;
    // Byte 56 is the last byte of y. For a given x just y and its negative lie on the curve, so
    // changing one low bit leaves a well-formed key that fails the curve equation.
    off_curve[56] ^= 1;
    const bytes short_key(key.begin(), key.end() - 1);
    bytes long_key = key;
    long_key.push_back(0);
    const bytes bare(key.begin() + 1, key.end()); // 56 bytes of x || y
    struct row {
        const char *what;
        FProtobuf tree;
        bool ok;
    };
    const std::vector<row> rows = {
        {"valid", tree_with("pub_key", bytes_value(key)), true},
        {"56 bytes", tree_with("pub_key", bytes_value(short_key)), false},
        {"56 bytes without prefix", tree_with("pub_key", bytes_value(bare)), false},
        {"58 bytes", tree_with("pub_key", bytes_value(long_key)), false},
        {"no 0x04", tree_with("pub_key", bytes_value(no_prefix)), false},
        {"off the curve", tree_with("pub_key", bytes_value(off_curve)), false},
        {"a string", tree_with("pub_key", FProtobuf(std::string(57, '\x04'))), false},
        {"missing", tree_with("other", bytes_value(key)), false},
    };
    for (const row &r : rows) {
        uint8_t out[DLT_PUB_KEY_LEN];
        EXPECT_EQ(dlt_read_pub_key(r.tree, out), r.ok) << r.what;
    }
    // The raw check gives the same verdicts as the tree reader, without a tree around the key.
    EXPECT_TRUE(dlt_valid_pub_key(key.data(), key.size()));
    EXPECT_FALSE(dlt_valid_pub_key(off_curve.data(), off_curve.size()));
    EXPECT_FALSE(dlt_valid_pub_key(short_key.data(), short_key.size()));
}

// The three readers differ in how strict they are about length: the MAC and the proof take a
// longer value and use its start, while the nonce must fit exactly. A string value is refused by
// all three, even with the right number of characters.
TEST(dltPacket, macAndAuthLengths)
{
    uint8_t mac[DLT_MAC_LEN];
    EXPECT_FALSE(dlt_read_mac(tree_with("mac_addr", bytes_value({1, 2, 3})), mac));
    EXPECT_FALSE(dlt_read_mac(tree_with("mac_addr", FProtobuf("abcdef")), mac));
    // Eight bytes are enough for a MAC; the first six are taken and 7 and 8 are ignored.
    ASSERT_TRUE(dlt_read_mac(tree_with("mac_addr", bytes_value({1, 2, 3, 4, 5, 6, 7, 8})), mac));
    EXPECT_EQ(bytes(mac, mac + 6), (bytes{1, 2, 3, 4, 5, 6}));

    bytes expected(DLT_PROOF_LEN, 0x5A);
    bytes longer = expected;
    // Sixteen bytes of 0x5A and then four zeros, so the part that is compared still equals the
    // expected proof.
    longer.resize(20, 0);
    struct row {
        const char *what;
        FProtobuf tree;
        bool equal;
    };
    const std::vector<row> rows = {
        {"equal", tree_with("auth_data", bytes_value(expected)), true},
        {"first 16 of 20 equal", tree_with("auth_data", bytes_value(longer)), true},
        {"8 bytes", tree_with("auth_data", bytes_value(bytes(8, 0x5A))), false},
        {"empty", tree_with("auth_data", bytes_value({})), false},
        {"other value", tree_with("auth_data", bytes_value(bytes(16, 0x5B))), false},
        {"a string", tree_with("auth_data", FProtobuf(std::string(16, '\x5A'))), false},
    };
    for (const row &r : rows) {
        uint8_t got[DLT_PROOF_LEN];
        // The comparison must come second: when the read fails, got is not known to be filled, and
        // && keeps it from being looked at.
        EXPECT_EQ(dlt_read_auth(r.tree, got) && dlt_proof_equal(got, expected.data()), r.equal) << r.what;
    }
    // "nonce": exactly 16 bytes.
    uint8_t nonce[DLT_NONCE_LEN];
    EXPECT_TRUE(dlt_read_nonce(tree_with("nonce", bytes_value(bytes(16, 7))), nonce));
    EXPECT_FALSE(dlt_read_nonce(tree_with("nonce", bytes_value(bytes(15, 7))), nonce));
    EXPECT_FALSE(dlt_read_nonce(tree_with("nonce", bytes_value(bytes(17, 7))), nonce));
    EXPECT_FALSE(dlt_read_nonce(tree_with("nonce", FProtobuf(std::string(16, '\x07'))), nonce));
}

TEST(dltPacket, proofIsHmacSha256OfTheLayout)
{
    // Each kind over its label, the nonce, both vips and (where bound) the
    // address, under a key derived from the link secret; computed here with
    // OpenSSL from the layout alone.
    bytes secret(32);
    // The values run from 1 to 218 without wrapping, so the 32 bytes all differ and a misplaced or
    // shortened key would show.
    for (size_t i = 0; i < secret.size(); ++i)
        secret[i] = uint8_t(i * 7 + 1);
    const std::string nonce(DLT_NONCE_LEN, '\x33');
    ipAddress a{}, b{};
    ipAddress::parse(a, "10.8.3.17");
    ipAddress::parse(b, "10.8.3.18");
    dltIpItem where;
    ipAddress::parse(where.ip, "198.18.0.12");
    where.port = htons(4001);
    // Returns the full 32 bytes of HMAC-SHA256. The same helper first derives the proof key and
    // then signs each message; cutting to the proof length is left to the caller.
    auto hmac = [](const bytes &key, const std::string &data) {
        uint8_t out[32];
        unsigned n = 0;
        HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const uint8_t *>(data.data()),
             data.size(), out, &n);
        return bytes(out, out + n);
    };
    // Proofs are made under this derived key, not under the link secret itself. The label goes in
    // without a closing zero byte.
    const bytes key = hmac(secret, "ostrel dlk proof key");
    struct row {
        dltProofKind kind;
        const char *label;
        bool address;
    };
    const row rows[] = {{DLT_PROOF_NOTIFY_RESPONSE, "ostrel dlk notify response", false},
                        {DLT_PROOF_AUTH_REQUEST, "ostrel dlk auth request", true},
                        {DLT_PROOF_AUTH_RESPONSE, "ostrel dlk auth response", true},
                        {DLT_PROOF_OLD_AUTH, "ostrel dlk v1 auth", false}};
    std::vector<bytes> seen;
    for (const row &r : rows) {
        std::string msg(r.label);
        // The zero byte ends the label, so label and nonce cannot run into each other.
        msg.push_back('\0');
        msg += nonce + "\x0a\x08\x03\x11" + "\x0a\x08\x03\x12";
        if (r.address)
            msg += std::string("\x04\xc6\x12\x00\x0c", 5) + "\x0f\xa1";
        bytes want = hmac(key, msg);
        // The proof is the first 16 of the 32 HMAC bytes.
        want.resize(DLT_PROOF_LEN);
        uint8_t got[DLT_PROOF_LEN];
        dlt_make_proof(secret.data(), r.kind, reinterpret_cast<const uint8_t *>(nonce.data()), a, b,
                       r.address ? &where : nullptr, got);
        EXPECT_EQ(bytes(got, got + DLT_PROOF_LEN), want) << r.label;
        seen.push_back(want);
        // Sender and receiver swapped, another nonce, another port: another proof.
        uint8_t other[DLT_PROOF_LEN];
        dlt_make_proof(secret.data(), r.kind, reinterpret_cast<const uint8_t *>(nonce.data()), b, a,
                       r.address ? &where : nullptr, other);
        EXPECT_FALSE(dlt_proof_equal(other, got)) << r.label;
        const std::string nonce2(DLT_NONCE_LEN, '\x34');
        dlt_make_proof(secret.data(), r.kind, reinterpret_cast<const uint8_t *>(nonce2.data()), a, b,
                       r.address ? &where : nullptr, other);
        EXPECT_FALSE(dlt_proof_equal(other, got)) << r.label;
        if (r.address) {
            // Moves the port from 4001 to 4002, which shows that the port is bound and not just
            // the IP address.
            dltIpItem moved = where;
            moved.port = htons(4002);
            dlt_make_proof(secret.data(), r.kind, reinterpret_cast<const uint8_t *>(nonce.data()), a, b,
                           &moved, other);
            EXPECT_FALSE(dlt_proof_equal(other, got)) << r.label;
        }
    }
    // Compares the four kinds pairwise. Auth request and response cover the same nonce, vips and
    // address, so the label alone keeps one from standing in for the other.
    for (size_t i = 0; i < seen.size(); ++i)
        for (size_t k = i + 1; k < seen.size(); ++k)
            EXPECT_NE(seen[i], seen[k]);
    // Version 1's key payload: the key alone, or the key and a nonce.
    const bytes pub = openssl_pub_key();
    bytes with = pub;
    // 57 key bytes and 16 nonce bytes make 73; the two lengths 57 and 73 are accepted below, and
    // 72 is not.
    with.insert(with.end(), DLT_NONCE_LEN, 9);
    const uint8_t *k = nullptr, *n = nullptr;
    EXPECT_TRUE(dlt_old_read_pub_key(pub.data(), pub.size(), k, n));
    // A null nonce pointer is how the caller learns that the sender gave none.
    EXPECT_EQ(n, nullptr);
    EXPECT_TRUE(dlt_old_read_pub_key(with.data(), with.size(), k, n));
    // The result points into the caller's buffer, so that buffer has to outlive its use.
    EXPECT_EQ(n, with.data() + DLT_PUB_KEY_LEN);
    EXPECT_FALSE(dlt_old_read_pub_key(with.data(), with.size() - 1, k, n));
}

TEST(dltPacket, linkAddressTrees)
{
    std::vector<dltIpItem> items(2);
    ipAddress::parse(items[0].ip, "198.18.0.11");
    items[0].port = htons(4000);
    items[0].ip_type = DLT_IP_PUBLIC;
    items[0].hops = 3;
    ipAddress::parse(items[1].ip, "10.1.1.2");
    items[1].port = htons(4001);
    items[1].ip_type = DLT_IP_LOCAL;
    items[1].hops = DLT_HOPS_UNKNOWN;
    FProtobuf tree(PROVT_OBJECT);
    dlt_put_dlk_ips(tree, items);
    std::string wire;
    // The tree goes through its serialized form, so the values checked below have survived the
    // wire and not just a copy in memory.
    ASSERT_TRUE(tree.serialize(wire));
    FProtobuf back;
    ASSERT_TRUE(FProtobuf::parse(wire.data(), wire.size(), back));
    std::vector<dltIpItem> read;
    ASSERT_TRUE(dlt_read_dlk_ips(back, read));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_TRUE(ipAddress::equal(read[0].ip, items[0].ip));
    EXPECT_EQ(read[0].port, items[0].port);
    EXPECT_EQ(read[0].hops, 3u);
    EXPECT_EQ(read[1].ip_type, DLT_IP_LOCAL);
    EXPECT_EQ(read[1].hops, DLT_HOPS_UNKNOWN);
    // The element holds the swapped port number, 40975 for port 4000, as in the port test above.
    EXPECT_EQ(back.get("dlk_ips").get(size_t(0)).get("port").asInt32(), 40975);

    // Elements without a readable address are skipped; a wrong type fails.
    FProtobuf odd(PROVT_OBJECT);
    // The assignment returns a reference to the value inside odd, so the pushes below change the
    // tree that is read.
    FProtobuf &arr = odd["dlk_ips"] = FProtobuf(PROVT_ARRAY_OBJECT);
    FProtobuf e1(PROVT_OBJECT);
    e1["ip"] = FProtobuf("not an address");
    arr.push_back(e1);
    FProtobuf e2(PROVT_OBJECT);
    e2["ip"] = FProtobuf(int32_t(5));
    arr.push_back(e2);
    EXPECT_TRUE(dlt_read_dlk_ips(odd, read));
    // read still held the two items of the round trip, so an empty result also shows that the
    // reader clears its output first.
    EXPECT_TRUE(read.empty());
    EXPECT_FALSE(dlt_read_dlk_ips(tree_with("dlk_ips", FProtobuf("x")), read));

    dltIpItem one;
    // The text is a good address, but this key must hold an object and not a bare string.
    EXPECT_FALSE(dlt_read_ip_object(tree_with("dlk_ip", FProtobuf("198.18.0.1")), "dlk_ip", one));
    FProtobuf obj(PROVT_OBJECT);
    dlt_put_ip_object(obj, "dlk_ip", items[0], true);
    ASSERT_TRUE(dlt_read_ip_object(obj, "dlk_ip", one));
    EXPECT_EQ(one.ip_type, DLT_IP_PUBLIC);
    EXPECT_EQ(one.port, items[0].port);
}

TEST(dltPacket, oldProbe)
{
    // A tag byte 0x02 and then two big-endian 16-bit numbers: 0x0032 is 50 and 0x001E is 30.
    const uint8_t probe[] = {0x02, 0x00, 0x32, 0x00, 0x1E};
    uint32_t a = 0, h = 0;
    ASSERT_TRUE(dlt_old_read_probe(probe, sizeof probe, a, h));
    EXPECT_EQ(a, 50u);
    EXPECT_EQ(h, 30u);
    uint8_t built[DLT_OLD_PROBE_LEN];
    dlt_old_build_probe(built, 50, 30);
    EXPECT_EQ(std::memcmp(built, probe, sizeof probe), 0);
    const uint8_t wrong_tag[] = {0x03, 0x00, 0x32, 0x00, 0x1E};
    EXPECT_FALSE(dlt_old_read_probe(wrong_tag, sizeof wrong_tag, a, h));
    // The tag is right here but one byte is missing, so the length has to be checked as well.
    EXPECT_FALSE(dlt_old_read_probe(probe, 4, a, h));
}
