// Peer-link datagrams: the header check, then every reader of the payload
// (key trees of head version 2, the fixed payloads of head version 1), as a
// handler would run them on a datagram that passed the check.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FProtobuf.h"
#include "tunnel/dltPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    dltHeader h;
    if (!dlt_check_packet(data, size, h))
        return 0;
    if (size_t(h.length) + DLT_HEADER_LEN > size)
        std::abort(); // the check let a length past the datagram through
    const uint8_t *payload = data + DLT_HEADER_LEN;
    uint32_t a = 0, b = 0;
    dlt_old_read_probe(payload, h.length, a, b);
    dlt_valid_pub_key(payload, h.length);
    const uint8_t *old_key = nullptr, *old_nonce = nullptr;
    if (dlt_old_read_pub_key(payload, h.length, old_key, old_nonce) && old_nonce &&
        old_nonce + DLT_NONCE_LEN > payload + h.length)
        std::abort();
    FProtobuf tree;
    if (!FProtobuf::parse(payload, h.length, tree))
        return 0;
    uint8_t mac[DLT_MAC_LEN];
    uint8_t key[DLT_PUB_KEY_LEN];
    const uint8_t expected[DLT_PROOF_LEN] = {};
    std::vector<dltIpItem> items;
    dltIpItem item;
    dlt_read_algo(tree, a, b);
    dlt_read_mac(tree, mac);
    if (dlt_read_pub_key(tree, key) && key[0] != 0x04)
        std::abort();
    uint8_t auth[DLT_PROOF_LEN], nonce[DLT_NONCE_LEN];
    if (dlt_read_auth(tree, auth))
        dlt_proof_equal(auth, expected);
    dlt_read_nonce(tree, nonce);
    dlt_read_dlk_ips(tree, items);
    dlt_read_ip_object(tree, "dlk_ip", item);
    dlt_read_ip_object(tree, "recv_ip", item);
    return 0;
}
