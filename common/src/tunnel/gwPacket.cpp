/*
 * Builds and opens gateway datagrams inside the caller's buffer. On the way out, the header and
 * zero padding are written around a payload already at offset 9, the cipher runs over all of that,
 * and the pad count and trailer follow in clear. On the way in, the steps are undone in reverse,
 * so a trailer mismatch stops the work before any decryption. The length calculation and the
 * packing share the same padding helpers and must stay in step, because the capacity check relies
 * on the calculated length. Nothing is kept between calls; keys and algorithms come from the
 * saCipher passed in.
 */
#include "tunnel/gwPacket.h"

#include <arpa/inet.h>

#include <cstring>

#include "foundation/byteOrder.h"
#include "foundation/logger.h"
#include "tunnel/cipherSuite.h"
#include "tunnel/dltPacket.h"

namespace {

bool is_short_control(uint16_t command)
{
    return command == GW_CMD_CONFIG_GET || command == GW_CMD_BUILD || command == GW_CMD_LOGOUT;
}

// Pad bytes that bring L to the next whole block (0 for a stream cipher).
uint32_t block_pad(uint32_t length, uint32_t block)
{
    // The mask works only for a power-of-two block. Adding 255 keeps the rounded value above
    // length, and the low byte then drops the surplus 256: with block 16, length 22 gives 288 - 22
    // = 266, so 10, and length 32 gives 256, so 0. Block 1 always gives 0.
    const uint32_t pad = ((length + block + 255u) & ~(block - 1u)) - length;
    return pad & 0xFFu;
}

bool all_zero_const_time(const uint8_t *p, size_t length)
{
    uint8_t acc = 0;
    for (size_t i = 0; i < length; ++i)
        acc |= p[i];
    return acc == 0;
}

} // namespace

bool gw_equal_const_time(const uint8_t *a, const uint8_t *b, size_t length)
{
    // volatile keeps the compiler from turning the loop into one that stops at the first
    // difference. A length of 0 compares equal.
    volatile uint8_t acc = 0;
    for (size_t i = 0; i < length; ++i)
        acc = acc | static_cast<uint8_t>(a[i] ^ b[i]);
    return acc == 0;
}

void gw_header_encode(const gwHeader &h, uint8_t out[GW_HEADER_LEN])
{
    store_be16(out + GW_OFF_COMMAND, h.command);
    store_be16(out + GW_OFF_LENGTH, h.length);
    out[GW_OFF_FLAGS] = h.flags;
    std::memcpy(out + GW_OFF_NEXT_HOP, h.next_hop, 4);
}

gwHeader gw_header_decode(const uint8_t in[GW_HEADER_LEN])
{
    gwHeader h;
    h.command = load_be16(in + GW_OFF_COMMAND);
    h.length = load_be16(in + GW_OFF_LENGTH);
    h.flags = in[GW_OFF_FLAGS];
    std::memcpy(h.next_hop, in + GW_OFF_NEXT_HOP, 4);
    return h;
}

void gw_next_hop_field(const ipAddress *address, uint8_t out[4])
{
    if (address == nullptr)
        std::memset(out, 0, 4);
    else if (address->family == IP_FAMILY_V4 || address->family == IP_FAMILY_V6)
        std::memcpy(out, address->addr, 4);
    else
        std::memset(out, 0xFF, 4);
}

uint32_t gw_plain_wire_len(uint16_t command, uint32_t payload_len)
{
    // With 5 payload bytes the plain message is 14 bytes and grows to 22; with 13 it is already 22
    // and takes the ordinary sum.
    if (is_short_control(command) && payload_len < GW_SHORT_PAYLOAD)
        return GW_SHORT_WIRE_LEN;
    return GW_HEADER_LEN + payload_len;
}

// Example for a 16-byte block and a 20-byte HMAC: a build command with 5 payload bytes is 22
// plain, 32 after block padding, and 53 once built (1 pad count, 20 trailer).
uint32_t gw_wire_len(uint16_t command, uint32_t payload_len, const saCipher *sa, bool built)
{
    uint32_t len = gw_plain_wire_len(command, payload_len);
    if (sa == nullptr)
        return len;
    if (sa->encrypt_func != nullptr)
        len += block_pad(len, sa->block_len);
    if (built)
        len += GW_PAD_COUNT_LEN + (sa->hmac_func != nullptr ? sa->hmac_len : GW_ZERO_TRAILER_LEN);
    return len;
}

namespace {

// gw_pack up to the cipher: header and padding. Returns the length the
// cipher covers and sets pad (0: the message does not fit).
uint32_t pack_open(uint8_t *buffer, uint32_t capacity, uint16_t command, uint32_t payload_len,
                   const uint8_t next_hop[4], const saCipher *sa, bool built, uint32_t &pad)
{
    pad = 0;
    // The payload limit is tested first, so the length sum cannot wrap and the later cast to 16
    // bits loses nothing. Both tests come before the first write, which leaves a refused buffer
    // untouched. 0 is free to mean refusal because a packed message has at least 9 bytes.
    if (payload_len > GW_MAX_PAYLOAD || gw_wire_len(command, payload_len, sa, built) > capacity)
        return 0;
    uint32_t len = gw_plain_wire_len(command, payload_len);
    if (len > GW_HEADER_LEN + payload_len) {
        std::memset(buffer + GW_HEADER_LEN + payload_len, 0, len - GW_HEADER_LEN - payload_len);
        OLOG(LL_V, LM_TX, "Pading up to %u (padup size : %u)", GW_SHORT_WIRE_LEN,
             GW_SHORT_PAYLOAD - payload_len);
    }
    // The flags keep their default, GW_FLAGS_SEND, and length holds the real payload size, so the
    // receiver can tell the payload from both kinds of padding.
    gwHeader h;
    h.command = command;
    h.length = static_cast<uint16_t>(payload_len);
    std::memcpy(h.next_hop, next_hop, 4);
    gw_header_encode(h, buffer);
    if (sa != nullptr && sa->encrypt_func != nullptr) {
        pad = block_pad(len, sa->block_len);
        std::memset(buffer + len, 0, pad);
        len += pad;
    }
    return len;
}

// gw_pack after the cipher: pad count and trailer once built.
uint32_t pack_close(uint8_t *buffer, uint32_t len, uint32_t pad, const saCipher &sa, bool built)
{
    if (built) {
        // The count covers block padding only, not the fill of a short control message. It is
        // appended before the HMAC is computed, so the trailer protects it too.
        buffer[len++] = static_cast<uint8_t>(pad);
        if (sa.hmac_func != nullptr)
            len += sa.hmac_func(sa, buffer, len, buffer + len);
        else {
            std::memset(buffer + len, 0, GW_ZERO_TRAILER_LEN);
            len += GW_ZERO_TRAILER_LEN;
        }
    }
    return len;
}

} // namespace

uint32_t gw_pack(uint8_t *buffer, uint32_t capacity, uint16_t command, uint32_t payload_len,
                 const uint8_t next_hop[4], const saCipher *sa, bool built)
{
    uint32_t pad = 0;
    const uint32_t len = pack_open(buffer, capacity, command, payload_len, next_hop, sa, built, pad);
    if (len == 0 || sa == nullptr)
        return len;
    if (sa->encrypt_func != nullptr)
        sa->encrypt_func(*sa, buffer, len);
    return pack_close(buffer, len, pad, *sa, built);
}

void gw_pack_many(gwPackJob *jobs, size_t count, uint32_t capacity, uint16_t command, const saCipher *sa,
                  bool built)
{
    // pads is indexed by job, while buffers and lengths are packed tightly with the accepted jobs
    // only, so the cipher never sees a refused one. 70 jobs run as batches of 32, 32 and 6.
    uint32_t pads[GW_PACK_MANY_MAX];
    uint8_t *buffers[GW_PACK_MANY_MAX];
    uint32_t lengths[GW_PACK_MANY_MAX];
    while (count != 0) {
        const size_t n = count < GW_PACK_MANY_MAX ? count : GW_PACK_MANY_MAX;
        size_t ciphered = 0;
        for (size_t i = 0; i < n; ++i) {
            gwPackJob &j = jobs[i];
            j.length = pack_open(j.buffer, capacity, command, j.payload_len, j.next_hop, sa, built, pads[i]);
            if (j.length != 0) {
                buffers[ciphered] = j.buffer;
                lengths[ciphered++] = j.length;
            }
        }
        if (sa != nullptr) {
            // Padding in pack_open depends on encrypt_func, so a block cipher offering
            // encrypt_many_func must set encrypt_func as well.
            if (sa->encrypt_many_func != nullptr)
                sa->encrypt_many_func(*sa, buffers, lengths, ciphered);
            else if (sa->encrypt_func != nullptr)
                for (size_t i = 0; i < ciphered; ++i)
                    sa->encrypt_func(*sa, buffers[i], lengths[i]);
            if (built && sa->hmac_pair_func != nullptr) {
                // Pad counts first, then the trailers two messages at a time.
                size_t waiting = n;
                for (size_t i = 0; i < n; ++i) {
                    gwPackJob &j = jobs[i];
                    if (j.length == 0)
                        continue;
                    j.buffer[j.length++] = static_cast<uint8_t>(pads[i]);
                    if (waiting == n) {
                        waiting = i;
                        continue;
                    }
                    gwPackJob &w = jobs[waiting];
                    sa->hmac_pair_func(*sa, w.buffer, w.length, w.buffer + w.length, j.buffer, j.length,
                                       j.buffer + j.length);
                    w.length += sa->hmac_len;
                    j.length += sa->hmac_len;
                    waiting = n;
                }
                // An odd number of accepted jobs leaves one over, which takes the single HMAC; a
                // suite with hmac_pair_func therefore needs hmac_func too.
                if (waiting != n) {
                    gwPackJob &w = jobs[waiting];
                    w.length += sa->hmac_func(*sa, w.buffer, w.length, w.buffer + w.length);
                }
            } else {
                for (size_t i = 0; i < n; ++i)
                    if (jobs[i].length != 0)
                        jobs[i].length = pack_close(jobs[i].buffer, jobs[i].length, pads[i], *sa, built);
            }
        }
        jobs += n;
        count -= n;
    }
}

gwUnpackResult gw_unpack(uint8_t *buffer, uint32_t length, const saCipher *sa, bool built, uint16_t expected,
                         gwHeader &h, const ipAddress *from, uint16_t from_port)
{
    uint32_t len = length;
    if (sa != nullptr) {
        if (built) {
            const bool has_mac = sa->hmac_func != nullptr;
            const uint32_t trailer = has_mac ? sa->hmac_len : GW_ZERO_TRAILER_LEN;
            // The second test matters when a suite's trailer is longer than the fixed minimum
            // allows for; it keeps both subtractions below from wrapping.
            if (len < (has_mac ? GW_MIN_BUILT_HMAC : GW_MIN_BUILT_ZERO) || len < trailer + GW_PAD_COUNT_LEN) {
                OLOG(has_mac ? LL_W : LL_D, LM_RX, "received packet is too short.");
                return GW_RX_TOO_SHORT;
            }
            const uint32_t covered = len - trailer;
            bool same;
            if (has_mac) {
                // hmac_len must not exceed GW_MAX_MAC_LEN, the room available here.
                uint8_t mac[GW_MAX_MAC_LEN];
                sa->hmac_func(*sa, buffer, covered, mac);
                same = gw_equal_const_time(mac, buffer + covered, trailer);
            } else {
                same = all_zero_const_time(buffer + covered, trailer);
            }
            if (!same) {
                OLOG(LL_W, LM_RX, "message's hmac dismatched.");
                return GW_RX_HMAC;
            }
            // The pad count is dropped without being read: padding stays in len, and the header's
            // length later marks where the payload ends.
            len = covered - GW_PAD_COUNT_LEN;
        }
        if (sa->decrypt_func != nullptr && !sa->decrypt_func(*sa, buffer, len)) {
            if (from != nullptr)
                OLOG(LL_W, LM_RX, "rx_decrypt_message message fail, from [%s]:%d",
                     ip_to_string(*from).c_str(), ntohs(from_port));
            return GW_RX_DECRYPT;
        }
    }
    // A built datagram of 17 bytes without HMAC gets here with len 0. Stopping below 9 also keeps
    // len - GW_HEADER_LEN from wrapping further down.
    if (len <= GW_HEADER_LEN - 1) {
        OLOG(LL_W, LM_RX, "packet date length is too small");
        return GW_RX_SMALL;
    }
    // From here on h is overwritten even if a later check refuses the datagram, so its payload may
    // be used only on GW_RX_OK.
    h = gw_header_decode(buffer);
    // Bits outside the mask are ignored: 0x15 passes as well as 0x04.
    if ((h.flags & GW_FLAGS_VERSION_MASK) != GW_FLAGS_SEND) {
        OLOG(LL_W, LM_RX, "version dismath");
        return GW_RX_VERSION;
    }
    // The error command passes any filter, so a caller must still look at h.command after
    // GW_RX_OK, as gw_step_exchange does with its reply.
    if (expected != 0 && h.command != expected && h.command != GW_CMD_ERROR) {
        OLOG(LL_W, LM_RX, "ERR cmd [compare_cmd =%d,CMD=%d]", expected, h.command);
        return GW_RX_COMMAND;
    }
    // The payload is used as the header announces it: never beyond the bytes
    // that arrived.
    if (h.length > len - GW_HEADER_LEN) {
        OLOG(LL_W, LM_RX, "packet length %u beyond the %u bytes received", h.length, len - GW_HEADER_LEN);
        return GW_RX_LENGTH;
    }
    OLOG(LL_O, LM_RX, "check rx msg head succ.");
    return GW_RX_OK;
}

uint32_t gw_build_keepalive_frame(uint8_t *frame, const uint8_t peer_mac[6], const uint8_t own_mac[6],
                                  const ipAddress &peer_vip, const ipAddress &own_vip, uint16_t identifier,
                                  uint16_t sequence)
{
    size_t len = 0;
    // The text is passed without its terminating null.
    if (!build_icmp_echo_frame(frame, &len, reinterpret_cast<const uint8_t *>(GW_KEEPALIVE_TEXT),
                               GW_KEEPALIVE_TEXT_LEN, GW_MAX_PAYLOAD, ETHERTYPE_IPV4, peer_mac, own_mac,
                               peer_vip, own_vip, identifier, sequence))
        return 0;
    return static_cast<uint32_t>(len);
}

bool gw_refused_is_peer_message(gwUnpackResult result, const uint8_t *wire, uint32_t length)
{
    // Past these the bytes may be decrypted in place.
    if (result != GW_RX_TOO_SHORT && result != GW_RX_HMAC)
        return false;
    dltHeader h;
    return dlt_check_packet(wire, length, h);
}
