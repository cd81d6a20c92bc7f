#pragma once
// The application's end of the control socket: a Unix-domain stream client
// with its own receive thread, which connects and reconnects by itself, hands
// event frames (a non-zero "event") to a callback and every other frame, as
// the reply, to the one request that waits for it.
//
// Soundness rules kept here:
//  - the descriptor is replaced and closed only under fd_lock_, and every
//    send holds that lock, so a frame never goes to a reused descriptor;
//  - sends never raise SIGPIPE;
//  - a reply whose "cmd" is not the waiting request's is dropped (a late
//    answer to an earlier request is never taken for this one);
//  - a request woken by stop or by the loss of the connection returns
//    SR_NO_REPLY, never success;
//  - stop shuts the connection down and closes it (the daemon has few slots);
//  - a frame longer than TUBE_MAX_FRAME closes the connection (reconnect);
//  - a frame, once begun, must end within TUBE_FRAME_WAIT_MS.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "FJson.h"
#include "pevents.h"

namespace app {

// Largest reply or event frame taken; a longer one closes the connection.
constexpr uint32_t TUBE_MAX_FRAME = 4u << 20;
// A frame whose first byte arrived must be complete within this time.
constexpr uint64_t TUBE_FRAME_WAIT_MS = 1000;
// Reconnect and send-wait step.
constexpr uint64_t TUBE_RETRY_MS = 500;
// How often a request that waits for the connection looks at it.
constexpr uint64_t TUBE_CONNECT_POLL_MS = 20;
// The receive loop's wait for a frame (it checks the stop flag after it).
constexpr int TUBE_RECV_WAIT_MS = 1000;
// sockaddr_un.sun_path takes at most this many bytes of the path.
constexpr size_t TUBE_CLIENT_PATH_MAX = 103;

class tubeClient {
public:
    typedef void (*eventCallback)(void *context, const FJson &event);

    tubeClient();
    ~tubeClient();
    tubeClient(const tubeClient &) = delete;
    tubeClient &operator=(const tubeClient &) = delete;

    void set_callback(eventCallback callback, void *context);
    // Starts the receive thread on the path; true when started (or already).
    bool start(const std::string &path);
    // Ends the receive thread, wakes a waiting request (SR_NO_REPLY) and
    // closes the connection.
    void stop();
    // Ends a waiting request at once (SR_NO_REPLY), and every request until
    // the next stop: the layer above is closing and waits for the request
    // lock that such a request holds.
    void interrupt();
    // Sends the text of command `cmd` and waits up to ms for its reply: 0 and
    // text := the reply, or SR_NO_REPLY and text unchanged.
    int request(std::string &text, int32_t cmd, uint64_t ms);
    bool connected() const { return connected_.load(); }
    bool started() const { return started_.load(); }

    enum waitResult {
        WR_ERROR = 1,
        WR_TIMEOUT = 2,
        WR_READABLE = 3
    };

private:
    void _receive_loop();
    bool _connect();
    int _wait_readable(int fd, int ms);
    // Reads exactly n bytes before the deadline (monotonic ms).
    bool _recv_all(int fd, char *data, size_t n, uint64_t deadline_ms);
    int _recv_frame(int fd, std::string &text, int ms);
    bool _send_frame(const std::string &text, uint64_t ms);
    void _close();
    void _take_frame(const std::string &text);
    void _wake_waiter();

    std::mutex request_lock_; // one request at a time
    std::string path_;        // set by start before the thread runs

    std::mutex fd_lock_;
    int fd_ = -1; // fd_lock_ (the receive thread reads it without the lock: it alone replaces it)

    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> interrupted_{false};
    eventCallback callback_ = nullptr;
    void *context_ = nullptr;
    std::thread thread_;

    std::mutex reply_lock_;
    std::string reply_text_;  // reply_lock_
    bool have_reply_ = false; // reply_lock_
    bool waiting_ = false;    // reply_lock_: a request waits for...
    int32_t waiting_cmd_ = 0; // reply_lock_: ...a reply with this "cmd"
    pevent *reply_event_;     // automatic reset
    pevent *wake_event_;      // manual reset; set by stop: ends the retry sleeps
};

} // namespace app
