/*
 * Reduces locale and language names to short codes and derives a default code from the system.
 * system_default_language only fetches the two inputs; default_language_from decides, consulting
 * the UI language id when the locale name yields neither Chinese code.
 */
#include "language/language.h"

#include "common/text.h"
#include "platform/locale.h"

namespace sg {

std::wstring normalize_language(const std::wstring& name) {
    std::wstring s = name;
    for (auto& c : s)
        if (c == L'_') c = L'-';
    s = to_lower(trim(s));
    std::wstring kept;
    // Other characters are dropped, so a code that becomes part of a file name holds no dot or
    // path separator.
    for (wchar_t c : s)
        if (c == L'-' || (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z')) kept.push_back(c);
    if (kept.empty()) return L"en";
    if (kept == L"zh-cn" || kept == L"zh-sg" || kept == L"zh-hans" || kept == L"zh-hans-cn" ||
        kept == L"zh-hans-sg")
        return L"zh-cn";
    if (kept == L"tw" || kept == L"zh-tw" || kept == L"zh-hk" || kept == L"zh-mo" || kept == L"zh-hant")
        return L"tw";
    // Catches longer script tags: "zh_Hant_TW" arrives here as "zh-hant-tw".
    if (starts_with(kept, L"zh-") && kept.find(L"hant") != std::wstring::npos) return L"tw";
    if (kept == L"en" || kept == L"en-us" || kept == L"en-gb") return L"en";
    return kept;
}

std::wstring default_language_from(const std::wstring& locale_name, std::uint16_t ui_language_id) {
    if (!locale_name.empty()) {
        const std::wstring code = normalize_language(locale_name);
        if (code == L"tw" || code == L"zh-cn") return code;
    }
    constexpr std::uint16_t kChinese = 0x04;
    // The low 10 bits hold the primary language, the rest the sublanguage: 0x0804 splits into 4
    // and 2, giving "zh-cn".
    const std::uint16_t primary = ui_language_id & 0x3FF;
    const std::uint16_t sub = ui_language_id >> 10;
    if (primary != kChinese) return L"en";
    if (sub == 2 || sub == 4) return L"zh-cn";
    if (sub == 1 || sub == 3 || sub == 5) return L"tw";
    return L"en";
}

std::wstring system_default_language() {
    return default_language_from(locale::user_locale_name(), locale::user_ui_language_id());
}

}  // namespace sg
