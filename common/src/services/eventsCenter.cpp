#include "services/eventsCenter.h"

#include <sys/time.h>

#include <chrono>

#include "foundation/logger.h"
#include "pevents.h"

eventsCenter::eventsCenter() : signal_(CreateEvent(false, false)) {}

eventsCenter::~eventsCenter()
{
    DestroyEvent(signal_);
}

std::string eventsCenter::_record_text(int32_t code, const FJson &message)
{
    FJson record(JT_OBJECT);
    FJson &stamp = record["timestamp"];
    stamp = JT_OBJECT;
    struct timeval now {};
    if (gettimeofday(&now, nullptr) == 0) {
        stamp["seconds"] = static_cast<uint32_t>(now.tv_sec);
        stamp["useconds"] = static_cast<uint32_t>(now.tv_usec);
    } else {
        stamp["seconds"] = 0u;
        stamp["useconds"] = 0u;
    }
    record["event"] = code;
    if (message.type() != JT_NULL)
        record["message"] = message;
    return record.toString();
}

void eventsCenter::add_event(int32_t code, const FJson &message)
{
    std::string text = _record_text(code, message);
    OLOG(LL_D, LM_OTHER, "add event %d", code);

    std::lock_guard<std::mutex> g(mutex_);
    if (records_.size() >= MAX_RECORDS && !_make_room_locked(code))
        return;
    records_.push_back(record{code, false, std::move(text)});
    SetEvent(signal_);
}

bool eventsCenter::_make_room_locked(int32_t code)
{
    size_t devices = 0;
    bool collapsed = false;
    for (const record &r : records_) {
        devices += r.code == UI_EVENT_DEVICE;
        collapsed = collapsed || r.collapsed;
    }
    if (code == UI_EVENT_DEVICE && collapsed)
        return false; // the list is read whole once the record is taken
    if (devices > 1 || (devices == 1 && code == UI_EVENT_DEVICE)) {
        // Every device change queued (and the new one, when it is one) in a
        // single record at the end: the application reads the list as it is
        // then, which holds all of them.
        std::erase_if(records_, [](const record &r) { return r.code == UI_EVENT_DEVICE; });
        FJson m(JT_OBJECT);
        m["status"] = DEVICE_LIST_CHANGED;
        records_.push_back(record{UI_EVENT_DEVICE, true, _record_text(UI_EVENT_DEVICE, m)});
        OLOG(LL_W, LM_OTHER, "event queue full: %zu device events collapsed into one \"%s\"",
             devices + (code == UI_EVENT_DEVICE ? 1 : 0), DEVICE_LIST_CHANGED);
        return code != UI_EVENT_DEVICE;
    }
    OLOG(LL_W, LM_OTHER, "event queue full: oldest event %d dropped", int(records_.front().code));
    records_.pop_front();
    return true;
}

void eventsCenter::add_status_change(uint32_t from, uint32_t to, uint32_t reason)
{
    if (from == to)
        return;
    FJson m(JT_OBJECT);
    m["from"] = from;
    m["to"] = to;
    if (reason != 0)
        m["dr"] = reason;
    add_event(UI_EVENT_STATUS_CHANGE, m);
}

void eventsCenter::add_device_event(const FJson &message)
{
    add_event(UI_EVENT_DEVICE, message);
}

void eventsCenter::add_switch_result_event(int32_t result, const std::string &id)
{
    FJson m(JT_OBJECT);
    m["result"] = result;
    if (result == 0)
        m["id"] = id;
    add_event(UI_EVENT_SWITCH_RESULT, m);
}

void eventsCenter::add_update_event(const std::string &version, const std::string &changelog,
                                    const std::string &weburl, updateOutcome outcome)
{
    FJson m(JT_OBJECT);
    m["version"] = version;
    m["changelog"] = changelog;
    m["weburl"] = weburl;
    m[UPDATE_EVENT_OUTCOME] = static_cast<int32_t>(outcome);
    add_event(UI_EVENT_UPDATE, m);
}

void eventsCenter::add_network_changed_event()
{
    add_event(UI_EVENT_NETWORK_CHANGED, FJson());
}

void eventsCenter::add_register_result_event(int32_t result)
{
    FJson m(JT_OBJECT);
    m["result"] = result;
    add_event(UI_EVENT_REGISTER_RESULT, m);
}

void eventsCenter::add_rebuild_tunnel_event()
{
    add_event(UI_EVENT_REBUILD_TUNNEL, FJson());
}

bool eventsCenter::_take(std::string &out)
{
    std::lock_guard<std::mutex> g(mutex_);
    if (records_.empty())
        return false;
    out = std::move(records_.front().text);
    records_.pop_front();
    return true;
}

bool eventsCenter::wait_event(std::string &out, uint64_t milliseconds)
{
    // The queue is looked at before and after the wait, so a signal given
    // while nobody waited is never lost; a stale signal only costs one look.
    // A signal left over from a record already taken wakes the wait with
    // nothing to take: wait again for the rest of the time. With no limit
    // such a signal (or `wake`) ends the wait empty-handed: the consumer
    // looks at its stop flag and waits again.
    if (milliseconds == WAIT_INFINITE)
        return _take(out) || (WaitForEvent(signal_, WAIT_INFINITE) == 0 && _take(out));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (_take(out))
            return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (WaitForEvent(signal_, static_cast<uint64_t>(left) + 1) != 0)
            return _take(out);
    }
}

void eventsCenter::wake()
{
    SetEvent(signal_);
}

size_t eventsCenter::pending()
{
    std::lock_guard<std::mutex> g(mutex_);
    return records_.size();
}
