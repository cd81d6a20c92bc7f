// The desktop application's script bridge: list queries over 1000 devices
// (time and time under the device-list lock, filters against the empty one),
// then, when run as root with Xvfb and WebKitGTK's WebDriver at hand, the
// window's own figures (tests/app/window.sh bench): 1000 view.getStatus()
// beside 1000 synchronous XHRs of a zip: entry of the same size, and
// view.buildTunnel's time beyond the peer's reply delay; and in a network
// of 10,000 devices (window.sh devices) the Devices tab's click to its rows
// and the CPU of the application and its web processes at one device change
// a second. Prints figures; asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "backend/dataCenter.h"
#include "bridgeLists.h"
#include "uiPassword.h"

namespace {

using clk = std::chrono::steady_clock;

double seconds_since(clk::time_point t0)
{
    return std::chrono::duration<double>(clk::now() - t0).count();
}

std::vector<app::deviceRecord> devices(unsigned n)
{
    std::vector<app::deviceRecord> v;
    for (unsigned i = 0; i < n; ++i) {
        app::deviceRecord d;
        d.kind = i % 10 == 0 ? app::DK_SMARTNODE : i % 25 == 1 ? app::DK_GATEWAY : app::DK_DEVICE;
        d.id = "id" + std::to_string(i);
        d.name = "host-" + std::to_string(i) + (i % 7 == 0 ? "-lab" : "-office");
        d.owner = "owner" + std::to_string(i % 13) + "@example.test";
        d.domain = "d" + std::to_string(i) + ".example.test";
        d.vip = "10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
        d.version = "3.0.0." + std::to_string(1800 + i % 50);
        v.push_back(d);
    }
    return v;
}

} // namespace

int main()
{
    app::dataCenter &dc = app::dataCenter::instance();
    dc.setDevices(devices(1000));
    const int rounds = 200;
    double base_total = 0, base_lock = 0;
    printf("getDevices over 1000 devices, mask 7, %d calls each (the list is copied under its lock, "
           "filtered outside it)\n",
           rounds);
    for (const char *filter : {"", "ab", "(a+)+$"}) {
        double lock = 0;
        size_t bytes = 0;
        const auto t0 = clk::now();
        for (int i = 0; i < rounds; ++i) {
            const auto l0 = clk::now();
            std::vector<app::deviceRecord> copy = dc.devices();
            lock += seconds_since(l0);
            bytes += bridgeLists::getDevices(copy, filter, 7).toString().size();
        }
        const double total = seconds_since(t0);
        if (!*filter) {
            base_total = total;
            base_lock = lock;
        }
        printf("  filter %-8s %8.1f us a call, %6.1f us under the lock, reply %zu bytes; "
               "ratios to \"\": time %.2f, lock %.2f\n",
               *filter ? filter : "\"\"", total / rounds * 1e6, lock / rounds * 1e6, bytes / rounds,
               total / base_total, lock / base_lock);
    }
    fflush(stdout);

    if (geteuid() != 0) {
        printf("window figures: skipped (needs root for the test namespace)\n");
        return 0;
    }
    setenv("OSTREL_SOURCE_DIR", OSTREL_SOURCE_DIR, 0);
    setenv("OSTREL_BINARY_DIR", OSTREL_BINARY_DIR, 0);
    setenv("OSTREL_APP_PREFIX", OSTREL_BINARY_DIR "/app", 0);
    setenv("OSTREL_UI_PASSWORD", OSTREL_UI_PASSWORD, 0);
    for (const char *group : {"bench", "devices"}) {
        const std::string command = std::string("bash " OSTREL_SOURCE_DIR "/tests/app/window.sh ") + group +
                                    " 2>&1 | grep -v '^ok\\|failed$'";
        int rc = std::system(command.c_str());
        if (rc != 0)
            printf("window figures (%s): skipped (exit %d)\n", group, rc);
    }
    return 0;
}
