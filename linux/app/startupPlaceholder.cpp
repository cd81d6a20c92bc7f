/*
 * Paints a simple window frame with Cairo and Pango and handles the pointer on its close button.
 * The draw, press and release handlers share one heap-allocated state, made in create and freed
 * along with the draw handler's closure. A press arms the close button and a release on it closes
 * the window; dragging is left to MoveableWindow.
 */
#include "startupPlaceholder.h"

#include <memory>

#include "MoveableWindow.h"

namespace startupPlaceholder {

namespace {

// The page's colours and caption height (ui/css/app.css): the placeholder
// is the page's frame without its content.
constexpr double CAPTION_HEIGHT = 36;
// GdkRGBA takes channels from 0 to 1, hence the division of each byte by 255.
constexpr GdkRGBA BACKGROUND = {0xf5 / 255.0, 0xf7 / 255.0, 0xfa / 255.0, 1};
constexpr GdkRGBA CAPTION = {0x1f / 255.0, 0x4e / 255.0, 0x79 / 255.0, 1};
constexpr GdkRGBA MUTED = {0x63 / 255.0, 0x70 / 255.0, 0x84 / 255.0, 1};
// The close button: a caption-high square at the right end, its mark where
// the page's close button has its own.
constexpr double CLOSE_SIZE = 36;
// Measured to the middle of the mark: in a window 800 wide it is centred at 781, in a square that
// starts at 764.
constexpr double CLOSE_MARK_FROM_RIGHT = 19;
// Wider than any screen: the whole caption drags.
constexpr int CAPTION_WIDTH = 1 << 16;

// create fills the first five fields by position, so their order must match its initializer.
struct state {
    GtkWindow *window;
    uint32_t language;
    void (*on_first_frame)(gpointer);
    gpointer data;
    std::unique_ptr<MoveableWindow> moveable;
    bool drawn = false;
    bool close_pressed = false;
};

// Reads the width on each call, so the square follows a resize. A release can arrive with y above
// the widget while the button is held, hence the lower bound.
bool in_close(GtkWidget *widget, double x, double y)
{
    return y >= 0 && y < CAPTION_HEIGHT && x >= gtk_widget_get_allocated_width(widget) - CLOSE_SIZE;
}

// A press and release on the close button closes the window, as the window
// manager's close would (before the page is there, that ends the program).
gboolean on_press(GtkWidget *widget, GdkEventButton *event, gpointer p)
{
    auto *s = static_cast<state *>(p);
    // Each press event sets the flag afresh. A double click's extra event is not GDK_BUTTON_PRESS,
    // so it disarms the button.
    s->close_pressed = event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY &&
                       in_close(widget, event->x, event->y);
    return FALSE;
}

gboolean on_release(GtkWidget *widget, GdkEventButton *event, gpointer p)
{
    auto *s = static_cast<state *>(p);
    if (event->button == GDK_BUTTON_PRIMARY && s->close_pressed && in_close(widget, event->x, event->y))
        gtk_window_close(s->window);
    // gtk_window_close only queues the close for the main loop, so s is still there to be written.
    s->close_pressed = false;
    return FALSE;
}

// Draws in the source colour already set on cr. y is the middle of the text; x is its left edge,
// or its middle with centre set: text 40 wide centred at 200 starts at 180.
void text_at(GtkWidget *widget, cairo_t *cr, const char *text, const char *font, double x, double y,
             bool centre)
{
    PangoLayout *layout = gtk_widget_create_pango_layout(widget, text);
    PangoFontDescription *desc = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    int w, h;
    pango_layout_get_pixel_size(layout, &w, &h);
    cairo_move_to(cr, centre ? x - w / 2.0 : x, y - h / 2.0);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

gboolean draw(GtkWidget *widget, cairo_t *cr, gpointer p)
{
    auto *s = static_cast<state *>(p);
    double width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
    gdk_cairo_set_source_rgba(cr, &BACKGROUND);
    cairo_paint(cr);
    gdk_cairo_set_source_rgba(cr, &CAPTION);
    cairo_rectangle(cr, 0, 0, width, CAPTION_HEIGHT);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    text_at(widget, cr, "Ostrel", "Sans Bold 10", 12, CAPTION_HEIGHT / 2, false);
    text_at(widget, cr, "\u2715", "Sans 11", width - CLOSE_MARK_FROM_RIGHT, CAPTION_HEIGHT / 2, true);
    gdk_cairo_set_source_rgba(cr, &MUTED);
    // Centred in the area below the caption: at height 636 the middle is 36 + 300 = 336.
    text_at(widget, cr, startingText(s->language), "Sans 11", width / 2,
            CAPTION_HEIGHT + (height - CAPTION_HEIGHT) / 2, true);
    if (!s->drawn) {
        // Set before the callback, so a draw that the callback brings about cannot run it again.
        s->drawn = true;
        if (s->on_first_frame)
            s->on_first_frame(s->data);
    }
    return TRUE;
}

} // namespace

// The strings are literals: the caller must not free them.
const char *startingText(uint32_t language)
{
    switch (language) {
    case 2:
        return "正在启动…";
    case 3:
        return "正在啟動…";
    default:
        return "Starting…";
    }
}

GtkWidget *create(GtkWindow *window, uint32_t language, void (*on_first_frame)(gpointer), gpointer data)
{
    GtkWidget *area = gtk_drawing_area_new();
    auto *s = new state{window, language, on_first_frame, data, nullptr};
    s->moveable = std::make_unique<MoveableWindow>(window, area);
    s->moveable->setCaptionRect(0, 0, CAPTION_WIDTH, static_cast<int>(CAPTION_HEIGHT));
    g_signal_connect(area, "button-press-event", G_CALLBACK(on_press), s);
    g_signal_connect(area, "button-release-event", G_CALLBACK(on_release), s);
    // Only this connection carries the delete; the button handlers borrow s. Disconnecting draw on
    // its own would leave them with a dangling pointer.
    g_signal_connect_data(
        area, "draw", G_CALLBACK(draw), s, +[](gpointer p, GClosure *) { delete static_cast<state *>(p); },
        GConnectFlags(0));
    return area;
}

} // namespace startupPlaceholder
