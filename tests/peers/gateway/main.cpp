// Test gateway, written from the gateway protocol alone: OpenSSL libcrypto for
// AES-256-CBC, RC4 (legacy provider), MD5, SHA-1 and HMAC; zlib for the
// configuration document. It shares no code with the client.
//
// One UDP socket; the state of each client is kept by its source address and
// port. Every event goes to a JSON-lines transcript (one object a line:
// time, direction, peer, command, length, suite and decoded fields).
//
// Usage: peer_gateway --listen ADDR:PORT [options]
//   --account DOMAIN:PASSWORD       an account (K0 = MD5(password))
//   --account-hash DOMAIN:HEX       an account by its 32-hex-digit MD5
//   --vip A --mask M                the client's vip and mask (10.8.3.17/255.255.255.0)
//   --chunk N                       configuration chunk size (1000)
//   --doc FILE                      the configuration document (default: corvane/vip)
//   --doc-fill N                    grow the default document to N bytes with a comment
//   --pad-assembled N               zero bytes after the zlib stream up to N assembled bytes
//   --transcript FILE               JSON lines (default: standard output)
// Faults:
//   --error STEP:CODE               answer STEP with error CODE (STEP: helo i1 i2 i3 config chunk build)
//   --drop STEP:N                   leave the first N requests of STEP unanswered
//   --bad-r2-hmac, --bad-r3-hmac    one altered byte in the reply's HMAC
//   --verdict CODE                  the R3 verdict (0 accepts)
//   --wrong-seq                     the first chunk reply carries the next sequence number
//   --total N                       announce N as the configuration's total size
//   --tiny-chunk                    answer the first chunk request with a 2-byte payload
//   --silent                        answer nothing
//   --mute-after S                  answer nothing S seconds after start
//   --logout-after S                send a logout to every client S seconds after its build
//   --garbage N                     send N malformed or cut datagrams before each reply
// Data (command 1, once built):
//   --tun NAME --tun-addr A/P       the LAN side: a tun device (IFF_TUN, no packet info) given
//                                   address A/P and brought up; IP frames from a client go into
//                                   it, packets from it for a client's vip go back wrapped
//   --gw-vip A                      the gateway's vip, sender of its ARP replies (10.8.3.1)
//   --unmute-after S                answer again S seconds after start (after --mute-after)
//   --withhold-arp S                answer no ARP request in the first S seconds after a build
//   --second-arp-mac                answer each ARP request twice, the second time with another MAC
//   --withhold-echo                 drop echo requests to the gateway vip (no reply)
//   --beacon S                      send the client a frame every S seconds (an ARP reply)
//   --inject FILE@S[@HOP]           send the frame in hex FILE to the client S seconds after its
//                                   build, header next hop HOP (default the client's vip)
//   --inject-start FILE             count the injections' seconds from when FILE exists instead
//                                   (a test starts them once its capture runs)
//   --arp-request-after S           ask the client for the MAC of 10.8.3.250, S seconds after build
// Several clients (a peer-link lab):
//   --account-vip DOMAIN:VIP        the vip DOMAIN's configuration gives (else --vip)
//   --endpoints FILE                rewritten at each build: a line "VIP ADDR:PORT" per built client,
//                                   the outer source the gateway sees; a later build of a vip replaces
//                                   the earlier client of that vip (without it clients may share a vip)
//   --relay-counts FILE             frames from one client's vip to another's are relayed to that
//                                   client directly; FILE holds a line "SRC DST FRAMES DLT" per pair
//                                   (DLT: those that are peer-link control datagrams), rewritten
//                                   within 0.2 s of a change, and at once on SIGUSR1 with a last
//                                   line "asked N" (the asks answered so far)
// Once a second while clients are built, a "stats" line counts the data frames in and out and
// the frames whose EtherType and IP version disagree.

#include "gateway.h"

namespace gw {

options g;
// Datagrams read a batch at a time: every one that has arrived, up to
// RX_BATCH, in one call.
constexpr unsigned RX_BATCH = 32;

std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

std::pair<std::string, std::string> split(const std::string &s, char sep)
{
    const size_t at = s.find(sep);
    if (at == std::string::npos)
        return {s, ""};
    return {s.substr(0, at), s.substr(at + 1)};
}

// After a batch of `got` datagrams (0: the device alone was ready): what
// the LAN side has is sent from here. A LAN host's answer to what was just
// written (an echo reply, the data a TCP acknowledgement let go) is often in
// the device already: it waits for no other thread's wake-up. While the
// traffic is sparse this is the device's only reader; a full batch of
// datagrams or a pass that left more hands the device to the workers, and
// from then on a pass follows only a batch of datagrams.
void lan_answer(lanBatch &b, int got)
{
    if (g_tun < 0)
        return;
    if (lan_busy()) {
        if (got > 0)
            lan_pass(b);
        return;
    }
    if (got == int(RX_BATCH) || (lan_pass(b) && lan_left_more(b)))
        lan_set_busy(true);
}

// The datagrams of a batch, in the order they arrived: opened ahead where
// their client is known and built (several threads for a large batch),
// then each handled in turn. Once a step has been handled, clients may
// have changed: the later datagrams of the batch are taken one at a time,
// as they come. Returns 0, the items' new count.
size_t receive_items(rxItem *items, size_t count, const sockaddr_storage *froms, const mmsghdr *msgs)
{
    open_ahead(items, count);
    bool changed = false;
    for (size_t k = 0; k < count; ++k) {
        rxItem &item = items[k];
        const bool tried = !changed && item.c;
        if (tried && item.opened >= 0 && !muted() && data_opened(*item.c, item.plain, item.opened, item.len))
            continue;
        const sockaddr_storage &from = froms[item.msg];
        auto it = g_clients.find(key_of(from));
        if (!tried && it != g_clients.end() && data_without_lock(it->second, item.in, item.len))
            continue;
        // Anything else may change what the LAN side reads.
        changed = true;
        std::unique_lock<clientsLock> lock(g_clients_lock);
        if (it == g_clients.end()) {
            client c;
            c.addr = from;
            c.addr_len = msgs[item.msg].msg_hdr.msg_namelen;
            c.name = peer_name(from);
            it = g_clients.emplace(key_of(from), c).first;
        }
        handle(it->second, item.in, item.len);
    }
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: peer_gateway --listen ADDR:PORT [options] (see the source)\n");
    return 2;
}

} // namespace gw

using namespace gw;

int main(int argc, char **argv)
{
    g_start = std::chrono::steady_clock::now();
    std::string listen;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--listen")
            listen = next();
        else if (a == "--account") {
            auto [d, pw] = split(next(), ':');
            std::vector<uint8_t> k0(16);
            md5(reinterpret_cast<const uint8_t *>(pw.data()), pw.size(), k0.data());
            g.accounts[d] = k0;
        } else if (a == "--account-hash") {
            auto [d, hx] = split(next(), ':');
            g.accounts[d] = unhex(hx);
            g.accounts[d].resize(16);
        } else if (a == "--vip")
            g.vip = next();
        else if (a == "--mask")
            g.mask = next();
        else if (a == "--chunk")
            g.chunk = uint32_t(std::stoul(next()));
        else if (a == "--doc") {
            FILE *f = std::fopen(next().c_str(), "rb");
            if (!f)
                return usage();
            char b[4096];
            size_t n;
            while ((n = std::fread(b, 1, sizeof b, f)) > 0)
                g.doc.append(b, n);
            std::fclose(f);
        } else if (a == "--doc-fill")
            g.doc_fill = std::stoul(next());
        else if (a == "--pad-assembled")
            g.pad_assembled = std::stoul(next());
        else if (a == "--transcript") {
            g_out = std::fopen(next().c_str(), "a");
            if (!g_out)
                return usage();
        } else if (a == "--error") {
            auto [s, code] = split(next(), ':');
            g.error_at[s] = uint32_t(std::stoul(code));
        } else if (a == "--drop") {
            auto [s, count] = split(next(), ':');
            g.drop[s] = count.empty() ? 1 : std::stoi(count);
        } else if (a == "--bad-r2-hmac")
            g.bad_r2 = true;
        else if (a == "--bad-r3-hmac")
            g.bad_r3 = true;
        else if (a == "--verdict")
            g.verdict = uint32_t(std::stoul(next()));
        else if (a == "--wrong-seq")
            g.wrong_seq = true;
        else if (a == "--total") {
            g.total_set = true;
            g.total = uint32_t(std::stoul(next(), nullptr, 0));
        } else if (a == "--tiny-chunk")
            g.tiny_chunk = true;
        else if (a == "--silent")
            g.silent = true;
        else if (a == "--mute-after")
            g.mute_after = std::stod(next());
        else if (a == "--logout-after")
            g.logout_after = std::stod(next());
        else if (a == "--garbage")
            g.garbage = std::stoi(next());
        else if (a == "--tun")
            g.tun = next();
        else if (a == "--tun-addr")
            g.tun_addr = next();
        else if (a == "--gw-vip")
            g.gw_vip = next();
        else if (a == "--unmute-after")
            g.unmute_after = std::stod(next());
        else if (a == "--withhold-arp")
            g.withhold_arp = std::stod(next());
        else if (a == "--second-arp-mac")
            g.second_arp_mac = true;
        else if (a == "--withhold-echo")
            g.withhold_echo = true;
        else if (a == "--beacon")
            g.beacon = std::stod(next());
        else if (a == "--arp-request-after")
            g.arp_request_after = std::stod(next());
        else if (a == "--account-vip") {
            auto [d, v] = split(next(), ':');
            g.account_vip[d] = v;
        } else if (a == "--endpoints")
            g.endpoints = next();
        else if (a == "--relay-counts")
            g.relay_counts = next();
        else if (a == "--inject-start")
            g.inject_start = next();
        else if (a == "--inject") {
            const std::string spec = next();
            options::inject inj;
            auto [file, rest] = split(spec, '@');
            auto [after, hop] = split(rest, '@');
            inj.file = file;
            inj.after = after.empty() ? 0 : std::stod(after);
            inj.hop = hop;
            g.injects.push_back(inj);
        } else
            return usage();
    }
    auto [host, port] = split(listen, ':');
    if (host.empty() || port.empty() || g.chunk == 0 || g.chunk > 1491)
        return usage();

    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    g_aes = EVP_aes_256_cbc();
    g_rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    if (!g_rc4) {
        std::fprintf(stderr, "RC4 not available (OpenSSL legacy provider)\n");
        return 1;
    }
    build_document();

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(std::stoul(port)));
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
        return usage();
    g_sock = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(g_sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Room for bursts while one thread decrypts and writes the LAN side.
    int big = 4 << 20;
    setsockopt(g_sock, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(g_sock, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    // No "don't fragment" on any reply, as the client sends none: a lone
    // large datagram crosses a path of smaller MTU fragmented.
    int no_df = IP_PMTUDISC_DONT;
    setsockopt(g_sock, IPPROTO_IP, IP_MTU_DISCOVER, &no_df, sizeof no_df);
    if (bind(g_sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::perror("bind");
        return 1;
    }
    // Runs of equal datagrams: sent as one segmented message, and received
    // coalesced (cut again below) where the kernel offers it.
    int gso_size = 0;
    socklen_t gso_len = sizeof gso_size;
    g_udp_gso = getsockopt(g_sock, SOL_UDP, UDP_SEGMENT, &gso_size, &gso_len) == 0;
    const bool gro = setsockopt(g_sock, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    if (!g.tun.empty()) {
        g_tun = open_tun(g.tun);
        if (g_tun < 0) {
            std::perror("tun");
            return 1;
        }
        const std::string cmd =
            "ip addr add " + g.tun_addr + " dev " + g.tun + " && ip link set " + g.tun + " up mtu 1500";
        if (!g.tun_addr.empty() && std::system(cmd.c_str()) != 0)
            return 1;
    }
    note("event", nullptr, 0, 0, "\"event\":\"listening\"");

    signal(SIGTERM, [](int) { g_quit = 1; });
    lab_listen();
    // The socket and, while the traffic is sparse, the LAN side's device.
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event want{};
    want.events = EPOLLIN;
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, g_sock, &want) != 0) {
        std::perror("epoll");
        return 1;
    }
    std::vector<std::thread> lan_side;
    const auto main_batch = std::make_unique<lanBatch>();
    if (g_tun >= 0)
        lan_watch(ep);
    for (unsigned i = 0; g_tun >= 0 && i < LAN_WORKERS; ++i)
        lan_side.emplace_back(lan_worker);
    open_ahead_start();
    // With UDP_GRO a message of a batch may hold a run of datagrams of one
    // length (the last shorter), each a separate datagram.
    constexpr size_t RX_ROOM = 65536;
    constexpr size_t DATAGRAM_MAX = 2048; // longer ones are cut, as a 2048-byte buffer would
    static uint8_t bufs[RX_BATCH][RX_ROOM];
    static uint8_t plains[RX_BATCH][RX_ROOM]; // the datagrams opened ahead
    static rxItem items[RX_ITEMS_MAX];
    sockaddr_storage froms[RX_BATCH];
    iovec iov[RX_BATCH];
    mmsghdr msgs[RX_BATCH];
    alignas(cmsghdr) static uint8_t control[RX_BATCH][CMSG_SPACE(sizeof(int))];
    for (;;) {
        if (g_quit) {
            lan_stop();
            for (std::thread &t : lan_side)
                t.join();
            open_ahead_stop();
            tun_flush();
            data_timers(true);
            return 0;
        }
        epoll_event ready[2];
        const int events = epoll_wait(ep, ready, 2, 100);
        bool datagrams = false;
        for (int i = 0; i < events; ++i)
            datagrams |= ready[i].data.u32 != LAN_EVENT;
        data_timers();
        if (g.logout_after >= 0) {
            for (auto &[name, c] : g_clients) {
                if (c.built && !c.logout_sent && now_s() - c.built_at >= g.logout_after) {
                    c.logout_sent = true;
                    uint8_t out[128];
                    g_wire = pack(c, C_LOGOUT, nullptr, 0, out, true);
                    send_raw(c, out, g_wire);
                    note("out", &c, C_LOGOUT, 0, "\"event\":\"logout\"");
                }
            }
        }
        // The LAN side's turn only, or nothing (the timers' look).
        if (!datagrams) {
            lan_answer(*main_batch, 0);
            continue;
        }
        for (unsigned i = 0; i < RX_BATCH; ++i) {
            iov[i] = {bufs[i], gro ? RX_ROOM : DATAGRAM_MAX};
            msgs[i].msg_hdr = {};
            msgs[i].msg_hdr.msg_name = &froms[i];
            msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            if (gro) {
                msgs[i].msg_hdr.msg_control = control[i];
                msgs[i].msg_hdr.msg_controllen = sizeof control[i];
            }
        }
        const int got = recvmmsg(g_sock, msgs, RX_BATCH, MSG_DONTWAIT, nullptr);
        size_t count = 0;
        for (int i = 0; i < got; ++i) {
            const size_t received = msgs[i].msg_len;
            // The datagram length of a coalesced message; 0, or one not
            // shorter than the message, means a single datagram.
            size_t segment = 0;
            for (cmsghdr *cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); gro && cm;
                 cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
                if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO &&
                    cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(cm), sizeof size);
                    segment = size > 0 ? size_t(size) : 0;
                }
            }
            if (segment == 0 || segment >= received)
                segment = received;
            auto known_now = [&] {
                const auto it = g_clients.find(key_of(froms[i]));
                return it == g_clients.end() ? nullptr : &it->second;
            };
            client *known = known_now();
            size_t at = 0;
            do { // an empty datagram is one too
                if (count == RX_ITEMS_MAX) {
                    count = receive_items(items, count, froms, msgs);
                    known = known_now();
                }
                const size_t n = std::min({segment, received - at, DATAGRAM_MAX});
                items[count++] = {bufs[i] + at,   n,  known && data_ready(*known, n) ? known : nullptr,
                                  plains[i] + at, -1, unsigned(i)};
                at += segment;
            } while (at < received);
        }
        receive_items(items, count, froms, msgs);
        tun_flush(); // what the batch left in the run
        lan_answer(*main_batch, got);
    }
}
