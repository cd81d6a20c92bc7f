/*
 * Ties the user's tray program to its autostart entry. showTrayIcon copies the shipped entry into
 * place and starts the tray from that copy, or straight from bin_dir when that does not work;
 * hideTrayIcon only deletes the entry. Neither tells its caller about a failure.
 */
#include "trayAgent.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib/gstdio.h>

#include "backend/appConstants.h"
#include "backend/trayPresence.h"
#include "processEnvironment.h"

namespace trayAgent {

bool trayRunning()
{
    return app::trayPresent();
}

namespace {

bool copy_file(const std::string &from, const std::string &to)
{
    gchar *data = nullptr;
    gsize len = 0;
    // On failure GLib leaves data null, so there is nothing to free on this path.
    if (!g_file_get_contents(from.c_str(), &data, &len, nullptr))
        return false;
    // Written whole by rename: a tray watching the entry never sees it missing.
    bool ok = g_file_set_contents(to.c_str(), data, static_cast<gssize>(len), nullptr);
    g_free(data);
    return ok;
}

void start_tray(const std::string &entry, const std::string &bin_dir)
{
    GDesktopAppInfo *info = g_desktop_app_info_new_from_filename(entry.c_str());
    bool started = false;
    if (info) {
        GAppLaunchContext *context = processEnvironment::launchContext();
        // A failed launch leaves started false, just like an entry that does not load, and both
        // lead to the fallback below.
        started = g_app_info_launch(G_APP_INFO(info), nullptr, context, nullptr);
        g_object_unref(context);
        g_object_unref(info);
    }
    if (!started) {
        // The entry's program is not on PATH: the tray beside this program.
        gchar *program = g_build_filename(bin_dir.c_str(), TRAY_PROGRAM, nullptr);
        gchar *argv[] = {program, nullptr};
        gchar **env = processEnvironment::forChildren();
        g_spawn_async(nullptr, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
        g_strfreev(env);
        g_free(program);
    }
}

} // namespace

void showTrayIcon(const std::string &resource_dir, const std::string &bin_dir)
{
    const std::string installed = app::trayAgentPath();
    gchar *folder = g_path_get_dirname(installed.c_str());
    g_mkdir_with_parents(folder, 0700);
    g_free(folder);
    gchar *shipped = g_build_filename(resource_dir.c_str(), app::trayAgentFileName().c_str(), nullptr);
    // The copy has to come before the start, because start_tray reads the installed file; when the
    // copy fails, nothing is started.
    bool installed_ok = copy_file(shipped, installed);
    g_free(shipped);
    if (installed_ok && !trayRunning())
        start_tray(installed, bin_dir);
}

void hideTrayIcon()
{
    g_unlink(app::trayAgentPath().c_str());
}

} // namespace trayAgent
