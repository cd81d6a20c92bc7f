// The worker base and the asking side of the LAN device protocol.
#include "services/deviceDiscover.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

#include "foundation/logger.h"
#include "os/communication.h"
#include "services/discoveryPacket.h"

// ---- deviceDiscoverBase ----

void *deviceDiscoverBase::_entry(void *self)
{
    // Plain function for the thread to enter; `self` is the object given to start(), which must
    // outlive the thread.
    static_cast<deviceDiscoverBase *>(self)->worker();
    return nullptr;
}

bool deviceDiscoverBase::start()
{
    // Cleared before the thread exists, so that a restarted worker does not meet the flag of an
    // earlier stop(). A failed start raises it again.
    stop_.store(false);
    OLOG(LL_D, LM_DIS, "create %s worker thread.", name_);
    if (!thread_.start(&deviceDiscoverBase::_entry, this)) {
        stop_.store(true);
        OLOG(LL_E, LM_DIS, "create %s worker thread fail.", name_);
        return false;
    }
    OLOG(LL_D, LM_DIS, "%s worker started.", name_);
    return true;
}

// Only raises the flag and returns at once; wait_stop() does the waiting. Several workers can so
// be told to stop first and be joined afterwards.
void deviceDiscoverBase::stop()
{
    OLOG(LL_D, LM_DIS, "stopping %s interface.", name_);
    stop_.store(true);
}

// Does not raise the flag itself: call stop() first, or the join waits for a worker that was not
// told to end.
void deviceDiscoverBase::wait_stop()
{
    if (thread_.running()) {
        OLOG(LL_D, LM_DIS, "waiting %s worker thread end.", name_);
        thread_.join();
        OLOG(LL_D, LM_DIS, "device %s worker thread end.", name_);
    }
    OLOG(LL_D, LM_DIS, "%s worker stopped.", name_);
}

namespace {

// One wait slice and the number of slices in a second.
constexpr uint32_t SLICE_MS = 100;
// Must stay 1000 / SLICE_MS: waits given as {SLICE_MS, SLICES_PER_SECOND} count as one second.
constexpr uint32_t SLICES_PER_SECOND = 10;

// From the steady clock, so setting the system time does not move a deadline built on it.
uint64_t steady_ms()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// `out` is overwritten even when the text is refused.
bool parse_v4(const std::string &text, ipAddress &out)
{
    out = ip_address_from_text(text);
    return out.family == IP_FAMILY_V4;
}

// The context of a client that was handed none.
discoverContext &no_discover_context()
{
    // Built on first use and shared by all clients without a context of their own.
    static discoverContext none;
    return none;
}

} // namespace

// ---- deviceDiscoverClient ----

deviceDiscoverClient::deviceDiscoverClient(discoverContext *context)
    : deviceDiscoverBase("deviceDiscoverClient"), context_(context)
{}

discoverContext &deviceDiscoverClient::context()
{
    return context_ ? *context_ : no_discover_context();
}

// Sends one broadcast and collects answers until the time is up. True means that the search ran,
// even with no device found; false means that the address, the socket or the send failed.
bool deviceDiscoverClient::search(const std::string &broadcast, uint32_t seconds, FJson &devices)
{
    // Forgotten even if the search then fails: get_disco_token() knows only the devices of the
    // latest search.
    tokens_.clear();
    devices = FJson(JT_ARRAY);
    ipAddress target;
    if (!parse_v4(broadcast, target))
        return false;
    communicationUDP sock;
    if (!sock.create(IP_FAMILY_V4, false))
        return false;
    // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
    int one = 1;
    if (setsockopt(sock.get_socket(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        OLOG(LL_W, LM_DIS, "setsockopt fail, errno = %d", errno);
        return false;
    }
    uint8_t packet[DISCOVERY_MAX_DATAGRAM];
    uint32_t total = 0;
    pack_discovery_packet(DDC_DISCOVER, packet, sizeof packet, total, nullptr, 0);
    if (sock.send_to(packet, total, {SLICE_MS, SLICES_PER_SECOND}, target, htons(DISCOVERY_PORT)) !=
        socketState::done)
        return false;
    OLOG(LL_D, LM_DIS, "send boradcast msg to %s", broadcast.c_str());

    const time_t sent = time(nullptr);
    size_t kept_bytes = 0;
    size_t dropped = 0;
    // Counts whole clock seconds: with 3 the search goes on until the difference reaches 4, plus a
    // receive under way. If the clock is set back, the negative difference turns into a huge
    // unsigned value and ends the loop.
    while (static_cast<uint64_t>(time(nullptr) - sent) <= seconds) {
        // Renewed in each round, because recv_from replaces the buffer size with the size of the
        // datagram.
        uint32_t length = sizeof packet;
        ipAddress from;
        uint16_t port = 0;
        if (sock.recv_from(packet, length, {SLICE_MS, SLICES_PER_SECOND}, from, port) != socketState::done)
            continue;
        // Both limits count kept answers only, in bytes of the whole datagram; malformed ones use
        // up nothing.
        if (devices.size() >= LAN_SEARCH_MAX_ANSWERS || kept_bytes + length > LAN_SEARCH_MAX_BYTES) {
            ++dropped; // read, so that the flood ends with the search
            continue;
        }
        // The length is tested first, since discovery_command() reads the header. Other traffic is
        // skipped without ending the search.
        uint16_t payload = 0;
        if (length < DISCOVERY_HEADER_SIZE || discovery_command(packet) != DDC_DISCOVER_REPLY ||
            !unpack_discovery_packet(packet, length, payload))
            continue;
        FJson answer;
        FJsonReader reader;
        if (!reader.parse(reinterpret_cast<const char *>(packet + DISCOVERY_HEADER_SIZE), payload, answer) ||
            answer.type() != JT_OBJECT)
            continue;
        // A device may answer without a token (it is then found, but not
        // controlled over the LAN); a token that is not a text is a damaged
        // answer.
        bool has_token = answer.isMember("disco_token");
        // Read together with has_token, which tells a missing token from one of the wrong type.
        const FJson &token = answer.get("disco_token");
        if (has_token && token.type() != JT_STRING)
            continue;
        // The sender's address is the key and also replaces any device_ip in the answer. A second
        // answer from the same address overwrites the token but adds another entry to `devices`.
        std::string address = ip_to_string(from);
        tokens_[address] = std::make_pair(address, has_token ? token.asString() : std::string());
        answer["device_ip"] = address;
        devices.push_back(answer);
        kept_bytes += length;
    }
    if (dropped)
        OLOG(LL_W, LM_DIS, "search to %s: %lu answers past the first %lu dropped", broadcast.c_str(),
             static_cast<unsigned long>(dropped), static_cast<unsigned long>(devices.size()));
    return true;
}

// Empty both for an unknown device and for one that answered without a token. `device` must be
// spelled as ip_to_string() writes it.
std::string deviceDiscoverClient::get_disco_token(const std::string &device)
{
    auto it = tokens_.find(device);
    return it == tokens_.end() ? std::string() : it->second.second;
}

// Chooses the route and adds the proof that the device expects. A device known to the context is
// reached through the tunnel with the token found there; any other needs a token from an earlier
// search() and is reached over the LAN. False means that no proof can be made.
bool deviceDiscoverClient::_set_admin_token(const std::string &device, FJson &request, bool &via_tunnel)
{
    discoverContext &ctx = context();
    std::string ni = make_random_token(ctx.random_device());
    std::string token;
    std::string address;
    uint32_t feature = 0;
    ipAddress target = ip_address_from_text(device);
    if (target.family != IP_FAMILY_NONE && ctx.find_device(target, token, feature)) {
        via_tunnel = true;
        // Such a device takes the request without ni and enc_ni.
        if (!(feature & DEVICE_FEATURE_CONTROL_PROOF))
            return true;
        // The proof includes this side's own address on the chosen route: the virtual one here,
        // the local IPv4 one in the other branch.
        address = ip_to_string(ctx.own_vip());
    } else {
        via_tunnel = false;
        token = get_disco_token(device);
        if (token.empty())
            return false;
        ipAddress local = ctx.local_ip();
        if (local.family != IP_FAMILY_V4)
            return false;
        address = ip_to_string(local);
    }
    request["ni"] = ni;
    // Made from the same ni that is sent beside it, so the two members must be set together.
    request["enc_ni"] = make_enc_ni(token, ni, address);
    if (logger_instance().passes(LL_D, LM_DIS))
        OLOG(LL_D, LM_DIS, "control token : %s ", request.toString().c_str());
    return true;
}

// Sends one request and waits for one reply; nothing is sent again. `reply` is filled only on
// success and is empty after a failure.
bool deviceDiscoverClient::_contrl_device(uint8_t command, const std::string &device,
                                          const std::string &request, std::string &reply, uint32_t seconds,
                                          bool via_tunnel)
{
    reply.clear();
    ipAddress target;
    if (!parse_v4(device, target) || request.size() > DISCOVERY_MAX_PAYLOAD)
        return false;
    communicationUDP sock;
    if (!sock.create(IP_FAMILY_V4, false))
        return false;
    // Exactly header plus request; the size check above bounds this allocation.
    std::vector<uint8_t> out(DISCOVERY_HEADER_SIZE + request.size());
    uint32_t total = 0;
    if (!pack_discovery_packet(command, out.data(), static_cast<uint32_t>(out.size()), total, request.data(),
                               static_cast<uint32_t>(request.size())))
        return false;
    if (via_tunnel) {
        // The request leaves through the context, but the answer arrives at this socket. It is
        // therefore bound to the request's source port, and before sending, so that a quick answer
        // finds it open.
        if (!sock.bind_port(htons(DISCOVERY_TUNNEL_PORT)))
            return false;
        if (!context().send_via_tunnel(out.data(), total, target, htons(DISCOVERY_PORT),
                                       htons(DISCOVERY_TUNNEL_PORT)))
            return false;
    } else if (sock.send_to(out.data(), total, {SLICE_MS, SLICES_PER_SECOND}, target,
                            htons(DISCOVERY_PORT)) != socketState::done) {
        return false;
    }
    OLOG(LL_D, LM_DIS, "send control message to device(%s) ctl_cmd = %d ", device.c_str(), command);

    uint8_t packet[DISCOVERY_MAX_DATAGRAM];
    uint32_t length = 0;
    ipAddress from;
    uint16_t port = 0;
    bool received = false;
    // Multiplied in 64 bits, as 32 bits would overflow above 4294967 seconds. With 0 seconds the
    // loop is not entered and the call fails after sending.
    const uint64_t deadline = steady_ms() + uint64_t(seconds) * 1000;
    for (uint64_t now = steady_ms(); now < deadline; now = steady_ms()) {
        // Rounded up, so 250 ms left become 3 slices and the last wait can pass the deadline by
        // less than one slice. Datagrams from other senders do not extend the deadline.
        uint32_t slices = static_cast<uint32_t>((deadline - now + SLICE_MS - 1) / SLICE_MS);
        length = sizeof packet;
        if (sock.recv_from(packet, length, {SLICE_MS, slices}, from, port) != socketState::done)
            continue;
        // Only the device answers for itself; anything else is not the reply.
        if (from.family == IP_FAMILY_V4 && ip_to_string(from) == ip_to_string(target)) {
            received = true;
            break;
        }
    }
    if (!received) {
        OLOG(LL_W, LM_DIS, "recv message fail.");
        return false;
    }
    std::string sender = ip_to_string(from);
    // The reply must repeat the command of the request. The first datagram from the device
    // decides: if it does not fit, the call fails without waiting for another.
    if (length < DISCOVERY_HEADER_SIZE || discovery_command(packet) != command) {
        OLOG(LL_W, LM_DIS, "err cmd : %d, from : [%s]:%d", length < 2 ? -1 : discovery_command(packet),
             sender.c_str(), ntohs(port));
        return false;
    }
    uint16_t payload = 0;
    if (!unpack_discovery_packet(packet, length, payload)) {
        OLOG(LL_W, LM_DIS, "unpacket fail from : [%s]:%d", sender.c_str(), ntohs(port));
        return false;
    }
    // Taken by length, as the payload has no terminating zero; it may be empty.
    reply.assign(reinterpret_cast<const char *>(packet + DISCOVERY_HEADER_SIZE), payload);
    return true;
}

bool deviceDiscoverClient::_request(uint8_t command, const char *what, const std::string &device,
                                    const FJson *extra, std::string &reply, uint32_t seconds)
{
    OLOG(LL_D, LM_DIS, "do device(%s) control %s", device.c_str(), what);
    FJson request(JT_OBJECT);
    bool via_tunnel = false;
    if (!_set_admin_token(device, request, via_tunnel))
        return false;
    // Merged after the proof, so an extra member named ni or enc_ni would replace it.
    if (extra)
        for (const auto &m : extra->members())
            request[m.first] = m.second;
    return _contrl_device(command, device, request.toString(), reply, seconds, via_tunnel);
}

bool deviceDiscoverClient::get_status(const std::string &device, FJson &status, uint32_t seconds)
{
    std::string reply;
    // An empty reply is a failure here, unlike in the calls below, because there would be no
    // status to read. `status` changes only once a whole object has been parsed.
    if (!_request(DDC_GET_STATUS, "get status", device, nullptr, reply, seconds) || reply.empty())
        return false;
    FJsonReader reader;
    FJson parsed;
    if (!reader.parse(reply, parsed) || parsed.type() != JT_OBJECT)
        return false;
    status = parsed;
    return true;
}

// True means that the device answered with the same command; the text of its reply is not looked
// at. The same holds for remote_maint() and do_update().
bool deviceDiscoverClient::reboot(const std::string &device, uint32_t seconds)
{
    std::string reply;
    return _request(DDC_REBOOT, "reboot", device, nullptr, reply, seconds);
}

bool deviceDiscoverClient::remote_maint(const std::string &device, uint32_t rt_type, uint32_t seconds)
{
    FJson extra(JT_OBJECT);
    // Travels as a further member of the same JSON object as the proof.
    extra["rt_type"] = rt_type;
    std::string reply;
    return _request(DDC_REMOTE_MAINT, "remote maint", device, &extra, reply, seconds);
}

bool deviceDiscoverClient::do_update(const std::string &device, uint32_t seconds)
{
    std::string reply;
    return _request(DDC_DO_UPDATE, "update", device, nullptr, reply, seconds);
}
