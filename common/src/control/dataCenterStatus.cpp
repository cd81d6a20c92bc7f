// The connection state, the disconnect reason and the connected condition.
#include <ctime>

#include "control/dataCenter.h"
#include "foundation/logger.h"
#include "services/eventsCenter.h"

uint32_t dataCenter::get_status()
{
    std::lock_guard<std::mutex> g(state_mutex_);
    return state_;
}

void dataCenter::set_status(uint32_t state)
{
    std::lock_guard<std::mutex> g(state_mutex_);
    _set_status_locked(state);
}

bool dataCenter::set_status_from(std::initializer_list<uint32_t> from, uint32_t state)
{
    // Test and change share one lock hold, so no other thread can move the state between them.
    std::lock_guard<std::mutex> g(state_mutex_);
    for (uint32_t f : from) {
        if (state_ == f) {
            _set_status_locked(state);
            // Means that the state matched, not that it changed: _set_status_locked may still
            // leave it as it was.
            return true;
        }
    }
    return false;
}

void dataCenter::_set_status_locked(uint32_t state)
{
    // A disconnect does not end the wait for registration; the state stays and no event is added.
    if (state == CS_DISCONNECTED && state_ == CS_WAIT_REGISTER)
        return;
    // Comes before the same-state test, so a repeated CS_TUNNEL_BUILT still renews the connect
    // time.
    if (state == CS_TUNNEL_BUILT)
        connect_time_.store(int64_t(time(nullptr)));
    if (state_ == state)
        return;
    // The reason is read at the moment of the change, so record_disconnect_reason has to run
    // before the state is set.
    uint32_t reason = (state == CS_DISCONNECTED || state == CS_RECONNECT_WAIT) ? reason_.load() : 0;
    events_.add_status_change(state_, state, reason);
    state_ = state;
}

bool dataCenter::record_disconnect_reason(uint32_t reason)
{
    uint32_t none = DR_NONE;
    // Swaps only while the value is DR_NONE: the first reason wins, and later callers get false.
    return reason_.compare_exchange_strong(none, reason);
}

void dataCenter::get_status_json(uint32_t state, FJson &reply)
{
    reply["status"] = int32_t(state);
    if (state == CS_CONNECTED)
        return;
    if (state == CS_DISCONNECTED || state == CS_RECONNECT_WAIT)
        reply["disconnect_reason"] = int32_t(get_disconnect_reason());
    reply["pre_auth_step"] = int32_t(get_pre_auth_step());
    reply["pre_disconnect_reason"] = int32_t(get_pre_disconnect_reason());
    reply["pre_auth_code"] = int32_t(get_pre_auth_code());
}

void connectedCondition::stepComplete(int index)
{
    std::lock_guard<std::mutex> g(mutex_);
    // A repeated step stops here, so only the call that completes the pair goes on.
    if (index < 0 || index > 1 || flags_[index])
        return;
    flags_[index] = true;
    if (!flags_[1 - index])
        return;
    // Lock order: this mutex, then the state mutex (docs/threads.md has the
    // daemon's). A tear-down that began after the caller looked at the state
    // wins: the tunnel is going away.
    if (!state_.set_status_from({CS_CONNECTING, CS_TUNNEL_BUILT}, CS_CONNECTED))
        return;
    logger_instance().record_event(4);
    OLOG(LL_D, LM_CTL, "Tunnel established.");
}

void connectedCondition::reset()
{
    std::lock_guard<std::mutex> g(mutex_);
    // Needed before each new attempt: with both flags still set, every stepComplete returns early.
    flags_[0] = flags_[1] = false;
}
