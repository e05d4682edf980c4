// The program folder and path joining.
#pragma once

#include <string>

namespace sg {

// Directory part of `path`: everything before its last "\" or "/"; empty when none.
std::wstring directory_of(const std::wstring& path);
// Folder of the running executable. SPOOLGATE_HOME overrides it, so that the Linux
// program (and tests) can keep config, logs and languages somewhere else.
std::wstring program_folder();
// `b` appended to `a` with one separator, unless `a` already ends in "\" or "/".
std::wstring path_join(const std::wstring& a, const std::wstring& b);
// Last path component.
std::wstring file_name_of(const std::wstring& path);

}  // namespace sg
