/*
 * Turns JSON command texts from the caller into requests to a daemon over a Unix socket and maps
 * the answers to result codes. The extern "C" functions at the end forward to one shared
 * serviceInterface; init must succeed before a command is sent, except the status command, which
 * also works after a not-an-operator refusal. request picks a handler by "cmd", and the handlers
 * send through _send_text. Events travel the other way: the client calls _on_event, which updates
 * status_ and queues the text for get_event. In sync mode it also wakes the handler waiting for
 * the outcome of its command.
 */
#include "serviceInterface.h"

#include "uiCommands.h"

#include <cstdlib>
#include <cstring>

#include "monotonicClock.h"
#include "tubeFrame.h"

namespace app {

namespace {

// Reply waits of the commands.
constexpr uint64_t WAIT_SHORT_MS = 1000;
constexpr uint64_t WAIT_LONG_MS = 2000;
// Longest single sleep inside _wait_status. Between sleeps it looks again at initialised_ and at
// the elapsed time, so a wait notices an uninit even when no status event comes.
constexpr uint64_t SYNC_STEP_MS = 1000;

// The events a synchronous request can wait for. Other codes get no special treatment in _on_event
// and only reach the general queue.
enum eventCode : int32_t {
    EV_STATUS = 1,
    EV_SWITCH = 3,
    EV_REGISTRATION = 6,
};

// The option members whose codes the daemon answers with.
const char *const OPTION_CODES[] = {"autologin", "dlt", "st", "algo_level", "dlt_only"};

bool parse(const std::string &text, FJson &out)
{
    FJsonReader reader;
    return reader.parse(text, out);
}

// A string member of the caller's request; "" when absent.
std::string text_of(const FJson &object, const char *key)
{
    return object.get(key).asString();
}

// A "result" of the wrong type throws. The handlers let that pass up to the catch in request, and
// init has its own.
int64_t result_of(const FJson &reply)
{
    return reply.get("result").asInt();
}

} // namespace

// _on_event is static and gets this object back through its first argument, so the object must
// stay alive as long as the client can deliver events.
serviceInterface::serviceInterface()
    : status_event_(CreateEvent(false, false)),
      switch_event_(CreateEvent(false, false)),
      registration_event_(CreateEvent(false, false)),
      queue_event_(CreateEvent(false, false))
{
    client_.set_callback(&serviceInterface::_on_event, this);
}

// The client stops first because its callback signals these events and must not meet a destroyed
// one.
serviceInterface::~serviceInterface()
{
    client_.stop();
    DestroyEvent(status_event_);
    DestroyEvent(switch_event_);
    DestroyEvent(registration_event_);
    DestroyEvent(queue_event_);
    initialised_ = false;
}

// Limits the daemon's codes to those passed on to the caller: 0, 6, 9 and 23 to 32 stay as they
// are, anything else becomes SR_FAILED. For example 9 and 27 come back unchanged, while 7, 33 and
// -1 do not.
int serviceInterface::map_result(int64_t code)
{
    if (code == 0 || code == 6 || code == 9 || (code >= 23 && code <= 32))
        return int(code);
    return SR_FAILED;
}

// Empties only the queue read by get_event. The status records of a synchronous wait have their
// own queue and are cleared by _prepare_status_wait.
void serviceInterface::clear_events()
{
    std::lock_guard<std::mutex> g(event_queue_lock_);
    event_queue_.clear();
}

// Returns a copy made under init_lock_. As init holds that lock while it waits for the daemon,
// this call can block until that init ends.
std::string serviceInterface::refused_group()
{
    std::lock_guard<std::mutex> g(init_lock_);
    return refused_group_;
}

// Starts the client and introduces the caller with UI_INIT. The lock makes concurrent calls take
// turns, and a call after a successful one returns SR_OK without looking at its text. After a
// failure the client may already be running, which is why uninit stops it in any case.
int serviceInterface::init(const std::string &text)
{
    std::lock_guard<std::mutex> g(init_lock_);
    if (initialised_)
        return SR_OK;
    FJson params;
    if (!parse(text, params))
        return SR_BAD_REQUEST;
    std::string path;
    try {
        sync_mode_ = params.get("sync_mode").asBool();
        if (params.get("ctl_unix_socket_path").type() == JT_STRING)
            path = params.get("ctl_unix_socket_path").asString();
    } catch (...) {
        return SR_BAD_REQUEST;
    }
    if (path.empty())
        path = SI_DEFAULT_SOCKET_PATH;
    if (!client_.start(path))
        return SR_FAILED;

    // sync_mode only steers this layer, so it is taken out. The other members the caller gave go
    // to the daemon together with "cmd".
    params.removeMember("sync_mode");
    params["cmd"] = UI_INIT;
    std::string reply = params.toString();
    if (reply.size() > TUBE_MAX_REQUEST)
        return SR_BAD_REQUEST;
    // The string works both ways: it holds the request going in and the daemon's reply coming out.
    int r = client_.request(reply, UI_INIT, WAIT_LONG_MS);
    if (r != SR_OK)
        return r;
    FJson answer;
    try {
        // This refusal leaves initialised_ false, so the handlers still turn down their commands.
        // Only _request_status also accepts observing_.
        if (parse(reply, answer) && answer.isMember("result") && result_of(answer) == SR_NOT_OPERATOR) {
            // One connection stays, for the status the daemon answers anyone
            // (uninit closes it, as for an operator).
            observing_ = true;
            // The group this daemon uses, as it named it: the page tells the
            // user which group to join.
            const FJson &group = answer.get("group");
            refused_group_ = group.type() == JT_STRING ? group.asString() : std::string();
            return SR_NOT_OPERATOR;
        }
        // A reply without "result" is refused instead of being taken for success, and so is any
        // non-zero result other than the one handled above.
        if (!parse(reply, answer) || !answer.isMember("result") || result_of(answer) != 0)
            return SR_BAD_REQUEST;
    } catch (...) {
        return SR_BAD_REQUEST;
    }
    initialised_ = true;
    return SR_OK;
}

void serviceInterface::uninit()
{
    // An init on another thread may be waiting for the daemon with the lock
    // held: its request ends now, so closing never waits for it.
    client_.interrupt();
    std::lock_guard<std::mutex> g(init_lock_);
    if (initialised_) {
        // Wakes threads blocked in get_event or in a synchronous wait, which could otherwise sleep
        // until their time-out. The synchronous waits look at initialised_ after waking and give
        // SR_NO_REPLY once it is false.
        SetEvent(status_event_);
        SetEvent(switch_event_);
        SetEvent(registration_event_);
        SetEvent(queue_event_);
    }
    // Also when command 13 never succeeded: the client may be started, and
    // its connection must not stay open on the daemon's few slots.
    client_.stop();
    initialised_ = false;
    observing_ = false;
}

// Runs while a request thread may be asleep in a wait. Each branch therefore stores the text under
// the lock and signals only afterwards, so the thread that wakes finds the record in place. An
// event without a usable code is dropped.
void serviceInterface::_on_event(void *self_pointer, const FJson &event)
{
    auto *self = static_cast<serviceInterface *>(self_pointer);
    int32_t code;
    try {
        code = event.get("event").asInt();
    } catch (...) {
        return;
    }
    if (code < 0 || code >= SI_EVENT_LIMIT)
        return;
    std::string text = event.toString();
    try {
        // status_ is updated before any waiter is signalled, so a handler that goes on after a
        // status record, such as cancel moving on to disconnect, already sees the new state.
        if (code == EV_STATUS && event.get("message").isMember("to"))
            self->status_ = event.get("message").get("to").asUInt();
    } catch (...) {
        // A wrong-typed state leaves the last one; the event is still queued.
    }
    if (self->sync_mode_) {
        if (code == EV_STATUS) {
            {
                std::lock_guard<std::mutex> g(self->status_queue_lock_);
                // Status records are queued because several changes can arrive before the waiter
                // wakes, and the one it needs may not be the last. For a switch or a registration
                // only the latest text is kept.
                self->status_queue_.push_back(text);
            }
            SetEvent(self->status_event_);
        } else if (code == EV_SWITCH) {
            {
                std::lock_guard<std::mutex> g(self->status_queue_lock_);
                self->last_switch_ = text;
            }
            SetEvent(self->switch_event_);
        } else if (code == EV_REGISTRATION) {
            {
                std::lock_guard<std::mutex> g(self->status_queue_lock_);
                self->last_registration_ = text;
            }
            SetEvent(self->registration_event_);
        }
    }
    self->_push_event(text);
}

void serviceInterface::_push_event(const std::string &text)
{
    {
        std::lock_guard<std::mutex> g(event_queue_lock_);
        // When nobody collects events the queue stays within SI_EVENT_QUEUE_MAX: the oldest text
        // is given up for the newest.
        if (event_queue_.size() >= SI_EVENT_QUEUE_MAX)
            event_queue_.pop_front();
        event_queue_.push_back(text);
    }
    SetEvent(queue_event_);
}

// Hands out the oldest queued event and moves it into text. With ms at 0 it only looks and does
// not wait.
bool serviceInterface::get_event(uint32_t ms, std::string &text)
{
    auto take = [&] {
        std::lock_guard<std::mutex> g(event_queue_lock_);
        if (event_queue_.empty())
            return false;
        text = std::move(event_queue_.front());
        event_queue_.pop_front();
        return true;
    };
    if (take())
        return true;
    if (ms == 0)
        return false;
    if (WaitForEvent(queue_event_, ms) != 0)
        return false;
    // The queue can be empty even after a wake-up: the signal may be left over from an event that
    // an earlier call took without waiting, or come from uninit. False therefore does not mean
    // that ms has passed.
    return take();
}

// Common way out for the handlers. It writes cmd into the caller's object, and reply first serves
// as the request buffer.
int serviceInterface::_send_text(FJson &object, int32_t cmd, uint64_t ms, std::string &reply)
{
    object["cmd"] = cmd;
    reply = object.toString();
    // The daemon drops a client that sends more; refuse it here unsent.
    if (reply.size() > TUBE_MAX_REQUEST) {
        reply.clear();
        return SR_BAD_REQUEST;
    }
    int r = client_.request(reply, cmd, ms);
    // After a failed exchange the buffer may still hold the request, including an account's
    // password, so it is emptied and never passed on as a reply.
    if (r != SR_OK)
        reply.clear();
    return r;
}

// Like _send_text but gives the reply parsed. A reply that is not valid JSON counts as SR_FAILED,
// although the exchange itself worked.
int serviceInterface::_send(FJson &object, int32_t cmd, uint64_t ms, FJson &reply)
{
    std::string text;
    int r = _send_text(object, cmd, ms, text);
    if (r != SR_OK)
        return r;
    if (!parse(text, reply))
        return SR_FAILED;
    return SR_OK;
}

// For commands whose caller needs only the code: reply is left empty, and every non-zero daemon
// result becomes SR_FAILED.
int serviceInterface::_send_for_result(FJson &object, int32_t cmd, std::string &reply)
{
    FJson answer;
    int r = _send(object, cmd, WAIT_LONG_MS, answer);
    reply.clear();
    if (r != SR_OK)
        return r;
    return result_of(answer) == 0 ? SR_OK : SR_FAILED;
}

// Callers test the return with a plain if, so SR_OK has to stay zero. The state is the last one
// known here; the daemon is not asked.
int serviceInterface::_need_connected() const
{
    if (!initialised_)
        return SR_NOT_INITIALISED;
    if (status_ != CS_CONNECTED)
        return SR_WRONG_STATE;
    return SR_OK;
}

// Must run before the command is sent. Run earlier than that point, it discards old changes that
// could be taken for the outcome; run after sending, it could throw away the outcome itself.
void serviceInterface::_prepare_status_wait()
{
    ResetEvent(status_event_);
    std::lock_guard<std::mutex> g(status_queue_lock_);
    status_queue_.clear();
}

// Waits until done accepts a status record. done gets the record's "message" and returns -1 to
// keep waiting or a value from 0 up, which ends the wait and is returned. Elapsed time is rounded
// down to seconds and must exceed timeout_ms: with 2000, 2999 ms counts as 2000 and goes on, and
// 3000 ms ends it.
template <typename Fn>
int serviceInterface::_wait_status(int64_t timeout_ms, Fn done)
{
    uint64_t start = monotonic_ms();
    for (;;) {
        if (!initialised_)
            return SR_NO_REPLY;
        if (WaitForEvent(status_event_, SYNC_STEP_MS) == 0) {
            std::lock_guard<std::mutex> g(status_queue_lock_);
            int result = -1;
            // Records are tried in order of arrival and the first accepted one wins; those behind
            // it are dropped. Text that does not parse, or a member of the wrong type that makes
            // done throw, is passed over without ending the wait.
            for (const std::string &text : status_queue_) {
                FJson record;
                if (text.empty() || !parse(text, record))
                    continue;
                try {
                    result = done(record.get("message"));
                } catch (...) {
                    result = -1;
                }
                if (result >= 0)
                    break;
            }
            status_queue_.clear();
            if (result >= 0)
                return result;
        }
        // Counted in whole seconds.
        if (int64_t((monotonic_ms() - start) / 1000 * 1000) > timeout_ms)
            return SR_TIMED_OUT;
    }
}

// A malformed request, or a "timeout" or "cmd" of the wrong type, gives SR_BAD_REQUEST. A type
// error later, inside a handler, gives SR_FAILED and an empty reply.
int serviceInterface::request(const std::string &text, std::string &reply)
{
    reply.clear();
    FJson req;
    if (text.empty() || !parse(text, req))
        return SR_BAD_REQUEST;
    int64_t timeout;
    int32_t cmd;
    try {
        timeout = req.get("timeout").asInt();
        cmd = req.get("cmd").asInt();
    } catch (...) {
        return SR_BAD_REQUEST;
    }
    try {
        switch (cmd) {
        case UI_GET_STATUS:
            return _request_status(req, reply);
        case UI_GET_INFORMATION:
            return _request_information(req, reply);
        case UI_CANCEL:
            return _request_cancel_logon(req, reply, timeout);
        case UI_BUILD_TUNNEL:
        case UI_RELOGIN:
            return _request_build_tunnel(req, reply, cmd, timeout);
        case UI_GET_NETWORKS:
            return _request_networks(req, reply);
        case UI_GET_DEVICES:
            return _request_devices(req, reply);
        case UI_SWITCH_NETWORK:
            return _request_switch_network(req, reply, timeout);
        case UI_DISCONNECT:
            return _request_disconnect(req, reply, timeout);
        case UI_OPTION:
            return _request_option(req, reply);
        case UI_GET_SPEED:
            return _request_speed_history(req, reply);
        case UI_CHECK_UPDATE:
            return _request_check_update(req, reply);
        case UI_SELECT_SN:
            return _request_select_supernode(req, reply);
        case UI_DELETE_ACCOUNT:
            return _request_delete_account(req, reply);
        case UI_AUTO_REGISTER:
            return _request_auto_register(req, reply, timeout);
        default:
            return SR_FAILED; // 13, 14, 16 to 21, 23, 24 and anything outside 1 to 25
        }
    } catch (...) {
        // A caller's member or a reply member of an unexpected type.
        reply.clear();
        return SR_FAILED;
    }
}

int serviceInterface::_request_status(const FJson &, std::string &reply)
{
    if (!initialised_ && !observing_)
        return SR_NOT_INITIALISED;
    FJson object(JT_OBJECT);
    return _send_text(object, UI_GET_STATUS, WAIT_SHORT_MS, reply);
}

// Passes the daemon's reply on unchanged and also takes the state from it. Events report only
// changes, so this is how status_ learns a state that was reached before the client connected.
int serviceInterface::_request_information(const FJson &, std::string &reply)
{
    if (!initialised_)
        return SR_NOT_INITIALISED;
    FJson object(JT_OBJECT);
    int r = _send_text(object, UI_GET_INFORMATION, WAIT_LONG_MS, reply);
    if (r != SR_OK)
        return r;
    FJson answer;
    if (parse(reply, answer)) {
        const FJson &status = answer.get("information").get("status");
        // The type is checked first because a conversion that throws would turn a good reply into
        // a failure in request.
        if (status.type() == JT_INT || status.type() == JT_UINT)
            status_ = status.asUInt();
    }
    return SR_OK;
}

int serviceInterface::_request_cancel_logon(const FJson &req, std::string &reply, int64_t timeout)
{
    if (!initialised_)
        return SR_NOT_INITIALISED;
    // A synchronous caller has to give a time-out, since the outcome comes in a later event.
    // Without sync mode the call returns after the daemon's first answer and 0 is fine.
    if (sync_mode_ && timeout == 0)
        return SR_BAD_REQUEST;
    (void)req;
    _prepare_status_wait();
    FJson object(JT_OBJECT), answer;
    int r = _send(object, UI_CANCEL, WAIT_LONG_MS, answer);
    reply.clear();
    if (r != SR_OK)
        return r;
    int64_t result = result_of(answer);
    if (result == 0)
        return SR_OK;
    if (result == SR_WRONG_STATE)
        return SR_WRONG_STATE;
    if (!sync_mode_)
        return SR_ACCEPTED;
    // Either end state settles the wait, as the logon may complete before the cancel takes effect.
    // Other changes on the way are ignored.
    int to = _wait_status(timeout, [](const FJson &m) -> int {
        uint32_t state = m.get("to").asUInt();
        return (state == CS_CONNECTED || state == CS_DISCONNECTED) ? int(state) : -1;
    });
    if (to == CS_DISCONNECTED)
        return SR_OK;
    // Anything but the two states is a code from _wait_status itself, such as SR_TIMED_OUT or
    // SR_NO_REPLY.
    if (to != CS_CONNECTED)
        return to;
    // Connected after all: disconnect with the same time-out.
    FJson disconnect(JT_OBJECT);
    disconnect["cmd"] = UI_DISCONNECT;
    disconnect["timeout"] = int32_t(timeout);
    return _request_disconnect(disconnect, reply, timeout);
}

// Serves both UI_BUILD_TUNNEL and UI_RELOGIN, which differ only in the code sent. In sync mode
// SR_ACCEPTED is followed by a wait for the final state; otherwise it goes straight back to the
// caller.
int serviceInterface::_request_build_tunnel(const FJson &req, std::string &reply, int32_t cmd,
                                            int64_t timeout)
{
    if (!initialised_)
        return SR_NOT_INITIALISED;
    if (sync_mode_ && timeout == 0)
        return SR_BAD_REQUEST;
    uint32_t reason = 0;
    _prepare_status_wait();
    FJson object(JT_OBJECT), answer;
    object["account"] = text_of(req, "account");
    object["password"] = text_of(req, "password");
    int r = _send(object, cmd, WAIT_LONG_MS, answer);
    reply.clear();
    if (r != SR_OK)
        return r;
    int result = map_result(result_of(answer));
    if (sync_mode_ && result == SR_ACCEPTED) {
        result = _wait_status(timeout, [&reason](const FJson &m) -> int {
            uint32_t to = m.get("to").asUInt();
            if (to == CS_CONNECTED)
                return SR_OK;
            // Only a fall from state 2 or above counts as failure. A change from 1 to
            // CS_DISCONNECTED is passed over and the wait goes on, while one from 3 ends it and
            // keeps its "dr" as the reason.
            if (m.get("from").asUInt() >= 2 && to == CS_DISCONNECTED) {
                reason = m.get("dr").asUInt();
                return SR_FAILED;
            }
            return -1;
        });
        if (result == SR_OK)
            status_ = CS_CONNECTED;
    }
    // A failure carries a reply too. The reason stays 0 when no disconnect record supplied one,
    // for instance after a time-out or a direct refusal by the daemon.
    if (result != SR_OK && result != SR_ACCEPTED) {
        FJson out(JT_OBJECT);
        out["reason"] = reason;
        reply = out.toString();
    }
    return result;
}

int serviceInterface::_request_networks(const FJson &, std::string &reply)
{
    if (int r = _need_connected())
        return r;
    FJson object(JT_OBJECT);
    return _send_text(object, UI_GET_NETWORKS, WAIT_LONG_MS, reply);
}

int serviceInterface::_request_devices(const FJson &req, std::string &reply)
{
    if (int r = _need_connected())
        return r;
    FJson object(JT_OBJECT);
    std::string id = text_of(req, "id"), ip = text_of(req, "ip");
    if (!id.empty())
        object["id"] = id;
    if (!ip.empty())
        object["ip"] = ip;
    // The way on to the next page of a large list, as the previous reply
    // gave it.
    const std::string after = text_of(req, "after");
    if (!after.empty()) {
        object["after"] = after;
        // "after" takes precedence and travels with the "version" from the same reply; "offset" is
        // looked at only without it. With no "after", an offset of 200 is sent as it is, and 0 is
        // left out.
        object["version"] = req.get("version").asUInt();
    } else if (const uint32_t offset = req.get("offset").asUInt(); offset != 0) {
        object["offset"] = offset;
    }
    return _send_text(object, UI_GET_DEVICES, WAIT_LONG_MS, reply);
}

int serviceInterface::_request_switch_network(const FJson &req, std::string &reply, int64_t timeout)
{
    if (!initialised_)
        return SR_NOT_INITIALISED;
    std::string id = text_of(req, "id");
    if (id.empty() || (sync_mode_ && timeout == 0))
        return SR_BAD_REQUEST;
    if (status_ != CS_CONNECTED)
        return SR_WRONG_STATE;
    // Both events are cleared before sending, so a signal from an earlier switch or state change
    // cannot end this wait.
    ResetEvent(switch_event_);
    _prepare_status_wait();
    FJson object(JT_OBJECT), answer;
    object["id"] = id;
    int r = _send(object, UI_SWITCH_NETWORK, WAIT_LONG_MS, answer);
    reply.clear();
    if (r != SR_OK)
        return r;
    int64_t result = result_of(answer);
    if (result == 0)
        return SR_OK;
    if (result != SR_ACCEPTED)
        return SR_FAILED;
    if (!sync_mode_)
        return SR_ACCEPTED;
    // The order matters, as index 0 must be the switch event. A status event coming first means
    // the connection changed state during the switch, which is reported as SR_WRONG_STATE.
    pevent *events[2] = {switch_event_, status_event_};
    int index = -1;
    // A negative time-out is raised to 0 because the cast to unsigned would turn -1 into a
    // practically endless wait.
    if (WaitForMultipleEvents(events, 2, false, uint64_t(timeout < 0 ? 0 : timeout), index) != 0)
        return SR_TIMED_OUT;
    if (!initialised_)
        return SR_NO_REPLY;
    if (index != 0)
        return SR_WRONG_STATE;
    std::string text;
    {
        std::lock_guard<std::mutex> g(status_queue_lock_);
        // The swap also empties last_switch_, so the same outcome cannot be read again by a later
        // switch.
        text.swap(last_switch_);
    }
    FJson event;
    if (!parse(text, event))
        return SR_FAILED;
    return map_result(event.get("message").get("result").asInt());
}

int serviceInterface::_request_disconnect(const FJson &, std::string &reply, int64_t timeout)
{
    if (!initialised_)
        return SR_NOT_INITIALISED;
    if (sync_mode_ && timeout == 0)
        return SR_BAD_REQUEST;
    // Read once into a local because an event can change status_ between the comparisons.
    uint32_t state = status_;
    if (state == 0 || state == 1 || state == CS_DISCONNECTED || state == 6 || state == 7)
        return SR_OK; // nothing to end
    // From here a zero result means the tunnel is already down. Otherwise the end is announced by
    // a status event, which a synchronous caller waits for.
    _prepare_status_wait();
    FJson object(JT_OBJECT), answer;
    int r = _send(object, UI_DISCONNECT, WAIT_LONG_MS, answer);
    reply.clear();
    if (r != SR_OK)
        return r;
    if (result_of(answer) == 0)
        return SR_OK;
    if (!sync_mode_)
        return SR_ACCEPTED;
    return _wait_status(timeout, [](const FJson &m) -> int {
        return m.get("to").asUInt() == CS_DISCONNECTED ? int(SR_OK) : -1;
    });
}

int serviceInterface::_request_option(const FJson &req, std::string &reply)
{
    if (!initialised_)
        return SR_NOT_INITIALISED;
    // The whole request is passed on, so the daemon sees whichever options the caller set; "cmd"
    // is overwritten when it is sent.
    FJson object = req;
    FJson answer;
    int r = _send(object, UI_OPTION, WAIT_LONG_MS, answer);
    reply.clear();
    if (r != SR_OK)
        return r;
    answer["cmd"] = UI_OPTION;
    // SR_OK here means only that the daemon answered. Whether an option was taken is in its own
    // member: {"dlt":6,"st":7} keeps 6 for "dlt", while "st" becomes SR_FAILED.
    for (const char *key : OPTION_CODES)
        if (answer.isMember(key))
            answer[key] = int32_t(map_result(answer.get(key).asInt()));
    if (answer.get("tunnel").isMember("mtu"))
        answer["tunnel"]["mtu"] = int32_t(map_result(answer.get("tunnel").get("mtu").asInt()));
    reply = answer.toString();
    return SR_OK;
}

int serviceInterface::_request_speed_history(const FJson &, std::string &reply)
{
    if (int r = _need_connected())
        return r;
    FJson object(JT_OBJECT);
    return _send_text(object, UI_GET_SPEED, WAIT_SHORT_MS, reply);
}

int serviceInterface::_request_check_update(const FJson &, std::string &reply)
{
    if (int r = _need_connected())
        return r;
    FJson object(JT_OBJECT);
    return _send_for_result(object, UI_CHECK_UPDATE, reply);
}

int serviceInterface::_request_select_supernode(const FJson &req, std::string &reply)
{
    if (int r = _need_connected())
        return r;
    FJson object(JT_OBJECT);
    object["id"] = text_of(req, "id");
    return _send_for_result(object, UI_SELECT_SN, reply);
}

int serviceInterface::_request_delete_account(const FJson &req, std::string &reply)
{
    if (!initialised_)
        return SR_NOT_INITIALISED;
    // The account is accepted under either name, with "account" first, but goes to the daemon as
    // "acc".
    std::string acc = text_of(req, "account");
    if (acc.empty())
        acc = text_of(req, "acc");
    if (acc.empty())
        return SR_BAD_REQUEST;
    FJson object(JT_OBJECT);
    object["acc"] = acc;
    return _send_for_result(object, UI_DELETE_ACCOUNT, reply);
}

int serviceInterface::_request_auto_register(const FJson &, std::string &reply, int64_t timeout)
{
    if (!initialised_)
        return SR_NOT_INITIALISED;
    if (sync_mode_ && timeout == 0)
        return SR_BAD_REQUEST;
    // Cleared before sending, so a registration event that follows the reply at once still counts
    // and an older one does not.
    ResetEvent(registration_event_);
    FJson object(JT_OBJECT), answer;
    int r = _send(object, UI_AUTO_REGISTER, uint64_t(timeout < 0 ? 0 : timeout), answer);
    reply.clear();
    if (r != SR_OK)
        return r;
    int result = map_result(result_of(answer));
    if (!sync_mode_ || result != SR_ACCEPTED)
        return result;
    if (WaitForEvent(registration_event_, uint64_t(timeout)) != 0)
        return SR_TIMED_OUT;
    if (!initialised_)
        return SR_NO_REPLY;
    std::string text;
    {
        std::lock_guard<std::mutex> g(status_queue_lock_);
        text.swap(last_registration_);
    }
    FJson event;
    if (!parse(text, event))
        return SR_FAILED;
    // The first answer only said that the registration was accepted; the final code is the one
    // inside the event.
    return map_result(event.get("message").get("result").asInt());
}

} // namespace app

using app::serviceInterface;

namespace {
// A copy the caller releases with serviceInterface_free.
char *heap_copy(const std::string &text)
{
    // Uses malloc to match the free in serviceInterface_free. The extra byte holds the terminating
    // zero, and the result is null when memory runs out.
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (copy)
        memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}
} // namespace

extern "C" int serviceInterface_init(const char *init_json)
{
    serviceInterface &layer = serviceInterface::instance();
    // Happens on every call, even with a null text or when already initialised, so events queued
    // earlier are not delivered afterwards.
    layer.clear_events();
    if (!init_json)
        return SR_BAD_REQUEST;
    return layer.init(init_json);
}

extern "C" int serviceInterface_request(const char *request_json, char **reply)
{
    if (!request_json)
        return SR_BAD_REQUEST;
    std::string text;
    int r = serviceInterface::instance().request(request_json, text);
    // *reply is written only when there is text, so the caller should set it to null beforehand.
    // Text can accompany a failure as well, such as the reason of a failed logon.
    if (reply && !text.empty())
        *reply = heap_copy(text);
    return r;
}

// Null means that no event was available. Any other result belongs to the caller.
extern "C" char *serviceInterface_get_event(uint32_t milliseconds)
{
    std::string text;
    if (!serviceInterface::instance().get_event(milliseconds, text) || text.empty())
        return nullptr;
    return heap_copy(text);
}

// Null is allowed, as free ignores it.
extern "C" void serviceInterface_free(char *text)
{
    free(text);
}

extern "C" void serviceInterface_uninit(void)
{
    serviceInterface::instance().uninit();
}
