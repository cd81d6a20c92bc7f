#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "control/pidFile.h"

class dataCenter;
class gatewayInterface;
class osInterfaceBase;
class communicationTunBase;
class EventsNotifyBase;
class localtionDefsBase;
class updateManagerBase;
class LogChannelBase;

// What a platform entry hands the main loop: its components and the optional
// features it turns on.
struct runContext {
    bool autologin = false;       // set the auto-logon flag after the profile loads
    bool auto_register = false;   // register the device before the services start
    bool reload_list = false;     // reload the domain list file once a second
    std::string status_file;      // empty: no status file
    std::string device_info_file; // empty: no device information file
    // A folder only root may write: in a world-writable one any user could
    // hold the PID file's name (a folder there stops every start). Made
    // (0755) when missing.
    std::string pid_dir = "/run/ostrel";
    std::string list_file;
    uint32_t last_status = 0; // state last written to the status file
    timespec list_mtime{};    // modification time of the list file at its last load
    gatewayInterface *gateway = nullptr;
    osInterfaceBase *os = nullptr;
    communicationTunBase *tun = nullptr;
    EventsNotifyBase *notifier = nullptr;
    localtionDefsBase *defs = nullptr;
    // The control socket, built by run() with the objects it drives (off
    // for a run that needs none); the group whose members may drive the
    // daemon through it (empty: UI_OPERATOR_GROUP).
    bool control_socket = false;
    std::string operator_group;
    bool (*keep_running)(runContext *) = nullptr; // false ends the loops
    updateManagerBase *updater = nullptr;
    LogChannelBase *log_channel = nullptr;
};

constexpr size_t LIST_LINE_MAX = 1023; // longer lines of the list file are several patterns

// The whole life of the daemon: options, daemonising, single-instance check,
// start, the one-second loop until an exit signal, and the ordered stop.
// Returns the process's exit status: 1 when another instance runs, the PID
// file cannot be written or a folder of the daemon's cannot be used, else 0.
int run(runContext &context, int argc, char **argv);

// Forks into the background when asked, then installs the signal handlers.
// The foreground process stays until the daemon reports its start, and ends
// with 0 once it runs, 1 when it refused or failed to start.
bool daemonize(bool daemon);
// Rewrites the status file when the connection state changed and the text
// differs from `last_text` (the text last written).
void write_status_file(runContext &context, dataCenter &state, std::string &last_text);
// Loads the domain list file into the domain pattern list the DNS proxy
// matches, when its modification time changed since the last load.
void reload_list_file(runContext &context, dataCenter &state);
// Requests the end of the main loop.
void daemonShutdown();
bool shutdown_requested();
