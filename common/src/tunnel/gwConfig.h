#pragma once
// The gateway's configuration for this client, fetched after the handshake,
// and the build request that switches the packet trailer on.
//
//   request 31, empty          -> reply 31, 10 bytes: u32 total, u32 unused,
//                                 u16 chunk size (big-endian)
//   request 31, u32 sequence   -> reply 31: u32 sequence, then the chunk
//   request 32, empty          -> reply 32 (not examined) or an error reply
//
// Every chunk but the last has the chunk size; a shorter one (also an empty
// one when the total is a whole number of chunks) ends the fetch. The
// assembled bytes are 4 unused bytes and a zlib stream of an XML document:
//   <corvane><vip ip="10.8.3.17" mask="255.255.255.0"/></corvane>
// The gateway's vip is the first host of the client's subnet.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ipAddress.h"
#include "tunnel/gatewayResult.h"

constexpr uint32_t GW_CONFIG_HEADER_LEN = 10;
constexpr uint32_t GW_CHUNK_SEQ_LEN = 4;
constexpr uint32_t GW_CONFIG_LEAD_LEN = 4;
// Cap of the announced total and of the inflated document.
constexpr uint32_t GW_CONFIG_MAX = 1u << 20;
constexpr uint32_t GW_CONFIG_READ_MAX = 65535;
constexpr uint32_t GW_BUILD_REPLY_MAX = 50;

struct gwConfigHeader {
    uint32_t total = 0;
    uint32_t unused = 0;
    uint16_t chunk = 0;
};

// ok; fail when the payload is not 10 bytes; config when the total is over
// the cap.
gatewayResult gw_parse_config_header(const uint8_t *payload, uint32_t length, gwConfigHeader &h);
void gw_build_chunk_request(uint32_t sequence, uint8_t out[GW_CHUNK_SEQ_LEN]);

// Puts the chunks together in order.
class gwConfigAssembly {
public:
    void start(const gwConfigHeader &h);
    uint32_t sequence() const { return seq_; }
    bool complete() const { return last_; }
    // A chunk reply: ok taken; fail another sequence number (ask again);
    // config a reply shorter than its sequence number or chunks beyond the
    // announced total.
    gatewayResult add_chunk(const uint8_t *payload, uint32_t length);
    const uint8_t *data() const { return buf_.data(); }
    uint32_t size() const { return offset_; }

private:
    gwConfigHeader h_;
    std::vector<uint8_t> buf_;
    uint32_t offset_ = 0;
    uint32_t seq_ = 0;
    bool last_ = false;
};

// Inflates a zlib stream into text, growing up to the cap; false for a bad
// stream or a document over the cap.
bool gw_inflate_config(const uint8_t *data, uint32_t length, std::string &text);

struct gwVipConfig {
    ipAddress vip{};
    ipAddress mask{};
    ipAddress gateway_vip{};
};

// The vip, mask and gateway vip of the assembled configuration; false when it
// does not inflate or has no corvane/vip element.
bool gw_parse_gw_config(const uint8_t *assembled, uint32_t length, gwVipConfig &out);
// (vip AND mask) with 1 added to the last octet; IPv4 arithmetic.
ipAddress gw_gateway_vip(const ipAddress &vip, const ipAddress &mask);

// The configuration fetch and the build request over a link whose SA exists,
// each request in the step exchange (gwStepExchange.h).
gatewayResult gw_get_config(gwStepIo &io, gwVipConfig &out);
gatewayResult gw_build_tunnel(gwStepIo &io);
