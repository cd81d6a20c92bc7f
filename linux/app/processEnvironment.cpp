#include "processEnvironment.h"

namespace processEnvironment {

namespace {

// Each saves resident memory of the connected, idle application (RSS,
// measured with window.sh idle): GDK's GL context and WebKit's DMA-BUF
// renderer in this process (about 6 MiB together; the page is drawn
// without hardware acceleration anyway), and JavaScript's JIT compilers
// (about 7 MiB in the web process; the page runs little script, once a
// second). The render device named in advance spares this process WebKit's
// question to EGL for it in the first page load, which loads the system's
// GL driver (and its compiler library) here: about 24 MiB PSS, and 0.17 s
// of this process's main thread (beside the web process's start, so the
// page comes only 40-60 ms sooner on a machine with cores to spare). The
// page is drawn in software and handed over in shared memory (no DMA-BUF
// renderer, hardware acceleration never), so the device named matters
// little: the first render node, or /dev/null where there is none.
constexpr const char *LIGHT[][2] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"JSC_useJIT", "false"},
    {"WEBKIT_WEB_RENDER_DEVICE_FILE", nullptr}, // render_device()
};
constexpr size_t COUNT = sizeof LIGHT / sizeof LIGHT[0];

// Which of them this process set (and so takes back from its children).
bool set_here[COUNT];

// The lowest-numbered /dev/dri/renderD<N>, else /dev/null. Free with g_free.
gchar *render_device()
{
    GDir *dir = g_dir_open("/dev/dri", 0, nullptr);
    gchar *best = nullptr;
    guint64 best_n = 0;
    for (const gchar *name; dir && (name = g_dir_read_name(dir));) {
        guint64 n = 0;
        if (g_str_has_prefix(name, "renderD") &&
            g_ascii_string_to_unsigned(name + 7, 10, 0, G_MAXUINT32, &n, nullptr) && (!best || n < best_n)) {
            g_free(best);
            best = g_build_filename("/dev/dri", name, nullptr);
            best_n = n;
        }
    }
    if (dir)
        g_dir_close(dir);
    return best ? best : g_strdup("/dev/null");
}

} // namespace

void lighten()
{
    for (size_t i = 0; i < COUNT; ++i) {
        if (g_getenv(LIGHT[i][0]))
            continue;
        gchar *computed = LIGHT[i][1] ? nullptr : render_device();
        set_here[i] = g_setenv(LIGHT[i][0], computed ? computed : LIGHT[i][1], FALSE);
        g_free(computed);
    }
}

GAppLaunchContext *launchContext()
{
    GAppLaunchContext *context = g_app_launch_context_new();
    for (size_t i = 0; i < COUNT; ++i)
        if (set_here[i])
            g_app_launch_context_unsetenv(context, LIGHT[i][0]);
    return context;
}

gchar **forChildren()
{
    gchar **env = g_get_environ();
    for (size_t i = 0; i < COUNT; ++i)
        if (set_here[i])
            env = g_environ_unsetenv(env, LIGHT[i][0]);
    return env;
}

} // namespace processEnvironment
