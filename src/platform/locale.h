// The user's language settings and Chinese script mapping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sg::locale {

// The user's default locale name ("zh-TW", "en_US.UTF-8", ...); empty when unknown.
std::wstring user_locale_name();
// The user's default UI language as a Windows language identifier
// (primary language in the low 10 bits, sub-language above); 0 when unknown.
std::uint16_t user_ui_language_id();
// Traditional to Simplified Chinese; empty when the mapping yields nothing.
std::wstring to_simplified_chinese(const std::wstring& text);
// Lower case by the system's mapping, one UTF-16 code unit at a time (letters beyond
// ASCII included, no locale-specific rules): names that users type (printers, language
// files) match however they were capitalised. Characters outside the Basic Multilingual
// Plane are left as they are.
std::wstring lower_case(std::wstring_view text);
// Bytes in the system's ANSI code page (Windows) or the environment locale's character
// set (Linux; ISO-8859-1 when that is UTF-8 or unknown, so every byte maps).
// False when the bytes are not valid in it.
bool decode_system_code_page(std::string_view bytes, std::wstring& text);

}  // namespace sg::locale
