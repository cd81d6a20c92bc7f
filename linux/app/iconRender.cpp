// iconRender SVG PNG SIZE: the icon drawn once at build time as a SIZE x SIZE
// PNG. The window takes its icon from these, so the application never loads
// the SVG renderer (about 9 MiB of its memory) for an icon.
#include <cstdio>
#include <cstdlib>

#include <gdk-pixbuf/gdk-pixbuf.h>

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: iconRender SVG PNG SIZE\n");
        return 2;
    }
    char *end = nullptr;
    const long size = strtol(argv[3], &end, 10);
    if (*end != '\0' || size <= 0 || size > 1024) {
        fprintf(stderr, "iconRender: bad size %s\n", argv[3]);
        return 2;
    }
    GError *error = nullptr;
    GdkPixbuf *icon =
        gdk_pixbuf_new_from_file_at_size(argv[1], static_cast<int>(size), static_cast<int>(size), &error);
    if (icon && !gdk_pixbuf_save(icon, argv[2], "png", &error, nullptr)) {
        g_object_unref(icon);
        icon = nullptr;
    }
    if (!icon) {
        fprintf(stderr, "iconRender: %s\n", error ? error->message : "no image");
        g_clear_error(&error);
        return 1;
    }
    g_object_unref(icon);
    return 0;
}
