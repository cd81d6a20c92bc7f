#pragma once
// Peer-link control packets: a 16-byte header (magic 07 08 20, head version,
// type, payload length, sender vip, CRC-32 of the payload; big-endian) and a
// payload that is a key tree (head version 2) or a short fixed structure
// (head version 1). Layout, limits and the pure encode/decode routines live
// here; the controller never indexes raw offsets.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FProtobuf.h"
#include "foundation/ipAddress.h"

enum : size_t {
    DLT_HEADER_LEN = 16,
    DLT_BUFFER_LEN = 1500,                             // a packet is built in this many bytes
    DLT_MAX_PAYLOAD = DLT_BUFFER_LEN - DLT_HEADER_LEN, // 1484
    DLT_PUB_KEY_LEN = 57,                              // 0x04 || X || Y on secp224r1
    DLT_PROOF_LEN = 16,
    DLT_NONCE_LEN = 16,
    DLT_OLD_PROBE_LEN = 5,
    DLT_MAC_LEN = 6,
};

// Header offsets.
enum : size_t {
    DLT_OFF_MAGIC = 0,
    DLT_OFF_VERSION = 3,
    DLT_OFF_TYPE = 4,
    DLT_OFF_LENGTH = 6,
    DLT_OFF_VIP = 8,
    DLT_OFF_CRC = 12,
};

constexpr uint8_t DLT_MAGIC[3] = {0x07, 0x08, 0x20};

enum : uint8_t {
    DLT_HEAD_VERSION_OLD = 1,
    DLT_HEAD_VERSION_NEW = 2,
};

// Message types of head version 2.
enum dncnMsgType : uint16_t {
    DNCN_NOTIFY_REQUEST = 1,
    DNCN_NOTIFY_RESPONSE = 2,
    DNCN_AUTH_REQUEST = 3,
    DNCN_AUTH_RESPONSE = 4,
    DNCN_BROKEN = 5,
    DNCN_DISABLE = 6,
    DNCN_TX_KEEPALIVE_ECHO = 7,
    DNCN_TX_KEEPALIVE_REPLY = 8,
    DNCN_HOLE_FOR_PEER_TX_LINK_BUILD = 9,
};

// Message types of head version 1.
enum dltOldMsgType : uint16_t {
    DLT_OLD_PROBE = 1,
    DLT_OLD_PROBE_REPLY = 2,
    DLT_OLD_PUB_KEY = 3,
    DLT_OLD_AUTH = 4,
    DLT_OLD_HOLE_KEEPALIVE = 5,
    DLT_OLD_LINK_DOWN = 6,
    DLT_OLD_DISABLED = 7,
};

// First byte of a version-1 probe.
constexpr uint8_t DLT_OLD_PROBE_TAG = 2;

// The texts the links send beside the control packets (no terminating zero
// goes on the wire).
constexpr char DLT_HOLE_TEXT[] = "This is a hole packet";
constexpr size_t DLT_HOLE_TEXT_LEN = sizeof(DLT_HOLE_TEXT) - 1; // 21
constexpr char DLT_ICMP_TEXT[] = "This is a dlt icmp packet .";
constexpr size_t DLT_ICMP_TEXT_LEN = sizeof(DLT_ICMP_TEXT) - 1; // 27
constexpr uint16_t DLT_ICMP_ID = 3847;
constexpr uint16_t DLT_ICMP_SEQ = 6;
// Destination port of the UDP and TCP hop probes.
constexpr uint16_t DLT_TRACE_PORT = 39554;

// `ip_type` bits of a link address.
enum : uint32_t {
    DLT_IP_PUBLIC = 1, // as seen from outside
    DLT_IP_UPNP = 2,   // mapped on the router
    DLT_IP_LOCAL = 4,  // a local interface address
};
constexpr uint32_t DLT_HOPS_UNKNOWN = 0xFFFFFFFF;

// The header as read (host order).
struct dltHeader {
    uint8_t version = 0;
    uint16_t type = 0;
    uint16_t length = 0; // payload bytes
    uint8_t vip[4] = {};
    uint32_t crc = 0;
};

// Reads and validates a received datagram: at least 16 bytes, the magic, a
// payload length that fits the bytes received (checked before the CRC, so
// nothing past the datagram is read), and for a non-empty payload a CRC-32
// equal to the header's. The version byte plays no part.
bool dlt_check_packet(const uint8_t *data, size_t received, dltHeader &out);

// Builds header and payload into out (DLT_BUFFER_LEN bytes): the packet's
// length, or 0 when the payload exceeds DLT_MAX_PAYLOAD (nothing is sent).
size_t dlt_build_packet(uint8_t *out, uint8_t version, uint16_t type, const uint8_t vip[4],
                        const uint8_t *payload, size_t payload_length);

// "port" travels as the stored network-order value read little-endian
// (port 4000 goes as 40975); both ends use the same rule.
int32_t dlt_port_to_wire(uint16_t port_network_order);
uint16_t dlt_port_from_wire(int32_t value);

// ---- key-tree readers (head version 2); false for a missing key or a wrong
// type, and the handler stops there ----

// "encrypt_algo" and "hmac_type" as int32.
bool dlt_read_algo(const FProtobuf &tree, uint32_t &algo, uint32_t &hmac);
// "mac_addr" as bytes, at least 6 of them; the first 6 are taken.
bool dlt_read_mac(const FProtobuf &tree, uint8_t mac[DLT_MAC_LEN]);
// "pub_key" as bytes: exactly 57, starting 0x04, a point of the curve.
bool dlt_read_pub_key(const FProtobuf &tree, uint8_t key[DLT_PUB_KEY_LEN]);
// A public key as it comes in a version-1 type 3 payload (same checks).
bool dlt_valid_pub_key(const uint8_t *data, size_t length);
// A version-1 type 3 payload: the public key, then the sender's nonce for
// the auth value it expects (a payload of the key alone has none).
bool dlt_old_read_pub_key(const uint8_t *payload, size_t length, const uint8_t *&key, const uint8_t *&nonce);

// One link address of a peer's "dlk_ips" (or an own entry to send).
struct dltIpItem {
    ipAddress ip{};
    uint16_t port = 0; // network order
    uint32_t ip_type = 0;
    uint32_t hops = DLT_HOPS_UNKNOWN;
};
// "dlk_ips" as an array of objects; elements without a readable address are
// skipped, missing numbers read as 0 (hops as unknown).
bool dlt_read_dlk_ips(const FProtobuf &tree, std::vector<dltIpItem> &out);
// An object {"ip" string, "port" int32[, "ip_type" int32]} under key: false
// unless "ip" is a string holding an address. A missing port reads 0, a
// missing ip_type 0.
bool dlt_read_ip_object(const FProtobuf &tree, const char *key, dltIpItem &out);

// ---- proofs ----
// A proof ("auth_data", or the version-1 auth value) is something only the
// two ends of a link can make, and only for one message of one attempt:
//   key   = HMAC-SHA256(link secret, "ostrel dlk proof key")
//           (the link secret: SHA-256 of the pair's ECDH x coordinate)
//   proof = the first 16 bytes of HMAC-SHA256(key, label 0x00 nonce
//           sender-vip receiver-vip [family address port])
// label names the message (below), nonce is the receiver's fresh value
// (16 bytes from its notify, or with its version-1 public key), the vips are
// 4 bytes each, and the address, where one is bound, is a family byte (4 or
// 6), its 4 or 16 bytes and the port in network order.
enum dltProofKind : uint8_t {
    // Notify response: nonce of the initiator's notify request.
    DLT_PROOF_NOTIFY_RESPONSE,
    // Auth request: nonce of the responder's notify response; bound to the
    // responder's address the request was sent to ("dlk_ip").
    DLT_PROOF_AUTH_REQUEST,
    // Auth response: the responder's nonce again (the one the requests
    // proved); bound to the initiator's address as the responder saw it
    // ("recv_ip").
    DLT_PROOF_AUTH_RESPONSE,
    // Version-1 auth value: nonce sent with the receiver's public key.
    DLT_PROOF_OLD_AUTH,
    // Return routability. The responder answers a proven auth request at its
    // source with an auth response carrying a fresh "nonce" (the challenge),
    // bound to that source ("recv_ip"); the initiator proves the nonce back
    // in an auth request from where the challenge reached it ("nonce" again,
    // bound to the same "recv_ip"). Both travel plain, outside the tunnel.
    DLT_PROOF_CHALLENGE,
    DLT_PROOF_CHALLENGE_ANSWER,
};
void dlt_make_proof(const uint8_t secret[32], dltProofKind kind, const uint8_t nonce[DLT_NONCE_LEN],
                    const ipAddress &sender_vip, const ipAddress &receiver_vip, const dltIpItem *address,
                    uint8_t out[DLT_PROOF_LEN]);
// Constant-time comparison of two proofs.
bool dlt_proof_equal(const uint8_t *a, const uint8_t *b);
// "nonce" as bytes, exactly 16 of them.
bool dlt_read_nonce(const FProtobuf &tree, uint8_t nonce[DLT_NONCE_LEN]);
// "auth_data" as bytes, at least 16 of them: the first 16 are taken.
bool dlt_read_auth(const FProtobuf &tree, uint8_t auth[DLT_PROOF_LEN]);

// ---- key-tree writers ----
void dlt_put_dlk_ips(FProtobuf &tree, const std::vector<dltIpItem> &items);
void dlt_put_ip_object(FProtobuf &tree, const char *key, const dltIpItem &item, bool with_type);

// ---- version 1 ----
// A 5-byte probe starting with 2: true with the offered pair.
bool dlt_old_read_probe(const uint8_t *payload, size_t length, uint32_t &algo, uint32_t &hmac);
void dlt_old_build_probe(uint8_t out[DLT_OLD_PROBE_LEN], uint32_t algo, uint32_t hmac);
