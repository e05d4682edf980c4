// Language codes: "en", "tw" (Traditional Chinese), "zh-cn" (Simplified Chinese),
// or any other normalised code for which a language file may exist.
#pragma once

#include <cstdint>
#include <string>

namespace sg {

std::wstring normalize_language(const std::wstring& name);
// "tw" or "zh-cn" from the user's locale name, else from a Chinese UI language, else "en".
std::wstring system_default_language();
// The decision of system_default_language from its two inputs.
std::wstring default_language_from(const std::wstring& locale_name, std::uint16_t ui_language_id);

}  // namespace sg
