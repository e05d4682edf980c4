/*
 * Reads and changes this process's environment variables, and derives the temporary and local data
 * folders from the system and from those variables.
 */
#include "platform/env.h"

#include "platform/win32/win_util.h"

namespace sg::env {

std::optional<std::wstring> get(const std::wstring& name) {
    ::SetLastError(0);
    DWORD n = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::wstring();
    }
    // The first size includes the NUL, the second call's result does not: "abc" gives 4, then 3,
    // and the resize drops the spare character.
    std::wstring v(n, L'\0');
    n = ::GetEnvironmentVariableW(name.c_str(), v.data(), n);
    v.resize(n);
    return v;
}

bool set(const std::wstring& name, const std::wstring& value) {
    return ::SetEnvironmentVariableW(name.c_str(), value.c_str()) != 0;
}

bool unset(const std::wstring& name) { return ::SetEnvironmentVariableW(name.c_str(), nullptr) != 0; }

std::wstring temp_folder() {
    wchar_t buf[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH + 1) return L"";
    // Trailing separators are dropped, but a root such as `C:\` keeps its three characters.
    std::wstring t(buf, n);
    while (t.size() > 3 && (t.back() == L'\\' || t.back() == L'/')) t.pop_back();
    return t;
}

}  // namespace sg::env

namespace sg::env {
std::wstring local_app_data() {
    auto v = get(L"LOCALAPPDATA");
    return v ? *v : std::wstring();
}
}  // namespace sg::env
