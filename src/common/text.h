// Text helpers shared by every module. Text is std::wstring in memory (UTF-16 on
// Windows, UTF-32 on Linux) and UTF-8 everywhere outside the process.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace sg {

// printf-style formatting of wide text with one behaviour on both systems:
// "%s" takes const wchar_t*, "%S" takes const char* (UTF-8), plus %d %i %u %x %X %c %f %%
// with flags, width, precision and the length modifiers l, ll, z and I64.
// The result is cut at 2047 characters.
std::wstring format_message(const wchar_t* format, ...);
std::wstring format_message_v(const wchar_t* format, va_list args);

inline constexpr std::size_t kFormatLimit = 2047;

// Space, tab, CR and LF removed from both ends.
std::wstring trim(std::wstring_view text);
std::string trim_ascii(std::string_view text);
bool is_blank(std::wstring_view text);

// ASCII letters only: the texts compared this way (modes, language codes, keys,
// driver names) are ASCII, and a locale-dependent fold would differ between systems.
std::wstring to_lower(std::wstring_view text);
std::string to_lower_ascii(std::string_view text);
bool iequals(std::wstring_view a, std::wstring_view b);
bool starts_with(std::wstring_view text, std::wstring_view prefix);
bool ends_with(std::wstring_view text, std::wstring_view suffix);

// UTF-8 <-> wide. Ill-formed UTF-8 becomes U+FFFD (one per maximal bad subpart);
// an unpaired surrogate in wide text becomes U+FFFD too.
std::wstring utf8_to_wide(std::string_view utf8);
std::string wide_to_utf8(std::wstring_view wide);
bool is_valid_utf8(std::string_view bytes);

// Number formatting without locale.
std::wstring to_wstring_int(long long value);

}  // namespace sg
