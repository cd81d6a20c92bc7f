#include "ctlsocket/uiInterfaceBase.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "control/serverInterface.h"
#include "foundation/logger.h"
#include "monotonicClock.h"
#include "os/communicationTunBase.h"
#include "os/localtionDefsBase.h"
#include "os/osInterfaceBase.h"
#include "pevents.h"
#include "services/eventsCenter.h"
#include "services/logChannelBase.h"
#include "tunnel/gatewayInterface.h"

namespace {

// The folder of the socket file, created 0755 when missing (the path table
// gives a fixed path whose folder nothing else creates).
void make_socket_dir(const std::string &path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return;
    std::string dir = path.substr(0, slash);
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0)
        return;
    if (mkdir(dir.c_str(), TUBE_DIR_MODE) == 0)
        chmod(dir.c_str(), TUBE_DIR_MODE); // the umask does not decide the mode
}

// The peer of the request a thread is handling (the request thread and the
// LAN worker each handle their own).
thread_local const tubePeer *handled_peer = nullptr;

// The commands the LAN worker runs beside the request loop, each holding only
// its own client until it is answered: the LAN commands (they wait seconds
// for devices) and the device list (a page of a large network takes tens of
// milliseconds to build, and no other client's status would be answered
// meanwhile).
bool runs_beside(uint32_t cmd)
{
    return ui_lan_command(cmd) || cmd == UI_GET_DEVICES;
}

} // namespace

const tubePeer &uiInterfaceBase::current_peer() const
{
    return handled_peer ? *handled_peer : current_peer_;
}

uiInterfaceBase::uiInterfaceBase(dataCenter &state, controlCenter &control, eventsCenter &events,
                                 deviceAutoRegister &registrar, localtionDefsBase *defs)
    : state_(state), control_(control), events_(events), registrar_(registrar), defs_(defs)
{}

uiInterfaceBase::~uiInterfaceBase()
{
    for (int &fd : wake_fd_)
        if (fd >= 0)
            close(fd);
}

osInterfaceBase *uiInterfaceBase::os_interface()
{
    osInterfaceBase *os = control_.get_os();
    return os ? os : state_.get_os_interface();
}

std::string uiInterfaceBase::tun_name()
{
    gatewayInterface *gateway = control_.get_gateway();
    communicationTunBase *tun = gateway ? gateway->get_tun() : nullptr;
    return tun ? tun->get_tun_name() : std::string();
}

int uiInterfaceBase::as_socket()
{
    return control_.get_server()->get_socket();
}

int uiInterfaceBase::gateway_socket()
{
    gatewayInterface *gateway = control_.get_gateway();
    return gateway ? gateway->get_gateway_socket() : -1;
}

int uiInterfaceBase::gateway_keepalive_socket()
{
    gatewayInterface *gateway = control_.get_gateway();
    return gateway ? gateway->get_keepalive_socket() : -1;
}

bool uiInterfaceBase::log_channel_link(ipAddress &server, int &socket)
{
    LogChannelBase *channel = control_.get_log_channel();
    if (!channel || !channel->is_connected())
        return false;
    server = channel->get_server_address();
    socket = channel->get_socket();
    return true;
}

std::string uiInterfaceBase::_socket_path()
{
    localtionDefsBase *defs = defs_ ? defs_ : state_.get_local_defs();
    return defs ? defs->get_ctl_socket_path() : std::string();
}

bool uiInterfaceBase::_create_tube()
{
    std::string path = _socket_path();
    OLOG(LL_V, LM_UI, "create UI socket.");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        OLOG(LL_E, LM_UI, "can not create UI socket.");
        return false;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    make_socket_dir(path);
    unlink(path.c_str());

    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    size_t n = path.size() < TUBE_PATH_MAX ? path.size() : TUBE_PATH_MAX;
    std::memcpy(addr.sun_path, path.data(), n);
    socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n);
    if (path.empty() || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), length) != 0) {
        close(fd);
        OLOG(LL_E, LM_UI, "can not bind socket.");
        return false;
    }
    if (listen(fd, TUBE_LISTEN_BACKLOG) != 0) {
        close(fd);
        OLOG(LL_E, LM_UI, "can not listen on socket.");
        return false;
    }
    chmod(std::string(addr.sun_path, n).c_str(), TUBE_SOCKET_MODE);
    {
        std::lock_guard<std::mutex> g(send_mutex_);
        listen_fd_ = fd;
    }
    OLOG(LL_V, LM_UI, "create UI socket succ.");
    return true;
}

void uiInterfaceBase::_close_tube()
{
    std::lock_guard<std::mutex> g(send_mutex_);
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        listen_fd_ = -1;
    }
    for (auto &c : clients_) {
        if (c.fd >= 0)
            close(c.fd);
        c.fd = -1;
        c.broken = false;
        c.decoder.reset();
        c.held.clear();
    }
}

bool uiInterfaceBase::start()
{
    if (!_create_tube())
        return false;
    // Said once, here: a daemon that no member can drive is a setup fault
    // its administrator should see.
    operators_.refresh();
    if (!operators_.exists())
        OLOG(LL_W, LM_UI, "operator group %s does not exist: only root may drive the daemon",
             operators_.name().c_str());
    if (wake_fd_[0] < 0 && pipe2(wake_fd_, O_NONBLOCK | O_CLOEXEC) != 0)
        wake_fd_[0] = wake_fd_[1] = -1; // the loop then sees a stop within its poll time
    stop_.store(false);
    if (!request_thread_.start(&uiInterfaceBase::_request_entry, this)) {
        OLOG(LL_D, LM_UI, "create worker thread fail.");
        stop_.store(true);
        return false;
    }
    if (!event_thread_.start(&uiInterfaceBase::_event_entry, this)) {
        OLOG(LL_D, LM_UI, "create worker thread fail.");
        stop_.store(true);
        return false;
    }
    if (!lan_thread_.start(&uiInterfaceBase::_lan_entry, this)) {
        OLOG(LL_D, LM_UI, "create worker thread fail.");
        stop_.store(true);
        return false;
    }
    return true;
}

void uiInterfaceBase::stop()
{
    OLOG(LL_D, LM_UI, "stopping UI interface.");
    stop_.store(true);
    _wake();
    events_.wake();
    {
        std::lock_guard<std::mutex> g(lan_mutex_);
        lan_wake_.notify_all();
    }
    request_thread_.join();
    event_thread_.join();
    lan_thread_.join();
    {
        std::lock_guard<std::mutex> g(lan_mutex_);
        lan_jobs_.clear();
        for (uint64_t &serial : lan_serial_)
            serial = 0;
    }
    _close_tube();
    OLOG(LL_I, LM_UI, "UI interface stopped.");
}

void *uiInterfaceBase::_request_entry(void *self)
{
    static_cast<uiInterfaceBase *>(self)->_process_requests();
    return nullptr;
}

void *uiInterfaceBase::_event_entry(void *self)
{
    static_cast<uiInterfaceBase *>(self)->_process_events();
    return nullptr;
}

void *uiInterfaceBase::_lan_entry(void *self)
{
    static_cast<uiInterfaceBase *>(self)->_process_lan();
    return nullptr;
}

void uiInterfaceBase::_wake()
{
    if (wake_fd_[1] >= 0) {
        char b = 1;
        (void)!write(wake_fd_[1], &b, 1);
    }
}

bool uiInterfaceBase::_lan_busy(int slot)
{
    std::lock_guard<std::mutex> g(lan_mutex_);
    return lan_serial_[slot] != 0 && lan_serial_[slot] == clients_[slot].serial;
}

void uiInterfaceBase::_process_requests()
{
    std::vector<tubeRequest> list;
    std::string reply;
    while (!stop_.load()) {
        list.clear();
        _process_tube(list);
        // One after another, each client's in its order. A LAN command waits
        // for devices for seconds: it goes to the LAN worker, and only the
        // requests of its own client wait for it.
        for (auto &request : list) {
            if (request.lan) {
                bool queued = false;
                {
                    std::lock_guard<std::mutex> g(lan_mutex_);
                    if (lan_jobs_.size() < TUBE_LAN_QUEUE_MAX) {
                        lan_jobs_.push_back({request.slot, request.descriptor, request.serial, request.peer,
                                             std::move(request.request)});
                        lan_serial_[request.slot] = request.serial;
                        queued = true;
                        lan_wake_.notify_one();
                    } else if (lan_serial_[request.slot] == request.serial) {
                        lan_serial_[request.slot] = 0; // refused: the client goes on at once
                    }
                }
                if (queued)
                    continue;
                OLOG(LL_W, LM_UI, "LAN command of client %d refused: %lu waiting", request.descriptor,
                     static_cast<unsigned long>(TUBE_LAN_QUEUE_MAX));
                FJson refused(JT_OBJECT);
                refused["cmd"] = request.request.cmd;
                refused["result"] = static_cast<int32_t>(RC_FAILED);
                _sendto_tube(request.descriptor, refused.toString(), request.serial);
                continue;
            }
            current_peer_ = request.peer;
            reply.clear();
            // The replies to a user outside the operator group are not logged
            // (its requests are, once a kind).
            if (_process_request(request.request, request.peer, reply))
                _send_reply(request.descriptor, reply, request.serial, request.peer.is_operator);
        }
    }
}

void uiInterfaceBase::_process_lan()
{
    std::string reply;
    while (!stop_.load()) {
        lanJob job;
        {
            std::unique_lock<std::mutex> g(lan_mutex_);
            // A job and the stop both notify: nothing to look at meanwhile.
            lan_wake_.wait(g, [this] { return stop_.load() || !lan_jobs_.empty(); });
            if (stop_.load() || lan_jobs_.empty())
                continue;
            job = std::move(lan_jobs_.front());
            lan_jobs_.pop_front();
        }
        // A connection gone meanwhile gets nothing: its command is not run.
        bool open;
        {
            std::lock_guard<std::mutex> g(send_mutex_);
            const tubeClient &c = clients_[job.slot];
            open = c.fd == job.descriptor && c.serial == job.serial && !c.broken;
        }
        if (open) {
            handled_peer = &job.peer;
            reply.clear();
            if (_process_request(job.request, job.peer, reply))
                _sendto_tube(job.descriptor, reply, job.serial);
            handled_peer = nullptr;
        }
        {
            std::lock_guard<std::mutex> g(lan_mutex_);
            if (lan_serial_[job.slot] == job.serial)
                lan_serial_[job.slot] = 0;
        }
        _wake(); // the request loop reads that client again
    }
}

void uiInterfaceBase::_release_held(std::vector<tubeRequest> &list)
{
    for (int i = 0; i < TUBE_CLIENT_SLOTS; ++i) {
        tubeClient &c = clients_[i];
        while (c.fd >= 0 && !c.held.empty() && !_lan_busy(i)) {
            // Decoded once, here: the command number routes it, and the
            // dispatch takes the parsed object as it is.
            tubeRequest request{c.fd, c.serial, c.peer, ui_decode_request(c.held.front()), i, false};
            c.held.pop_front();
            const uint32_t cmd = request.request.cmd;
            request.lan = request.request.parsed && !request.request.type_error &&
                          ui_peer_may_run(c.peer, cmd) && runs_beside(cmd);
            if (request.lan) {
                // Busy from here on, so that what follows waits for it.
                std::lock_guard<std::mutex> g(lan_mutex_);
                lan_serial_[i] = c.serial;
            }
            list.push_back(std::move(request));
        }
    }
}

void uiInterfaceBase::_process_events()
{
    std::string record;
    struct target {
        int fd;
        uint64_t serial;
    } targets[TUBE_CLIENT_SLOTS];
    while (!stop_.load()) {
        // Taken out of the queue whether or not a client is connected. The
        // wait lasts until a record or the stop: an idle daemon never wakes
        // this thread.
        if (!events_.wait_event(record, WAIT_INFINITE))
            continue;
        int n = 0;
        {
            std::lock_guard<std::mutex> g(send_mutex_);
            // Events tell of devices (with their tokens), networks and
            // updates: only operators get them; anyone else asks for the status.
            for (const auto &c : clients_)
                if (c.fd >= 0 && !c.broken && c.peer.is_operator)
                    targets[n++] = {c.fd, c.serial};
        }
        for (int i = 0; i < n; ++i)
            _sendto_tube(targets[i].fd, record, targets[i].serial);
    }
}

void uiInterfaceBase::_process_tube(std::vector<tubeRequest> &list)
{
    struct pollfd fds[2 + TUBE_CLIENT_SLOTS];
    int slot_of[2 + TUBE_CLIENT_SLOTS];
    int n = 0;
    uint64_t now = monotonic_ms();
    int timeout = wake_fd_[0] >= 0 ? -1 : TUBE_POLL_MS;
    if (wake_fd_[0] >= 0) {
        fds[n] = {wake_fd_[0], POLLIN, 0};
        slot_of[n++] = -2;
    }
    if (listen_fd_ >= 0) {
        fds[n] = {listen_fd_, POLLIN, 0};
        slot_of[n++] = -1;
    }
    for (int i = 0; i < TUBE_CLIENT_SLOTS; ++i) {
        const tubeClient &c = clients_[i];
        if (c.fd < 0)
            continue;
        // A client whose LAN command runs is not read meanwhile (a hang-up
        // is still seen), except to complete a frame it has begun.
        const bool want_read = !_lan_busy(i) || c.decoder.deadline() != 0;
        fds[n] = {c.fd, static_cast<short>(want_read ? POLLIN : 0), 0};
        slot_of[n++] = i;
        // Wake in time to close a client whose frame stays incomplete.
        uint64_t deadline = c.decoder.deadline();
        if (deadline) {
            int left = deadline > now ? static_cast<int>(deadline - now) : 0;
            if (timeout < 0 || left < timeout)
                timeout = left;
        }
    }
    int ready = poll(fds, static_cast<nfds_t>(n), timeout);
    now = monotonic_ms();
    bool accept_ready = false;
    for (int k = 0; ready > 0 && k < n; ++k) {
        if (!fds[k].revents)
            continue;
        if (slot_of[k] == -2) {
            char drain[16];
            while (read(wake_fd_[0], drain, sizeof drain) > 0) {
            }
        } else if (slot_of[k] < 0)
            accept_ready = (fds[k].revents & POLLIN) != 0;
        else
            _read_client(slot_of[k], now, list);
    }
    // A client whose frame began and was not completed in time: its stream
    // can no longer be split into frames.
    for (int i = 0; i < TUBE_CLIENT_SLOTS; ++i)
        if (clients_[i].fd >= 0 && clients_[i].decoder.expired(now))
            _drop_client(i);
    if (accept_ready)
        _accept_clients();
    _release_held(list);
}

void uiInterfaceBase::_read_client(int slot, uint64_t now, std::vector<tubeRequest> &list)
{
    tubeClient &c = clients_[slot];
    bool broken;
    {
        std::lock_guard<std::mutex> g(send_mutex_);
        broken = c.broken;
    }
    if (broken) {
        _drop_client(slot);
        return;
    }
    uint8_t buffer[4096];
    ssize_t got = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (got <= 0) {
        _drop_client(slot);
        return;
    }
    std::vector<std::string> frames;
    if (c.decoder.feed(buffer, static_cast<size_t>(got), now, frames) != tubeDecoder::TD_OK) {
        _drop_client(slot);
        return;
    }
    (void)list; // the requests wait in the client's own queue (_release_held)
    if (!frames.empty())
        c.last_request_ms = now;
    for (auto &f : frames)
        c.held.push_back(std::move(f));
    if (c.held.size() > TUBE_HELD_MAX) {
        OLOG(LL_W, LM_UI, "client %d closed: more than %lu requests waiting", c.fd,
             static_cast<unsigned long>(TUBE_HELD_MAX));
        _drop_client(slot);
    }
}

void uiInterfaceBase::_slot_views(tubeSlotView (&views)[TUBE_CLIENT_SLOTS])
{
    for (int i = 0; i < TUBE_CLIENT_SLOTS; ++i) {
        const tubeClient &c = clients_[i];
        views[i].used = c.fd >= 0;
        views[i].uid = c.peer.uid;
        views[i].is_operator = c.peer.is_operator;
        views[i].last_request_ms = c.last_request_ms;
        views[i].quiet = c.held.empty() && !_lan_busy(i);
    }
}

void uiInterfaceBase::_accept_clients()
{
    // Every connection waiting is taken each pass, so that one user's flood
    // of connections never keeps another's waiting in the queue. Bounded, so
    // that clients are read between passes even while a flood goes on.
    const uint64_t now = monotonic_ms();
    for (int n = 0; n < TUBE_ACCEPT_PER_PASS; ++n) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        _admit_client(fd, now);
    }
}

void uiInterfaceBase::_admit_client(int fd, uint64_t now)
{
    tubePeer peer;
    const bool known = ui_peer_credentials(fd, peer);
    tubeSlotView views[TUBE_CLIENT_SLOTS];
    _slot_views(views);
    // A user at its share is refused before anything more is learnt of it.
    if (known && tube_refused_at_share(views, TUBE_CLIENT_SLOTS, peer.uid, now)) {
        close(fd);
        return;
    }
    if (operators_.refresh() && !operators_.exists())
        OLOG(LL_W, LM_UI, "operator group %s does not exist: only root may drive the daemon",
             operators_.name().c_str());
    if (known)
        ui_decide_operator(fd, peer, operators_);
    const tubeSlotPick pick = tube_pick_slot(views, TUBE_CLIENT_SLOTS, peer.uid, peer.is_operator, now);
    if (pick.slot < 0) {
        close(fd);
        return;
    }
    const int slot = pick.slot;
    if (pick.reason != TUBE_SLOT_FREE) {
        OLOG(LL_I, LM_UI, "client %d idle for %llu s: closed for a new client (uid %u, %s)",
             clients_[slot].fd,
             static_cast<unsigned long long>((now - clients_[slot].last_request_ms) / 1000), peer.uid,
             tube_slot_reason_text(pick.reason));
        _drop_client(slot);
    }
    {
        std::lock_guard<std::mutex> g(send_mutex_);
        tubeClient &c = clients_[slot];
        c.fd = fd;
        c.serial = ++next_serial_;
        c.broken = false;
        c.peer = peer;
        c.decoder.reset();
        c.held.clear();
        c.last_request_ms = now;
    }
    if (peer.is_operator || once_log_.first(peer.uid, UI_OUTSIDER_CONNECTED))
        OLOG(LL_D, LM_UI, "client %d connected (uid %u, pid %d)%s", fd, peer.uid, peer.pid,
             peer.is_operator ? " as an operator" : " (its further connections are not logged)");
}

void uiInterfaceBase::_drop_client(int slot)
{
    std::lock_guard<std::mutex> g(send_mutex_);
    tubeClient &c = clients_[slot];
    if (c.fd < 0)
        return;
    close(c.fd);
    if (c.peer.is_operator || once_log_.first(c.peer.uid, UI_OUTSIDER_DISCONNECTED))
        OLOG(LL_I, LM_UI, "client %d disconnected", c.fd);
    c.fd = -1;
    c.broken = false;
    c.decoder.reset();
    c.held.clear();
}

void uiInterfaceBase::_break_client(int slot)
{
    // Not closed here: the request thread may be about to read this
    // descriptor. The shutdown wakes its poll, and it closes the slot.
    shutdown(clients_[slot].fd, SHUT_RDWR);
    clients_[slot].broken = true;
}

int uiInterfaceBase::client_count()
{
    std::lock_guard<std::mutex> g(send_mutex_);
    int n = 0;
    for (const auto &c : clients_)
        n += c.fd >= 0 && !c.broken;
    return n;
}

bool uiInterfaceBase::_send_frame(int fd, const std::string &frame)
{
    // The client must take something within TUBE_SEND_WAIT_MS and the whole
    // frame within TUBE_SEND_TOTAL_MS: a client that stops reading never
    // holds the send mutex (and with it everyone's replies) for longer.
    const uint64_t start = monotonic_ms();
    struct pollfd p = {fd, POLLOUT, 0};
    size_t done = 0;
    while (done < frame.size()) {
        ssize_t sent = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            uint64_t limit = start + (done == 0 ? TUBE_SEND_WAIT_MS : TUBE_SEND_TOTAL_MS);
            uint64_t now = monotonic_ms();
            int ready = limit > now ? poll(&p, 1, static_cast<int>(limit - now)) : 0;
            if (ready < 1) {
                OLOG(LL_E, LM_UI, "send to tube[%d] error: %d\n", fd, ready);
                return false;
            }
            continue;
        }
        return false; // the client is gone
    }
    return true;
}

void uiInterfaceBase::_sendto_tube(int descriptor, const std::string &text, uint64_t serial)
{
    _send_reply(descriptor, text, serial, true);
}

void uiInterfaceBase::_send_reply(int descriptor, const std::string &text, uint64_t serial, bool logged)
{
    if (logged && logger_instance().passes(LL_O, LM_UI))
        OLOG(LL_O, LM_UI, "send to tube [%d]: %s\n", descriptor, ui_masked_text(text).c_str());
    if (descriptor < 0)
        return;
    std::string frame = tube_encode(text);
    std::lock_guard<std::mutex> g(send_mutex_);
    for (int i = 0; i < TUBE_CLIENT_SLOTS; ++i) {
        tubeClient &c = clients_[i];
        if (c.fd != descriptor || c.broken || (serial && c.serial != serial))
            continue;
        if (!_send_frame(c.fd, frame))
            _break_client(i);
        return;
    }
}
