/*
 * Splits and joins paths as plain text, and takes the program's folder from the environment or
 * from the executable's location. Both "\" and "/" count as separators on either system.
 */
#include "platform/paths.h"

#include "platform/env.h"
#include "platform/fs.h"

namespace sg {

std::wstring directory_of(const std::wstring& path) {
    const auto pos = path.find_last_of(L"\\/");
    if (pos == std::wstring::npos) return L"";
    return path.substr(0, pos);
}

std::wstring file_name_of(const std::wstring& path) {
    const auto pos = path.find_last_of(L"\\/");
    return pos == std::wstring::npos ? path : path.substr(pos + 1);
}

std::wstring program_folder() {
    // A variable that is set but empty counts as unset.
    if (auto home = env::get(L"SPOOLGATE_HOME"); home && !home->empty()) return *home;
    return directory_of(fs::executable_path());
}

std::wstring path_join(const std::wstring& a, const std::wstring& b) {
    if (a.empty()) return b;
    if (a.back() == L'\\' || a.back() == L'/') return a + b;
    return a + fs::kPathSeparator + b;
}

}  // namespace sg
