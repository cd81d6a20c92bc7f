// OstrelTray: the tray program the autostart entry starts. An icon in the
// notification area with a menu (open the application, quit). Once its
// autostart entry has been seen installed, it quits when the entry goes: that
// is how the application switches the tray off. Started by hand without the
// entry, it stays until quit from its menu.
#include <gtk/gtk.h>

#include <string>

namespace {

constexpr const char *AGENT_FILE = "example.ostrel.ostrel.agent.desktop";
constexpr guint CHECK_MS = 500;

std::string agent_path()
{
    gchar *p = g_build_filename(g_get_user_config_dir(), "autostart", AGENT_FILE, nullptr);
    std::string s(p);
    g_free(p);
    return s;
}

struct agentWatch {
    std::string path;
    bool seen = false;
};

gboolean check_agent(gpointer data)
{
    auto *w = static_cast<agentWatch *>(data);
    bool present = g_file_test(w->path.c_str(), G_FILE_TEST_EXISTS);
    if (w->seen && !present) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    w->seen = w->seen || present;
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

void popup(GtkStatusIcon *icon, guint button, guint time, gpointer menu)
{
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

} // namespace

int main(int argc, char **argv)
{
    gtk_init(&argc, &argv);
    agentWatch watch{agent_path()};

    GtkStatusIcon *icon = gtk_status_icon_new_from_icon_name("network-vpn");
    gtk_status_icon_set_title(icon, "Ostrel");
    gtk_status_icon_set_tooltip_text(icon, "Ostrel");
    GtkWidget *menu = gtk_menu_new();
    GtkWidget *open = gtk_menu_item_new_with_label("Open Ostrel");
    GtkWidget *quit = gtk_menu_item_new_with_label("Quit");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_widget_show_all(menu);
    g_signal_connect(open, "activate", G_CALLBACK(open_app), nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(popup), menu);
    g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon *, gpointer) { open_app(nullptr, nullptr); }),
                     nullptr);

    check_agent(&watch);
    g_timeout_add(CHECK_MS, check_agent, &watch);
    gtk_main();
    g_object_unref(icon);
    return 0;
}
