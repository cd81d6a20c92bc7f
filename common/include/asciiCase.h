#pragma once
// ASCII case for names that compare without regard to case (accounts, domain
// names, language tags): only A-Z change, other bytes (UTF-8 included) stay,
// whatever the process's locale. Shared by the daemon and the application.

#include <string>
#include <string_view>

inline char lower_ascii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = lower_ascii(c);
    return out;
}
