// Commands 16 to 21: LAN device search, status, control and log export. Each
// handler makes one call of the discovery or log export client and answers
// "result" 0 when it succeeded, else 1. The calls block the request thread for
// their waits; events keep flowing on the event thread.
#include <cerrno>
#include <cstring>

#include "ctlsocket/uiInterfaceBase.h"
#include "foundation/logger.h"
#include "services/exportFileOpen.h"

namespace {

constexpr uint32_t SEARCH_SECONDS = 2;
constexpr uint32_t REQUEST_SECONDS = 3;

int32_t result_of(bool ok)
{
    return static_cast<int32_t>(ok ? RC_OK : RC_FAILED);
}

} // namespace

void uiInterfaceBase::_process_message_search_devices(FJson &message)
{
    std::string broadcast = message.get("broadcast_ip").asString();
    FJson devices(JT_ARRAY);
    bool ok = lan_discover_.search(broadcast, SEARCH_SECONDS, devices);
    message["result"] = result_of(ok);
    if (ok)
        message["devices"] = devices;
}

void uiInterfaceBase::_process_message_get_device_status(FJson &message)
{
    std::string device = message.get("ip").asString();
    FJson status(JT_OBJECT);
    bool ok = lan_discover_.get_status(device, status, REQUEST_SECONDS);
    message["result"] = result_of(ok);
    if (ok)
        message["data"] = status;
}

void uiInterfaceBase::_process_message_export_log(FJson &message)
{
    if (!message.get("start").asBool()) {
        lan_export_.stop_export();
        message["result"] = result_of(true);
        return;
    }
    std::string device = message.get("ip").asString();
    std::string path = message.get("log_file").asString();
    if (device.empty() || path.empty()) {
        message["result"] = result_of(false);
        return;
    }
    // The file is created for the asking user, with that user's rights, so a
    // local client can write nowhere it could not write itself.
    const tubePeer peer = current_peer();
    auto open_file = [&peer](const std::string &file) {
        int fd = create_file_as_user(file, peer.uid, peer.gid);
        if (fd < 0)
            OLOG(LL_W, LM_DIS, "can not create log export file %s for uid %u: %s", file.c_str(), peer.uid,
                 strerror(errno));
        return fd;
    };
    bool ok = lan_export_.start_export(device, lan_discover_.get_disco_token(device), path, open_file);
    message["result"] = result_of(ok);
}

void uiInterfaceBase::_process_message_reboot_device(FJson &message)
{
    std::string device = message.get("ip").asString();
    message["result"] = result_of(lan_discover_.reboot(device, REQUEST_SECONDS));
}

void uiInterfaceBase::_process_message_remote_maint(FJson &message)
{
    std::string device = message.get("ip").asString();
    uint32_t rt_type = message.get("rt_type").asUInt();
    message["result"] = result_of(lan_discover_.remote_maint(device, rt_type, REQUEST_SECONDS));
}

void uiInterfaceBase::_process_message_update_device(FJson &message)
{
    std::string device = message.get("ip").asString();
    message["result"] = result_of(lan_discover_.do_update(device, REQUEST_SECONDS));
}
