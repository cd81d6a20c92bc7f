#include "processEnvironment.h"

namespace processEnvironment {

namespace {

// Each saves resident memory of the connected, idle application (RSS,
// measured with window.sh idle): GDK's GL context and WebKit's DMA-BUF
// renderer in this process (about 6 MiB together; the page is drawn
// without hardware acceleration anyway), and JavaScript's JIT compilers
// (about 7 MiB in the web process; the page runs little script, once a
// second).
constexpr const char *LIGHT[][2] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"JSC_useJIT", "false"},
};
constexpr size_t COUNT = sizeof LIGHT / sizeof LIGHT[0];

// Which of them this process set (and so takes back from its children).
bool set_here[COUNT];

} // namespace

void lighten()
{
    for (size_t i = 0; i < COUNT; ++i)
        if (!g_getenv(LIGHT[i][0]))
            set_here[i] = g_setenv(LIGHT[i][0], LIGHT[i][1], FALSE);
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
