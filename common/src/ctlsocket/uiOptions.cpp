// The user's options (command 9) and the domain-pattern list (command 26).

#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "ctlsocket/peerFileAccess.h"
#include "ctlsocket/uiInterfaceBase.h"
#include "ctlsocket/uiRequestValues.h"
#include "foundation/logger.h"
#include "os/osInterfaceBase.h"
#include "services/proxy_auto_config.h"
#include "tunnel/CDLKConteroller.h"

namespace {

// The tunnel MTU a user may set: the smallest an IPv4 host must take and the
// largest an Ethernet path carries.
constexpr int64_t TUN_MTU_MIN = 576;
constexpr int64_t TUN_MTU_MAX = 1500;

// "vip_feature" bits of the account: what the user may switch.
constexpr uint32_t VIP_DLT_OFF = 1u;
constexpr uint32_t VIP_ST_OFF = 2u;
// Unlike the two bits above, which are asked for only when switching off, this one is needed for a
// change in either direction.
constexpr uint32_t VIP_ALGO_LEVEL = 4u;
constexpr int64_t ALGO_LEVEL_MAX = 3;

const char *on_off(bool on)
{
    return on ? "enable " : "disable";
}

// One result type for all the handlers: a lambda with several returns must return the same type
// from each.
int32_t code(resultCode c)
{
    return static_cast<int32_t>(c);
}

} // namespace

// Overwrites each option the request carries with its own result code, so the reply is the request
// with codes in place of values. Handlers only set changed and relogin; the save and the logout
// they lead to run once, at the end.
void uiInterfaceBase::_process_message_option(FJson &message)
{
    dataCenter &data = state_;
    osInterfaceBase *os = os_interface();
    // Read once, so every option of a request is judged against the same state.
    const uint32_t state = data.get_status();
    const bool connected = state == CS_CONNECTED;
    // Without a current account no bit is set, so whatever needs one is refused.
    const uint32_t vip_feature = data.get_current_account_name().empty() ? 0 : data.get_account_vip_feature();
    bool changed = false;
    bool relogin = false;

    // Each option is applied on its own: one of the wrong type gets code 1
    // and the others still apply.
    auto option = [&](const char *key, auto &&apply) {
        // An absent key is skipped and gets no code. A null one is not absent: it reaches apply,
        // where ui_flag() reads it as false, so a null "dlt" asks for switching off.
        if (!message.isMember(key))
            return;
        int32_t result;
        try {
            result = apply(message.get(key));
        } catch (const char *) {
            result = code(RC_FAILED);
        }
        // Written only after apply has read the value, because the code takes the same member's
        // place.
        message[key] = result;
    };

    // Needs neither a connection nor a feature bit, so it can be set while disconnected.
    option("autologin", [&](const FJson &v) {
        const bool on = ui_flag(v);
        if (on != data.get_auto_logon()) {
            OLOG(LL_D, LM_UI, "set autologin %s", on_off(on));
            data.set_auto_logon(on);
            changed = true;
        }
        return code(RC_OK);
    });

    // Handled apart from option() because the value sits one level down: the code replaces
    // tunnel.mtu and the object around it stays. Only a tunnel that is no object is itself
    // replaced by a code.
    if (message.isMember("tunnel")) {
        FJson &tunnel = message["tunnel"];
        if (tunnel.type() != JT_OBJECT) {
            tunnel = code(RC_FAILED);
        } else if (tunnel.isMember("mtu")) {
            int32_t result = code(RC_OK);
            try {
                // Read whole: a value outside the range is refused, never cut
                // to 16 bits into one the tunnel cannot carry.
                const int64_t mtu = ui_number(tunnel.get("mtu"));
                // Compared as 64 bits: 66936 would become 1400 if cut to 16 bits, but is refused
                // here. A null reads as 0 and is refused too.
                if (mtu < TUN_MTU_MIN || mtu > TUN_MTU_MAX) {
                    result = code(RC_FAILED);
                } else {
                    if (os && os->get_tun_mtu() != mtu) {
                        os->set_tun_mtu(static_cast<uint16_t>(mtu));
                        changed = true;
                    }
                    // Outside a connection the new MTU is only stored; no logout is asked for.
                    if (connected)
                        relogin = true;
                }
            } catch (const char *) {
                result = code(RC_FAILED);
            }
            tunnel["mtu"] = result;
        }
    }

    // The order of the checks decides the code: an unchanged value gets RC_OK even without a
    // connection or the feature bit. Switching on needs a connection only, switching off needs the
    // bit as well.
    option("dlt", [&](const FJson &v) {
        const bool on = ui_flag(v);
        if (on == data.get_dlt())
            return code(RC_OK);
        if (!connected)
            return code(RC_NOT_ALLOWED);
        if (!on && !(vip_feature & VIP_DLT_OFF))
            return code(RC_NOT_PERMITTED);
        OLOG(LL_D, LM_UI, "set dlt %s", on_off(on));
        // The value compared above and the account's copy must move together: the information
        // reply reports the account's copy.
        data.set_dlt(on);
        data.set_account_dlt(on);
        changed = true;
        if (!on)
            control_.get_dlk()->add_remove_all_peer_msg(1);
        return code(RC_OK);
    });

    // A refusal is kept in result instead of returned at once, so that it still reaches the route
    // message below. Only an unchanged value leaves early, and posts nothing.
    option("st", [&](const FJson &v) {
        const bool on = ui_flag(v);
        if (on == data.get_st())
            return code(RC_OK);
        int32_t result = code(RC_OK);
        if (!connected)
            result = code(RC_NOT_ALLOWED);
        else if (!on && !(vip_feature & VIP_ST_OFF))
            result = code(RC_NOT_PERMITTED);
        else if (!on && !data.has_selected_supernode())
            result = code(RC_NO_ALL_TRAFFIC_ROUTE);
        if (result == code(RC_OK)) {
            OLOG(LL_D, LM_UI, "set st %s", on_off(on));
            data.set_st(on);
            data.set_account_st(on);
            changed = true;
        }
        // Applied or refused, the OS worker re-applies the default route.
        if (os)
            os->post_os_msg(OS_MSG_SWITCH_DEFAULT_ROUTE, nullptr, 0, true);
        return result;
    });

    option("algo_level", [&](const FJson &v) {
        const int64_t level = ui_number(v);
        // Checked before the cast to 32 bits, which would turn 4294967297 into 1. A fraction is
        // cut first: 2.7 counts as 2, while -0.5 reads as -1 and is refused.
        if (level < 0 || level > ALGO_LEVEL_MAX)
            return code(RC_FAILED);
        if (static_cast<uint32_t>(level) == data.get_account_algo_level())
            return code(RC_OK);
        if (!connected)
            return code(RC_NOT_ALLOWED);
        if (!(vip_feature & VIP_ALGO_LEVEL))
            return code(RC_NOT_PERMITTED);
        OLOG(LL_D, LM_UI, "set algo level %d", static_cast<int>(level));
        data.set_account_algo_level(static_cast<uint32_t>(level));
        data.set_algo_level(static_cast<uint32_t>(level));
        changed = true;
        // Needs no test of connected, unlike the MTU: this point is reached only while connected.
        relogin = true;
        return code(RC_OK);
    });

    option("dlt_only", [&](const FJson &v) {
        const bool on = ui_flag(v);
        if (on != data.get_account_dlt_only()) {
            OLOG(LL_D, LM_UI, "set dlt only %s", on_off(on));
            data.set_account_dlt_only(on);
            data.set_dlt_only(on);
            changed = true;
        }
        return code(RC_OK);
    });

    const bool has_ignore = message.isMember("ignore_update");
    option("ignore_update", [&](const FJson &v) {
        data.set_ignore_ver(ui_text(v));
        return code(RC_OK);
    });
    // ignore_update never sets changed, so its presence alone causes the save.
    if (has_ignore || changed)
        data.save();

    // Comes after the save, so the new values are stored before the session is told to end. The
    // reason is set before logout(), and one logout serves a new MTU and a new level together.
    if (relogin) {
        data.set_disconnect_reason(DR_RELOGIN);
        control_.logout();
    }
}

// With "options" the list is configured first and the items are added after; without it the items
// go to the list as it stands. A wrong type throws out of here to the dispatcher.
void uiInterfaceBase::_process_message_set_pac(FJson &message)
{
    // Everything is read before anything changes: a malformed request leaves
    // the list as it was.
    const bool has_options = message.isMember("options");
    bool enable = false, negation = false;
    std::string file;
    if (has_options) {
        const FJson &options = message.get("options");
        if (options.type() != JT_OBJECT)
            throw UI_ERR_NOT_OBJECT;
        // An options object without "enable" reads as false and so switches the list off.
        enable = ui_flag(options.get("enable"));
        negation = ui_flag(options.get("negation"));
        file = ui_text(options.get("file"));
    }
    std::vector<std::string> items;
    if (message.isMember("items")) {
        const FJson &list = message.get("items");
        if (list.type() != JT_ARRAY)
            throw UI_ERR_NOT_LIST;
        for (unsigned i = 0; i < list.size(); ++i)
            items.push_back(ui_text(list.get(i)));
    }

    proxy_auto_config &patterns = state_.proxy_list();
    if (has_options) {
        // The file is read only as the requesting user could read it; one it
        // may not read counts as a file that cannot be opened.
        int fd = -1;
        // release() gives up ownership, so nothing here closes the descriptor afterwards;
        // configure() receives it. It stays -1 when the list is being disabled or no file is
        // named.
        if (enable && !file.empty())
            fd = open_regular_as_peer(current_peer(), file).release();
        patterns.configure(enable, file, fd, negation);
        // Items sent along with a disable have been checked for type but are not added.
        if (!enable) {
            message["result"] = code(RC_OK);
            return;
        }
    }
    for (const std::string &item : items)
        patterns.add_pattern(item);
    message["result"] = code(RC_OK);
}
