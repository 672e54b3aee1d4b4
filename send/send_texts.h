#pragma once
// reflash-send's texts in the user's language, through gettext: the English
// text is the key, and xgettext collects every text marked with _ (shown
// where it stands) or N_ (stored, shown later through _).
#include <libintl.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#define _(text) ::gettext(text)
#define N_(text) text

// printf into a string, for texts that carry numbers and names.
[[gnu::format(printf, 1, 2)]] inline std::string Format(const char* fmt, ...)
{
    std::va_list args;
    va_start(args, fmt);
    char small[256];
    const int length = std::vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    if (length < 0)
        return {};
    if (static_cast<std::size_t>(length) < sizeof small)
        return std::string(small, static_cast<std::size_t>(length));
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    va_start(args, fmt);
    std::vsnprintf(text.data(), text.size(), fmt, args);
    va_end(args);
    text.resize(static_cast<std::size_t>(length));
    return text;
}
