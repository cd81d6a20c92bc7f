// The daemon as a test entry builds it: the product's assembly and main loop,
// with the features the product entry leaves off taken from the environment.
//   REG_AS_HOST      AS host in place of the built-in one
//   REG_AUTO=1       register the device before the services start
//   REG_LIST=PATH    reload the domain list file PATH once a second
//   REG_PROBE=NAMES  comma-separated names; each pass of the main loop writes
//                    "name=answer" lines of the domain list's Match to
//                    REG_PROBE_OUT
//   REG_LC=KEY;TYPE;LEVEL;INDEX;SERVER;PORT
//                    start the log channel at the first pass of the main loop
//                    (what the AS push does in the product)
//   REG_LC_GO=PATH   start it instead when the file PATH appears: as many
//                    times as the number in it says (1 when none), the file
//                    removed
//   REG_TUN=VIP      at the first pass, stand in for a session's tunnel: the
//                    tunnel device open with VIP/24 and the OS worker running
//                    (route messages are acted on), stopped after the loop
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "control/dataCenter.h"
#include "control/serverInterface.h"
#include "daemonRoot.h"

namespace {

void start_channel(LogChannelBase *channel, int times)
{
    const char *spec = getenv("REG_LC");
    if (!spec || !channel)
        return;
    std::vector<std::string> f;
    std::stringstream in(spec);
    for (std::string part; std::getline(in, part, ';');)
        f.push_back(part);
    if (f.size() != 6)
        return;
    // The AS's object, started the way the AS session starts it (the port
    // as the AS names it).
    FJson info(JT_OBJECT);
    info["lc_key"] = f[0];
    info["lc_type"] = uint32_t(std::stoul(f[1]));
    info["log_level"] = uint32_t(std::stoul(f[2]));
    info["log_index"] = f[3];
    info["lc_server"] = f[4];
    info["lc_port"] = uint32_t(std::stoul(f[5]));
    for (int i = 0; i < times; ++i)
        as_start_log_channel(channel, info);
}

// The number of starts the trigger file asks for; 0 while it is absent.
int channel_trigger()
{
    const char *path = getenv("REG_LC_GO");
    if (!path)
        return 0;
    FILE *f = fopen(path, "re");
    if (!f)
        return 0;
    char text[16] = {};
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    char *end = nullptr;
    long times = strtol(text, &end, 10);
    if (end == text || times < 1 || times > 10)
        times = 1;
    unlink(path);
    return static_cast<int>(times);
}

bool tunnel_up = false;

void stand_in_tunnel(runContext *ctx)
{
    const char *vip = getenv("REG_TUN");
    if (!vip || !ctx->tun || !ctx->os)
        return;
    ipAddress own{}, mask{}, gateway{};
    if (!ip_from_string(own, vip) || ctx->tun->open() != 0)
        return;
    ip_from_string(mask, "255.255.255.0");
    gateway = own;
    gateway.addr[3] = 1;
    dataCenter::instance().set_vip_and_mask(own, mask);
    dataCenter::instance().set_virtual_gateway(gateway);
    tunnel_up = ctx->os->start();
}

void write_probes()
{
    const char *names = getenv("REG_PROBE");
    const char *out = getenv("REG_PROBE_OUT");
    if (!names || !out)
        return;
    std::string text;
    std::stringstream in(names);
    for (std::string name; std::getline(in, name, ',');)
        text += name + "=" + std::to_string(int(dataCenter::instance().proxy_list().Match(name))) + "\n";
    const std::string tmp = std::string(out) + ".tmp";
    if (FILE *f = fopen(tmp.c_str(), "we")) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        rename(tmp.c_str(), out);
    }
}

bool keep_running(runContext *ctx)
{
    write_probes();
    static bool first_pass = true;
    if (first_pass) {
        first_pass = false;
        stand_in_tunnel(ctx);
        if (!getenv("REG_LC_GO"))
            start_channel(ctx->log_channel, 1);
    }
    if (int times = channel_trigger())
        start_channel(ctx->log_channel, times);
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    daemonParts &parts = assemble_daemon();
    if (const char *host = getenv("REG_AS_HOST"))
        parts.defs.set_as_host(host);

    runContext &context = parts.context;
    const char *auto_reg = getenv("REG_AUTO");
    context.auto_register = auto_reg && std::string(auto_reg) == "1";
    if (const char *list = getenv("REG_LIST")) {
        context.reload_list = true;
        context.list_file = list;
    }
    context.keep_running = keep_running;
    const int rc = run(context, argc, argv);
    if (tunnel_up) {
        parts.os.stop();
        parts.os.wait_stoped();
    }
    return rc;
}
