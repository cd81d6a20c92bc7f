#pragma once
// The AS session: the log-on on the control worker's thread (choosing and
// connecting to an AS, the handshake, device log-on, the AS server list, the
// network list and switch) over one `communicationServer`, then the session
// that serves the connection: a reader thread that receives every packet and
// keeps the connection alive, and a handler thread that applies the messages
// the reader queued. Sources by concern: serverInterface.cpp (the log-on),
// asSession.cpp (the two threads, stop and the senders), asPush.cpp (the
// handlers of the pushed messages), asPushDevices.cpp (device, subnet and
// network objects of the AS).
//
// When either thread finds the session over it records a disconnect reason
// (the first one recorded stays) and sets the AS-broken event the control
// worker waits on; a session ended by `stop` records and signals nothing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FJson.h"
#include "control/asHandshake.h"
#include "control/dataCenter.h"
#include "foundation/deviceTable.h"
#include "foundation/events.h"
#include "foundation/logger.h"
#include "msgQueue.h"
#include "os/communication.h"

struct pevent;
class connectedCondition;
class daemonClock;
class dataCenter;
class eventsCenter;
class Geoip;
class gatewayInterface;
class CDLKConteroller;
class updateManagerBase;
class LogChannelBase;

// Starts the log upload channel from the AS's "start log channel" object
// (push 17, or "lc_info" of the device log-on): the JSON port is in host
// order, the channel keeps it in network order.
void as_start_log_channel(LogChannelBase *channel, const FJson &info);

// Connect result of a log-on whose session threads could not start.
constexpr int AS_LOGON_NOT_AVAILABLE = 1;

// The name of the semaphore the handler sleeps on.
constexpr const char *AS_MSG_EVENT_NAME = "asmsg";
// What the reader offers read_message; a longer packet comes in memory of
// its own.
constexpr uint32_t AS_READ_CAPACITY = 65535;

// One received packet waiting for the handler.
struct asMessage {
    uint16_t command = 0;
    uint16_t result = 0;
    uint32_t length = 0;
    std::unique_ptr<uint8_t[]> data; // `length` bytes, null when none
};

// The device records of a switch's lists, in the order they are applied.
using asDeviceLists = std::vector<deviceInfo>;

// The components the pushed messages reach, handed over by the control
// center (each may be absent: its pushes then change nothing there).
struct asSessionPeers {
    gatewayInterface *gateway = nullptr;
    CDLKConteroller *dlk = nullptr;
    updateManagerBase *updater = nullptr;
    LogChannelBase *log_channel = nullptr;
};

class serverInterface {
public:
    // Handed the central state it logs on with and fills, the events center
    // its pushes report to, the connection's step flags and the geo table.
    serverInterface(dataCenter &state, eventsCenter &events, connectedCondition &steps, Geoip &geo);
    virtual ~serverInterface();
    serverInterface(const serverInterface &) = delete;
    serverInterface &operator=(const serverInterface &) = delete;

    // The event the session's threads set when the session breaks.
    void set_broken_event(pevent *event) { broken_event_ = event; }
    pevent *get_broken_event() const { return broken_event_; }
    // The clock the log-on's waits and the reader's silence count run on
    // (the system clock by default).
    void set_clock(daemonClock *clock);
    void set_peers(const asSessionPeers &peers) { peers_ = peers; }
    // Whether the machine has a way out now (the log-on's back-off ends when
    // it comes back); none: always.
    void set_uplink_probe(std::function<bool()> probe) { uplink_probe_ = std::move(probe); }

    // The whole log-on on the calling thread: 0 with the session's threads
    // running, or a log-on result code (the AS socket is then closed).
    virtual int logon();
    // Asks both threads to end: the stop flag, the handler woken, the AS
    // connection shut down (its descriptor stays until wait_stop). Also ends
    // a back-off wait of a running log-on.
    virtual void stop();
    // Joins both threads, closes the connection and the asmsg event and
    // frees what is still queued.
    virtual void wait_stop();

    // ---- senders (any thread; they share the connection with the reader) ----
    // Command 9 with the local address: 0 when sent, else the send code.
    virtual int send_local_info(const std::string &json);
    // The user's network switch: 0 when the request went to the AS, 11 when
    // the id is not in the network list, else the send failure code.
    virtual int switch_network(const std::string &id);
    // Sets the update-check flag and sends command 11: true when sent.
    bool check_update();
    // Command 15 with the caller's text: true when sent.
    bool send_update_request(const std::string &text);

    // The device log-on reply's "sgeo_update".
    bool get_geo_update() const { return geo_update_.load(); }
    bool get_first_switch() const { return first_switch_.load(); }
    void set_first_switch(bool on) { first_switch_.store(on); }
    bool is_stopped() const { return stop_.load(); }
    // The AS connection's descriptor (-1 when closed), for the control
    // socket's clients that keep it out of the tunnel.
    int get_socket() const { return as_.get_socket(); }

    // AS result -> log-on result, with the profile change the result asks
    // for (200, 201: no current account; 207: the record deleted and saved).
    int _server_code_to_result(uint32_t code);
    // AS result of a refused first switch -> disconnect reason.
    static uint32_t asErrorToReason(uint32_t code);

    // One received message, as the handler applies it: false ends the
    // handler's loop, with `reason` the session's end (0: none of its own).
    // A test feeds it bytes without a connection or threads.
    // A message that could not be applied: false (the session ends, with
    // `reason`) when it was the session's first switch.
    bool _dropped(uint16_t command, uint32_t &reason);
    bool _process_message(uint16_t command, uint16_t result, const uint8_t *data, uint32_t length,
                          uint32_t &reason);

    // ---- AS objects to records (asPushDevices.cpp); each throws the FJson
    // conversion text on a member of the wrong type ----
    // One device object of type 1, 50 or 100; `suffix` is the directory
    // suffix of the network it belongs to.
    static void _parse_device_info(const FJson &object, uint32_t type, const std::string &suffix,
                                   deviceInfo &out);
    static void _parse_subnets(const FJson &list, std::vector<subnetInfo> &out);
    static void _parse_networks(const FJson &list, std::vector<networkRecord> &out);
    // "devices", "smartnodes" and "gateways" of a switch, in that order.
    static void _read_device_lists(const FJson &message, const std::string &suffix, asDeviceLists &out);

protected:
    dataCenter &state() const { return state_; }
    int _auth();
    int _auth_step1(asHandshake &hs, asCandidate &redirect);
    int _auth_step2(asHandshake &hs);
    int _device_logon();
    int _get_servers_info();
    int _get_networks();
    int _switch_network(const std::string &network_id);
    bool _start();
    void _start_log_channel(const FJson &info);

    // ---- the session threads (asSession.cpp) ----
    static void *_reader_entry(void *self);
    static void *_handle_entry(void *self);
    void _reader_worker();
    void _handle_worker();
    void _enqueue_message(uint16_t command, uint16_t result, const uint8_t *data, uint32_t length);
    asMessage *_pop_message();
    // The end of a session found by one of the threads (not after stop):
    // the reason recorded when none is, the AS-broken event set.
    void _report_broken(uint32_t reason);

    // ---- handlers of the pushed messages (asPush.cpp) ----
    bool _process_message_network(const FJson &message, uint16_t result, uint32_t &reason);
    bool _process_message_switch(const FJson &message, uint16_t result, uint32_t &reason);
    bool _process_message_online(const FJson &message, uint16_t result, uint32_t &reason);
    bool _process_message_kickout(const FJson &message, uint16_t result, uint32_t &reason);
    bool _process_message_pubinfo(const FJson &message, uint16_t result, uint32_t &reason);
    bool _process_message_update(const FJson &message, uint16_t result, uint32_t &reason);
    bool _process_message_change_dtype(const FJson &message, uint16_t result, uint32_t &reason);
    bool _process_message_set_type(const FJson &message, uint16_t result, uint32_t &reason);
    bool _process_message_update_info(const FJson &message, uint16_t result, uint32_t &reason);
    bool _process_message_restart_session(const FJson &message, uint16_t result, uint32_t &reason);
    bool _process_message_log_channel(const FJson &message, uint16_t result, uint32_t &reason);
    // The device lists of a switch: the tables of the network filled again
    // from the message, the device table by difference (the network `netid`
    // gives the directory suffix the devices are read with).
    void _parse_devices(const FJson &message, const std::string &netid);
    void _apply_device_lists(const asDeviceLists &lists, const std::string &suffix);

private:
    using pushHandler = bool (serverInterface::*)(const FJson &, uint16_t, uint32_t &);
    // The handler of a command (null: none), and whether it acts on members
    // of the message.
    static pushHandler _push_handler(uint16_t command, bool &needs_members);

    // One request and its reply for commands 5, 6 and 12: 0 with the reply
    // data in `reply`, else the result to return (logged).
    int _request(uint16_t command, const std::string &body, std::string &reply);
    bool _cancel_seen();
    // The gateway address of "gw"."ip", in the family of the AS.
    ipAddress _resolve_gateway(const std::string &text);
    // One packet to the AS with the senders' wait: the send code.
    int _send(uint16_t command, const std::string &body);

    dataCenter &state_;
    eventsCenter &events_;
    connectedCondition &steps_;
    Geoip &geo_;
    communicationServer as_;
    pevent *broken_event_ = nullptr;
    daemonClock *clock_;
    asSessionPeers peers_;
    std::function<bool()> uplink_probe_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> geo_update_{false};
    std::atomic<bool> first_switch_{true};
    // The host the last handshake authenticated at (the AS name when the
    // connection was to the address it resolved to, else the address),
    // recorded with the account's password at its device log-on. Control
    // worker only.
    std::string proved_host_;

    // The session: the two threads, the queue between them and the
    // semaphore the handler sleeps on (each locks itself).
    thread_wrapper reader_thread_;
    thread_wrapper handle_thread_;
    msgQueue<asMessage *> queue_;
    sem_event msg_event_;
};
