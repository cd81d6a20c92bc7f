/*
 * Fetches the client's address settings from the gateway in numbered chunks, then, as a separate
 * step, asks the gateway to build the tunnel. A header reply fixes the total and the chunk size,
 * gwConfigAssembly joins the chunks in sequence, and the result is inflated, read as XML and
 * reduced to vip, mask and gateway vip. Every request goes through gw_step_exchange with a lambda
 * whose verdict takes the reply, refuses it or asks again. The assembly must be started before the
 * first chunk and parsed only once complete.
 */
#include "tunnel/gwConfig.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "foundation/byteOrder.h"
#include "foundation/logger.h"
#include "foundation/xmlDocument.h"
#include "tunnel/gwPacket.h"
#include "tunnel/gwStepExchange.h"

gatewayResult gw_parse_config_header(const uint8_t *payload, uint32_t length, gwConfigHeader &h)
{
    if (length != GW_CONFIG_HEADER_LEN)
        return gatewayResult::fail;
    // Filled apart from h, so a refused header leaves the caller's copy as it was.
    gwConfigHeader r;
    r.total = load_be32(payload);
    r.unused = load_be32(payload + 4);
    r.chunk = load_be16(payload + 8);
    if (r.total > GW_CONFIG_MAX)
        return gatewayResult::config;
    h = r;
    return gatewayResult::ok;
}

void gw_build_chunk_request(uint32_t sequence, uint8_t out[GW_CHUNK_SEQ_LEN])
{
    store_be32(out, sequence);
}

void gwConfigAssembly::start(const gwConfigHeader &h)
{
    h_ = h;
    // The buffer gets its full announced size here and never grows; that size is the bound
    // add_chunk checks against.
    buf_.assign(std::min(h.total, GW_CONFIG_MAX), 0);
    offset_ = 0;
    seq_ = 0;
    last_ = false;
}

// Nothing changes on a refusal, so the same sequence number can be requested again.
gatewayResult gwConfigAssembly::add_chunk(const uint8_t *payload, uint32_t length)
{
    if (length < GW_CHUNK_SEQ_LEN)
        return gatewayResult::config;
    if (load_be32(payload) != seq_)
        return gatewayResult::fail;
    const uint32_t chunk = length - GW_CHUNK_SEQ_LEN;
    // The sum is taken in 64 bits so that it can't wrap past the check. With a total of 2500 and
    // 2000 bytes held, a chunk of 500 fits and one of 501 is refused.
    if (static_cast<uint64_t>(offset_) + chunk > buf_.size())
        return gatewayResult::config;
    // With a total of 0 the vector is empty and its data() may be null, which memcpy must not be
    // given.
    if (chunk != 0)
        std::memcpy(buf_.data() + offset_, payload + GW_CHUNK_SEQ_LEN, chunk);
    ++seq_;
    offset_ += chunk;
    // An empty chunk always ends the fetch, also under a chunk size of 0.
    last_ = chunk < h_.chunk || chunk == 0;
    return gatewayResult::ok;
}

bool gw_inflate_config(const uint8_t *data, uint32_t length, std::string &text)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    std::string out;
    // The first guess is four times the input, within 4096 and the cap: 500 bytes start at 4096,
    // 3000 at 12000. The product is 64-bit so that a large length can't wrap.
    out.resize(std::min<uint64_t>(std::max<uint64_t>(uint64_t(length) * 4, 4096), GW_CONFIG_MAX));
    z.next_in = const_cast<Bytef *>(data);
    z.avail_in = length;
    size_t produced = 0;
    bool ok = false;
    for (;;) {
        // Worked out anew on each pass, because the resize below may move the string's storage.
        z.next_out = reinterpret_cast<Bytef *>(out.data() + produced);
        z.avail_out = static_cast<uInt>(out.size() - produced);
        const int rc = inflate(&z, Z_NO_FLUSH);
        produced = out.size() - z.avail_out;
        if (rc == Z_STREAM_END) {
            ok = true;
            break;
        }
        // Z_BUF_ERROR only means that no progress was possible; the checks below tell missing
        // input from a full buffer.
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            break;
        if (z.avail_out != 0) // input used up before the stream's end
            break;
        if (out.size() >= GW_CONFIG_MAX)
            break;
        out.resize(std::min<size_t>(out.size() * 2, GW_CONFIG_MAX));
    }
    inflateEnd(&z);
    if (!ok)
        return false;
    out.resize(produced);
    text = std::move(out);
    return true;
}

ipAddress gw_gateway_vip(const ipAddress &vip, const ipAddress &mask)
{
    ipAddress gw{};
    gw.family = IP_FAMILY_V4;
    for (int i = 0; i < 4; ++i)
        gw.addr[i] = vip.addr[i] & mask.addr[i];
    gw.addr[3] = static_cast<uint8_t>(gw.addr[3] + 1);
    return gw;
}

bool gw_parse_gw_config(const uint8_t *assembled, uint32_t length, gwVipConfig &out)
{
    std::string text;
    // The length test must come first, or the unsigned subtraction would wrap for input shorter
    // than the lead.
    if (length < GW_CONFIG_LEAD_LEN ||
        !gw_inflate_config(assembled + GW_CONFIG_LEAD_LEN, length - GW_CONFIG_LEAD_LEN, text)) {
        OLOG(LL_W, LM_AUTH, "can not uncompress config data.");
        return false;
    }
    // std::string keeps the text NUL-terminated for the log line.
    OLOG(LL_D, LM_AUTH, "config data:\n%s", text.c_str());
    xmlDocument doc;
    doc.load_text(text.data(), text.size());
    if (!doc.find_element("corvane") || !doc.enter_element() || !doc.find_element("vip"))
        return false;
    gwVipConfig r;
    // An address or mask that can't be read does not fail the parse; it is replaced by an empty
    // one.
    if (!ip_from_string(r.vip, doc.get_attribute("ip")))
        r.vip = ipAddress{};
    ipAddress mask{};
    if (!ip_from_string(mask, doc.get_attribute("mask")) || mask.family != IP_FAMILY_V4)
        mask = ipAddress{};
    r.mask = ipAddress{};
    r.mask.family = IP_FAMILY_V4;
    std::memcpy(r.mask.addr, mask.addr, 4);
    r.gateway_vip = gw_gateway_vip(r.vip, r.mask);
    out = r;
    return true;
}

// ---- the steps ----

namespace {

// The configuration fetch looks at the cancel only once a reply was read,
// and takes an error reply as a reply of another command: asked again.
gwStepRule config_rule()
{
    gwStepRule rule;
    rule.request = GW_CMD_CONFIG_GET;
    rule.reply = GW_CMD_CONFIG_GET;
    rule.cancel = gwCancelCheck::after_reply;
    rule.error = gwErrorReply::mismatch;
    rule.texts.send_fail = "send message fail : %d";
    return rule;
}

gatewayResult process_cfg_get(gwStepIo &io, gwConfigAssembly &assembly, std::vector<uint8_t> &reply)
{
    uint8_t request[GW_CHUNK_SEQ_LEN];
    // The number stays valid for repeats within this exchange, since add_chunk advances it only
    // when a chunk is taken.
    gw_build_chunk_request(assembly.sequence(), request);
    const auto take_chunk = [&](const uint8_t *chunk, uint32_t length) {
        const gatewayResult r = assembly.add_chunk(chunk, length);
        if (r == gatewayResult::fail) {
            OLOG(LL_W, LM_AUTH, "config chunk %u: reply carries sequence %u", assembly.sequence(),
                 length >= 4 ? load_be32(chunk) : 0);
            return gwReplyVerdict{r, true}; // ask again
        }
        if (r != gatewayResult::ok)
            OLOG(LL_W, LM_AUTH, "config chunk %u refused (%u bytes)", assembly.sequence(), length);
        return gwReplyVerdict{r};
    };
    return gw_step_exchange(io, config_rule(), request, sizeof request, reply.data(),
                            static_cast<uint32_t>(reply.size()), take_chunk);
}

} // namespace

gatewayResult gw_get_config(gwStepIo &io, gwVipConfig &out)
{
    // One buffer serves the header and all chunks: each payload is parsed or copied out before the
    // next request reuses it.
    std::vector<uint8_t> reply(GW_CONFIG_READ_MAX);
    gwConfigHeader header;
    gwStepRule rule = config_rule();
    rule.texts.send = "send config_get request.";
    rule.texts.read = "read message config";
    rule.texts.read_fail = "read message fail : %d";
    rule.texts.send_disconnect = "got disconnect signal while sending.";
    rule.texts.read_disconnect = "got disconnect signal while reading.";
    const auto take_header = [&](const uint8_t *payload, uint32_t length) {
        const gatewayResult r = gw_parse_config_header(payload, length, header);
        if (r == gatewayResult::config) {
            // This result comes only after the length check passed, so the four bytes of the total
            // are there to read.
            OLOG(LL_W, LM_AUTH, "config size %u over the limit", load_be32(payload));
            return gwReplyVerdict{r};
        }
        if (r != gatewayResult::ok) {
            OLOG(LL_W, LM_AUTH, "got unexcept length : %d", length);
            return gwReplyVerdict{r, true};
        }
        return gwReplyVerdict{r};
    };
    gatewayResult result = gw_step_exchange(io, rule, nullptr, 0, reply.data(),
                                            static_cast<uint32_t>(reply.size()), take_header);
    if (result != gatewayResult::ok)
        return result;

    gwConfigAssembly assembly;
    assembly.start(header);
    // At least one chunk is requested, even for a total of 0. Each chunk that doesn't end the
    // fetch adds at least one byte, so the buffer's bound also limits the number of rounds.
    while (!assembly.complete()) {
        result = process_cfg_get(io, assembly, reply);
        if (result != gatewayResult::ok)
            return result;
    }
    // The size is the count of bytes received, which may be below the announced total, so the zero
    // fill behind them is not inflated.
    return gw_parse_gw_config(assembly.data(), assembly.size(), out) ? gatewayResult::ok
                                                                     : gatewayResult::config;
}

gatewayResult gw_build_tunnel(gwStepIo &io)
{
    OLOG(LL_I, LM_AUTH, "building tunnel...");
    gwStepRule rule;
    rule.request = GW_CMD_BUILD;
    rule.reply = GW_CMD_BUILD;
    rule.texts.send = "send message build.";
    rule.texts.read = "build tunnel read message.";
    rule.texts.send_fail = "can not send message : %d";
    rule.texts.read_fail = "can not read message : %d.";
    rule.texts.send_disconnect = "disconnected when send build request.";
    rule.texts.read_disconnect = "disconnected when send build request.";
    rule.texts.error = "gateway response error : %d.";
    uint8_t reply[GW_BUILD_REPLY_MAX];
    // The payload is ignored, so a build reply of any content, even empty, counts as success once
    // the exchange passes it on.
    const auto built = [](const uint8_t *, uint32_t) {
        OLOG(LL_I, LM_AUTH, "build tunnel succ.");
        return gwReplyVerdict{gatewayResult::ok};
    };
    const gatewayResult result = gw_step_exchange(io, rule, nullptr, 0, reply, sizeof reply, built);
    OLOG(LL_I, LM_AUTH, "build tunnel return : %d", code_of(result));
    return result;
}
