/*
 * Reads, writes, creates and deletes registry keys and string values under one of two roots.
 * Writing goes through an object that holds its key open until it is destroyed, while the other
 * functions open what they need and release it before returning. System error codes are reduced to
 * a bool, a null pointer, an outcome or an empty string.
 */
#include <vector>

#include "platform/registry.h"
#include "platform/win32/win_util.h"

namespace sg {
namespace registry {
namespace {

HKEY root_key(Root root) {
    return root == Root::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// Closes its key on every return path. Copying is deleted because two owners would close the same
// key twice.
class KeyHandle {
public:
    KeyHandle() = default;
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    ~KeyHandle() {
        if (key_) ::RegCloseKey(key_);
    }
    // For the open and create calls to fill in. Use it once per object: a second key would
    // overwrite the first without closing it.
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

class Win32WritableKey : public WritableKey {
public:
    bool open(Root root, const std::wstring& subkey) {
        // Opens an existing key only; KEY_SET_VALUE is enough for both setting and deleting
        // values.
        return ::RegOpenKeyExW(root_key(root), subkey.c_str(), 0, KEY_SET_VALUE, key_.out()) == ERROR_SUCCESS;
    }
    bool set_string(const std::wstring& name, const std::wstring& data, bool expandable) override {
        // The registry counts string data in bytes, terminator included: "abc" gives (3 + 1) * 2 =
        // 8.
        const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
        return ::RegSetValueExW(key_.get(), name.c_str(), 0, expandable ? REG_EXPAND_SZ : REG_SZ,
                                reinterpret_cast<const BYTE*>(data.c_str()), bytes) == ERROR_SUCCESS;
    }
    DeleteOutcome delete_value(const std::wstring& name) override {
        const LONG rc = ::RegDeleteValueW(key_.get(), name.c_str());
        if (rc == ERROR_SUCCESS) return DeleteOutcome::Deleted;
        return rc == ERROR_FILE_NOT_FOUND ? DeleteOutcome::NotFound : DeleteOutcome::Failed;
    }

private:
    KeyHandle key_;
};

}  // namespace

std::unique_ptr<WritableKey> open_for_write(Root root, const std::wstring& subkey) {
    auto key = std::make_unique<Win32WritableKey>();
    if (!key->open(root, subkey)) return nullptr;
    return key;
}

// Also succeeds when the key already exists; the handle is closed on return.
bool create_key(Root root, const std::wstring& subkey) {
    KeyHandle key;
    return ::RegCreateKeyExW(root_key(root), subkey.c_str(), 0, nullptr, 0, KEY_READ, nullptr, key.out(), nullptr) ==
           ERROR_SUCCESS;
}

bool delete_key_tree(Root root, const std::wstring& subkey) {
    const LONG rc = ::RegDeleteTreeW(root_key(root), subkey.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return false;
    // Removes the key itself if the tree call left it. A key that is already gone counts as
    // deleted, so repeating the call succeeds.
    const LONG rc2 = ::RegDeleteKeyW(root_key(root), subkey.c_str());
    return rc2 == ERROR_SUCCESS || rc2 == ERROR_FILE_NOT_FOUND;
}

}  // namespace registry

// Gives an empty string for a missing key, a missing value or a non-string type, just as for an
// empty value. Variables in REG_EXPAND_SZ data are returned unexpanded.
std::wstring read_registry_string(registry::Root root, const std::wstring& subkey, const std::wstring& value_name) {
    registry::KeyHandle key;
    if (::RegOpenKeyExW(registry::root_key(root), subkey.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS) return {};
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
    // Zero-filled with one spare character, so data stored without its NUL still ends.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    // The spare character is held back: 8 bytes of data make a buffer of 5 characters, of which 8
    // bytes are offered. If the value has grown since the size query, this read fails and the
    // result is empty.
    DWORD read_size = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
    if (::RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                           &read_size) != ERROR_SUCCESS) {
        return {};
    }
    // Stops at the first NUL, so the stored terminator does not become part of the string.
    return std::wstring(buffer.data());
}

}  // namespace sg
