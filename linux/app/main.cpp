// Ostrel: the desktop application. Starts the back-end worker that keeps the
// daemon connection, then runs the window; a second launch shows the first
// instance's window and leaves.
#include <cstring>

#include <gtk/gtk.h>

#include "AppDelegate.h"
#include "backend/serviceWorker.h"

int main(int argc, char **argv)
{
    const gint64 started_us = g_get_monotonic_time();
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
        g_signal_connect(application, "activate",
                         G_CALLBACK(+[](GApplication *, gpointer d) { static_cast<AppDelegate *>(d)->activate(); }),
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
