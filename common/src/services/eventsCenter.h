#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "FJson.h"
#include "singleton.h"
#include "updateEvent.h"

struct pevent;

// Event codes of the records pushed to the desktop application.
enum uiEventCode : int32_t {
    UI_EVENT_STATUS_CHANGE = 1,
    UI_EVENT_DEVICE = 2,
    UI_EVENT_SWITCH_RESULT = 3,
    UI_EVENT_UPDATE = 4,
    UI_EVENT_NETWORK_CHANGED = 5,
    UI_EVENT_REGISTER_RESULT = 6,
    UI_EVENT_REBUILD_TUNNEL = 7,
};

// The daemon's queue of events for the user interface. Any thread adds; the
// control socket server's event thread is the one consumer. A record
// ({"timestamp":{"seconds","useconds"},"event":N[,"message":{...}]}) is
// serialised once when it is added and sent unchanged to every client.
class eventsCenter : public singleton<eventsCenter> {
    friend class singleton<eventsCenter>;

public:
    // The bound of the queue. When it is reached, the device events (2) it
    // holds collapse into one "device list changed" record (event 2 with
    // {"status": DEVICE_LIST_CHANGED}), which the application answers with
    // one read of the whole list; a further device event is then covered by
    // that record. Only when no device event is left to collapse does the
    // oldest record go, said in the log.
    static constexpr size_t MAX_RECORDS = 100;
    static constexpr const char *DEVICE_LIST_CHANGED = "device list changed";

    // Builds, serialises and queues one record; a null message adds none.
    void add_event(int32_t code, const FJson &message);

    // 1: {"from","to"[,"dr"]}; nothing when from equals to; "dr" only non-zero.
    void add_status_change(uint32_t from, uint32_t to, uint32_t reason);
    // 2: the device object the caller built.
    void add_device_event(const FJson &message);
    // 3: {"result"[,"id"]}; the network id only with result 0.
    void add_switch_result_event(int32_t result, const std::string &id);
    // 4: {"version","changelog","weburl","outcome"}: one a finished check.
    void add_update_event(const std::string &version, const std::string &changelog, const std::string &weburl,
                          updateOutcome outcome);
    // 5 and 7 carry no message.
    void add_network_changed_event();
    // 6: {"result"}.
    void add_register_result_event(int32_t result);
    void add_rebuild_tunnel_event();

    // True with the oldest record's text (taken out of the queue); false when
    // none arrived within `milliseconds` (WAIT_INFINITE: no limit) or when
    // `wake` ended the wait.
    bool wait_event(std::string &out, uint64_t milliseconds);
    // Ends the consumer's wait at once, with no record (its stop).
    void wake();

    // Records waiting (for tests and the status of the consumer).
    size_t pending();

    // The daemon's one comes from its getter; a test may build its own.
    eventsCenter();
    ~eventsCenter();
    eventsCenter(const eventsCenter &) = delete;
    eventsCenter &operator=(const eventsCenter &) = delete;

private:
    struct record {
        int32_t code = 0;
        bool collapsed = false; // the "device list changed" record
        std::string text;
    };
    static std::string _record_text(int32_t code, const FJson &message);
    bool _take(std::string &out);
    // Makes room for one record of `code` in a full queue (mutex_ held):
    // false when the new device event is covered by a collapsed record.
    bool _make_room_locked(int32_t code);

    std::mutex mutex_;
    std::deque<record> records_; // mutex_
    pevent *signal_ = nullptr;   // auto-reset; set by every add
};
