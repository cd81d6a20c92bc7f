/*
 * Turns peer-link datagrams into validated headers and typed values, and builds them the other way
 * round. A received datagram goes through dlt_check_packet first; its payload is then read by the
 * key-tree readers or by the fixed-layout version-1 ones. The tree readers go through one
 * type-checked lookup and return false on a missing or mistyped member, writing their outputs only
 * once a value has passed its checks. The proof routines tie a message to a nonce, both vips and
 * optionally an address. There is no shared state, so the order of calls is up to the caller.
 */
#include "tunnel/dltPacket.h"

#include <cstring>
#include <string>

#include "foundation/crc32.h"
#include "foundation/ecdh.h"
#include "foundation/hmac.h"

namespace {

uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

// Each byte is widened before its shift: a plain uint8_t promotes to signed int, and a top byte of
// 0x80 or more shifted by 24 would not fit there.
uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The member under key when it has the wanted type, else null.
const FProtobuf *member(const FProtobuf &tree, const char *key, uint32_t type)
{
    if (tree.type() != PROVT_OBJECT)
        return nullptr;
    const FProtobuf &v = tree.get(key);
    return v.type() == type ? &v : nullptr;
}

// Leaves out untouched on failure, which read_item relies on to keep its defaults. The conversion
// reports an error by throwing a const char *, turned into false here; an exception of another
// type would pass through.
bool read_int(const FProtobuf &tree, const char *key, int32_t &out)
{
    const FProtobuf *v = member(tree, key, PROVT_INT32);
    if (!v)
        return false;
    try {
        out = v->asInt32();
    } catch (const char *) {
        return false;
    }
    return true;
}

} // namespace

bool dlt_check_packet(const uint8_t *data, size_t received, dltHeader &out)
{
    if (!data || received < DLT_HEADER_LEN)
        return false;
    if (std::memcmp(data + DLT_OFF_MAGIC, DLT_MAGIC, sizeof DLT_MAGIC) != 0)
        return false;
    dltHeader h;
    h.version = data[DLT_OFF_VERSION];
    h.type = be16(data + DLT_OFF_TYPE);
    h.length = be16(data + DLT_OFF_LENGTH);
    std::memcpy(h.vip, data + DLT_OFF_VIP, 4);
    h.crc = be32(data + DLT_OFF_CRC);
    // The first check ensured received is at least 16, so the subtraction cannot wrap. Bytes
    // beyond the stated length are tolerated: 120 received with a length of 100 passes, with 105
    // it fails.
    if (h.length > received - DLT_HEADER_LEN)
        return false;
    // An empty payload skips the comparison, so its CRC field may hold anything; dlt_build_packet
    // writes zero there.
    if (h.length != 0 && crc32_table(data + DLT_HEADER_LEN, h.length) != h.crc)
        return false;
    out = h;
    return true;
}

size_t dlt_build_packet(uint8_t *out, uint8_t version, uint16_t type, const uint8_t vip[4],
                        const uint8_t *payload, size_t payload_length)
{
    // This limit keeps the packet inside the caller's buffer and also makes the narrowing of the
    // length to 16 bits lossless.
    if (payload_length > DLT_MAX_PAYLOAD || (payload_length != 0 && !payload))
        return 0;
    std::memcpy(out + DLT_OFF_MAGIC, DLT_MAGIC, sizeof DLT_MAGIC);
    out[DLT_OFF_VERSION] = version;
    put16(out + DLT_OFF_TYPE, type);
    put16(out + DLT_OFF_LENGTH, uint16_t(payload_length));
    std::memcpy(out + DLT_OFF_VIP, vip, 4);
    if (payload_length != 0) {
        std::memcpy(out + DLT_HEADER_LEN, payload, payload_length);
        crc32_store_be(out + DLT_HEADER_LEN, payload_length, out + DLT_OFF_CRC);
    } else {
        std::memset(out + DLT_OFF_CRC, 0, 4);
    }
    return DLT_HEADER_LEN + payload_length;
}

int32_t dlt_port_to_wire(uint16_t port_network_order)
{
    uint8_t b[2];
    std::memcpy(b, &port_network_order, 2);
    // Works on the bytes in memory, so the result is the same on either host byte order: port 4000
    // is stored as 0F A0, giving 0x0F + 0xA0 * 256 = 40975.
    return int32_t(b[0] | b[1] << 8);
}

uint16_t dlt_port_from_wire(int32_t value)
{
    // Only the low 16 bits count; 40975 yields the bytes 0F A0 again, and higher bits in a peer's
    // value are dropped.
    const uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
    uint16_t port;
    std::memcpy(&port, b, 2);
    return port;
}

bool dlt_read_algo(const FProtobuf &tree, uint32_t &algo, uint32_t &hmac)
{
    int32_t a = 0, h = 0;
    // Both values are read into locals first, so a tree with just one of them leaves the caller's
    // pair unchanged.
    if (!read_int(tree, "encrypt_algo", a) || !read_int(tree, "hmac_type", h))
        return false;
    algo = uint32_t(a);
    hmac = uint32_t(h);
    return true;
}

bool dlt_read_mac(const FProtobuf &tree, uint8_t mac[DLT_MAC_LEN])
{
    const FProtobuf *v = member(tree, "mac_addr", PROVT_BYTES);
    if (!v)
        return false;
    const std::string bytes = v->asString();
    if (bytes.size() < DLT_MAC_LEN)
        return false;
    std::memcpy(mac, bytes.data(), DLT_MAC_LEN);
    return true;
}

bool dlt_valid_pub_key(const uint8_t *data, size_t length)
{
    uint8_t point[ECC_PUBLIC_KEY_SIZE];
    // The length is tested before the first byte is read, and the curve check runs last. The
    // decoded point is discarded; only whether decoding succeeded matters.
    return data && length == DLT_PUB_KEY_LEN && data[0] == 0x04 &&
           uECC_read_public_key(data, length, point) == 1;
}

bool dlt_read_pub_key(const FProtobuf &tree, uint8_t key[DLT_PUB_KEY_LEN])
{
    const FProtobuf *v = member(tree, "pub_key", PROVT_BYTES);
    if (!v)
        return false;
    const std::string bytes = v->asString();
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
    if (!dlt_valid_pub_key(p, bytes.size()))
        return false;
    std::memcpy(key, p, DLT_PUB_KEY_LEN);
    return true;
}

namespace {

// The first `length` bytes of a bytes member: exactly that many when `exact`,
// else at least.
bool read_bytes(const FProtobuf &tree, const char *key, uint8_t *out, size_t length, bool exact)
{
    const FProtobuf *v = member(tree, key, PROVT_BYTES);
    if (!v)
        return false;
    const std::string bytes = v->asString();
    if (bytes.size() < length || (exact && bytes.size() != length))
        return false;
    std::memcpy(out, bytes.data(), length);
    return true;
}

} // namespace

bool dlt_read_auth(const FProtobuf &tree, uint8_t auth[DLT_PROOF_LEN])
{
    return read_bytes(tree, "auth_data", auth, DLT_PROOF_LEN, false);
}

bool dlt_read_nonce(const FProtobuf &tree, uint8_t nonce[DLT_NONCE_LEN])
{
    return read_bytes(tree, "nonce", nonce, DLT_NONCE_LEN, true);
}

void dlt_make_proof(const uint8_t secret[32], dltProofKind kind, const uint8_t nonce[DLT_NONCE_LEN],
                    const ipAddress &sender_vip, const ipAddress &receiver_vip, const dltIpItem *address,
                    uint8_t out[DLT_PROOF_LEN])
{
    static const char key_label[] = "ostrel dlk proof key";
    // Indexed by dltProofKind, so the order must follow that enum. Both ends hash these texts, so
    // changing one makes proofs fail against a peer that still has the old text.
    static const char *const labels[] = {"ostrel dlk notify response", "ostrel dlk auth request",
                                         "ostrel dlk auth response",   "ostrel dlk v1 auth",
                                         "ostrel dlk challenge",       "ostrel dlk challenge answer"};
    uint8_t key[SHA256_DIGEST_LENGTH];
    // The argument order is message, then key: the label is the message here and the link secret
    // is the key.
    hmac_sha256(key_label, sizeof key_label - 1, secret, 32, key);
    // label 0x00 nonce vip vip [family address port]: at most 27 + 1 + 16 + 8 + 19.
    uint8_t message[96];
    // The terminating zero is counted in. It keeps labels apart where one begins with another, as
    // "ostrel dlk challenge" does with "ostrel dlk challenge answer".
    size_t n = std::strlen(labels[kind]) + 1;
    std::memcpy(message, labels[kind], n);
    std::memcpy(message + n, nonce, DLT_NONCE_LEN);
    n += DLT_NONCE_LEN;
    // Order matters: whoever verifies a proof must pass the peer's vip as sender and its own as
    // receiver, or the result differs.
    std::memcpy(message + n, sender_vip.addr, 4);
    std::memcpy(message + n + 4, receiver_vip.addr, 4);
    n += 8;
    // A null address adds nothing, so both ends must agree on whether one is bound. IPv4 adds 1 +
    // 4 + 2 = 7 bytes, IPv6 adds 19; the port is copied as stored, already in network order.
    if (address) {
        const bool v6 = address->ip.family == IP_FAMILY_V6;
        const size_t len = v6 ? IP_V6_ADDR_LEN : IP_V4_ADDR_LEN;
        message[n++] = v6 ? 6 : 4;
        std::memcpy(message + n, address->ip.addr, len);
        n += len;
        std::memcpy(message + n, &address->port, 2);
        n += 2;
    }
    uint8_t mac[SHA256_DIGEST_LENGTH];
    hmac_sha256(message, n, key, sizeof key, mac);
    std::memcpy(out, mac, DLT_PROOF_LEN);
    std::memset(key, 0, sizeof key);
}

bool dlt_proof_equal(const uint8_t *a, const uint8_t *b)
{
    uint8_t diff = 0;
    // Runs through all 16 bytes even after a mismatch, so the time taken does not show where the
    // proofs differ.
    for (size_t i = 0; i < DLT_PROOF_LEN; ++i)
        diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

bool dlt_old_read_pub_key(const uint8_t *payload, size_t length, const uint8_t *&key, const uint8_t *&nonce)
{
    // Accepts 57 bytes (key alone) or 57 + 16 = 73. On success key and nonce point into payload,
    // so they are valid only as long as it is; nonce is null for the short form.
    if (length != DLT_PUB_KEY_LEN && length != DLT_PUB_KEY_LEN + DLT_NONCE_LEN)
        return false;
    if (!dlt_valid_pub_key(payload, DLT_PUB_KEY_LEN))
        return false;
    key = payload;
    nonce = length == DLT_PUB_KEY_LEN ? nullptr : payload + DLT_PUB_KEY_LEN;
    return true;
}

namespace {

// Fills a local item and copies it out only when the address is valid. A missing or mistyped
// number does not reject the item: its default stays, and hops stay unknown when with_hops is
// false.
bool read_item(const FProtobuf &obj, dltIpItem &out, bool with_hops)
{
    const FProtobuf *ip = member(obj, "ip", PROVT_STRING);
    if (!ip)
        return false;
    ipAddress a = ip_address_from_text(ip->asString());
    if (!ip_is_valid(a))
        return false;
    dltIpItem item;
    item.ip = a;
    int32_t v = 0;
    if (read_int(obj, "port", v))
        item.port = dlt_port_from_wire(v);
    if (read_int(obj, "ip_type", v))
        item.ip_type = uint32_t(v);
    if (with_hops && read_int(obj, "hops", v))
        item.hops = uint32_t(v);
    out = item;
    return true;
}

FProtobuf item_object(const dltIpItem &item, bool with_type, bool with_hops)
{
    FProtobuf o(PROVT_OBJECT);
    o["ip"] = FProtobuf(ip_to_string(item.ip));
    o["port"] = FProtobuf(dlt_port_to_wire(item.port));
    if (with_type)
        o["ip_type"] = FProtobuf(int32_t(item.ip_type));
    // Unknown hops (0xFFFFFFFF) go out as -1, and the cast in read_item turns that back into the
    // same value.
    if (with_hops)
        o["hops"] = FProtobuf(int32_t(item.hops));
    return o;
}

} // namespace

bool dlt_read_dlk_ips(const FProtobuf &tree, std::vector<dltIpItem> &out)
{
    const FProtobuf *arr = member(tree, "dlk_ips", PROVT_ARRAY_OBJECT);
    if (!arr)
        return false;
    // Cleared only once the array is found, so a false return leaves the caller's list as it was.
    // True can still mean an empty list, when no element had a usable address.
    out.clear();
    for (const FProtobuf &e : arr->elements()) {
        dltIpItem item;
        if (read_item(e, item, true))
            out.push_back(item);
    }
    return true;
}

bool dlt_read_ip_object(const FProtobuf &tree, const char *key, dltIpItem &out)
{
    const FProtobuf *obj = member(tree, key, PROVT_OBJECT);
    return obj && read_item(*obj, out, false);
}

void dlt_put_dlk_ips(FProtobuf &tree, const std::vector<dltIpItem> &items)
{
    FProtobuf arr(PROVT_ARRAY_OBJECT);
    for (const dltIpItem &item : items)
        arr.push_back(item_object(item, true, true));
    tree["dlk_ips"] = arr;
}

void dlt_put_ip_object(FProtobuf &tree, const char *key, const dltIpItem &item, bool with_type)
{
    tree[key] = item_object(item, with_type, false);
}

bool dlt_old_read_probe(const uint8_t *payload, size_t length, uint32_t &algo, uint32_t &hmac)
{
    // The exact length check covers the fixed offsets below. For example, 02 00 01 00 03 reads as
    // algo 1 and hmac 3.
    if (!payload || length != DLT_OLD_PROBE_LEN || payload[0] != DLT_OLD_PROBE_TAG)
        return false;
    algo = be16(payload + 1);
    hmac = be16(payload + 3);
    return true;
}

void dlt_old_build_probe(uint8_t out[DLT_OLD_PROBE_LEN], uint32_t algo, uint32_t hmac)
{
    out[0] = DLT_OLD_PROBE_TAG;
    // Each value has 16 bits on the wire, so only values up to 65535 come back unchanged from
    // dlt_old_read_probe.
    put16(out + 1, uint16_t(algo));
    put16(out + 3, uint16_t(hmac));
}
