// Ostrel: the desktop application. Starts the back-end worker that keeps the
// daemon connection, then runs the window; a second launch shows the first
// instance's window and leaves.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include <gtk/gtk.h>

#include "AppDelegate.h"
#include "backend/serviceWorker.h"
#include "processEnvironment.h"

namespace {

// When the process began, on GLib's monotonic clock: the start-up figures
// count from the launch (loading the libraries included), not from main.
// The kernel gives the start in clock ticks since boot; now, if unreadable.
gint64 process_start_us()
{
    const gint64 now = g_get_monotonic_time();
    char buf[1024];
    FILE *f = fopen("/proc/self/stat", "r");
    if (!f)
        return now;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')');
    unsigned long long ticks = 0;
    // After the name: state and 18 more fields, then the start time.
    if (!p ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
               &ticks) != 1)
        return now;
    timespec boot;
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const long hz = sysconf(_SC_CLK_TCK);
    const gint64 age_us = (static_cast<gint64>(boot.tv_sec) * 1000000 + boot.tv_nsec / 1000) -
                          static_cast<gint64>(ticks) * 1000000 / hz;
    return age_us > 0 && age_us < 60 * G_USEC_PER_SEC ? now - age_us : now;
}

} // namespace

int main(int argc, char **argv)
{
    const gint64 started_us = process_start_us();
    processEnvironment::lighten();
    // Started by a WebDriver: automation on, and no single-instance handover.
    bool automation = false;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--automation") == 0)
            automation = true;
    // Window placement and the caption drag need X11 (XWayland on Wayland).
    gdk_set_allowed_backends("x11");

    app::serviceWorker &worker = app::serviceWorker::instance();
    // The worker's head start on the daemon connection runs beside the
    // window's start (the page takes longer than that to load), not before it.
    worker.start();

    GtkApplication *application = gtk_application_new(
        "example.ostrel.Ostrel", automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
    int status;
    {
        AppDelegate delegate(application, automation, started_us);
        g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication *, gpointer d) {
                             static_cast<AppDelegate *>(d)->activate();
                         }),
                         &delegate);
        // Our own options are read above; GApplication sees none of them.
        char *args[] = {argv[0], nullptr};
        status = g_application_run(G_APPLICATION(application), 1, args);
    }
    worker.stop();
    worker.join();
    g_object_unref(application);
    return status;
}
