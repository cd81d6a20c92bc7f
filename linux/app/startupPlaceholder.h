#pragma once
// What the window shows from its first frame until the page has drawn: the
// page's own colours (caption band, background) and "Starting…" in the
// user's language, so a launch is seen at once and the page replaces it
// without a visible change of frame.

#include <cstdint>

#include <gtk/gtk.h>

namespace startupPlaceholder {

// The "Starting…" text for a language of the data centre (1 English,
// 2 Simplified Chinese, 3 Traditional Chinese; anything else English).
const char *startingText(uint32_t language);

// A widget that paints the placeholder in `window`: its caption drags the
// window and its close button closes it, as the page's do, so a start that
// takes long (or a page that never comes) leaves a window that can be moved
// and closed. `on_first_frame` (may be null) runs once, after the first
// time it was drawn.
GtkWidget *create(GtkWindow *window, uint32_t language, void (*on_first_frame)(gpointer), gpointer data);

} // namespace startupPlaceholder
