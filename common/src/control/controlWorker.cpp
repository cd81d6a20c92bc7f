// The control worker: the one thread that connects, watches and reconnects
// the daemon, with the steps of the control center it runs.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "FJson.h"
#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "foundation/logger.h"
#include "foundation/uniqueFd.h"
#include "os/localtionDefsBase.h"
#include "os/osInterfaceBase.h"
#include "os/stateFile.h"
#include "pevents.h"
#include "services/upnp.h"
#include "tunnel/gatewayInterface.h"

using namespace controlTimers;

namespace {

// The read buffer has one byte more for the closing NUL. A longer file is cut at this size and
// parsed as cut.
constexpr size_t SETTINGS_READ_MAX = 1024;

// Connect results and disconnect reasons after which the worker reconnects.
bool is_reconnecting_result(int result)
{
    // For example, result 2 leads to the back-off and a new attempt, while 4 leaves the daemon
    // disconnected in the idle wait.
    return result == 1 || result == 2 || result == 3 || result == 6 || result == 10;
}

bool is_reconnecting_reason(uint32_t reason)
{
    // DR_NONE belongs here because each attempt begins with it: a session that breaks without
    // anyone giving a reason is connected again. DR_USER is absent, so a user's disconnect lasts.
    return reason == DR_NONE || reason == DR_NETWORK || reason == DR_DTYPE_CHANGED || reason == DR_RELOGIN ||
           reason == DR_RESERVED_19;
}

void logging_off()
{
    logger &log = logger_instance();
    log.set_threshold(0); // also closes the file
    // All modules are selected again, so no earlier choice lingers when logging is next enabled.
    log.set_module_mask(0xFFFFFFFFu);
}

// The module mask of "index": blanks removed, read as base 16 ("0x" allowed).
bool parse_index(const std::string &text, uint32_t &mask)
{
    // For example, "0x0 F" becomes "0x0F" and gives 15.
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != '\t')
            digits += c;
    if (digits.empty())
        return false;
    // strtoull reports overflow only through errno and does not clear it on success, so an older
    // error would be taken for one of this call.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(digits.c_str(), &end, 16);
    // Only text without any leading hex digits fails; what follows the digits is ignored, so
    // "1Fzz" gives 0x1F.
    if (end == digits.c_str() || errno != 0)
        return false;
    // Keeps the low 32 bits of a longer value.
    mask = uint32_t(v);
    return true;
}

} // namespace

// Thread entry: self must be the controlCenter and must outlive the thread.
void *controlCenter::worker(void *self)
{
    static_cast<controlCenter *>(self)->_worker();
    return nullptr;
}

// Runs at the worker's start, before each attempt and between wait slices, so an edited file takes
// effect without a restart. It is not run within a back-off; the attempt that follows picks the
// change up.
void controlCenter::_reload_settings()
{
    logger &log = logger_instance();
    // A locked level skips the whole file, the mss value included.
    if (log.is_level_locked())
        return;
    localtionDefsBase *defs = state_.get_local_defs();
    uniqueFd fd(defs ? stateFile::open_regular(defs->get_option_file(), O_RDONLY) : -1);
    if (!fd) {
        // A settings file that cannot be opened switches logging off, whereas one that opens but
        // does not parse, below, leaves the settings as they were.
        logging_off();
        return;
    }
    char buf[SETTINGS_READ_MAX + 1];
    size_t got = 0;
    while (got < SETTINGS_READ_MAX) {
        // read() may deliver less than asked, so it is repeated until the end of the file, an
        // error or a full buffer; an interrupted call is simply tried again.
        ssize_t n = read(fd.get(), buf + got, SETTINGS_READ_MAX - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    fd.reset();
    buf[got] = '\0';
    FJson root;
    FJsonReader reader;
    if (!reader.parse(buf, root) || root.type() != JT_OBJECT)
        return;

    // Values of a wrong type change nothing of what they would set; they
    // never end the daemon.
    const FJson &logOptions = root.get("log");
    if (!logOptions.get("enable").asBool()) {
        logging_off();
    } else {
        const FJson &level = logOptions.get("level");
        if (level.type() == JT_NULL || level.type() == JT_INT || level.type() == JT_UINT ||
            level.type() == JT_BOOL || level.type() == JT_DOUBLE) {
            // A negative integer becomes 0 before the unsigned conversion, and the result is
            // capped at 7: -3 gives 0, 5 stays 5, 12 gives 7.
            uint32_t l = level.type() == JT_INT && level.asInt() < 0 ? 0 : level.asUInt();
            log.set_threshold(int(std::min<uint32_t>(l, 7)));
        }
        // A missing, non-string or unreadable index selects all modules, so a bad mask never
        // silences the log.
        uint32_t mask = 0xFFFFFFFFu;
        const FJson &index = logOptions.get("index");
        if (index.type() == JT_STRING && !parse_index(index.asString(), mask))
            mask = 0xFFFFFFFFu;
        log.set_module_mask(mask);
    }
    const FJson &mss = root.get("mss");
    if (mss.type() == JT_INT)
        state_.set_mss(uint32_t(mss.asInt()));
}

// Looks for a host once a second and returns false only on a stop request. It then sends the end
// notice itself, because the worker returns directly and does not pass its common exit.
bool controlCenter::_wait_set_default_host()
{
    OLOG(LL_D, LM_CTL, "waiting set default control host");
    for (;;) {
        localtionDefsBase *defs = state_.get_local_defs();
        std::string host = defs ? defs->get_as_host() : std::string();
        if (!host.empty()) {
            OLOG(LL_D, LM_CTL, "default control host : %s", host.c_str());
            return true;
        }
        int index = -1;
        if (clock_->wait_any_for(&stop_event_, 1, BACKOFF_TICK_MS, index) == 0) {
            _notify(NOTIFY_WORKER_END);
            return false;
        }
    }
}

// True sends the worker into the idle wait, false lets it connect at once, which takes both an
// account and auto-logon.
bool controlCenter::_check_wait_connect()
{
    dataCenter &dc = state_;
    if (dc.has_login_account()) {
        if (dc.get_auto_logon())
            return false;
        dc.record_disconnect_reason(DR_USER);
        dc.set_status(CS_DISCONNECTED);
        OLOG(LL_I, LM_CTL, "No auto logon configured.");
        return true;
    }
    // This reason is not DR_USER, so the idle wait may still connect by itself once an account and
    // auto-logon are there.
    dc.set_disconnect_reason(DR_NO_ACCOUNT);
    dc.set_status(CS_DISCONNECTED);
    OLOG(LL_I, LM_CTL, "Missing account information.");
    return true;
}

bool controlCenter::_check_network()
{
    if (!os_)
        return false;
    // A default route whose link lost its carrier leads nowhere: no attempt
    // until the carrier is back (the reconnect wait then ends at once).
    if (!os_->has_uplink() && ip_is_valid(os_->get_default_gateway())) {
        OLOG(LL_I, LM_CTL, "default route without carrier, network not ready.");
        return false;
    }
    ipAddress v4, v6;
    uint16_t port = 0;
    state_.get_control_server(v4, v6, port);
    // Either slot may hold either family, so all four combinations count as a known server.
    bool known = v4.family == IP_FAMILY_V4 || v4.family == IP_FAMILY_V6 || v6.family == IP_FAMILY_V4 ||
                 v6.family == IP_FAMILY_V6;
    return os_->network_active(!known);
}

bool controlCenter::_uplink_present()
{
    // One route dump: cheap enough for the back-off's tick, and silent. A
    // default route on a link that lost its carrier is no way out.
    return os_ == nullptr || os_->has_uplink();
}

// Returns true only for a stop request; a cancel, the end of the wait and a returned route all
// give false, and the caller tells a cancel by the flag. With 3 seconds from 10000 the deadline is
// 13000, looked at in ticks of one second. Zero seconds makes it a mere test for stop.
bool controlCenter::_delay(uint32_t seconds)
{
    const uint64_t start = clock_->now();
    reconnectBackoff wait{seconds};
    const uint64_t deadline = wait.deadline(start);
    // The back-off is for a network that is there and failing. A wait that
    // began, or went on, without a default route ends as soon as one is back
    // (the link up again after a trip without Wi-Fi): the next attempt
    // starts then, not when a back-off grown while away runs out.
    bool uplink_lost = deadline != start && !_uplink_present();
    for (;;) {
        // Stop is tested before the deadline and the cancel flag, so it wins when several hold at
        // once.
        if (WaitForEvent(stop_event_, 0) == 0)
            return true;
        if (deadline == start || state_.is_cancelled())
            return false;
        int index = -1;
        // The smaller of tick and deadline keeps the last tick from running past the end.
        clock_->wait_any_until(&stop_event_, 1, std::min(clock_->now() + BACKOFF_TICK_MS, deadline), index);
        if (index == 0)
            continue; // a manual-reset event: seen again at the top
        if (clock_->now() >= deadline)
            return false;
        const bool up = _uplink_present();
        if (uplink_lost && up) {
            OLOG(LL_I, LM_CTL, "default route back, reconnect now.");
            return false;
        }
        // Once set it stays set. A route lost at second 2 of a 61 s wait and found again at second
        // 5 ends the wait there, while a route that was there throughout never shortens it.
        uplink_lost = uplink_lost || !up;
    }
}

void controlCenter::_reset_for_connect()
{
    state_.reset();
    // Signals left from the last session would end the next connected wait at once. stop_event_ is
    // not reset, or a stop request could be lost.
    ResetEvent(logout_event_);
    ResetEvent(as_broken_event_);
    ResetEvent(gateway_broken_event_);
}

void controlCenter::set_status_reconnet(bool &wait_for_connect, reconnectBackoff &delay, bool &stopped)
{
    dataCenter &dc = state_;
    wait_for_connect = false;
    OLOG(LL_D, LM_CTL, "Reconnect after %d seconds.", int(delay.delay));
    dc.set_status(CS_RECONNECT_WAIT);
    stopped = _delay(delay.delay);
    // The delay grows after it was used: the first wait takes 1 s and the next 3 s. A cancel puts
    // it back to 1.
    delay.waited();
    if (dc.is_cancelled()) {
        delay.reset();
        wait_for_connect = true;
        set_status_cancle();
    } else {
        dc.set_status(CS_CONNECTING);
    }
}

void controlCenter::set_status_cancle()
{
    dataCenter &dc = state_;
    dc.set_disconnect_reason(DR_USER);
    dc.set_status(CS_DISCONNECTED);
    // Without clearing the flag the next attempt would be cancelled as soon as it began.
    dc.set_cancel(false);
    logger_instance().record_event(RECORD_USER_CANCEL);
    OLOG(LL_D, LM_CTL, "user cancle login ...");
}

// First all parts are told to stop, then each is waited for, so they wind down side by side. It
// also runs after attempts that failed part-way, so stopping and waiting must work on a part that
// never started.
void controlCenter::_stop_all()
{
    if (os_)
        os_->stop();
    dlk_->stop();
    server_->stop();
    if (gateway_) {
        gateway_->tun_read_return_help();
        gateway_->stop();
    }
    if (os_)
        os_->wait_stoped();
    dlk_->wait_stop();
    server_->wait_stop();
    if (gateway_) {
        gateway_->wait_stop();
        gateway_->destroy_upnp();
    }
    // Shared state is cleared only after the waits, when the parts no longer work on it.
    state_.reset();
    dlk_->clear();
    if (os_)
        os_->clear();
}

// One loop with three phases: an idle wait if wait_for_connect is set, a connect attempt, and the
// connected wait with its tear-down. Each outcome sets wait_for_connect, delay and stopped for the
// next pass, and only a stop request leaves the loop.
void controlCenter::_worker()
{
    dataCenter &dc = state_;
    bool wait_for_connect = false;
    reconnectBackoff delay;
    bool stopped = false;
    int result = 0;
    int index = -1;

    _reload_settings();
    if (!_wait_set_default_host())
        return;
    if (os_)
        os_->network_active(dc.get_ipv6_switch());
    // A failure is only logged; connecting does not depend on UPnP.
    if (upnp_client_()->initialize() != 0)
        OLOG(LL_E, LM_CTL, "UPNP initialize fail.");
    wait_for_connect = _check_wait_connect();
    result = 0;

    // Each pass first saves the outcome of the last one, before the attempt below resets the
    // state.
    for (;;) {
        // ---- loop head ----
        dc.set_pre_values(dc.get_auth_step(), uint32_t(result), dc.get_disconnect_reason());
        OLOG(LL_D, LM_CTL, "the lasttime auth result : step = %u, rtCode = %u, dr = %u",
             dc.get_pre_auth_step(), dc.get_pre_auth_code(), dc.get_pre_disconnect_reason());

        if (wait_for_connect) {
            // ---- idle wait ----
            pevent *idle[] = {stop_event_, connect_event_};
            // Taken once before the slices, so they add up: 30 slices of 10 s reach the 300 s.
            const uint64_t idle_start = clock_->now();
            bool connect_now = false;
            while (!connect_now) {
                index = -1;
                int r = clock_->wait_any_for(idle, 2, IDLE_SLICE_MS, index);
                if (r == 0) {
                    if (index == 1) {
                        OLOG(LL_D, LM_CTL, "connect signal captured.");
                        connect_now = true;
                    } else if (index == 0) {
                        OLOG(LL_D, LM_CTL, "stop signal captured.");
                        goto worker_end;
                    } else {
                        // The pause keeps an unexpected wait result from turning the loop into a
                        // busy one.
                        clock_->sleep_for(STRAY_EVENT_PAUSE_MS);
                    }
                    continue;
                }
                if (!idle_auto_connect_due(idle_start, clock_->now())) {
                    _reload_settings();
                    continue;
                }
                // Tested again after each further slice, so auto-logon switched on after 400 s
                // still connects within about 10 s, unless the user ended the last session.
                if (dc.get_disconnect_reason() == DR_USER || !dc.get_auto_logon() || !dc.has_login_account())
                    continue;
                OLOG(LL_D, LM_CTL, "because start with system, so automatically re-connected");
                connect_now = true;
            }
        }

        // ---- connect attempt ----
        if (stopped || _delay(0)) {
            OLOG(LL_D, LM_CTL, "stop signal captured.");
            goto worker_end;
        }
        _reload_settings();
        _reset_for_connect();
        steps_.reset();
        dc.set_status(CS_CONNECTING);
        // Set before the log-on, so a reason found later belongs to this attempt.
        dc.set_disconnect_reason(DR_NONE);
        if (dc.is_cancelled()) {
            // Cancelled as it was asked for: no network check, no log-on.
            delay.reset();
            wait_for_connect = true;
            set_status_cancle();
            continue;
        }
        if (!_check_network()) {
            dc.set_disconnect_reason(DR_NETWORK);
            set_status_reconnet(wait_for_connect, delay, stopped);
            // No connect was tried, so no result code is carried into the next pass's record.
            result = 0;
            continue;
        }
        OLOG(LL_I, LM_CTL, "connecting tunnel.");
        _notify(NOTIFY_CONNECT_START);
        bool logged_on = false;
        // Each step runs only if the one before gave 0, so result holds the first failure. The OS
        // part and the peer links start last, once the tunnel device is open.
        result = server_->logon();
        if (result == 0) {
            logged_on = true;
            _notify(NOTIFY_LOGON_DONE);
            if (gateway_) {
                result = code_of(gateway_->establish());
                if (result == 0) {
                    _notify(NOTIFY_GATEWAY_UP);
                    result = gateway_->open_tun();
                    if (result == 0) {
                        if (os_)
                            os_->start();
                        dlk_->start();
                    }
                }
            }
        }
        OLOG(LL_D, LM_CTL, "connect result: %d", result);

        if (result == CONNECT_CANCELLED) {
            // Whatever the log-on started (the AS reader and handler) is
            // stopped before the next attempt reuses it.
            if (logged_on)
                _stop_all();
            delay.reset();
            wait_for_connect = true;
            set_status_cancle();
            continue;
        }
        if (result != 0) {
            // Everything is down before the back-off begins, so the next attempt starts from
            // stopped parts.
            _stop_all();
            uint32_t reason = _code_to_reason(result);
            if (is_reconnecting_result(result)) {
                set_status_reconnet(wait_for_connect, delay, stopped);
                continue;
            }
            _record_reason_event(reason);
            dc.set_status(CS_DISCONNECTED);
            wait_for_connect = true;
            delay.reset();
            OLOG(LL_I, LM_CTL, "disconnected with reason %d.", int(dc.get_disconnect_reason()));
            continue;
        }

        // ---- connected wait ----
        {
            // Only a complete connection resets the growth here; failed attempts in a row wait
            // longer each time.
            delay.reset();
            _send_local_info();
            dc.set_status(CS_TUNNEL_BUILT);
            steps_.stepComplete(0);
            pevent *live[] = {stop_event_, logout_event_, as_broken_event_, gateway_broken_event_};
            // The slice is waited on the monotonic clock, which stands still
            // while the machine is suspended; its length on the boot clock
            // tells the sleep.
            uint64_t slice_start = clock_->boot_now();
            for (;;) {
                index = -1;
                int r = clock_->wait_any_for(live, 4, CONNECTED_SLICE_MS, index);
                if (r != 0) {
                    // A normal slice takes about 5 s. After ten minutes of sleep the boot clock
                    // shows some 605 s, over the limit of 61, and the session is taken as lost.
                    if (hibernated(slice_start, clock_->boot_now())) {
                        OLOG(LL_D, LM_CTL, "wakeup from hibernate ? try to reconnect.");
                        wait_for_connect = false;
                        dc.set_disconnect_reason(DR_NETWORK);
                        logger_instance().record_event(RECORD_WAKEUP);
                        index = -1;
                        break;
                    }
                    // The mark moves with each slice; otherwise the thirteenth (65 s) would look
                    // like a sleep.
                    slice_start = clock_->boot_now();
                    _reload_settings();
                    continue;
                }
                if (index == 0) {
                    OLOG(LL_D, LM_CTL, "stop signal captured.");
                    break;
                }
                if (index >= 1 && index <= 3)
                    break;
                clock_->sleep_for(STRAY_EVENT_PAUSE_MS);
            }
        }

        // ---- tear-down ----
        dc.set_status(CS_DISCONNECTING);
        _notify(NOTIFY_TEARDOWN_START);
        _stop_all();
        _notify(NOTIFY_TEARDOWN_DONE);
        // Tested after the tear-down, so a stop request also ends the session in full.
        if (index == 0)
            goto worker_end;
        {
            // Read after _stop_all() has reset the central state, so that reset must leave the
            // reason alone.
            uint32_t reason = dc.get_disconnect_reason();
            OLOG(LL_D, LM_CTL, "tunnel broken with reason %d", int(reason));
            if (is_reconnecting_reason(reason)) {
                _record_reason_event(reason);
                set_status_reconnet(wait_for_connect, delay, stopped);
                result = 0;
                continue;
            }
            dc.set_status(CS_DISCONNECTED);
            wait_for_connect = true;
            _record_reason_event(reason);
            result = 0;
        }
    }

worker_end:
    // Every way out after the UPnP client was initialized passes here; the earlier return happens
    // before that.
    upnp::release();
    _notify(NOTIFY_WORKER_END);
}
