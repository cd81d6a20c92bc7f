#pragma once
// A path table whose files lie in one folder a test chose (a temporary one),
// so that what the code under test reads and writes (the profile, the log,
// the control socket, the resolver file and its backup, the history) never
// reaches the machine's own. Set `dir` before handing it over.

#include <string>

#include "os/localtionDefsBase.h"

struct folderPathTable : localtionDefsBase {
    std::string dir;
    std::string get_config_dir() override { return dir; }
    std::string get_config_file() override { return dir + "/ostrel.cfg"; }
    std::string get_config_tmp_file() override { return dir + "/ostrel.cfg.tmp"; }
    std::string get_log_dir() override { return dir; }
    std::string get_ctl_socket_path() override { return dir + "/ctl.sock"; }
    std::string get_asgeo_file() override { return dir + "/asgeo.dat"; }
    std::string get_resolv_conf() override { return dir + "/resolv.conf"; }
    std::string get_netinfo_backup_file() override { return dir + "/netinfo"; }
    std::string get_login_flag_file() override { return dir + "/login.flag"; }
    std::string get_history_file() override { return dir + "/.history_info"; }
};
