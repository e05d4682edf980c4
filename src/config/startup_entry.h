// The sign-in startup entry: a string value under the current user's Run key whose data
// starts this executable with "--autostart". Two older value names belong to the
// program too: adding removes them, removing removes all three.
#pragma once

#include <string>
#include <vector>

#include "platform/registry.h"

namespace sg {

// "Spoolgate" first, then the legacy names.
const std::vector<std::wstring>& startup_value_names();

// The value's data: the quoted executable path and " --autostart" (on Linux quoted for the
// Exec line of a desktop entry, see desktop_exec_quote).
std::wstring startup_command();

// One argument of a desktop entry's Exec line, before the string escapes of the file:
// in double quotes, with '"', '`', '$' and '\' escaped by a backslash and '%' doubled.
std::wstring desktop_exec_quote(const std::wstring& argument);

// `message` (optional) receives the result text. `run_key` is the Run key of the current
// user; tests pass a key of their own.
bool add_startup_entry(std::wstring* message = nullptr, const std::wstring& run_key = registry::kRunKey);
bool remove_startup_entry(std::wstring* message = nullptr, const std::wstring& run_key = registry::kRunKey);
// The value work of add and remove on a key that is already open (tests pass a key that
// refuses some values).
bool add_startup_values(registry::WritableKey& key, std::wstring* message);
bool remove_startup_values(registry::WritableKey& key, std::wstring* message);

// Whether a non-blank value of one of the names exists; `command` receives its data, or
// is emptied.
bool find_startup_entry(std::wstring* command = nullptr, const std::wstring& run_key = registry::kRunKey);

}  // namespace sg
