#pragma once
// The application's borderless window, dragged by the caption rectangle the
// page declares. Presses reach the page as well: the handlers only watch.

#include <gtk/gtk.h>

class MoveableWindow {
public:
    // Wraps `window`; `content` is the widget whose pointer events are watched.
    MoveableWindow(GtkWindow *window, GtkWidget *content);

    // The caption in page coordinates (origin top-left, as GTK's).
    void setCaptionRect(int x, int y, int width, int height);
    bool shouldTrack(double x, double y) const;
    GtkWindow *window() const { return _window; }

private:
    static gboolean _on_press(GtkWidget *, GdkEventButton *event, gpointer self);
    static gboolean _on_release(GtkWidget *, GdkEventButton *event, gpointer self);
    static gboolean _on_motion(GtkWidget *, GdkEventMotion *event, gpointer self);

    GtkWindow *_window;
    double initialLocation[2] = {0, 0}; // pointer in the window when the drag began
    bool tracking = false;
    bool has_caption = false;
    GdkRectangle rect_caption = {0, 0, 0, 0};
};
