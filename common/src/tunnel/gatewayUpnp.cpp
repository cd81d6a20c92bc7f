/*
 * Keeps a UDP port mapping on the home router for the gateway socket and passes the address and
 * port the router reports to the peer links. create_upnp starts a worker thread, upnp_worker makes
 * a single gateway_upnp_run on it, and destroy_upnp joins the thread and takes the mapping away.
 * The state bits and the stored MAC belong to the worker while it runs; destroy_upnp touches them
 * only after the join. upnp_running_ keeps two runs from overlapping.
 */
#include "tunnel/gatewayUpnp.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <system_error>

#include "foundation/logger.h"
#include "foundation/xmlDocument.h"
#include "tunnel/gatewayInterface.h"
#include "tunnel/gatewayUpnpContext.h"

namespace {

bool is_zero(const ipAddress &a)
{
    const size_t n = a.family == IP_FAMILY_V4 ? 4 : 16;
    for (size_t i = 0; i < n; ++i)
        if (a.addr[i])
            return false;
    return true;
}

bool usable(const ipAddress &a)
{
    return ip_is_valid(a) && !is_zero(a);
}

} // namespace

// Walks down upnp_port_mapping, igd and port_mapping, entering each level before searching the
// next. A false return can still leave wan_ip filled, when igd is there but port_mapping is not;
// ext_port is then empty, and the port check in gateway_upnp_run rejects the pair.
bool gateway_upnp_read_entries(const std::string &xml, std::string &wan_ip, std::string &ext_port)
{
    wan_ip.clear();
    ext_port.clear();
    xmlDocument doc;
    if (!doc.load_string(xml) || !doc.find_element("upnp_port_mapping") || !doc.enter_element() ||
        !doc.find_element("igd"))
        return false;
    wan_ip = doc.get_attribute("wan_ip");
    if (!doc.enter_element() || !doc.find_element("port_mapping"))
        return false;
    ext_port = doc.get_attribute("ext_port");
    return true;
}

void gateway_upnp_run(gatewayUpnpContext &ctx, uint16_t local_port, uint8_t &state, std::string &router_mac)
{
    ipAddress public_ip{};
    uint16_t public_port = 0;
    ctx.public_address(public_ip, public_port);
    state &= static_cast<uint8_t>(~GW_UPNP_MAPPED);
    const ipAddress gateway = ctx.real_default_gateway();

    if (usable(public_ip) && usable(gateway) && public_port != 0 && local_port != 0) {
        OLOG(LL_I, LM_UPNP, "Detecting UPNP setting.");
        char public_port_text[8], local_port_text[8];
        snprintf(public_port_text, sizeof public_port_text, "%d", ntohs(public_port));
        snprintf(local_port_text, sizeof local_port_text, "%d", ntohs(local_port));
        const std::string public_text = ip_to_string(public_ip);
        const std::string gateway_text = ip_to_string(gateway);
        const std::string mac = ctx.default_gateway_mac(gateway);
        OLOG(LL_I, LM_UPNP, "pubip: %s, gateway: ip = %s, mac = %s", public_text.c_str(),
             gateway_text.c_str(), mac.c_str());

        bool ready = true;
        // Discovery is skipped only for the same router as last time. An empty MAC cannot show
        // that, so it leads to a new discovery.
        if ((state & GW_UPNP_DISCOVERED) && !mac.empty() && mac == router_mac) {
            OLOG(LL_I, LM_UPNP, "No need discover (UPNP)");
        } else {
            // Cleared before the attempt, so that after a failure the next run discovers again
            // although router_mac already holds this MAC.
            state &= static_cast<uint8_t>(~GW_UPNP_DISCOVERED);
            OLOG(LL_I, LM_UPNP, "upnp discover");
            router_mac = mac;
            if (ctx.upnp_discover(public_text.c_str(), gateway_text.c_str(), GW_UPNP_DISCOVER_DELAY_MS) !=
                0) {
                OLOG(LL_W, LM_UPNP, "upnp discover fail, Gateway do not support upnp.");
                ready = false;
            } else {
                OLOG(LL_I, LM_UPNP, "upnp discover succ");
                state |= GW_UPNP_DISCOVERED;
            }
        }

        if (ready) {
            const std::string label = ctx.machine_id();
            // Removes what an earlier run left under the same label, perhaps for another port,
            // before the new mapping is added.
            ctx.upnp_del_port_mapping_by_label(label.c_str());
            if (ctx.upnp_add_port_mapping(public_port_text, local_port_text, "udp", label.c_str()) == 0) {
                std::string xml;
                if (ctx.upnp_get_port_mapping_entries(xml) == 0 && !xml.empty()) {
                    OLOG(LL_D, LM_UPNP, "UPNP info : \n%s", xml.c_str());
                    std::string wan_ip, ext_port;
                    gateway_upnp_read_entries(xml, wan_ip, ext_port);
                    OLOG(LL_I, LM_UPNP, "wan_port = %s, wan_port = %s", wan_ip.c_str(), ext_port.c_str());
                    ipAddress wan{};
                    // Empty or non-numeric text gives 0 and fails the range check below. That
                    // check comes before the cast, which would turn 70000 into 4464.
                    const long port = strtol(ext_port.c_str(), nullptr, 10);
                    // Only a real address and port go to the peer links.
                    if (wan_ip != "0.0.0.0" && ip_from_string(wan, wan_ip) && usable(wan) && port > 0 &&
                        port < 65536)
                        ctx.add_dlt_ip(wan, htons(static_cast<uint16_t>(port)), 2, 1);
                    // Set even when the address was not usable: the mapping was added all the
                    // same, and destroy_upnp deletes it only if this bit is set.
                    state |= GW_UPNP_MAPPED;
                }
            }
        }
    }
    ctx.post_switch_default_route();
}

void gatewayInterface::upnp_worker()
{
    if (upnp_context_)
        gateway_upnp_run(*upnp_context_, gateway_socket_.get_local_port(), upnp_state_, upnp_text_);
    // Must stay last: create_upnp takes a clear flag to mean that the old worker is done with the
    // shared state and can be joined.
    upnp_running_ = false;
}

void gatewayInterface::create_upnp()
{
    if (upnp_running_.exchange(true)) {
        OLOG(LL_D, LM_UPNP, "upnp worker thread is runing.");
        return;
    }
    OLOG(LL_I, LM_UPNP, "create upnp worker thread.");
    // Assigning to a std::thread that is still joinable terminates the process, so a finished
    // worker has to be joined before its record is used again.
    gwThreadRecord &w = workers_[GW_WORKER_UPNP];
    // A worker of an earlier run has ended (the running flag was clear).
    if (w.started && w.thread.joinable())
        w.thread.join();
    w.started = false;
    try {
        w.thread = std::thread(&gatewayInterface::upnp_worker, this);
        w.started = true;
    } catch (const std::system_error &) {
        OLOG(LL_E, LM_UPNP, "create upnp worker thread fail.");
        // Cleared, so that a later call tries again.
        upnp_running_ = false;
    }
}

// Blocks until the worker ends, and only then reads upnp_state_, which the worker may change until
// its end. With upnp_text_ emptied no MAC matches on the next run, so that run discovers afresh.
void gatewayInterface::destroy_upnp()
{
    OLOG(LL_I, LM_UPNP, "waiting upnp worker thread end.");
    gwThreadRecord &w = workers_[GW_WORKER_UPNP];
    // Only a worker that started is joined. The client's calls cannot be
    // cancelled: a discovery under way runs out its own time-outs first.
    if (w.started && w.thread.joinable())
        w.thread.join();
    w.started = false;
    // The worker writes the text: it is cleared only once the worker is gone.
    upnp_text_.clear();
    OLOG(LL_I, LM_UPNP, "upnp worker thread end.");
    if ((upnp_state_ & GW_UPNP_MAPPED) && upnp_context_) {
        OLOG(LL_I, LM_UPNP, "delete upnp setting.");
        const std::string label = upnp_context_->machine_id();
        upnp_context_->upnp_del_port_mapping_by_label(label.c_str());
        OLOG(LL_I, LM_UPNP, "upnp setting deleted.");
        upnp_state_ &= static_cast<uint8_t>(~GW_UPNP_MAPPED);
    }
}
