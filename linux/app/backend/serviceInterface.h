#pragma once
// The application's command layer over the daemon's control socket, reached
// through five plain functions that take and return zero-terminated JSON
// texts. One process-wide instance; every function acts on it.
//
//   serviceInterface_init(init JSON)      opens the connection (command 13)
//   serviceInterface_request(req, &reply) one command; *reply gets a copy of
//                                         the reply text when there is one
//                                         (left untouched otherwise: set it
//                                         to null first)
//   serviceInterface_get_event(ms)        the oldest pushed event, or null
//   serviceInterface_free(text)           releases a text of the two above
//   serviceInterface_uninit()             wakes every waiter, closes the link
//
// Results: the codes below. Daemon results 0, 6, 9 and 23 to 32 pass through
// unchanged; every other daemon result becomes 1. Those the daemon sends are
// its own codes (uiCommands.h); the others are this layer's.

#include <cstdint>

#include "uiCommands.h"

enum serviceResult : int {
    SR_OK = RC_OK,
    SR_FAILED = RC_FAILED,
    SR_TIMED_OUT = 6,                // sync mode: the awaited event did not come in time
    SR_ACCEPTED = RC_ACCEPTED,       // the daemon works on it; the outcome comes as an event
    SR_WRONG_STATE = RC_NOT_ALLOWED, // the command needs the connected state
    SR_NOT_INITIALISED = 25,
    SR_NOT_OPERATOR = RC_NOT_OPERATOR, // this user may not drive the daemon: not root, not in its group
    SR_NO_REPLY = 1000,                // not sent, or no reply within the wait
    SR_BAD_REQUEST = 1001,
};

extern "C" {
int serviceInterface_init(const char *init_json);
int serviceInterface_request(const char *request_json, char **reply);
char *serviceInterface_get_event(uint32_t milliseconds);
void serviceInterface_free(char *text);
void serviceInterface_uninit(void);
}

#ifdef __cplusplus
#include <deque>
#include <mutex>
#include <string>

#include "FJson.h"
#include "pevents.h"
#include "singleton.h"
#include "tubeClient.h"

namespace app {

// The daemon's connection states that the application looks at.
enum connectionState : uint32_t {
    CS_CONNECTED = 3,
    CS_DISCONNECTED = 4,
};

// The default socket path, used only when the init text names none.
constexpr const char *SI_DEFAULT_SOCKET_PATH = "/tmp/2EFA2403-E0BF-4CC1-B89C-24DF9E9623F1.sock";
constexpr size_t SI_EVENT_QUEUE_MAX = 100;
// Events with codes from this one up are dropped.
constexpr int32_t SI_EVENT_LIMIT = 9;

// The command layer behind the five entry points.
class serviceInterface : public singleton<serviceInterface> {
    friend class singleton<serviceInterface>;

public:
    virtual ~serviceInterface();

    int init(const std::string &text);
    // reply: the text for the caller ("" when the command gives none).
    int request(const std::string &text, std::string &reply);
    // The oldest queued event, waiting up to ms for one; false when none.
    bool get_event(uint32_t ms, std::string &text);
    void uninit();
    void clear_events();
    // The daemon's connection state as last seen.
    uint32_t current_status() const { return status_.load(); }
    // The group the daemon named when it last refused this user (init gave
    // SR_NOT_OPERATOR); "" when it named none.
    std::string refused_group();
    // Daemon result code -> the layer's code.
    static int map_result(int64_t code);

private:
    serviceInterface();
    static void _on_event(void *self, const FJson &event);
    void _push_event(const std::string &text);
    // Sends a fresh request object and parses the reply into `reply`.
    int _send(FJson &object, int32_t cmd, uint64_t ms, FJson &reply);
    int _send_text(FJson &object, int32_t cmd, uint64_t ms, std::string &reply);
    // Sends a command whose answer is only a result: SR_OK for a result of 0,
    // SR_FAILED for any other, `reply` left empty.
    int _send_for_result(FJson &object, int32_t cmd, std::string &reply);
    // SR_OK when initialised and connected, else the code that says which is missing.
    int _need_connected() const;
    // Takes status records until one satisfies `done` (returns a result >= 0)
    // or the time-out passes (SR_TIMED_OUT).
    template <typename Fn>
    int _wait_status(int64_t timeout_ms, Fn done);
    void _prepare_status_wait();

    int _request_status(const FJson &req, std::string &reply);
    int _request_information(const FJson &req, std::string &reply);
    int _request_cancel_logon(const FJson &req, std::string &reply, int64_t timeout);
    int _request_build_tunnel(const FJson &req, std::string &reply, int32_t cmd, int64_t timeout);
    int _request_networks(const FJson &req, std::string &reply);
    int _request_devices(const FJson &req, std::string &reply);
    int _request_switch_network(const FJson &req, std::string &reply, int64_t timeout);
    int _request_disconnect(const FJson &req, std::string &reply, int64_t timeout);
    int _request_option(const FJson &req, std::string &reply);
    int _request_speed_history(const FJson &req, std::string &reply);
    int _request_check_update(const FJson &req, std::string &reply);
    int _request_select_supernode(const FJson &req, std::string &reply);
    int _request_delete_account(const FJson &req, std::string &reply);
    int _request_auto_register(const FJson &req, std::string &reply, int64_t timeout);

    std::mutex init_lock_; // init and uninit, one at a time
    std::mutex event_queue_lock_;
    std::mutex status_queue_lock_;
    tubeClient client_;
    std::atomic<uint32_t> status_{4}; // disconnected until told otherwise
    std::atomic<bool> initialised_{false};
    // Refused by the daemon (result 32), the connection kept for the status
    // alone, which the daemon answers anyone: the machine's state, read-only.
    std::atomic<bool> observing_{false};
    std::atomic<bool> sync_mode_{false};
    std::string refused_group_;     // init_lock_
    std::string last_switch_;       // status_queue_lock_
    std::string last_registration_; // status_queue_lock_
    pevent *status_event_;
    pevent *switch_event_;
    pevent *registration_event_;
    pevent *queue_event_;
    std::deque<std::string> event_queue_;  // event_queue_lock_
    std::deque<std::string> status_queue_; // status_queue_lock_
};

} // namespace app
#endif
