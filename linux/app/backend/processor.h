#pragma once
// One method a daemon request: builds the request object, sends it through
// the command layer (serviceInterface.h) and copies what the reply carries
// into the data centre. Called by the worker thread and by the window's main
// thread; the socket client serialises their requests. Methods return true on
// success. A reply member of an unexpected type fails the method (false, the
// data centre keeps what it had); it never ends the process.

#include <chrono>
#include <cstdint>
#include <string>

#include "FJson.h"
#include "singleton.h"

namespace app {

// The four change flags one event wait produces, in the order they are
// handed to the data centre.
struct changeFlags {
    uint8_t status = 0;
    uint8_t network = 0;
    uint8_t device = 0;
    uint8_t cmd_result = 0;
};

class processor : public singleton<processor> {
    friend class singleton<processor>;

public:
    virtual ~processor() = default;

    bool connect();   // 13, 2 (+ 6, 5, 10 in status 3)
    bool getStatus(); // 1
    // Command 1 for a user the daemon refused (it answers anyone the
    // status): the machine's state, reason and traffic, shown read-only.
    bool watchStatus();                                                        // 1
    bool getInformation();                                                     // 2
    bool cancelLogon();                                                        // 3
    bool buildTunnel(const std::string &account, const std::string &password); // 4
    bool getNetworks();                                                        // 5
    bool getDevices();                                                         // 6
    bool switchNetwork(const std::string &id);                                 // 7
    bool disconnect();                                                         // 8
    // The option setters put the refusal's code (the daemon's code for the
    // option, or the layer's result) into *code when it is given; 0 when set.
    bool setAutologin(bool on, int32_t *code = nullptr);       // 9 "autologin"
    bool switchDLT(bool on, int32_t *code = nullptr);          // 9 "dlt"
    bool switchST(bool on, int32_t *code = nullptr);           // 9 "st"
    bool setAlgoLevel(int32_t level, int32_t *code = nullptr); // 9 "algo_level"
    bool ignoreUpdate(bool ignore);                            // 9 "ignore_update"
    bool getSpeedHistory();                                    // 10
    bool checkUpdate();                                        // 11
    bool selectSupernode(const std::string &id);               // 12
    bool delAccount(const std::string &acc);                   // 15
    // Takes one event (up to 1000 ms) and refreshes what it changed. Device
    // events are answered with one read of the whole list at most once a
    // second, however many arrive: a burst of changes in a large network is
    // one read, made at most a second after the first of them.
    void waitEvent(changeFlags &flags);
    // serviceInterface_uninit.
    void close();

    // Sets "cmd", sends, and on a reply text replaces the object with the
    // parsed reply: 0, 1 (reply did not parse) or the layer's non-zero result.
    int _request(FJson &object, int32_t code);
    // An event that arrived within `wait_ms` (1000 by default) and parsed.
    bool _get_event(FJson &event, uint32_t wait_ms = 0);

private:
    processor() = default;
    bool _option(const char *member, const FJson &value, int32_t *code = nullptr);
    // The traffic members of a connected status reply into the data centre.
    void _store_traffic(const FJson &status);
    // Reads the device list when a device event asked for it and the last
    // read is a second old; sets flags.device when it did.
    void _device_refresh(changeFlags &flags, bool now);

    // The device-list reads (the worker thread's).
    std::chrono::steady_clock::time_point last_device_read_{};
    bool device_read_due_ = false;
};

} // namespace app
