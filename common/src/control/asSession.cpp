// The AS session after the log-on: the reader thread (every packet in, the
// keepalive, the silence limit), the handler thread (the queued messages,
// one at a time, through the dispatch table), stop and wait_stop, and the
// senders other threads use while the session runs.
#include <algorithm>
#include <new>
#include <span>

#include "control/asCommands.h"
#include "control/asSessionState.h"
#include "control/controlTimers.h"
#include "control/dataCenter.h"
#include "control/serverInterface.h"
#include "foundation/clock.h"
#include "foundation/logger.h"
#include "pevents.h"

namespace {

// The reader's one read: 3 s in one poll. The session's stop shuts the
// socket down, which ends the poll at once, so an idle session wakes the
// reader only for what the AS sends and for its keepalive.
constexpr waitTimeout READER_WAIT{3000, 0};
// Every send of the session (keepalive and senders).
constexpr waitTimeout SESSION_SEND_WAIT{100, 30};
// What a log line shows of a message that does not parse.
constexpr uint32_t LOGGED_CONTENT_MAX = 512;

} // namespace

// ---- the dispatch table ----

serverInterface::pushHandler serverInterface::_push_handler(uint16_t command, bool &needs_members)
{
    // Handlers of the commands 5 to 17; the others are dropped after
    // queueing. "members": the handler acts on members of the message, so a
    // message with a non-zero result (which carries none) is dropped.
    struct row {
        pushHandler handler;
        bool members;
    };
    static const row rows[CNC_LAST + 1] = {
        /* 0-4 */ {},
        {},
        {},
        {},
        {},
        /* 5 */ {&serverInterface::_process_message_network, false},
        /* 6 */ {&serverInterface::_process_message_switch, false},
        /* 7 */ {&serverInterface::_process_message_online, false},
        /* 8 */ {&serverInterface::_process_message_kickout, false},
        /* 9 */ {},
        /* 10 */ {&serverInterface::_process_message_pubinfo, true},
        /* 11 */ {&serverInterface::_process_message_update, true},
        /* 12 */ {},
        /* 13 */ {&serverInterface::_process_message_change_dtype, false},
        /* 14 */ {&serverInterface::_process_message_set_type, true},
        /* 15 */ {&serverInterface::_process_message_update_info, true},
        /* 16 */ {&serverInterface::_process_message_restart_session, false},
        /* 17 */ {&serverInterface::_process_message_log_channel, true},
    };
    if (command > CNC_LAST)
        return nullptr;
    needs_members = rows[command].members;
    return rows[command].handler;
}

uint32_t serverInterface::asErrorToReason(uint32_t code)
{
    switch (code) {
    case 200:
    case 209:
        return DR_LOGON_7;
    case 201:
        return DR_LOGON_8;
    case 203:
        return DR_LOGON_9;
    case 204:
        return DR_LOGON_10;
    case 205:
        return DR_LOGON_11;
    case 206:
        return DR_LOGON_12;
    case 207:
        return DR_DUPLICATE_DEVICE;
    case 208:
    case 210:
        return DR_LOGON_14;
    case 213:
    case 2:
        return DR_REGISTER_FAILED;
    case 214:
    case 215:
        return DR_LOGON_21;
    default:
        return DR_NONE; // 202, 211, 212 and any other
    }
}

bool serverInterface::_process_message(uint16_t command, uint16_t result, const uint8_t *data,
                                       uint32_t length, uint32_t &reason)
{
    bool needs_members = false;
    const pushHandler handler = _push_handler(command, needs_members);
    if (handler == nullptr)
        return true; // 9, 12 and anything outside the table
    FJson message;
    if (result == 0 && length != 0) {
        FJsonReader reader;
        const char *text = reinterpret_cast<const char *>(data);
        if (!reader.parse(text, length, message) || message.type() != JT_OBJECT) {
            if (logger_instance().wants(LL_W, LM_AS)) {
                // The start of it: enough to see what came, one line long.
                const std::string content(text, std::min<uint32_t>(length, LOGGED_CONTENT_MAX));
                OLOG(LL_W, LM_AS, "can not parse data (from server), content: %s", content.c_str());
            }
            return _dropped(command, reason);
        }
    }
    if (result != 0 && needs_members) {
        OLOG(LL_W, LM_AS, "message %d with error %d from server dropped.", int(command), int(result));
        return true;
    }
    try {
        return (this->*handler)(message, result, reason);
    } catch (const char *what) {
        // A member of another type than the message needs: the message goes,
        // the session stays.
        OLOG(LL_W, LM_AS, "message %d from server dropped: %s", int(command), what);
        return _dropped(command, reason);
    }
}

bool serverInterface::_dropped(uint16_t command, uint32_t &reason)
{
    // The session's first switch is what completes the log-on: without it
    // the log-on would wait for ever, so it ends and the worker reconnects.
    // A later switch goes alone.
    if (command != CNC_SWITCH_NETWORK || !first_switch_.exchange(false))
        return true;
    OLOG(LL_W, LM_AS, "first network switch dropped, the log-on ends.");
    reason = DR_NETWORK;
    return false;
}

// ---- threads ----

bool serverInterface::_start()
{
    stop_.store(false);
    if (!msg_event_.open(AS_MSG_EVENT_NAME)) {
        OLOG(LL_D, LM_AS, "init as msg event init fail.");
        return false;
    }
    OLOG(LL_D, LM_AS, "create reader worker thread.");
    if (!reader_thread_.start(&serverInterface::_reader_entry, this)) {
        OLOG(LL_D, LM_AS, "create reader worker thread fail.");
        return false;
    }
    OLOG(LL_D, LM_AS, "create reader worker thread succ.");
    OLOG(LL_D, LM_AS, "create handle worker thread.");
    if (!handle_thread_.start(&serverInterface::_handle_entry, this)) {
        OLOG(LL_D, LM_AS, "create handle worker thread fail.");
        // The caller closes the descriptor: the reader leaves it first.
        stop_.store(true);
        as_.shut_down();
        reader_thread_.join();
        msg_event_.close();
        while (asMessage *m = queue_.pop())
            delete m;
        stop_.store(false);
        return false;
    }
    OLOG(LL_D, LM_AS, "create handle worker thread succ.");
    return true;
}

void *serverInterface::_reader_entry(void *self)
{
    static_cast<serverInterface *>(self)->_reader_worker();
    return nullptr;
}

void *serverInterface::_handle_entry(void *self)
{
    static_cast<serverInterface *>(self)->_handle_worker();
    return nullptr;
}

void serverInterface::_report_broken(uint32_t reason)
{
    if (stop_.load() || broken_event_ == nullptr)
        return;
    if (reason != DR_NONE)
        state().record_disconnect_reason(reason);
    SetEvent(broken_event_);
    OLOG(LL_I, LM_AUTH, "server send disconnect notify, disconnect reason %d", int(reason));
}

void serverInterface::_reader_worker()
{
    uint64_t last_received = clock_->now();
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[AS_READ_CAPACITY]);
    const std::span<uint8_t> capacity =
        buffer ? std::span<uint8_t>(buffer.get(), AS_READ_CAPACITY) : std::span<uint8_t>();
    OLOG(LL_D, LM_AUTH, "server reader worker begin.");
    uint32_t reason = DR_NONE;
    while (!stop_.load()) {
        uint16_t command = 0; // any
        uint32_t length = 0;
        uint16_t result = 0;
        asPacketData data;
        const asReadResult r = as_.read_message(command, length, result, data, READER_WAIT, capacity);
        if (stop_.load())
            break;
        if (r == asReadResult::ok) {
            last_received = clock_->now();
            if (command != CNC_KEEPALIVE)
                _enqueue_message(command, result, data.bytes.data(),
                                 uint32_t(std::min<size_t>(length, data.bytes.size())));
            continue;
        }
        if (r == asReadResult::timeout) {
            const controlTimers::asSilence s = controlTimers::as_silence(last_received, clock_->now());
            if (s == controlTimers::asSilence::dead) {
                reason = DR_NETWORK;
                break;
            }
            if (s == controlTimers::asSilence::keepalive) {
                OLOG(LL_V, LM_AUTH, "send KA.");
                as_.send_message(CNC_KEEPALIVE, 0, 0, nullptr, SESSION_SEND_WAIT);
            }
            continue;
        }
        if (r == asReadResult::error)
            OLOG(LL_I, LM_AUTH, "server interface got disconnect signal.");
        reason = DR_NETWORK; // closed, failed, another version, a bad CRC
        break;
    }
    if (reason != DR_NONE && !stop_.load())
        OLOG(LL_D, LM_AUTH, "server reader worker end");
    // The AS sees the end at once; the descriptor itself is closed by
    // wait_stop after the join, so no other thread's call can meet a number
    // the system has handed out again.
    as_.shut_down();
    _report_broken(reason);
    OLOG(LL_D, LM_AUTH, "server reader worker loop end.");
}

void serverInterface::_enqueue_message(uint16_t command, uint16_t result, const uint8_t *data,
                                       uint32_t length)
{
    std::unique_ptr<asMessage> m(new (std::nothrow) asMessage);
    if (!m)
        return;
    m->command = command;
    m->result = result;
    if (length != 0) {
        m->data.reset(new (std::nothrow) uint8_t[length]);
        if (!m->data)
            return;
        std::copy(data, data + length, m->data.get());
        m->length = length;
    }
    bool was_empty = false;
    if (!queue_.push(m.get(), was_empty, 3))
        return;
    static_cast<void>(m.release()); // the queue owns it now
    if (was_empty)
        msg_event_.signal();
}

asMessage *serverInterface::_pop_message()
{
    return queue_.pop();
}

void serverInterface::_handle_worker()
{
    OLOG(LL_D, LM_AUTH, "server handle worker begin.");
    uint32_t reason = DR_NONE;
    while (!stop_.load()) {
        std::unique_ptr<asMessage> m(_pop_message());
        if (m) {
            const bool go_on = _process_message(m->command, m->result, m->data.get(), m->length, reason);
            m.reset();
            if (!go_on) {
                OLOG(LL_D, LM_AUTH, "server handle loop break");
                break;
            }
        } else {
            msg_event_.wait();
        }
    }
    _report_broken(reason);
    OLOG(LL_D, LM_AUTH, "server handle worker end.");
}

void serverInterface::stop()
{
    OLOG(LL_D, LM_AS, "stopping server interface.");
    stop_.store(true);
    msg_event_.signal();
    as_.shut_down();
}

void serverInterface::wait_stop()
{
    OLOG(LL_D, LM_AS, "waiting reader worker thread end.");
    reader_thread_.join();
    OLOG(LL_D, LM_AS, "worker reader thread end.");
    OLOG(LL_D, LM_AS, "waiting handle worker thread end.");
    handle_thread_.join();
    OLOG(LL_D, LM_AS, "worker handle thread end.");
    msg_event_.close();
    while (asMessage *m = queue_.pop())
        delete m;
    // No thread of the session is left on the descriptor.
    as_.close();
    stop_.store(false);
    OLOG(LL_D, LM_AS, "serverInterface stopped.");
}

// ---- senders ----

int serverInterface::_send(uint16_t command, const std::string &body)
{
    const commResult r = as_.send_message(
        command, uint32_t(body.size()), 0,
        body.empty() ? nullptr : reinterpret_cast<const uint8_t *>(body.data()), SESSION_SEND_WAIT);
    return code_of(r);
}

int serverInterface::switch_network(const std::string &id)
{
    networkRecord found;
    if (!as_find_network(state(), id, found)) {
        OLOG(LL_E, LM_AS, "switching network %s , the network not exists.", id.c_str());
        return 11;
    }
    FJson body(JT_OBJECT);
    body["netid"] = id;
    const std::string text = body.toString();
    OLOG(LL_D, LM_AS, "switching network : %s.", text.c_str());
    const int r = _send(CNC_SWITCH_NETWORK, text);
    if (r != 0)
        OLOG(LL_E, LM_AS, "send switch network request fail with code %d", r);
    return r;
}

int serverInterface::send_local_info(const std::string &json)
{
    return _send(CNC_LOCAL_INFO, json);
}

bool serverInterface::check_update()
{
    state().set_update_check_now(true);
    return _send(CNC_UPDATE, std::string()) == 0;
}

bool serverInterface::send_update_request(const std::string &text)
{
    return _send(CNC_UPDATE_INFO, text) == 0;
}
