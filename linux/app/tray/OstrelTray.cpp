// OstrelTray: the tray program the autostart entry starts. An icon that
// shows the tunnel's state (connected, quiet, connecting, disconnected) in
// its colour and its title, with a menu to open the application, connect or
// disconnect, and quit, in the user's language. It holds its own daemon
// connection (the application's back end), so it tells the state while the
// window is closed; for a user outside the operator group it shows the
// machine's state read-only.
//
// The icon is a StatusNotifierItem (its menu exported over D-Bus), which
// the common desktops show; where no StatusNotifierWatcher runs on the
// session bus at start, it is a notification-area (XEmbed) icon instead.
//
// Once its autostart entry has been seen installed, it quits when the entry
// goes: that is how the application switches the tray off. Started by hand
// without the entry, it stays until quit from its menu. While it runs it
// holds its presence lock, by which the application knows this user's tray
// runs and starts no second one.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <string>

#include "backend/appConstants.h"
#include "backend/dataCenter.h"
#include "backend/processor.h"
#include "backend/serviceWorker.h"
#include "backend/trayPresence.h"
#include "trayTexts.h"

namespace {

constexpr const char *WATCHER = "org.kde.StatusNotifierWatcher";
constexpr guint CHECK_MS = 500;
constexpr int ICON_SIZE = 48;
constexpr trayTexts::state STATES[] = {trayTexts::state::noService, trayTexts::state::disconnected,
                                       trayTexts::state::connecting, trayTexts::state::connected,
                                       trayTexts::state::quiet};

// GDK's GL library is never used by a tray icon and costs most of the
// program's memory once loaded; set here, it is taken back from the
// application the menu starts.
bool gl_disabled_here = false;

struct tray {
    std::string agent;
    bool agent_seen = false;
    AppIndicator *indicator = nullptr; // a StatusNotifierItem, or
    GtkStatusIcon *icon = nullptr;     // the XEmbed icon where no watcher runs
    std::string icon_dir;              // the item's icons (a private folder)
    GtkWidget *heading = nullptr;      // the state in words, the menu's first line
    GtkWidget *toggle = nullptr;       // Connect or Disconnect
    GtkWidget *join = nullptr;         // for a user outside the group: how to join
    const trayTexts::table *texts = nullptr;
    std::string shown;
};

// The icon: the page's caption blue with a dot in the state's colour (the
// page's status dot colours).
GdkPixbuf *state_icon(trayTexts::state s)
{
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, ICON_SIZE, ICON_SIZE);
    cairo_t *cr = cairo_create(surface);
    const double r = ICON_SIZE * 0.18;
    cairo_new_sub_path(cr);
    cairo_arc(cr, ICON_SIZE - r, r, r, -G_PI / 2, 0);
    cairo_arc(cr, ICON_SIZE - r, ICON_SIZE - r, r, 0, G_PI / 2);
    cairo_arc(cr, r, ICON_SIZE - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0x1f / 255.0, 0x4e / 255.0, 0x79 / 255.0);
    cairo_fill(cr);
    trayTexts::rgb c = trayTexts::colour(s);
    cairo_arc(cr, ICON_SIZE / 2.0, ICON_SIZE / 2.0, ICON_SIZE * 0.28, 0, 2 * G_PI);
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
    cairo_fill(cr);
    cairo_destroy(cr);
    GdkPixbuf *pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, ICON_SIZE, ICON_SIZE);
    cairo_surface_destroy(surface);
    return pixbuf;
}

const char *icon_name(trayTexts::state s)
{
    switch (s) {
    case trayTexts::state::connected:
        return "ostrel-tray-connected";
    case trayTexts::state::quiet:
        return "ostrel-tray-quiet";
    case trayTexts::state::connecting:
        return "ostrel-tray-connecting";
    case trayTexts::state::noService:
        return "ostrel-tray-no-service";
    default:
        return "ostrel-tray-disconnected";
    }
}

// The item names its icons; the host reads them from this folder.
bool write_icons(tray *t)
{
    // The user's runtime folder, else (none, or not writable) the
    // temporary one; either way a folder of this user's alone.
    gchar *dir = g_build_filename(g_get_user_runtime_dir(), "ostrel-tray-XXXXXX", nullptr);
    if (!g_mkdtemp(dir)) {
        g_free(dir);
        dir = g_dir_make_tmp("ostrel-tray-XXXXXX", nullptr);
        if (!dir)
            return false;
    }
    t->icon_dir = dir;
    g_free(dir);
    for (trayTexts::state s : STATES) {
        GdkPixbuf *pixbuf = state_icon(s);
        std::string file = t->icon_dir + "/" + icon_name(s) + ".png";
        bool ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
        g_object_unref(pixbuf);
        if (!ok)
            return false;
    }
    return true;
}

void remove_icons(const tray &t)
{
    if (t.icon_dir.empty())
        return;
    for (trayTexts::state s : STATES)
        unlink((t.icon_dir + "/" + icon_name(s) + ".png").c_str());
    rmdir(t.icon_dir.c_str());
}

// The session bus where the desktop has one (its address, or the user's
// runtime folder's socket); never one started for this program (GLib would
// launch a bus of its own on X11 without them).
GDBusConnection *session_bus()
{
    const gchar *address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    gchar *socket = g_build_filename(g_get_user_runtime_dir(), "bus", nullptr);
    const bool known = (address && *address) || g_file_test(socket, G_FILE_TEST_EXISTS);
    g_free(socket);
    return known ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr;
}

// Whether a StatusNotifierWatcher owns its name on the session bus. The
// caller holds the bus for as long as the item lives: dropped here, the
// shared connection would close while the item takes it up again.
bool watcher_runs(GDBusConnection *bus)
{
    if (!bus)
        return false;
    GVariant *r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", WATCHER), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (r) {
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
    }
    return owned;
}

struct view {
    trayTexts::state state;
    uint32_t no_answer_s;
    bool managed; // refused by the daemon, its state shown read-only
};

view current_view()
{
    app::dataCenter &d = app::dataCenter::instance();
    const uint32_t quiet = d.noAnswerMs() / 1000;
    if (!d.connected() && d.notOperator() && d.watching())
        return {trayTexts::stateOf(true, d.status(), quiet), quiet, true};
    return {trayTexts::stateOf(d.connected(), d.status(), quiet), quiet, false};
}

void show_state(tray *t)
{
    view v = current_view();
    std::string text = trayTexts::describe(*t->texts, v.state, v.no_answer_s, v.managed);
    std::string key = text + (v.managed ? "/m" : "") + icon_name(v.state);
    if (key == t->shown)
        return;
    t->shown = key;
    std::string title = "Ostrel: " + text;
    if (t->indicator) {
        app_indicator_set_icon_full(t->indicator, icon_name(v.state), title.c_str());
        app_indicator_set_title(t->indicator, title.c_str());
    } else {
        GdkPixbuf *pixbuf = state_icon(v.state);
        gtk_status_icon_set_from_pixbuf(t->icon, pixbuf);
        g_object_unref(pixbuf);
        gtk_status_icon_set_tooltip_text(t->icon, title.c_str());
    }
    gtk_menu_item_set_label(GTK_MENU_ITEM(t->heading), text.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(t->toggle), trayTexts::toggleText(*t->texts, v.state));
    gtk_widget_set_sensitive(t->toggle, !v.managed && v.state != trayTexts::state::noService);
    gtk_widget_set_visible(t->join, v.managed);
}

gboolean tick(gpointer data)
{
    auto *t = static_cast<tray *>(data);
    bool present = g_file_test(t->agent.c_str(), G_FILE_TEST_EXISTS);
    if (t->agent_seen && !present) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    // Said once, on stderr: from here on the entry's removal ends this
    // program (whoever removes it can wait for this line).
    if (present && !t->agent_seen)
        g_printerr("OstrelTray: autostart entry seen: quits when it goes\n");
    t->agent_seen = t->agent_seen || present;
    show_state(t);
    return G_SOURCE_CONTINUE;
}

// The application beside this program (same bin folder), started without a shell.
void open_app(GtkMenuItem *, gpointer)
{
    gchar *self = g_file_read_link("/proc/self/exe", nullptr);
    if (!self)
        return;
    gchar *dir = g_path_get_dirname(self);
    gchar *app = g_build_filename(dir, "Ostrel", nullptr);
    gchar *argv[] = {app, nullptr};
    gchar **env = g_get_environ();
    if (gl_disabled_here)
        env = g_environ_unsetenv(env, "GDK_GL");
    g_spawn_async(nullptr, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
    g_strfreev(env);
    g_free(app);
    g_free(dir);
    g_free(self);
}

// Connect logs the saved account on with its saved password; while
// connecting or connected the item disconnects.
void toggle(GtkMenuItem *, gpointer data)
{
    auto *t = static_cast<tray *>(data);
    app::processor &p = app::processor::instance();
    view v = current_view();
    if (v.managed)
        return;
    switch (v.state) {
    case trayTexts::state::connected:
    case trayTexts::state::quiet:
    case trayTexts::state::connecting:
        p.disconnect();
        break;
    case trayTexts::state::disconnected: {
        std::string account = app::dataCenter::instance().texts().account;
        if (account.empty())
            open_app(nullptr, nullptr); // nothing saved: the window asks for it
        else
            p.buildTunnel(account, "");
        break;
    }
    default:
        break;
    }
    show_state(t);
}

void popup(GtkStatusIcon *icon, guint button, guint time, gpointer menu)
{
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

} // namespace

int main(int argc, char **argv)
{
    const int presence = app::holdTrayPresence();
    if (!g_getenv("GDK_GL"))
        gl_disabled_here = g_setenv("GDK_GL", "disable", FALSE);
    gtk_init(&argc, &argv);
    app::serviceWorker &worker = app::serviceWorker::instance();
    worker.start();

    tray t;
    t.agent = app::trayAgentPath();
    t.texts = &trayTexts::forLanguage(app::dataCenter::instance().language());
    GtkWidget *menu = gtk_menu_new();
    t.heading = gtk_menu_item_new_with_label("");
    gtk_widget_set_sensitive(t.heading, FALSE);
    t.join = gtk_menu_item_new_with_label(t.texts->notMember);
    gtk_widget_set_sensitive(t.join, FALSE);
    GtkWidget *open = gtk_menu_item_new_with_label(t.texts->open);
    t.toggle = gtk_menu_item_new_with_label(t.texts->connect);
    GtkWidget *quit = gtk_menu_item_new_with_label(t.texts->quit);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), t.heading);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), t.join);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), t.toggle);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_widget_show_all(menu);
    gtk_widget_hide(t.join);
    g_signal_connect(open, "activate", G_CALLBACK(open_app), nullptr);
    g_signal_connect(t.toggle, "activate", G_CALLBACK(toggle), &t);
    g_signal_connect(quit, "activate", G_CALLBACK(gtk_main_quit), nullptr);

    GDBusConnection *bus = session_bus();
    if (watcher_runs(bus) && write_icons(&t)) {
        t.indicator =
            app_indicator_new_with_path("ostrel", icon_name(trayTexts::state::disconnected),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, t.icon_dir.c_str());
        app_indicator_set_menu(t.indicator, GTK_MENU(menu));
        // A click on the item (where the host offers it) opens the window.
        app_indicator_set_secondary_activate_target(t.indicator, open);
        app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_ACTIVE);
    } else {
        t.icon = gtk_status_icon_new();
        gtk_status_icon_set_title(t.icon, "Ostrel");
        g_signal_connect(t.icon, "popup-menu", G_CALLBACK(popup), menu);
        g_signal_connect(t.icon, "activate",
                         G_CALLBACK(+[](GtkStatusIcon *, gpointer) { open_app(nullptr, nullptr); }), nullptr);
    }

    tick(&t);
    g_timeout_add(CHECK_MS, tick, &t);
    gtk_main();
    worker.stop();
    worker.join();
    if (t.indicator)
        g_object_unref(t.indicator);
    if (t.icon)
        g_object_unref(t.icon);
    remove_icons(t);
    if (bus)
        g_object_unref(bus);
    if (presence >= 0)
        close(presence);
    return 0;
}
