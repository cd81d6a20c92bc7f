#include "desktopTheme.h"

#include <string>
#include <string_view>

#include "asciiCase.h"

namespace desktopTheme {

namespace {

// "dark" as a whole word of the name, in any case; words are split at
// '-', '_', '.' and spaces.
bool has_dark_word(const std::string &name)
{
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("-_. ", start);
        if (end == std::string::npos)
            end = name.size();
        if (lower_ascii(std::string_view(name).substr(start, end - start)) == "dark")
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

bool prefersDark(const char *gtk_theme_env, const char *theme_name, bool prefer_dark_setting)
{
    if (gtk_theme_env && *gtk_theme_env) {
        std::string theme(gtk_theme_env);
        // GTK takes the variant after the last colon.
        size_t colon = theme.rfind(':');
        if (colon != std::string::npos) {
            if (theme.compare(colon + 1, std::string::npos, "dark") == 0)
                return true;
            theme.resize(colon);
        }
        return has_dark_word(theme);
    }
    return prefer_dark_setting || (theme_name && has_dark_word(theme_name));
}

} // namespace desktopTheme
