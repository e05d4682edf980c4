// The registry values the program keeps: the current user's startup ("Run") key and
// read-only lookups. On Linux the current user's Run key is the XDG autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart): each value is the desktop entry
// "<name>.desktop" whose Exec line holds the value's data; no other key exists there.
#pragma once

#include <memory>
#include <string>

namespace sg {

namespace registry {

enum class Root { CurrentUser, LocalMachine };

inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

enum class DeleteOutcome { Deleted, NotFound, Failed };

// A key opened with permission to set values; closed when destroyed.
class WritableKey {
public:
    virtual ~WritableKey() = default;
    // A string value (expandable when asked), stored with its terminating NUL.
    virtual bool set_string(const std::wstring& name, const std::wstring& data, bool expandable = false) = 0;
    virtual DeleteOutcome delete_value(const std::wstring& name) = 0;
};

// Nothing when the key cannot be opened for writing (on Windows it must exist).
std::unique_ptr<WritableKey> open_for_write(Root root, const std::wstring& subkey);
// Creates the key (and missing parents); true when it exists afterwards.
bool create_key(Root root, const std::wstring& subkey);
// Removes the key with its values and subkeys; true when it is gone afterwards.
bool delete_key_tree(Root root, const std::wstring& subkey);

}  // namespace registry

// The text of a plain or expandable string value up to its first NUL, not expanded;
// empty when the key or value is missing or the value is of another type.
std::wstring read_registry_string(registry::Root root, const std::wstring& subkey, const std::wstring& value_name);

}  // namespace sg
