#pragma once

#include "os/localtionDefsBase.h"

// The daemon's path table on Linux: the fixed paths under /etc/Ostrel, the log
// directory /var/log/Ostrel, the control socket under /kqz and the update
// downloads under /var/cache/Ostrel.
class local_defs : public localtionDefsBase {
public:
    std::string get_asgeo_file() override;
    std::string get_log_dir() override;
    std::string get_log_name() override;
    std::string get_ctl_socket_path() override;
    std::string get_config_file() override;
    std::string get_config_tmp_file() override;
    std::string get_cert_file() override;
    std::string get_history_file() override;
    std::string get_update_dir() override;

    // The read-only resources: "../share/ostrel" beside the executable, or the
    // current directory when the executable's path is unknown.
    static std::string default_resources_dir();
};

constexpr const char *OSTREL_CONFIG_DIR = "/etc/Ostrel";
// Downloads of the updater: a folder of the service's own, not the shared
// /tmp (the service unit gives the daemon a private /tmp that nothing else
// sees and that goes with each restart).
constexpr const char *OSTREL_CACHE_DIR = "/var/cache/Ostrel";
