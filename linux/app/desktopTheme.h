#pragma once
// Whether the desktop prefers dark, decided the way GTK picks its own theme:
// the application tells the page (the web engine's own view of it depends on
// how the engine was started, and is not asked).

namespace desktopTheme {

// GTK_THEME ("Name" or "Name:variant"), when set and not empty, decides
// alone, as it overrides the settings in GTK; otherwise the settings
// gtk-application-prefer-dark-theme and gtk-theme-name. A theme is dark by
// its variant "dark" or by a word "dark" in its name ("Adwaita-dark",
// "Arc-Dark", "Materia-dark-compact"). Either string may be null.
bool prefersDark(const char *gtk_theme_env, const char *theme_name, bool prefer_dark_setting);

} // namespace desktopTheme
