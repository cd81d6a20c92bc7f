// The desktop's dark preference as the application tells it to the page:
// GTK_THEME overrides the settings (as in GTK), a theme is dark by its
// variant or a word of its name.
#include <gtest/gtest.h>

#include "desktopTheme.h"

namespace {

struct themeCase {
    const char *gtk_theme;  // the environment's GTK_THEME, null: unset
    const char *theme_name; // gtk-theme-name
    bool prefer_dark;       // gtk-application-prefer-dark-theme
    bool dark;
};

TEST(desktopTheme, prefersDark)
{
    const themeCase cases[] = {
        {nullptr, "Adwaita", false, false},
        {nullptr, "Adwaita", true, true},
        {nullptr, "Adwaita-dark", false, true},
        {nullptr, "Arc-Dark", false, true},
        {nullptr, "Materia-dark-compact", false, true},
        {nullptr, "Yaru_dark", false, true},
        // "dark" inside a word is not a dark theme.
        {nullptr, "Darkroom-light", false, false},
        {nullptr, nullptr, false, false},
        {"Adwaita:dark", "Adwaita", false, true},
        {"Adwaita-dark", "Adwaita", false, true},
        // GTK_THEME decides alone: the settings' dark name and preference do not count.
        {"Adwaita", "Adwaita-dark", true, false},
        {"Adwaita:light", "Adwaita", true, false},
        // The variant is after the last colon.
        {"Odd:Name:dark", nullptr, false, true},
        // An empty GTK_THEME is unset, as in GTK.
        {"", "Adwaita-dark", false, true},
        {"", "Adwaita", true, true},
    };
    for (const themeCase &c : cases)
        EXPECT_EQ(desktopTheme::prefersDark(c.gtk_theme, c.theme_name, c.prefer_dark), c.dark)
            << "GTK_THEME " << (c.gtk_theme ? c.gtk_theme : "(unset)") << ", theme "
            << (c.theme_name ? c.theme_name : "(none)") << ", prefer dark " << c.prefer_dark;
}

} // namespace
