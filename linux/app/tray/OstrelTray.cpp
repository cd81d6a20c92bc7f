// OstrelTray: the tray program the autostart entry starts. An icon in the
// notification area that shows the tunnel's state (connected, connecting,
// disconnected) in its colour and tooltip, with a menu to open the
// application, connect or disconnect, and quit, in the user's language. It
// holds its own daemon connection (the application's back end), so it tells
// the state while the window is closed. Once its autostart entry has been
// seen installed, it quits when the entry goes: that is how the application
// switches the tray off. Started by hand without the entry, it stays until
// quit from its menu.
#include <gtk/gtk.h>

#include <string>

#include "backend/dataCenter.h"
#include "backend/processor.h"
#include "backend/serviceWorker.h"
#include "trayTexts.h"

namespace {

constexpr const char *AGENT_FILE = "example.ostrel.ostrel.agent.desktop";
constexpr guint CHECK_MS = 500;
constexpr int ICON_SIZE = 48;

std::string agent_path()
{
    gchar *p = g_build_filename(g_get_user_config_dir(), "autostart", AGENT_FILE, nullptr);
    std::string s(p);
    g_free(p);
    return s;
}

struct tray {
    std::string agent;
    bool agent_seen = false;
    GtkStatusIcon *icon = nullptr;
    GtkWidget *toggle = nullptr; // Connect or Disconnect
    const trayTexts::table *texts = nullptr;
    trayTexts::state shown = trayTexts::state::unknown;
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

trayTexts::state current_state()
{
    app::dataCenter &d = app::dataCenter::instance();
    return trayTexts::stateOf(d.connected(), d.status());
}

void show_state(tray *t)
{
    trayTexts::state s = current_state();
    if (s == t->shown)
        return;
    t->shown = s;
    GdkPixbuf *pixbuf = state_icon(s);
    gtk_status_icon_set_from_pixbuf(t->icon, pixbuf);
    g_object_unref(pixbuf);
    std::string tip = std::string("Ostrel: ") + trayTexts::stateText(*t->texts, s);
    gtk_status_icon_set_tooltip_text(t->icon, tip.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(t->toggle), trayTexts::toggleText(*t->texts, s));
    gtk_widget_set_sensitive(t->toggle, s != trayTexts::state::noService);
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
    g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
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
    switch (current_state()) {
    case trayTexts::state::connected:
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
    gtk_init(&argc, &argv);
    app::serviceWorker &worker = app::serviceWorker::instance();
    worker.start();

    tray t;
    t.agent = agent_path();
    t.texts = &trayTexts::forLanguage(app::dataCenter::instance().language());
    t.icon = gtk_status_icon_new();
    gtk_status_icon_set_title(t.icon, "Ostrel");
    GtkWidget *menu = gtk_menu_new();
    GtkWidget *open = gtk_menu_item_new_with_label(t.texts->open);
    t.toggle = gtk_menu_item_new_with_label(t.texts->connect);
    GtkWidget *quit = gtk_menu_item_new_with_label(t.texts->quit);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), t.toggle);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_widget_show_all(menu);
    g_signal_connect(open, "activate", G_CALLBACK(open_app), nullptr);
    g_signal_connect(t.toggle, "activate", G_CALLBACK(toggle), &t);
    g_signal_connect(quit, "activate", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(t.icon, "popup-menu", G_CALLBACK(popup), menu);
    g_signal_connect(t.icon, "activate",
                     G_CALLBACK(+[](GtkStatusIcon *, gpointer) { open_app(nullptr, nullptr); }), nullptr);

    tick(&t);
    g_timeout_add(CHECK_MS, tick, &t);
    gtk_main();
    worker.stop();
    worker.join();
    g_object_unref(t.icon);
    return 0;
}
