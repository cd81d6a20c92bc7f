// Request parsing, the command table and the logging of requests and replies.

#include <vector>

#include "ctlsocket/uiInterfaceBase.h"
#include "foundation/logger.h"

// Indexed by the command number. A row without a handler is a command this
// build does not answer: like an unknown command it gets no reply. The last
// column says who may run it (uiAccess.h): anyone gets the status and the
// speed history, which hold no secret and change nothing; every other
// command reads a secret (the ticket, device tokens, saved accounts, the
// private address) or changes the daemon, and is the operators' alone.
const uiInterfaceBase::commandEntry uiInterfaceBase::command_entries_[UI_COMMAND_LIMIT] = {
    /* 0 */ {nullptr, nullptr, UI_ACCESS_OPERATOR},
    /* 1 */ {&uiInterfaceBase::_process_message_get_status, "get_status", UI_ACCESS_ANYONE},
    /* 2 */ {&uiInterfaceBase::_process_message_get_information, "get_information", UI_ACCESS_OPERATOR},
    /* 3 */ {&uiInterfaceBase::_process_message_cancel, "cancel", UI_ACCESS_OPERATOR},
    /* 4 */ {&uiInterfaceBase::_process_message_build_tunnel, "build_tunnel", UI_ACCESS_OPERATOR},
    /* 5 */ {&uiInterfaceBase::_process_message_get_networks, "get_networks", UI_ACCESS_OPERATOR},
    /* 6 */ {&uiInterfaceBase::_process_message_get_devices, "get_devices", UI_ACCESS_OPERATOR},
    /* 7 */ {&uiInterfaceBase::_process_message_switch_network, "switch_network", UI_ACCESS_OPERATOR},
    /* 8 */ {&uiInterfaceBase::_process_message_disconnect, "disconnect", UI_ACCESS_OPERATOR},
    /* 9 */ {&uiInterfaceBase::_process_message_option, "option", UI_ACCESS_OPERATOR},
    /* 10 */ {&uiInterfaceBase::_process_message_get_speed, "get_speed", UI_ACCESS_ANYONE},
    /* 11 */ {&uiInterfaceBase::_process_message_check_update, "check_update", UI_ACCESS_OPERATOR},
    /* 12 */ {&uiInterfaceBase::_process_message_select_sn, "select_sn", UI_ACCESS_OPERATOR},
    /* 13 */ {&uiInterfaceBase::_process_message_init, "init", UI_ACCESS_OPERATOR},
    /* 14 */ {&uiInterfaceBase::_process_message_get_routes, "get_routes", UI_ACCESS_OPERATOR},
    /* 15 */ {&uiInterfaceBase::_process_message_delete_account, "delete_account", UI_ACCESS_OPERATOR},
    /* 16 */ {&uiInterfaceBase::_process_message_search_devices, "search_devices", UI_ACCESS_OPERATOR},
    /* 17 */ {&uiInterfaceBase::_process_message_get_device_status, "get_device_status", UI_ACCESS_OPERATOR},
    /* 18 */ {&uiInterfaceBase::_process_message_export_log, "export_log", UI_ACCESS_OPERATOR},
    /* 19 */ {&uiInterfaceBase::_process_message_reboot_device, "reboot_device", UI_ACCESS_OPERATOR},
    /* 20 */ {&uiInterfaceBase::_process_message_remote_maint, "remote_maint", UI_ACCESS_OPERATOR},
    /* 21 */ {&uiInterfaceBase::_process_message_update_device, "update_device", UI_ACCESS_OPERATOR},
    /* 22 */ {&uiInterfaceBase::_process_message_relogin, "relogin", UI_ACCESS_OPERATOR},
    /* 23 */ {nullptr, nullptr, UI_ACCESS_OPERATOR},
    /* 24 */ {nullptr, nullptr, UI_ACCESS_OPERATOR},
    /* 25 */ {&uiInterfaceBase::_process_message_auto_register, "auto_register", UI_ACCESS_OPERATOR},
    /* 26 */ {&uiInterfaceBase::_process_message_set_pac, "set_pac", UI_ACCESS_OPERATOR},
};

namespace {

const char *const SECRET_KEYS[] = {"password", "auxAuthValue"};
const char *const SECRET_MASK = "******";

bool is_secret(const std::string &key)
{
    for (const char *k : SECRET_KEYS)
        if (key == k)
            return true;
    return false;
}

} // namespace

uiRequest ui_decode_request(const std::string &text)
{
    uiRequest request;
    FJsonReader reader;
    if (!reader.parse(text, request.message) || request.message.type() != JT_OBJECT)
        return request; // not JSON: no reply
    request.parsed = true;
    try {
        request.cmd = request.message.get("cmd").asUInt(); // a missing "cmd" reads as 0
    } catch (const char *error) {
        request.type_error = error;
    }
    return request;
}

bool ui_lan_command(uint32_t cmd)
{
    return cmd >= UI_SEARCH_DEVICES && cmd <= UI_UPDATE_DEVICE;
}

const uiInterfaceBase::commandEntry *uiInterfaceBase::get_command_entry(uint32_t cmd)
{
    if (cmd >= UI_COMMAND_LIMIT || !command_entries_[cmd].handler)
        return nullptr;
    return &command_entries_[cmd];
}

void ui_mask_secrets(FJson &message)
{
    if (message.type() == JT_OBJECT) {
        std::vector<std::string> keys;
        for (const auto &m : message.members())
            keys.push_back(m.first);
        for (const auto &k : keys) {
            FJson &member = message[k];
            if (is_secret(k))
                member = SECRET_MASK;
            else
                ui_mask_secrets(member);
        }
    } else if (message.type() == JT_ARRAY) {
        for (unsigned i = 0; i < message.size(); ++i)
            ui_mask_secrets(message[i]);
    }
}

std::string ui_masked_text(const std::string &text)
{
    FJson value;
    FJsonReader reader;
    if (!reader.parse(text, value))
        return "(" + std::to_string(text.size()) + " bytes, not JSON)";
    ui_mask_secrets(value);
    return value.toString();
}

bool uiInterfaceBase::_process_message(const std::string &request, std::string &reply)
{
    uiRequest decoded = ui_decode_request(request);
    return _process_request(decoded, current_peer(), reply);
}

bool uiInterfaceBase::_process_request(uiRequest &request, const tubePeer &peer, std::string &reply)
{
    // Who asks is decided first: a client outside the operator group never
    // reaches what follows, whatever its request looks like.
    if (!peer.is_operator)
        return _answer_outsider(request, peer, reply);
    if (!request.parsed)
        return false;
    FJson &message = request.message;
    const FJson sent_cmd = message.get("cmd");
    const char *type_error = request.type_error;
    const uint32_t cmd = request.cmd;

    if (cmd == UI_BUILD_TUNNEL) {
        OLOG(LL_V, LM_UI, "receive UI command UI_BUILD_TUNNEL.");
    } else if (logger_instance().passes(LL_V, LM_UI)) {
        FJson shown = message;
        ui_mask_secrets(shown);
        OLOG(LL_V, LM_UI, "receive UI message :\n%s", shown.toString().c_str());
    }

    if (!type_error) {
        const commandEntry *entry = get_command_entry(cmd);
        if (!entry) {
            message["result"] = static_cast<int32_t>(RC_UNKNOWN_COMMAND);
            return false; // unknown: no reply, the client's own time-out ends its wait
        }
        try {
            (this->*(entry->handler))(message);
        } catch (const char *text) {
            type_error = text;
        }
    }
    if (type_error) {
        // A member of the wrong JSON type: the request fails as a whole and
        // the client learns at once.
        OLOG(LL_W, LM_UI, "UI message type error: %s", type_error);
        message = FJson(JT_OBJECT);
        message["cmd"] = sent_cmd;
        message["result"] = static_cast<int32_t>(RC_FAILED);
    }

    reply = message.toString();
    if (logger_instance().passes(LL_O, LM_UI)) {
        FJson shown = message;
        ui_mask_secrets(shown);
        OLOG(LL_O, LM_UI, "return UI message:\n%s", shown.toString().c_str());
    }
    return true;
}

bool uiInterfaceBase::_answer_outsider(uiRequest &request, const tubePeer &peer, std::string &reply)
{
    const commandEntry *entry =
        request.parsed && !request.type_error ? get_command_entry(request.cmd) : nullptr;
    if (!entry || entry->access != UI_ACCESS_ANYONE) {
        // Every other shape gets the one answer, and the log one line a
        // user and kind: nothing of the request is read or kept, its members
        // may be anything the caller chose.
        const uiOutsiderKind kind = !request.parsed      ? UI_OUTSIDER_NOT_JSON
                                    : request.type_error ? UI_OUTSIDER_CMD_TYPE
                                    : !entry             ? UI_OUTSIDER_UNKNOWN
                                                         : UI_OUTSIDER_REFUSED;
        if (once_log_.first(peer.uid, kind)) {
            if (kind == UI_OUTSIDER_REFUSED)
                OLOG(LL_W, LM_UI,
                     "client of uid %u (pid %d) is not allowed command %u: not root, not in group %s",
                     peer.uid, peer.pid, request.cmd, operators_.name().c_str());
            else
                OLOG(LL_W, LM_UI, "client of uid %u (pid %d) refused: %s; not root, not in group %s",
                     peer.uid, peer.pid,
                     kind == UI_OUTSIDER_NOT_JSON   ? "a request that is not a JSON object"
                     : kind == UI_OUTSIDER_CMD_TYPE ? "a command that is no number"
                                                    : "a command number without a command",
                     operators_.name().c_str());
        }
        FJson refused(JT_OBJECT);
        if (kind == UI_OUTSIDER_UNKNOWN || kind == UI_OUTSIDER_REFUSED)
            refused["cmd"] = request.cmd;
        refused["result"] = static_cast<int32_t>(RC_NOT_OPERATOR);
        refused["group"] = operators_.name();
        reply = refused.toString();
        return true;
    }
    // Status and speed: answered as for anyone, logged the first time.
    FJson &message = request.message;
    const FJson sent_cmd = message.get("cmd");
    const bool show = once_log_.first(peer.uid, UI_OUTSIDER_ASKED);
    if (show && logger_instance().passes(LL_V, LM_UI)) {
        FJson shown = message;
        ui_mask_secrets(shown);
        OLOG(LL_V, LM_UI, "receive UI message of uid %u (its further ones are not logged):\n%s", peer.uid,
             shown.toString().c_str());
    }
    try {
        (this->*(entry->handler))(message);
    } catch (const char *text) {
        if (once_log_.first(peer.uid, UI_OUTSIDER_MEMBER_TYPE))
            OLOG(LL_W, LM_UI, "UI message type error: %s (uid %u; its further ones are not logged)", text,
                 peer.uid);
        message = FJson(JT_OBJECT);
        message["cmd"] = sent_cmd;
        message["result"] = static_cast<int32_t>(RC_FAILED);
    }
    reply = message.toString();
    if (show && logger_instance().passes(LL_O, LM_UI))
        OLOG(LL_O, LM_UI, "return UI message:\n%s", reply.c_str());
    return true;
}

bool ui_peer_may_run(const tubePeer &peer, uint32_t cmd)
{
    const uiInterfaceBase::commandEntry *entry = uiInterfaceBase::get_command_entry(cmd);
    return peer.is_operator || (entry && entry->access == UI_ACCESS_ANYONE);
}
