// The configuration document, its chunks and the build step.
#include "gateway.h"

namespace gw {

// Serves a zlib-compressed XML configuration in numbered chunks, then marks the client built.
// build_document() must fill g_assembled before clients whose account has no vip of its own ask
// for it; the others get a document compressed on first use. on_config() answers an empty payload
// with total and chunk size, and a sequence number with that slice. on_build() then switches the
// session to packets with trailers.
std::vector<uint8_t> g_assembled;

// ---- several clients (the peer-link lab) ----

// The vip the client's configuration gives: its account's, else --vip.
std::string vip_of(const client &c)
{
    auto it = g.account_vip.find(c.domain);
    return it == g.account_vip.end() ? g.vip : it->second;
}

// The assembled configuration for the client: the shared one, or one made
// once per account vip (4 bytes, then the zlib stream of the document).
const std::vector<uint8_t> &assembled_for(const client &c)
{
    static std::map<std::string, std::vector<uint8_t>> by_vip;
    auto it = g.account_vip.find(c.domain);
    if (it == g.account_vip.end())
        return g_assembled;
    // A new entry starts empty, which marks it as not yet made; accounts with the same vip share
    // one buffer.
    std::vector<uint8_t> &out = by_vip[it->second];
    if (out.empty()) {
        const std::string doc = "<corvane><vip ip=\"" + it->second + "\" mask=\"" + g.mask + "\"/></corvane>";
        uLongf zlen = compressBound(doc.size());
        out.assign(4 + zlen, 0);
        compress2(out.data() + 4, &zlen, reinterpret_cast<const Bytef *>(doc.data()), doc.size(), 9);
        out.resize(4 + zlen);
    }
    return out;
}

void on_config(client &c, const uint8_t *p, size_t plen)
{
    char extra[96];
    if (plen == 0) {
        note("in", &c, C_CFG, plen, "\"config\":\"header\"");
        if (error_reply(c, "config", true))
            return;
        uint8_t h[10] = {};
        // The override changes only the announced total; chunks are still cut from the real size.
        const uint32_t total = g.total_set ? g.total : uint32_t(assembled_for(c).size());
        put32(h, total);
        put16(h + 8, uint16_t(g.chunk));
        std::snprintf(extra, sizeof extra, "\"total\":%u,\"chunk\":%u", total, g.chunk);
        reply(c, "config", C_CFG, h, 10, true, extra);
        return;
    }
    if (plen < 4) {
        note("in", &c, C_CFG, plen, "\"bad\":\"length\"");
        return;
    }
    uint32_t seq = be32(p);
    std::snprintf(extra, sizeof extra, "\"seq\":%u", seq);
    note("in", &c, C_CFG, plen, extra);
    if (error_reply(c, "chunk", true))
        return;
    // Room for the sequence number and one chunk, so g.chunk must not exceed 1600.
    uint8_t out[4 + 1600];
    const std::vector<uint8_t> &doc = assembled_for(c);
    size_t size = doc.size();
    size_t from = size_t(seq) * g.chunk;
    // With 3000 bytes and chunks of 1400, seq 2 starts at 2800 and gets 200 bytes; seq 3 starts
    // past the end and gets none.
    size_t n = from >= size ? 0 : std::min<size_t>(g.chunk, size - from);
    uint32_t sent_seq = seq;
    if (g.wrong_seq && !c.wrong_seq_done) {
        c.wrong_seq_done = true;
        // Only the number is shifted; the data still belongs to the requested seq.
        sent_seq = seq + 1;
    }
    if (g.tiny_chunk && !c.tiny_done) {
        c.tiny_done = true;
        std::snprintf(extra, sizeof extra, "\"seq\":%u,\"chunk_len\":-2", seq);
        reply(c, "chunk", C_CFG, out, 2, true, extra);
        return;
    }
    put32(out, sent_seq);
    if (n)
        std::memcpy(out + 4, doc.data() + from, n);
    std::snprintf(extra, sizeof extra, "\"seq\":%u,\"chunk_len\":%zu", sent_seq, n);
    reply(c, "chunk", C_CFG, out, 4 + n, true, extra);
}

void on_build(client &c)
{
    note("in", &c, C_BUILD, 0, "");
    if (error_reply(c, "build", true))
        return;
    // The build reply goes without a trailer; the trailer starts after it.
    const bool was_built = c.built;
    // pack() hands c.built to seal() as the trailer switch, so it must be false during this reply,
    // even for a repeated request.
    c.built = false;
    reply(c, "build", C_BUILD, nullptr, 0, true);
    c.built = true;
    inet_pton(AF_INET, vip_of(c).c_str(), c.vip);
    // A repeated request keeps the first built_at, from which the ARP withholding is timed.
    if (!was_built) {
        c.built_at = now_s();
        note_event(&c, "built");
        lab_client_built(c);
    }
}

void build_document()
{
    std::string doc = g.doc;
    if (doc.empty()) {
        doc = "<corvane><vip ip=\"" + g.vip + "\" mask=\"" + g.mask + "\"/>";
        // The margin of 30 keeps the subtraction from wrapping. With doc_fill 1000 and 60 bytes so
        // far, 922 fill characters, 7 of comment marks and the 10-byte closing tag give 999.
        if (g.doc_fill > doc.size() + 30)
            doc += "<!--" + std::string(g.doc_fill - doc.size() - 18, 'x') + "-->";
        doc += "</corvane>";
    }
    uLongf zlen = compressBound(doc.size());
    g_assembled.assign(4 + zlen, 0);
    compress2(g_assembled.data() + 4, &zlen, reinterpret_cast<const Bytef *>(doc.data()), doc.size(), 9);
    // Cuts the buffer to the compressed size, or extends it with zero bytes after the stream up to
    // pad_assembled.
    g_assembled.resize(std::max<size_t>(4 + zlen, g.pad_assembled));
    char extra[96];
    std::snprintf(extra, sizeof extra, "\"document\":%zu,\"assembled\":%zu", doc.size(), g_assembled.size());
    note("event", nullptr, 0, 0, extra);
}
} // namespace gw
