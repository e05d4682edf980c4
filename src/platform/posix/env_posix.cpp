/*
 * Reads and changes environment variables through the C library, converting names and values
 * between wide strings and UTF-8, and derives the temp and per-user state folders from them. An
 * unset variable comes back as nullopt and an empty one as an empty string; both folder lookups
 * pass over either.
 */
#include "platform/env.h"

#include <cstdlib>

#include "common/text.h"

namespace sg::env {

std::optional<std::wstring> get(const std::wstring& name) {
    const char* v = std::getenv(wide_to_utf8(name).c_str());
    if (v == nullptr) return std::nullopt;
    return utf8_to_wide(v);
}

bool set(const std::wstring& name, const std::wstring& value) {
    return ::setenv(wide_to_utf8(name).c_str(), wide_to_utf8(value).c_str(), 1) == 0;
}

bool unset(const std::wstring& name) { return ::unsetenv(wide_to_utf8(name).c_str()) == 0; }

std::wstring temp_folder() {
    // The same variables a Windows user sets, then the POSIX one, then the usual place.
    for (const wchar_t* name : {L"TMP", L"TEMP", L"TMPDIR"}) {
        auto v = get(name);
        if (v && !v->empty()) {
            // "/var/tmp//" becomes "/var/tmp", while a lone "/" is kept.
            std::wstring t = *v;
            while (t.size() > 1 && t.back() == L'/') t.pop_back();
            return t;
        }
    }
    return L"/tmp";
}

}  // namespace sg::env

namespace sg::env {
std::wstring local_app_data() {
    if (auto v = get(L"XDG_STATE_HOME"); v && !v->empty()) return *v;
    if (auto h = get(L"HOME"); h && !h->empty()) return *h + L"/.local/state";
    return L"";
}
}  // namespace sg::env
