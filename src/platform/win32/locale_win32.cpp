#include "platform/locale.h"

#include "platform/win32/win_util.h"

namespace sg::locale {

std::wstring user_locale_name() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {0};
    const int n = ::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
    if (n <= 1) return L"";
    return std::wstring(name);
}

std::uint16_t user_ui_language_id() { return ::GetUserDefaultUILanguage(); }

std::wstring to_simplified_chinese(const std::wstring& text) {
    if (text.empty()) return L"";
    const int needed = ::LCMapStringEx(L"zh-CN", LCMAP_SIMPLIFIED_CHINESE, text.c_str(), -1, nullptr, 0,
                                       nullptr, nullptr, 0);
    if (needed <= 0) return L"";
    std::wstring out(static_cast<std::size_t>(needed), L'\0');
    const int written = ::LCMapStringEx(L"zh-CN", LCMAP_SIMPLIFIED_CHINESE, text.c_str(), -1, out.data(),
                                        needed, nullptr, nullptr, 0);
    if (written <= 0) return L"";
    out.resize(static_cast<std::size_t>(written));
    if (!out.empty() && out.back() == L'\0') out.pop_back();
    return out;
}

}  // namespace sg::locale
