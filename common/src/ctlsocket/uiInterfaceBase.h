#pragma once
// The daemon's end of the control socket: a Unix-domain stream socket on
// which local clients (the desktop application) send one framed JSON request
// per action and receive its reply and, unasked, every queued event record.
// The handlers read and drive the daemon's own objects, handed over when it
// is built: the central state (they store what a request carries there, under
// its locks), the control center (they signal its worker to connect or log
// out; its links give the sockets and the peer-link controller), the events
// center (the event thread sends its records) and the registration object.
// Sources: uiInterfaceBase.cpp (socket, client slots, the two threads),
// uiDispatch.cpp (parsing, the command table, logging of requests and
// replies), uiStatusReplies.cpp (status, information, speed, update check),
// uiSessionCommands.cpp (log-on, cancel, disconnect, accounts, network and
// supernode switches), uiListReplies.cpp (networks, devices, routes),
// uiOptions.cpp (options, domain patterns),
// uiLanCommands.cpp (LAN device search, control and log export).

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "FJson.h"
#include "ctlsocket/tubeMessage.h"
#include "ctlsocket/tubeSlots.h"
#include "ctlsocket/uiAccess.h"
#include "foundation/events.h"
#include "foundation/ipAddress.h"
#include "services/deviceDiscover.h"
#include "services/exportLogClient.h"
#include "uiCommands.h"

class controlCenter;
class dataCenter;
class deviceAutoRegister;
class eventsCenter;
class localtionDefsBase;
class osInterfaceBase;
struct deviceFields;

// One request as decoded from its frame, once: the parsed object and its
// command number, handed on to the dispatch and the handler.
struct uiRequest {
    FJson message;
    uint32_t cmd = 0;
    bool parsed = false;              // false: not a JSON object, no reply
    const char *type_error = nullptr; // "cmd" of a type that is no number
};

// One complete request of a pass: the client it came from and its text.
struct tubeRequest {
    int descriptor = -1;
    uint64_t serial = 0; // which connection held the descriptor
    tubePeer peer;
    uiRequest request;
    int slot = -1;
    bool lan = false; // a LAN command or a device list: answered by the LAN worker
};

class uiInterfaceBase {
public:
    // Handed what the handlers read and drive (not owned; they outlive the
    // server). The socket path comes from `defs`, else (none given) from the
    // central state's path table at start: a server on a path of its own, as
    // the socket tests run it, is handed a table of its own.
    uiInterfaceBase(dataCenter &state, controlCenter &control, eventsCenter &events,
                    deviceAutoRegister &registrar, localtionDefsBase *defs = nullptr);
    // Does not stop threads or close sockets: that is stop().
    virtual ~uiInterfaceBase();
    uiInterfaceBase(const uiInterfaceBase &) = delete;
    uiInterfaceBase &operator=(const uiInterfaceBase &) = delete;

    // What the LAN device commands need of the daemon (none given: nothing
    // is known of it).
    void set_lan_context(discoverContext *context) { lan_discover_.set_context(context); }
    // The group whose members may drive the daemon (UI_OPERATOR_GROUP unless
    // set before start). Looked up at start (a missing group is logged once,
    // as a warning) and again when the group file changes.
    void set_operator_group(const std::string &group) { operators_.set_name(group); }

    // Creates the socket, then the request thread, then the event thread;
    // false when the socket or a thread could not be made.
    bool start();
    // Ends both threads and closes every socket; the socket file stays (the
    // next start replaces it). Safe after a failed start.
    void stop();

    // Sends one frame to one client (replies and events). With a serial, only
    // while that connection still holds the descriptor.
    virtual void _sendto_tube(int descriptor, const std::string &text, uint64_t serial = 0);
    // Turns one request text into the reply text, for the peer of the
    // request being handled; false: nothing is sent.
    virtual bool _process_message(const std::string &request, std::string &reply);
    // The same for a request decoded already, from `peer`. A peer outside
    // the operator group gets status and speed; any other request, of any
    // shape, "not allowed" (32) with the group's name.
    bool _process_request(uiRequest &request, const tubePeer &peer, std::string &reply);

    // The peer of the request being handled (valid inside a handler, on the
    // request thread and on the LAN worker alike).
    const tubePeer &current_peer() const;
    // Connected clients (for the tests and the benchmark).
    int client_count();

    // The reply handlers: each rewrites the request object into its reply.
    typedef void (uiInterfaceBase::*handler_t)(FJson &message);
    struct commandEntry {
        handler_t handler; // null: not handled here, answered like an unknown command
        const char *name;
        uiAccess access; // who may run it
    };
    // The entry of a command number; null for numbers without one.
    static const commandEntry *get_command_entry(uint32_t cmd);

protected:
    // The control center's OS interface, else the central state's.
    osInterfaceBase *os_interface();
    // The links of the connection as they stand: the tunnel device's name
    // ("" while there is none); the descriptors of the AS connection's
    // socket, the gateway tunnel's socket and its keepalive socket (-1 when
    // none); while the log upload channel is connected, its server's address
    // and its socket's descriptor (true).
    std::string tun_name();
    int as_socket();
    int gateway_socket();
    int gateway_keepalive_socket();
    bool log_channel_link(ipAddress &server, int &socket);

    virtual void _process_requests();
    virtual void _process_events();
    virtual bool _create_tube();
    virtual void _close_tube();
    // One pass of waiting, reading and accepting; appends every complete
    // request of the pass to `list`.
    virtual void _process_tube(std::vector<tubeRequest> &list);

    // Status and information replies.
    virtual void _process_message_get_status(FJson &message);
    virtual void _process_message_get_information(FJson &message);
    virtual void _process_message_get_speed(FJson &message);
    virtual void _process_message_check_update(FJson &message);
    virtual void _process_message_auto_register(FJson &message);
    void _fill_information(FJson &message);

    // Session commands (uiSessionCommands.cpp).
    virtual void _process_message_init(FJson &message);
    virtual void _process_message_build_tunnel(FJson &message);
    virtual void _process_message_cancel(FJson &message);
    virtual void _process_message_disconnect(FJson &message);
    virtual void _process_message_relogin(FJson &message);
    virtual void _process_message_switch_network(FJson &message);
    virtual void _process_message_select_sn(FJson &message);
    virtual void _process_message_delete_account(FJson &message);

    // Network, device and route lists (uiListReplies.cpp).
    virtual void _process_message_get_networks(FJson &message);
    virtual void _process_message_get_devices(FJson &message);
    virtual void _process_message_get_routes(FJson &message);
    // One device's record, by its type's members.
    void _device_to_json(const deviceFields &device, FJson &record);

    // Options and the domain-pattern list (uiOptions.cpp).
    virtual void _process_message_option(FJson &message);
    virtual void _process_message_set_pac(FJson &message);

    // LAN device commands (uiLanCommands.cpp).
    virtual void _process_message_search_devices(FJson &message);
    virtual void _process_message_get_device_status(FJson &message);
    virtual void _process_message_export_log(FJson &message);
    virtual void _process_message_reboot_device(FJson &message);
    virtual void _process_message_remote_maint(FJson &message);
    virtual void _process_message_update_device(FJson &message);

    // The LAN device clients, used on the LAN worker only (and by callers of
    // _process_message that run no worker).
    deviceDiscoverClient lan_discover_;
    exportLogClient lan_export_;

private:
    struct tubeClient {
        int fd = -1;         // -1: free (0 is a valid descriptor)
        uint64_t serial = 0; // which connection holds the slot
        bool broken = false; // a send failed: shut down, closed by the next read
        tubePeer peer;
        tubeDecoder decoder; // request thread only
        // Requests read and not yet handled, in order: while the client's
        // LAN command runs, the ones after it wait here and the client is
        // not read (request thread only).
        std::deque<std::string> held;
        uint64_t last_request_ms = 0; // request thread only
    };
    struct lanJob {
        int slot;
        int descriptor;
        uint64_t serial;
        tubePeer peer;
        uiRequest request;
    };

    static void *_request_entry(void *self);
    static void *_event_entry(void *self);
    static void *_lan_entry(void *self);
    void _process_lan();
    // Whether the connection in the slot has a LAN command queued or running.
    bool _lan_busy(int slot);
    // Moves the held requests of clients free to go on into `list`, up to
    // and including each one's first LAN command.
    void _release_held(std::vector<tubeRequest> &list);
    void _wake();
    std::string _socket_path();
    void _read_client(int slot, uint64_t now_ms, std::vector<tubeRequest> &list);
    // Accepts every connection waiting (the queue emptied each pass).
    void _accept_clients();
    void _admit_client(int fd, uint64_t now);
    // The slot table as the slot rules see it (request thread: it alone
    // changes the slots).
    void _slot_views(tubeSlotView (&views)[TUBE_CLIENT_SLOTS]);
    // The request of a peer outside the operator group.
    bool _answer_outsider(uiRequest &request, const tubePeer &peer, std::string &reply);
    // Closes a slot's connection and frees the slot (request thread).
    void _drop_client(int slot);
    // Shuts a connection down after a failed send (send mutex held).
    void _break_client(int slot);
    bool _send_frame(int fd, const std::string &frame);
    // _sendto_tube, its log line only when `logged`.
    void _send_reply(int descriptor, const std::string &text, uint64_t serial, bool logged);

    static const commandEntry command_entries_[UI_COMMAND_LIMIT];

    // Slots are taken, freed and closed only while this is held, and every
    // framed send holds it from start to end, so no frame is ever written
    // into a descriptor that was closed and handed to someone else.
    std::mutex send_mutex_;
    dataCenter &state_;
    controlCenter &control_;
    eventsCenter &events_;
    deviceAutoRegister &registrar_;
    localtionDefsBase *defs_ = nullptr;
    uiOperatorGroup operators_; // request thread once started
    int listen_fd_ = -1;
    int wake_fd_[2] = {-1, -1}; // a byte written by stop ends the request loop's wait
    thread_wrapper request_thread_;
    thread_wrapper event_thread_;
    thread_wrapper lan_thread_;
    std::mutex lan_mutex_;
    std::condition_variable lan_wake_;
    std::deque<lanJob> lan_jobs_;                 // lan_mutex_
    uint64_t lan_serial_[TUBE_CLIENT_SLOTS] = {}; // lan_mutex_; the connection whose LAN command is out
    tubeClient clients_[TUBE_CLIENT_SLOTS];       // fd, serial, broken, peer: send_mutex_
    uint64_t next_serial_ = 0;                    // request thread
    tubePeer current_peer_ = ui_process_peer();   // request thread
    // What of the users outside the operator group was logged: one line a
    // user and kind, however often it connects and asks.
    uiOnceLog once_log_;
    std::atomic<bool> stop_{false};
};

// Parses a request text once; its command number is read (0 when it names
// none).
uiRequest ui_decode_request(const std::string &text);
// Whether the peer may run the command (the command table's access column).
bool ui_peer_may_run(const tubePeer &peer, uint32_t cmd);
// Commands the LAN worker answers (they wait for devices for seconds).
bool ui_lan_command(uint32_t cmd);

// Copies of a request or reply with "password" and "auxAuthValue" masked at
// any depth, for log lines. A text that does not parse is not shown.
void ui_mask_secrets(FJson &message);
std::string ui_masked_text(const std::string &text);
