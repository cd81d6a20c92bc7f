#pragma once
// Values the status and information replies report that the central state
// does not keep yet. Each read names the central-state operation it stands
// for; until that exists it answers as if nothing were known (zero speeds,
// no samples, no remembered gateway id), so the replies keep
// their members and types.

#include <cstdint>
#include <string>

#include "FJson.h"
#include "foundation/ipAddress.h"

// The current speeds of the gateway link and of the peer links, bytes per
// second (the speed rings' current rates).
struct uiSpeeds {
    uint32_t rx = 0, tx = 0, dlt_rx = 0, dlt_tx = 0;
};
uiSpeeds ui_read_speeds();
// Adds the gateway speed history, oldest sample first, as the unsigned
// arrays "rx", "tx" and "delay" (dataCenter::get_speed_history; null while
// the ring is empty).
void ui_read_speed_history(FJson &reply);
// The descriptor of the AS connection's socket, -1 when none.
int ui_as_socket();
// The descriptor of the gateway tunnel's socket, -1 when none.
int ui_gateway_socket();
// The descriptor of the gateway tunnel's keepalive socket, -1 when none.
int ui_gateway_keepalive_socket();
// While the log upload channel is connected: its server's address and its
// socket's descriptor (true).
bool ui_log_channel_link(ipAddress &server, int &socket);
// The gateway's device id remembered by an earlier information reply, and
// the store of one looked up now (under the central state's session lock).
std::string ui_selected_gateway_id();
void ui_store_selected_gateway_id(const std::string &id);
