#pragma once
// The daemon's socket classes. Every socket is non-blocking; every wait is a
// poll in slices of {interval ms, slices}, so that a stop flag set by another
// thread (close) ends any wait within one slice.
//
// Raw operations return a socket state (socketState); most wrappers map it to
// a caller code (commResult) through communicationBase::_map_result.
// Ports cross every interface here in network byte order. Address families are
// the system's tags (2 and 30); AF_INET6 appears only at the libc calls.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "foundation/ipAddress.h"
#include "foundation/uniqueFd.h"
#include "os/asDecoder.h"

struct sockaddr_storage;

// The family-2 or family-30 value and port of a socket address (family 0
// and port 0 for any other kind).
void address_of_sockaddr(const sockaddr_storage &sa, ipAddress &address, uint16_t &port);

// One wait: up to `slices` polls of at most `interval` milliseconds each. An
// interval or a slice count of 0 does not wait at all (reports ready at once);
// all-ones slices wait until readiness, error or a stop flag. An all-ones
// interval is one poll with no time-out: only readiness, an error or the
// descriptor's shut-down (close) ends it, and no stop flag is looked at
// meanwhile, so the thread sleeps until its event.
struct waitTimeout {
    uint32_t interval;
    uint32_t slices;
};

constexpr uint32_t WAIT_SLICES_FOREVER = 0xFFFFFFFFu;
constexpr uint32_t WAIT_INTERVAL_FOREVER = 0xFFFFFFFFu;

// A stop flag another thread sets to end a wait between slices.
using stopFlag = std::atomic<bool>;

// States of the raw operations.
enum class socketState : int {
    error = 1,   // error, invalid descriptor, or a stop flag was set
    timeout = 2, // timed out
    done = 3,    // ready, sent or received
    family = 4,  // the destination's family differs from the socket's
    dgram = 5,   // sendto or recvfrom failed (or a datagram too long to send)
};

// Caller codes (the AS packet read has its own, asReadResult in asFraming.h).
enum class commResult : int {
    ok = 0,
    dgram_fail = 1, // a datagram could not be sent or received
    error = 3,      // error, closed connection, stop flag
    timeout = 6,
};

// The number of a state or code, where it leaves the process (logs, control
// socket, events). Inside the daemon the types are never mixed.
constexpr int code_of(socketState s)
{
    return static_cast<int>(s);
}
constexpr int code_of(commResult r)
{
    return static_cast<int>(r);
}

// Largest datagram the sockets send: a tunnel datagram (9-byte header, a
// 1514-byte frame, block padding, pad count and a 20-byte trailer).
constexpr uint32_t MAX_DATAGRAM_SEND = 1559;
// Send and receive buffers of the AS, gateway and tunnel sockets.
constexpr uint32_t BIG_SOCKET_BUFFER = 4194304;

// One datagram of a batch read or send (one system call for the batch).
struct datagramSlot {
    void *buffer = nullptr;
    uint32_t length = 0; // read: capacity, then the datagram's length; send: bytes to send
    ipAddress address{}; // read: the sender; send: the destination
    uint16_t port = 0;   // network byte order
    bool ok = false;     // read: a whole datagram arrived; send: it went out
};
// Most datagrams one batch call moves.
constexpr uint32_t DATAGRAM_BATCH_MAX = 64;

// The kernel offloads the tunnel device and the gateway socket ask for (each
// probed, and left off where the kernel refuses it). The environment
// variable OSTREL_OFFLOAD chooses: unset or "on" both, "off" none, "tun" or
// "udp" only that one.
constexpr const char *OFFLOAD_ENV = "OSTREL_OFFLOAD";
enum class offloadKind {
    tun,
    udp
};
bool offload_allowed(offloadKind kind);

class communicationBase {
public:
    communicationBase() = default;
    virtual ~communicationBase();
    communicationBase(const communicationBase &) = delete;
    communicationBase &operator=(const communicationBase &) = delete;

    // Sets the stop flag and closes the descriptor. A thread waiting on the
    // socket is woken (shutdown) and ends with state 1; the descriptor number
    // is released only once no waiter holds it, so it cannot be reused under
    // a waiter's feet.
    void close();
    // Sets the stop flag and shuts the connection down, keeping the
    // descriptor: threads waiting on it wake and end, and its number is not
    // given out again until close.
    void shut_down();

    int get_socket() const { return socket_.load(); }
    uint32_t get_family() const { return family_; }
    bool is_stopped() const { return stop_flag_.load(); }
    // Failures of this socket are logged whatever the threshold.
    void set_log_always(bool on) { log_always_ = on; }

    static commResult _map_result(socketState state);

    bool _create_socket(uint32_t family, int type, int protocol);
    void _set_socket_buffer(uint32_t send_size, uint32_t recv_size);
    bool _connect(const ipAddress &address, uint16_t port, waitTimeout wait, bool *unreachable);
    socketState _wait_socket(bool for_read, waitTimeout wait, int descriptor, const stopFlag *outside_stop);
    // State 3 when every byte was sent; *sent (optional) counts the bytes that went out.
    socketState _send_data(const void *buffer, uint32_t length, waitTimeout wait, int descriptor,
                           uint32_t *sent = nullptr);
    // Without fill: one receive, its byte count in `length`. With fill: until
    // `length` bytes arrived. On a failure `length` holds the bytes received.
    socketState _recv_data(void *buffer, uint32_t &length, waitTimeout wait, bool fill, int descriptor);
    socketState _send_data_to(const ipAddress &address, uint16_t port, const void *buffer, uint32_t length);
    socketState _wait_send_to(const ipAddress &address, uint16_t port, const void *buffer, uint32_t length,
                              waitTimeout wait);
    socketState _recv_data_from(ipAddress &address, uint16_t &port, void *buffer, uint32_t &length);
    // Batches without waiting: the number of slots used (a read's slot with
    // ok false held a datagram longer than its buffer, dropped), or -1 when
    // nothing was read or sent at all.
    int _recv_batch_from(datagramSlot *slots, uint32_t count);
    int _send_batch_to(datagramSlot *slots, uint32_t count);
    socketState _wait_recv_from(ipAddress &address, uint16_t &port, void *buffer, uint32_t &length,
                                waitTimeout wait, const stopFlag *outside_stop);

protected:
    // Holds the own descriptor for the length of one operation (close defers
    // the release of the number until the last holder has left). An explicit
    // descriptor other than 0 and -1 is used as given.
    class fdHold {
    public:
        fdHold(communicationBase &owner, int descriptor);
        ~fdHold();
        fdHold(const fdHold &) = delete;
        fdHold &operator=(const fdHold &) = delete;
        int fd() const { return fd_; }
        explicit operator bool() const { return fd_ > 0; }

    private:
        communicationBase *owner_ = nullptr; // set when the own descriptor is held
        int fd_ = -1;
    };

    // Takes over an open descriptor (tunnel device) and clears the stop flag.
    void _attach_descriptor(int fd, uint32_t family);
    // Builds the socket address of a family-2 or family-30 value.
    static bool _make_sockaddr(const ipAddress &address, uint16_t port, sockaddr_storage &out,
                               unsigned &out_len);
    int _fail_level(int level) const { return log_always_ ? 0 : level; }

    uint32_t family_ = 0;
    std::atomic<int> socket_{-1};
    std::mutex send_mutex_;
    stopFlag stop_flag_{true};
    bool log_always_ = false;
    // UDP segmentation of the batch sends (the gateway socket turns it on
    // when the kernel has it): runs of equal datagrams to one destination go
    // as one. Datagrams of gso_refused_ bytes or more go one by one once the
    // kernel refused a run of them. Both guarded by send_mutex_.
    bool udp_gso_ = false;
    uint32_t gso_refused_ = UINT32_MAX;

private:
    void _release_hold();
    void _close_deferred();

    std::atomic<int> holders_{0};
    std::atomic<int> deferred_fd_{-1}; // shut down, closed when the last holder leaves
};

class aes;

// The AS connection; its packet framing is in communicationServer.cpp.
class communicationServer : public communicationBase {
public:
    communicationServer();
    ~communicationServer() override;

    bool connect(const ipAddress &address, uint16_t port, waitTimeout wait, bool *unreachable);
    void set_decrypt_key(const uint8_t *key, const uint8_t *iv);
    void set_encrypt_key(const uint8_t *key, const uint8_t *iv);
    // 0 sent; 3 error (also a length above 65535, null data with a length, or a
    // stream broken by an earlier failed send); 6 time-out before any byte.
    commResult send_message(uint16_t command, uint32_t length, uint16_t result, const uint8_t *data,
                            waitTimeout wait);
    // The next packet of the expected command (on entry `command`, 0 takes
    // any; on return the command received). Its data goes into `buffer` when
    // the packet (padded) and a terminating zero fit and the long-length flag
    // is clear, else into memory `data` owns; `data` is empty for a packet
    // without data and whenever the code is not ok. A time-out or error in
    // mid packet breaks the stream: that read and every later one give error.
    asReadResult read_message(uint16_t &command, uint32_t &length, uint16_t &result, asPacketData &data,
                              waitTimeout wait, std::span<uint8_t> buffer = {});
    // A flag that ends read_message between header attempts (the central
    // state's cancel flag).
    void set_cancel_flag(const stopFlag *flag) { cancel_flag_ = flag; }

private:
    socketState _read_exact(uint8_t *buffer, uint32_t length, waitTimeout wait, uint32_t &got);

    asStreamDecoder decoder_;          // reader thread only (keys are set before it reads)
    uint8_t encrypt_flag_ = 0;         // guarded by send_mutex_
    std::unique_ptr<aes> encrypt_ctx_; // guarded by send_mutex_
    bool tx_broken_ = false;           // guarded by send_mutex_
    const stopFlag *cancel_flag_ = nullptr;
};

// The gateway tunnel's UDP socket, shared by the tunnel's threads.
class communicationGateway : public communicationBase {
public:
    bool create(uint32_t family);
    commResult send_message(const ipAddress &address, uint16_t port, const void *buffer, uint32_t length,
                            waitTimeout wait);
    commResult send_message_ttl(const void *buffer, uint32_t length, const ipAddress &address, uint16_t port,
                                waitTimeout wait, int ttl);
    commResult send_message_nowait(const ipAddress &address, uint16_t port, const void *buffer,
                                   uint32_t length);
    commResult read_message(void *buffer, uint32_t &length, waitTimeout wait, ipAddress &address,
                            uint16_t &port);
    commResult read_message_nowait(void *buffer, uint32_t &length, ipAddress &address, uint16_t &port);
    // Reads what has arrived, up to `count` datagrams, without waiting: the
    // slots filled in order (each with its ok flag), or -1 when none had
    // arrived or the read failed.
    // With UDP receive coalescing (turned on by the first call when the
    // kernel has it) a read can carry several datagrams of one sender: they
    // are handed out one a slot, in the order they came, the rest kept for
    // the next calls. The reader is one thread.
    int read_messages_nowait(datagramSlot *slots, uint32_t count);
    // Sends every slot (one system call while the socket takes them; a
    // datagram the socket refuses for now is sent alone with `wait`), sets
    // each slot's ok flag and returns how many went out.
    uint32_t send_messages(datagramSlot *slots, uint32_t count, waitTimeout wait);
    uint16_t get_local_port();

private:
    struct groState;
    int _recv_batch_gro(datagramSlot *slots, uint32_t count);
    // IPv4: the kernel fragments, routers may fragment; no datagram is sent
    // with "don't fragment".
    void _clear_dont_fragment();

    // The reader's (read_messages_nowait): receive coalescing tried, and its
    // rooms and datagrams still to hand out.
    bool gro_tried_ = false;
    std::unique_ptr<groState> gro_;

public:
    communicationGateway();
    ~communicationGateway() override;
};

// General UDP: DNS client and proxy, tracing, keepalive, discovery.
class communicationUDP : public communicationBase {
public:
    ~communicationUDP() override = default;

    bool create(uint32_t family, bool dont_route);
    bool bind_port(uint16_t port);
    bool bind_ip(const ipAddress &address);
    uint16_t get_local_port();
    socketState send_to(const void *buffer, uint32_t length, waitTimeout wait, const ipAddress &address,
                        uint16_t port);
    socketState send_to_nowait(const void *buffer, uint32_t length, const ipAddress &address, uint16_t port);
    socketState recv_from(void *buffer, uint32_t &length, waitTimeout wait, ipAddress &address,
                          uint16_t &port, const stopFlag *outside_stop = nullptr);
};

constexpr uint16_t UDP_BIND_FIRST_PORT = 10000;
constexpr uint16_t UDP_BIND_LAST_PORT = 29999;

// TCP client (log upload, device registration) and the one-client TCP server
// of the log export.
class communicationTCP : public communicationBase {
public:
    ~communicationTCP() override;

    bool create(uint32_t family);
    bool bind_port(uint16_t port);
    bool wait_client(const stopFlag *outside_stop);
    // On the accepted client, or on the own descriptor when none is accepted.
    commResult recv_data(void *buffer, uint32_t &length, waitTimeout wait);
    commResult send_data(const void *buffer, uint32_t length, waitTimeout wait);
    void close_client();
    int get_client() const { return client_.get(); }

private:
    uniqueFd client_;
};

constexpr int TCP_LISTEN_BACKLOG = 5;

// The local address the OS interface reports (its cached one, or the one the
// system picks towards its probe destination); when that is no address, it
// asks again, bypassing the cache, towards the AS address of the central
// state. Family 0 when there is no OS interface or no answer.
class osInterfaceBase;
ipAddress get_local_ip_address(osInterfaceBase *os);
