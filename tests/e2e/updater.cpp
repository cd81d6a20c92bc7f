// Drives the updater inside a test namespace the way the daemon wires it:
// the path table, the Linux OS interface, the central state and the update
// workers. One command a line on standard input, one answer line on standard
// output, the log on standard error; update events are appended to
// /tmp/events, one message a line.
//
//   check        sets the check-now flag and answers once the check ran
//   check_nowait sets the check-now flag and answers at once
//   info         the update record: {"version","weburl","ignore_ver"}
//   quit         stops the workers and ends
//
// Options: --res DIR (the resources directory: the CA file), --allow BYTES
// (a platform's allowed download size; 0 as in the base class). SIGTERM stops
// the workers like the daemon's shutdown does.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "control/controlCenter.h"
#include "control/controlUpdateContext.h"
#include "control/dataCenter.h"
#include "controlParts.h"
#include "foundation/logger.h"
#include "local_defs.h"
#include "logSinks.h"
#include "osInterface.h"
#include "services/eventsCenter.h"
#include "services/updateManagerBase.h"

namespace {

using testutil::stderrSink;

// A platform's hooks: an allowed size from the command line, and an upgrade
// step that only reports what it was handed.
class driverUpdater : public updateManagerBase {
public:
    uint32_t allow = 0;
    uint32_t get_allowed_size() override { return allow; }
    int _upgrade_type1() override
    {
        for (const auto &f : get_files())
            OLOG(LL_D, LM_UPDATE, "upgrade sees %s %s", f.filename.c_str(),
                 _file_md5_hex(get_working_dir() + "/" + f.filename).c_str());
        return 0;
    }
};

void reply(const std::string &line)
{
    std::cout << line << std::endl;
}

} // namespace

int main(int argc, char **argv)
{
    std::string res_dir = "/etc/Ostrel";
    uint32_t allow = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--res"))
            res_dir = argv[i + 1];
        else if (!std::strcmp(argv[i], "--allow"))
            allow = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    curl_global_init(CURL_GLOBAL_ALL);

    // SIGTERM is taken by one thread with sigwait: block it everywhere first.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    static stderrSink sink;
    static local_defs defs;
    static osInterface os;
    static driverUpdater updater;
    defs.config_dir = OSTREL_CONFIG_DIR;
    defs.res_dir = res_dir;
    defs.select_default_servers(BUILTIN_APP_ID);
    dataCenter &data = dataCenter::instance();
    data.set_local_defs(&defs);
    data.set_partner_id(BUILTIN_PARTNER_ID);
    data.set_app_id(BUILTIN_APP_ID);
    os.set_device_class(0x30041);
    controlCenter::instance().set_os(&os);
    logger &log = logger_instance();
    log.set_file_output(false);
    log.set_sink(&sink);
    log.set_module_mask(0xFFFFFFFFu);
    log.set_threshold(LL_D);

    updater.allow = allow;
    static controlUpdateContext update_context(dataCenter::instance(), controlCenter::instance(),
                                               eventsCenter::instance());
    updater.set_context(&update_context);
    // As the daemon's main loop wires it: a check-now request wakes the
    // check worker.
    dataCenter::instance().set_update_check_wake([] { updater.check_now_wake(); });
    if (!updater.start()) {
        reply("err start");
        return 1;
    }

    std::atomic<bool> done{false};
    std::thread events([&] {
        std::string text;
        while (!done.load()) {
            if (!eventsCenter::instance().wait_event(text, 100))
                continue;
            FJson record;
            FJsonReader reader;
            std::ofstream out("/tmp/events", std::ios::app);
            if (reader.parse(text, record))
                out << record["event"].asInt() << " " << record["message"].toString() << std::endl;
        }
    });
    auto shutdown = [&] {
        updater.stop();
        updater.wait_stop();
        OLOG(LL_I, LM_CTL, "service stopped.");
        done = true;
        events.join();
    };
    std::thread signals([&] {
        int sig = 0;
        sigwait(&term, &sig);
        OLOG(LL_I, LM_CTL, "received exit signal. ");
        shutdown();
        // Not fflush(nullptr): that would wait for stdin, which the main
        // thread holds while it reads.
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    });
    signals.detach();

    reply("pid " + std::to_string(::getpid()));
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "check" || line == "check_nowait") {
            data.set_update_check_now(true);
            if (line == "check") {
                for (int i = 0; i < 1200 && data.get_update_check_now(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // The event thread writes what the check queued.
                while (eventsCenter::instance().pending() != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                reply(data.get_update_check_now() ? "err check still running" : "ok");
            } else {
                reply("ok");
            }
        } else if (line == "info") {
            updateInfo info = data.get_update_info();
            FJson o(JT_OBJECT);
            o["version"] = info.new_version;
            o["weburl"] = info.weburl;
            o["ignore_ver"] = info.ignore_ver;
            reply("ok " + o.toString());
        } else if (line == "quit") {
            break;
        } else {
            reply("err unknown command");
        }
    }
    shutdown();
    reply("ok");
    return 0;
}
