#include "services/uiStateReads.h"

#include "control/dataCenter.h"

uiSpeeds ui_read_speeds() { return uiSpeeds{}; }

void ui_read_speed_history(FJson &reply)
{
    reply["rx"] = JT_ARRAY;
    reply["tx"] = JT_ARRAY;
    reply["delay"] = JT_ARRAY;
}

int ui_as_socket() { return -1; }

int ui_gateway_socket() { return -1; }

std::string ui_selected_gateway_id() { return dataCenter::instance().get_session().server_devid; }

void ui_store_selected_gateway_id(const std::string &id)
{
    dataCenter::instance().set_server_devid(id);
}
