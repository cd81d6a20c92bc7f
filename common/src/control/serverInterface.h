#pragma once
// The AS session: the log-on on the control worker's thread (choosing and
// connecting to an AS, the handshake, device log-on, the AS server list, the
// network list and switch) over one `communicationServer`, and what the
// control center sends through it afterwards.
//
// The session threads (reader and handler), the network-list and switch
// processing and the log channel are not part of this build: a log-on that
// gets that far ends with result 1 after its last exchange, logged, so the
// control worker closes and reconnects.

#include <atomic>
#include <cstdint>
#include <string>

#include "FJson.h"
#include "control/asHandshake.h"
#include "os/communication.h"
#include "control/dataCenter.h"
#include "foundation/logger.h"

struct pevent;
class daemonClock;
class dataCenter;

// Connect result of a log-on that cannot be completed in this build.
constexpr int AS_LOGON_NOT_AVAILABLE = 1;

class serverInterface {
public:
    serverInterface();
    virtual ~serverInterface();
    serverInterface(const serverInterface &) = delete;
    serverInterface &operator=(const serverInterface &) = delete;

    // The event the session's threads set when the session breaks.
    void set_broken_event(pevent *event) { broken_event_ = event; }
    pevent *get_broken_event() const { return broken_event_; }
    // The clock the log-on's waits run on (the system clock by default).
    void set_clock(daemonClock *clock);

    // The whole log-on on the calling thread: 0, or a log-on result code.
    // The AS socket is closed when the result is not 0.
    virtual int logon();
    // Ends a back-off wait of a running log-on.
    virtual void stop();
    virtual void wait_stop() {}
    // Command 9 with the local address: 0 when sent.
    virtual int send_local_info(const std::string &json);
    // The user's network switch: 0 when the request went to the AS, 11 when
    // the id is not in the network list, else the send failure code. The
    // session cannot send yet: a known id gives AS_LOGON_NOT_AVAILABLE.
    virtual int switch_network(const std::string &id)
    {
        for (const networkRecord &n : dataCenter::instance().get_networks())
            if (n.id == id)
                return AS_LOGON_NOT_AVAILABLE;
        OLOG(LL_E, LM_AS, "switching network %s , the network not exists.", id.c_str());
        return 11;
    }

    // The device log-on reply's "sgeo_update".
    bool get_geo_update() const { return geo_update_.load(); }
    bool get_first_switch() const { return first_switch_.load(); }
    bool is_stopped() const { return stop_.load(); }

    // AS result -> log-on result, with the profile change the result asks
    // for (200, 201: no current account; 207: the record deleted and saved).
    static int _server_code_to_result(uint32_t code);

protected:
    int _auth();
    int _auth_step1(asHandshake &hs, asCandidate &redirect);
    int _auth_step2(asHandshake &hs);
    int _device_logon();
    int _get_servers_info();
    int _get_networks();
    int _switch_network(const std::string &network_id);
    bool _start();
    void _start_log_channel(const FJson &info);

private:
    // One request and its reply for commands 5, 6 and 12: 0 with the reply
    // data in `reply`, else the result to return (logged).
    int _request(uint16_t command, const std::string &body, std::string &reply);
    bool _cancel_seen();
    // The gateway address of "gw"."ip", in the family of the AS.
    ipAddress _resolve_gateway(const std::string &text);

    communicationServer as_;
    pevent *broken_event_ = nullptr;
    daemonClock *clock_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> geo_update_{false};
    std::atomic<bool> first_switch_{true};
};
