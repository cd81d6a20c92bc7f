#include "startupPlaceholder.h"

namespace startupPlaceholder {

namespace {

// The page's colours and caption height (ui/css/app.css): the placeholder
// is the page's frame without its content.
constexpr double CAPTION_HEIGHT = 36;
constexpr GdkRGBA BACKGROUND = {0xf5 / 255.0, 0xf7 / 255.0, 0xfa / 255.0, 1};
constexpr GdkRGBA CAPTION = {0x1f / 255.0, 0x4e / 255.0, 0x79 / 255.0, 1};
constexpr GdkRGBA MUTED = {0x63 / 255.0, 0x70 / 255.0, 0x84 / 255.0, 1};

struct state {
    uint32_t language;
    void (*on_first_frame)(gpointer);
    gpointer data;
    bool drawn = false;
};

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
    gdk_cairo_set_source_rgba(cr, &MUTED);
    text_at(widget, cr, startingText(s->language), "Sans 11", width / 2,
            CAPTION_HEIGHT + (height - CAPTION_HEIGHT) / 2, true);
    if (!s->drawn) {
        s->drawn = true;
        if (s->on_first_frame)
            s->on_first_frame(s->data);
    }
    return TRUE;
}

} // namespace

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

GtkWidget *create(uint32_t language, void (*on_first_frame)(gpointer), gpointer data)
{
    GtkWidget *area = gtk_drawing_area_new();
    auto *s = new state{language, on_first_frame, data};
    g_signal_connect_data(
        area, "draw", G_CALLBACK(draw), s, +[](gpointer p, GClosure *) { delete static_cast<state *>(p); },
        GConnectFlags(0));
    return area;
}

} // namespace startupPlaceholder
