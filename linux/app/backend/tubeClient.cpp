#include "tubeClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "monotonicClock.h"
#include "serviceInterface.h"
#include "tubeFrame.h"

namespace app {

namespace {

// The integer value of a frame member; `fallback` when it is absent or not a
// number.
int64_t int_member(const FJson &frame, const char *key, int64_t fallback)
{
    const FJson &v = frame.get(key);
    switch (v.type()) {
    case JT_INT:
        return v.asInt();
    case JT_UINT:
        return v.asUInt();
    case JT_DOUBLE:
        return int64_t(v.asDouble());
    default:
        return fallback;
    }
}

} // namespace

tubeClient::tubeClient() : reply_event_(CreateEvent(false, false)), wake_event_(CreateEvent(true, false)) {}

tubeClient::~tubeClient()
{
    stop();
    DestroyEvent(reply_event_);
    DestroyEvent(wake_event_);
}

void tubeClient::set_callback(eventCallback callback, void *context)
{
    callback_ = callback;
    context_ = context;
}

bool tubeClient::start(const std::string &path)
{
    if (started_)
        return true;
    stop_ = false;
    ResetEvent(wake_event_);
    path_ = path;
    try {
        thread_ = std::thread(&tubeClient::_receive_loop, this);
    } catch (...) {
        stop_ = true;
        return false;
    }
    started_ = true;
    return true;
}

void tubeClient::stop()
{
    if (started_) {
        stop_ = true;
        SetEvent(wake_event_);
        {
            // Ends a read that is waiting on the connection at once.
            std::lock_guard<std::mutex> g(fd_lock_);
            if (fd_ >= 0)
                shutdown(fd_, SHUT_RDWR);
        }
        _wake_waiter();
        if (thread_.joinable())
            thread_.join();
        started_ = false;
    }
    _close();
    interrupted_ = false;
}

void tubeClient::interrupt()
{
    interrupted_ = true;
    _wake_waiter();
}

void tubeClient::_wake_waiter()
{
    std::lock_guard<std::mutex> g(reply_lock_);
    if (waiting_)
        SetEvent(reply_event_);
}

void tubeClient::_close()
{
    {
        std::lock_guard<std::mutex> g(fd_lock_);
        if (fd_ >= 0) {
            shutdown(fd_, SHUT_RDWR);
            close(fd_);
            fd_ = -1;
        }
        connected_ = false;
    }
    // A request waiting on this connection gets no reply now.
    _wake_waiter();
}

bool tubeClient::_connect()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t n = path_.size() < TUBE_CLIENT_PATH_MAX ? path_.size() : TUBE_CLIENT_PATH_MAX;
    memcpy(addr.sun_path, path_.data(), n);
    // The bytes ahead of the path plus the path; no terminating zero counted.
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + n);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        close(fd);
        return false;
    }
    std::lock_guard<std::mutex> g(fd_lock_);
    fd_ = fd;
    return true;
}

void tubeClient::_receive_loop()
{
    connected_ = false;
    while (!stop_) {
        if (!connected_) {
            if (!_connect()) {
                WaitForEvent(wake_event_, TUBE_RETRY_MS);
                continue;
            }
            connected_ = true;
        }
        std::string text;
        int r = _recv_frame(fd_, text, TUBE_RECV_WAIT_MS);
        if (r == WR_READABLE)
            _take_frame(text);
        else if (r == WR_ERROR)
            _close();
    }
}

int tubeClient::_wait_readable(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r < 0)
        return errno == EINTR ? WR_TIMEOUT : WR_ERROR;
    if (r == 0)
        return WR_TIMEOUT;
    return WR_READABLE; // also on hang-up and error: the read then reports it
}

bool tubeClient::_recv_all(int fd, char *data, size_t n, uint64_t deadline_ms)
{
    size_t got = 0;
    while (got < n) {
        if (stop_)
            return false;
        uint64_t now = monotonic_ms();
        if (now >= deadline_ms)
            return false;
        int r = _wait_readable(fd, int(deadline_ms - now));
        if (r == WR_ERROR)
            return false;
        if (r == WR_TIMEOUT)
            continue;
        ssize_t k = recv(fd, data + got, n - got, MSG_DONTWAIT);
        if (k < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (k <= 0)
            return false;
        got += size_t(k);
    }
    return true;
}

int tubeClient::_recv_frame(int fd, std::string &text, int ms)
{
    int r = _wait_readable(fd, ms);
    if (r != WR_READABLE)
        return r;
    // Once a frame has begun it must end soon: a peer that stalls in the
    // middle would otherwise hold the thread, and the rest of a cut frame
    // can never be told from the next length.
    uint64_t deadline = monotonic_ms() + TUBE_FRAME_WAIT_MS;
    unsigned char header[TUBE_HEADER_SIZE];
    if (!_recv_all(fd, reinterpret_cast<char *>(header), sizeof header, deadline))
        return WR_ERROR;
    uint32_t n;
    memcpy(&n, header, sizeof n); // host byte order
    if (n > TUBE_MAX_FRAME)
        return WR_ERROR;
    text.resize(n);
    if (n > 0 && !_recv_all(fd, text.data(), n, deadline))
        return WR_ERROR;
    return WR_READABLE;
}

void tubeClient::_take_frame(const std::string &text)
{
    FJson frame;
    FJsonReader reader;
    if (!reader.parse(text, frame))
        return; // not JSON: dropped
    int64_t event = int_member(frame, "event", 0);
    if (event != 0) {
        if (callback_)
            callback_(context_, frame);
        return;
    }
    int64_t cmd = int_member(frame, "cmd", -1);
    std::lock_guard<std::mutex> g(reply_lock_);
    // Only the answer to the request that waits now: a late reply to an
    // earlier request carries that request's "cmd".
    if (!waiting_ || have_reply_ || cmd != waiting_cmd_)
        return;
    reply_text_ = text;
    have_reply_ = true;
    SetEvent(reply_event_);
}

bool tubeClient::_send_frame(const std::string &text, uint64_t ms)
{
    if (!connected_) {
        // Up to ms / TUBE_RETRY_MS whole steps for the receive thread to
        // connect, looked at often so a fresh connection is used at once.
        uint64_t budget = ms >= TUBE_RETRY_MS ? ms / TUBE_RETRY_MS * TUBE_RETRY_MS : 0;
        uint64_t deadline = monotonic_ms() + budget;
        while (!connected_ && !stop_ && !interrupted_ && monotonic_ms() < deadline)
            WaitForEvent(wake_event_, TUBE_CONNECT_POLL_MS);
        if (!connected_ || stop_ || interrupted_)
            return false;
    }
    std::string frame(TUBE_HEADER_SIZE, '\0');
    uint32_t n = uint32_t(text.size());
    memcpy(frame.data(), &n, sizeof n);
    frame += text;

    std::lock_guard<std::mutex> g(fd_lock_);
    if (fd_ < 0)
        return false;
    size_t sent = 0;
    uint64_t deadline = monotonic_ms() + TUBE_FRAME_WAIT_MS;
    while (sent < frame.size()) {
        ssize_t k = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
            sent += size_t(k);
            continue;
        }
        uint64_t now = monotonic_ms();
        if (k < 0 && (errno == EAGAIN || errno == EINTR) && now < deadline) {
            pollfd p = {fd_, POLLOUT, 0};
            poll(&p, 1, int(deadline - now));
            continue;
        }
        perror("Send: ");
        // The receive thread sees the broken connection and reconnects.
        shutdown(fd_, SHUT_RDWR);
        return false;
    }
    return true;
}

int tubeClient::request(std::string &text, int32_t cmd, uint64_t ms)
{
    std::lock_guard<std::mutex> request_guard(request_lock_);
    ResetEvent(reply_event_);
    {
        std::lock_guard<std::mutex> g(reply_lock_);
        reply_text_.clear();
        have_reply_ = false;
        waiting_ = true;
        waiting_cmd_ = cmd;
    }
    bool sent = !stop_ && !interrupted_ && _send_frame(text, ms);
    if (sent)
        WaitForEvent(reply_event_, ms);
    std::lock_guard<std::mutex> g(reply_lock_);
    waiting_ = false;
    if (!sent || !have_reply_ || stop_ || interrupted_) {
        have_reply_ = false;
        reply_text_.clear();
        return SR_NO_REPLY;
    }
    text.swap(reply_text_);
    reply_text_.clear();
    have_reply_ = false;
    return SR_OK;
}

} // namespace app
