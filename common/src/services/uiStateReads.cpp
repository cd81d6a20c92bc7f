/*
 * Gathers the speeds, sockets and gateway id that status replies report, reading them from the
 * dataCenter and controlCenter singletons at the moment of the call. It keeps no state of its own,
 * and a link object that does not exist reads as descriptor -1 or as false.
 */
#include "services/uiStateReads.h"

#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "control/serverInterface.h"
#include "services/logChannelBase.h"
#include "tunnel/gatewayInterface.h"

uiSpeeds ui_read_speeds()
{
    dataCenter &data = dataCenter::instance();
    uiSpeeds s;
    s.rx = data.gateway_speed().current_rx_rate();
    s.tx = data.gateway_speed().current_tx_rate();
    s.dlt_rx = data.peer_speed().current_rx_rate();
    s.dlt_tx = data.peer_speed().current_tx_rate();
    return s;
}

void ui_read_speed_history(FJson &reply)
{
    dataCenter &data = dataCenter::instance();
    data.get_speed_history(data.gateway_speed(), reply);
}

int ui_as_socket()
{
    serverInterface *server = controlCenter::instance().get_server();
    // -1 can stand for "no server" because a valid descriptor is never negative.
    return server ? server->get_socket() : -1;
}

int ui_gateway_socket()
{
    gatewayInterface *gateway = controlCenter::instance().get_gateway();
    return gateway ? gateway->get_gateway_socket() : -1;
}

int ui_gateway_keepalive_socket()
{
    gatewayInterface *gateway = controlCenter::instance().get_gateway();
    return gateway ? gateway->get_keepalive_socket() : -1;
}

bool ui_log_channel_link(ipAddress &server, int &socket)
{
    LogChannelBase *channel = controlCenter::instance().get_log_channel();
    // Both outputs stay untouched on this path, so the caller may read them only after true.
    if (!channel || !channel->is_connected())
        return false;
    server = channel->get_server_address();
    socket = channel->get_socket();
    return true;
}

std::string ui_selected_gateway_id() { return dataCenter::instance().get_session().server_devid; }

void ui_store_selected_gateway_id(const std::string &id)
{
    dataCenter::instance().set_server_devid(id);
}
