// trayHost: a notification area for the tests (Xvfb has none). It owns the
// screen's system-tray selection, announces itself, and embeds every icon
// that asks to dock (XEmbed) in a row of its window, titled "Tray host".
// Prints READY once it owns the selection.
#include <cstdio>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

namespace {

constexpr long SYSTEM_TRAY_REQUEST_DOCK = 0;
constexpr int ICON_SIZE = 48;

GtkWidget *row = nullptr;
// Holds None until main interns the atom, which happens before the filter that compares against it
// is installed.
Atom opcode = None;

// Sees the tray window's X events before GTK handles them. A dock request carries its opcode in
// data.l[1] and the icon's window id in data.l[2]; everything else is passed on to GTK.
GdkFilterReturn on_event(GdkXEvent *xevent, GdkEvent *, gpointer)
{
    auto *e = static_cast<XEvent *>(xevent);
    if (e->type != ClientMessage || e->xclient.message_type != opcode ||
        e->xclient.data.l[1] != SYSTEM_TRAY_REQUEST_DOCK)
        return GDK_FILTER_CONTINUE;
    GtkWidget *socket = gtk_socket_new();
    gtk_widget_set_size_request(socket, ICON_SIZE, ICON_SIZE);
    gtk_box_pack_start(GTK_BOX(row), socket, FALSE, FALSE, 0);
    gtk_widget_show(socket);
    // The socket must already sit inside the toplevel window when it takes a foreign window id, so
    // packing comes first.
    gtk_socket_add_id(GTK_SOCKET(socket), static_cast<Window>(e->xclient.data.l[2]));
    return GDK_FILTER_REMOVE;
}

} // namespace

int main(int argc, char **argv)
{
    gtk_init(&argc, &argv);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tray host");
    gtk_window_set_default_size(GTK_WINDOW(window), 4 * ICON_SIZE, ICON_SIZE);
    row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_container_add(GTK_CONTAINER(window), row);
    // Showing the window also realizes it; until then it has no GdkWindow, and so no X id to own
    // the selection with.
    gtk_widget_show_all(window);

    GdkWindow *gdk = gtk_widget_get_window(window);
    Display *display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    Window self = GDK_WINDOW_XID(gdk);
    Window root = DefaultRootWindow(display);
    char name[32];
    // The selection is per screen: screen 0 gives "_NET_SYSTEM_TRAY_S0".
    snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", DefaultScreen(display));
    Atom selection = XInternAtom(display, name, False);
    opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    // Installed before ownership is taken, so a dock request sent as soon as the tray is visible
    // finds its handler.
    gdk_window_add_filter(gdk, on_event, nullptr);
    XSetSelectionOwner(display, selection, self, CurrentTime);
    // Setting the owner reports no outcome, so it is read back from the server.
    if (XGetSelectionOwner(display, selection) != self) {
        fprintf(stderr, "trayHost: the tray selection is taken\n");
        return 1;
    }
    XClientMessageEvent manager = {};
    manager.type = ClientMessage;
    manager.window = root;
    manager.message_type = XInternAtom(display, "MANAGER", False);
    manager.format = 32;
    manager.data.l[0] = CurrentTime;
    manager.data.l[1] = static_cast<long>(selection);
    manager.data.l[2] = static_cast<long>(self);
    // Sent to the root window under StructureNotifyMask, where clients waiting for a tray listen.
    XSendEvent(display, root, False, StructureNotifyMask, reinterpret_cast<XEvent *>(&manager));
    XFlush(display);
    printf("READY\n");
    // gtk_main blocks from here on, so a READY left in a pipe's buffer would not reach the reader.
    fflush(stdout);
    gtk_main();
    return 0;
}
