/*
 * Answers where the daemon keeps its files. Most paths are fixed, the certificate's follows
 * res_dir, and the default resources folder is derived from the running executable.
 */
#include "local_defs.h"

#include <climits>
#include <unistd.h>

std::string local_defs::get_asgeo_file()
{
    return std::string(OSTREL_CONFIG_DIR) + "/" + "asgeo.dat";
}
std::string local_defs::get_log_dir()
{
    return "/var/log/Ostrel";
}
std::string local_defs::get_log_name()
{
    return "ostrel";
}
std::string local_defs::get_ctl_socket_path()
{
    return CTL_SOCKET_PATH;
}
std::string local_defs::get_config_file()
{
    return "/etc/Ostrel/ostrel.cfg";
}
std::string local_defs::get_config_tmp_file()
{
    return "/etc/Ostrel/ostrel.cfg.tmp";
}
std::string local_defs::get_cert_file()
{
    return res_dir + "/" + "wosign_ostrel.cer";
}
std::string local_defs::get_history_file()
{
    return std::string(OSTREL_CONFIG_DIR) + "/" + ".history_info";
}

std::string local_defs::get_update_dir()
{
    return std::string(OSTREL_CACHE_DIR) + "/.update";
}

std::string local_defs::default_resources_dir()
{
    char exe[PATH_MAX];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string path(exe, size_t(n));
        auto slash = path.rfind('/');
        // An executable at /usr/sbin/x gives "/usr/sbin/../share/ostrel"; the ".." is left in the
        // path.
        if (slash != std::string::npos)
            return path.substr(0, slash) + "/../share/ostrel";
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd))
        return cwd;
    // Reached only when getcwd fails too.
    return ".";
}
