/*
 * Lets the user drag the window by a caption rectangle inside its content widget. A press inside
 * the caption stores the pointer's offset and starts a drag, each motion places the window so that
 * this offset stays under the pointer, and a release ends the drag. Until setCaptionRect has been
 * called, no press starts one.
 */
#include "MoveableWindow.h"

MoveableWindow::MoveableWindow(GtkWindow *window, GtkWidget *content) : _window(window)
{
    gtk_widget_add_events(content, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(content, "button-press-event", G_CALLBACK(_on_press), this);
    g_signal_connect(content, "button-release-event", G_CALLBACK(_on_release), this);
    g_signal_connect(content, "motion-notify-event", G_CALLBACK(_on_motion), this);
}

void MoveableWindow::setCaptionRect(int x, int y, int width, int height)
{
    rect_caption = {x, y, width, height};
    has_caption = true;
}

// The right and bottom edges are exclusive: a caption at x 0 with width 200 takes x from 0 up to,
// but not including, 200.
bool MoveableWindow::shouldTrack(double x, double y) const
{
    return has_caption && x >= rect_caption.x && x < rect_caption.x + rect_caption.width &&
           y >= rect_caption.y && y < rect_caption.y + rect_caption.height;
}

gboolean MoveableWindow::_on_press(GtkWidget *, GdkEventButton *event, gpointer p)
{
    auto *self = static_cast<MoveableWindow *>(p);
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY &&
        self->shouldTrack(event->x, event->y)) {
        self->initialLocation[0] = event->x;
        self->initialLocation[1] = event->y;
        self->tracking = true;
    }
    return FALSE;
}

gboolean MoveableWindow::_on_release(GtkWidget *, GdkEventButton *event, gpointer p)
{
    if (event->button == GDK_BUTTON_PRIMARY)
        static_cast<MoveableWindow *>(p)->tracking = false;
    return FALSE;
}

gboolean MoveableWindow::_on_motion(GtkWidget *, GdkEventMotion *event, gpointer p)
{
    auto *self = static_cast<MoveableWindow *>(p);
    // Motion without the primary button held moves nothing, even while tracking is still set.
    if (!self->tracking || !(event->state & GDK_BUTTON1_MASK))
        return FALSE;
    // Screen position minus the stored offset: pressed at (40, 10), with the pointer now at (500,
    // 300), the window goes to (460, 290).
    int x = static_cast<int>(event->x_root - self->initialLocation[0]);
    int y = static_cast<int>(event->y_root - self->initialLocation[1]);
    // Upwards the window stops with its top edge on the main screen's top edge.
    GdkDisplay *display = gtk_widget_get_display(GTK_WIDGET(self->_window));
    GdkMonitor *monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display)
        monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle screen = {0, 0, 0, 0};
    if (monitor)
        gdk_monitor_get_geometry(monitor, &screen);
    if (y < screen.y)
        y = screen.y;
    gtk_window_move(self->_window, x, y);
    return FALSE;
}
