// Environment variables and the temporary folder.
#pragma once

#include <optional>
#include <string>

namespace sg::env {

// Value of the variable, or nothing when it is unset.
std::optional<std::wstring> get(const std::wstring& name);
bool set(const std::wstring& name, const std::wstring& value);
bool unset(const std::wstring& name);

// The system's temporary folder without a trailing separator, or empty when none
// can be determined.
std::wstring temp_folder();

}  // namespace sg::env

namespace sg::env {
// Per-user application data root: LOCALAPPDATA on Windows; XDG_STATE_HOME, else
// ~/.local/state on Linux. Empty when unset.
std::wstring local_app_data();
}  // namespace sg::env
