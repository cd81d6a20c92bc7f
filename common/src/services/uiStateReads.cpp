#include "services/uiStateReads.h"

#include "control/dataCenter.h"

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

int ui_as_socket() { return -1; }

int ui_gateway_socket() { return -1; }

std::string ui_selected_gateway_id() { return dataCenter::instance().get_session().server_devid; }

void ui_store_selected_gateway_id(const std::string &id)
{
    dataCenter::instance().set_server_devid(id);
}
