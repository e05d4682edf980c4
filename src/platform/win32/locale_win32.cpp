/*
 * Gives the user's locale name and UI language, and converts text: to simplified Chinese, to lower
 * case and from the system code page. The calls share no state. Failed lookups and a failed
 * Chinese conversion give an empty string, while lower_case falls back to what it has.
 */
#include "platform/locale.h"

#include <climits>

#include "platform/win32/win_util.h"

namespace sg::locale {

std::wstring user_locale_name() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {0};
    const int n = ::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
    // The count includes the terminator, so 1 means an empty name.
    if (n <= 1) return L"";
    return std::wstring(name);
}

std::uint16_t user_ui_language_id() { return ::GetUserDefaultUILanguage(); }

std::wstring to_simplified_chinese(const std::wstring& text) {
    if (text.empty()) return L"";
    // Length -1 makes the call count the terminator as well: two characters need 3 units, and the
    // extra one is popped below.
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

std::wstring lower_case(std::wstring_view text) {
    std::wstring out(text);
    bool ascii = true;
    for (wchar_t& c : out) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c + (L'a' - L'A'));
        } else if (c >= 0x80) {
            ascii = false;
        }
    }
    // ASCII text is finished here without a system call, as is text too long for the int length
    // the call takes.
    if (ascii || out.size() > static_cast<std::size_t>(INT_MAX)) return out;
    // The invariant locale's table maps each unit on its own and never changes the length.
    const int n = static_cast<int>(out.size());
    std::wstring mapped(out.size(), L'\0');
    const int written =
        ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, out.data(), n, mapped.data(), n, nullptr, nullptr, 0);
    // If the mapping fails, the text with only A to Z lowered is returned.
    return written == n ? mapped : out;
}

bool decode_system_code_page(std::string_view bytes, std::wstring& text) {
    text.clear();
    if (bytes.empty()) return true;
    // MB_ERR_INVALID_CHARS rejects malformed bytes instead of replacing them. This first pass only
    // measures.
    const int n = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                                        nullptr, 0);
    if (n <= 0) return false;
    text.resize(static_cast<std::size_t>(n));
    if (::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                              text.data(), n) != n) {
        text.clear();
        return false;
    }
    return true;
}

}  // namespace sg::locale
