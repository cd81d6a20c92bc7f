/*
 * Checks where the program looks for its files and which servers it talks to by default. One table
 * of getters runs against both the base path table and the Linux one, so a path that differs
 * between them is stated side by side. The server tests choose hosts by application id, then do so
 * in one thread while another reads, since the host strings are shared state. The last test checks
 * that the resource directory is derived from the executable's place.
 */
#include "local_defs.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

using getter = std::function<std::string(localtionDefsBase &)>;

// One getter with its expected result in both tables.
struct pathCase {
    const char *name;
    getter get;
    const char *base;  // base table, default fields
    const char *linux; // Linux table with cfg "/etc/Other" and res "/res"
};

// Wraps a getter in a lambda that takes the base class by reference. The call is dispatched
// virtually, so the same entry reaches the Linux override when given local_defs.
#define G(m) [](localtionDefsBase &d) { return d.m(); }

TEST(pathTableTest, Getters)
{
    // The Linux column shows which paths follow the two changed fields. The option file moves with
    // config_dir to /etc/Other and geoip.dat with res_dir to /res, while the config, asgeo and
    // history files stay under /etc/Ostrel.
    const pathCase cases[] = {
        {"version", G(get_version), "3.0.0.1839", "3.0.0.1839"},
        {"asgeo", G(get_asgeo_file), "/etc/tarv/asgeo.dat", "/etc/Ostrel/asgeo.dat"},
        {"log dir", G(get_log_dir), "/tmp/tarv", "/var/log/Ostrel"},
        {"log name", G(get_log_name), "tarv", "ostrel"},
        {"socket", G(get_ctl_socket_path), "", "/kqz/GC70UX55-55E1-0T7C-1ZHZ-7G144QRPOJ65.wgvl"},
        {"ident", G(get_ident), "TARV_IDENT", "TARV_IDENT"},
        {"config dir", G(get_config_dir), "/etc/tarv", "/etc/Other"},
        {"config", G(get_config_file), "/etc/tarv/service.cfg", "/etc/Ostrel/ostrel.cfg"},
        {"config tmp", G(get_config_tmp_file), "/etc/tarv/service.cfg.tmp", "/etc/Ostrel/ostrel.cfg.tmp"},
        {"option", G(get_option_file), "/etc/tarv/tarv.opt", "/etc/Other/tarv.opt"},
        {"geoip", G(get_geoip_file), "/etc/tarv/geoip.dat", "/res/geoip.dat"},
        {"update dir", G(get_update_dir), "/tmp/.update", "/var/cache/Ostrel/.update"},
        {"ip", G(get_ip_cmd), "ip", "ip"},
        {"iptables", G(get_iptables_cmd), "iptables", "iptables"},
        {"resolv", G(get_resolv_conf), "/etc/resolv.conf", "/etc/resolv.conf"},
        {"random", G(get_random_dev), "/dev/urandom", "/dev/urandom"},
        {"netinfo", G(get_netinfo_backup_file), "/etc/tarv/.netinfo.backup", "/etc/Other/.netinfo.backup"},
        {"cert", G(get_cert_file), "/etc/tarv/wosign.cer", "/res/wosign_ostrel.cer"},
        {"update domains", G(get_update_domains_file), "/etc/tarv/update.domains",
         "/etc/Other/update.domains"},
        {"history", G(get_history_file), "/etc/tarv/.history_info", "/etc/Ostrel/.history_info"},
        {"login flag", G(get_login_flag_file), "/etc/tarv/.login.flag", "/etc/Other/.login.flag"},
    };
    localtionDefsBase base;
    local_defs defs;
    defs.config_dir = "/etc/Other";
    defs.res_dir = "/res";
    for (const auto &c : cases) {
        EXPECT_EQ(c.get(base), c.base) << c.name;
        EXPECT_EQ(c.get(defs), c.linux) << c.name;
    }
}

// Two ids are matched as a whole and get hosts of their own. Of the others, one beginning with a
// capital C gets the shared C host and the rest, the empty id included, get the general shared
// host.
TEST(pathTableTest, DefaultServers)
{
    struct {
        const char *app_id, *as, *update;
    } cases[] = {
        {PARTNER_APP_ID, PARTNER_SERVER_HOST, PARTNER_SERVER_HOST},
        {BUILTIN_APP_ID, PRODUCT_AS_HOST, PRODUCT_UPDATE_HOST},
        {"CZZZZZZZZZZZZZZZZZZZ", SHARED_C_SERVER_HOST, SHARED_C_SERVER_HOST},
        {"cZZZZZZZZZZZZZZZZZZZ", SHARED_SERVER_HOST, SHARED_SERVER_HOST}, // case-sensitive
        {"r4tj8wq2lmx6zp9kd3va", SHARED_SERVER_HOST, SHARED_SERVER_HOST},
        {"", SHARED_SERVER_HOST, SHARED_SERVER_HOST},
    };
    local_defs defs;
    for (const auto &c : cases) {
        // Set by hand first, so each case proves that the selection replaces an earlier host and
        // does not pass on a leftover from the case before.
        defs.set_as_host("manual.example");
        defs.select_default_servers(c.app_id);
        EXPECT_EQ(defs.get_as_host(), c.as) << c.app_id;
        EXPECT_EQ(defs.get_update_host(), c.update) << c.app_id;
    }
    // The product's two hosts are distinct, the others shared.
    EXPECT_STRNE(PRODUCT_AS_HOST, PRODUCT_UPDATE_HOST);
}

// One thread replaces the host strings while the other copies them. Without locking in the table,
// a reader could see a string halfway through its replacement.
TEST(pathTableTest, HostsChangeWhileRead)
{
    local_defs defs;
    std::thread writer([&] {
        for (int i = 0; i < 5000; ++i) {
            defs.select_default_servers(i % 2 ? BUILTIN_APP_ID : PARTNER_APP_ID);
            defs.set_as_host("x.example");
        }
    });
    for (int i = 0; i < 5000; ++i) {
        std::string h = defs.get_as_host();
        // A read must give one of the complete values the writer sets, or the empty string if it
        // comes before the first write. A failed expectation does not leave the function, so the
        // join below is still reached.
        EXPECT_TRUE(h == PRODUCT_AS_HOST || h == PARTNER_SERVER_HOST || h == "x.example" || h.empty()) << h;
    }
    // Needed before the end of the scope: destroying a joinable thread terminates the program, and
    // the writer uses defs by reference.
    writer.join();
}

TEST(pathTableTest, ResourcesBesideExecutable)
{
    std::string res = local_defs::default_resources_dir();
    // The suffix has 16 characters. The size test comes first because size() - 16 would wrap
    // around for a shorter string, and it also requires a directory in front.
    EXPECT_TRUE(res.size() > 16 && res.compare(res.size() - 16, 16, "/../share/ostrel") == 0) << res;
}

} // namespace
