// The current user's Run key as XDG autostart desktop entries (see platform/registry.h).
#include <unistd.h>

#include <cerrno>

#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/posix/posix_util.h"
#include "platform/registry.h"

namespace sg {
namespace registry {
namespace {

// Maps one registry key, the current user's Run key, to a folder of ".desktop" files, one file per
// value, with the value's data on the Exec line. Writers call open_for_write, which creates the
// folder if needed and returns an AutostartKey bound to that path. Readers call
// read_registry_string, which finds the folder again and parses the file, so escape_value and
// unescape_value have to stay inverses. Nothing is cached between calls. Every other root or
// subkey is refused before a file is touched, and so is every value name that cannot be a single
// file name.
std::wstring autostart_folder() {
    const auto config_home = env::get(L"XDG_CONFIG_HOME");
    if (config_home && !config_home->empty()) return *config_home + L"/autostart";
    const auto home = env::get(L"HOME");
    if (!home || home->empty()) return {};
    return *home + L"/.config/autostart";
}

// The subkey has to equal kRunKey exactly, letter case included.
bool is_run_key(Root root, const std::wstring& subkey) {
    return root == Root::CurrentUser && subkey == kRunKey;
}

// Value names become file names: nothing that could leave the folder.
bool usable_name(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." && name.find(L'/') == std::wstring::npos &&
           name.find(L'\0') == std::wstring::npos;
}

std::wstring entry_path(const std::wstring& folder, const std::wstring& name) {
    return folder + L"/" + name + L".desktop";
}

// Desktop entry string escapes.
std::wstring escape_value(const std::wstring& text) {
    std::wstring out;
    // A raw line break in a value would end its line and let the rest be read as another key, so
    // breaks become two visible characters. The backslash is doubled so that C:\new is stored as
    // C:\\new and does not come back with a line break in it.
    for (wchar_t c : text) {
        switch (c) {
            case L'\\': out += L"\\\\"; break;
            case L'\n': out += L"\\n"; break;
            case L'\r': out += L"\\r"; break;
            case L'\t': out += L"\\t"; break;
            default: out += c;
        }
    }
    return out;
}

std::wstring unescape_value(const std::wstring& text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != L'\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
            // escape_value never writes \s, but entries written by other programs may hold it.
            case L's': out += L' '; break;
            case L'n': out += L'\n'; break;
            case L'r': out += L'\r'; break;
            case L't': out += L'\t'; break;
            // An unknown escape loses only its backslash, which also turns a doubled backslash
            // back into one.
            default: out += text[i];
        }
    }
    return out;
}

class AutostartKey : public WritableKey {
public:
    explicit AutostartKey(std::wstring folder) : folder_(std::move(folder)) {}

    bool set_string(const std::wstring& name, const std::wstring& data, bool /*expandable*/) override {
        if (!usable_name(name)) return false;
        const std::wstring text = L"[Desktop Entry]\nType=Application\nName=" + escape_value(name) + L"\nExec=" +
                                  escape_value(data) + L"\nX-GNOME-Autostart-enabled=true\n";
        const std::wstring path = entry_path(folder_, name);
        // The text goes to a side file that is then moved over the entry, so a failed write leaves
        // the earlier entry as it was. The side file ends in ".desktop.tmp" and is removed on both
        // failure paths.
        const std::wstring temp = path + L".tmp";
        if (!fs::write_file(temp, wide_to_utf8(text))) {
            fs::remove_file(temp);
            return false;
        }
        if (!fs::replace_file(temp, path)) {
            fs::remove_file(temp);
            return false;
        }
        return true;
    }

    DeleteOutcome delete_value(const std::wstring& name) override {
        // set_string refuses the same names, so such a value cannot have been stored through this
        // class.
        if (!usable_name(name)) return DeleteOutcome::NotFound;
        if (::unlink(native_path(entry_path(folder_, name)).c_str()) == 0) return DeleteOutcome::Deleted;
        return errno == ENOENT ? DeleteOutcome::NotFound : DeleteOutcome::Failed;
    }

private:
    std::wstring folder_;
};

}  // namespace

std::unique_ptr<WritableKey> open_for_write(Root root, const std::wstring& subkey) {
    if (!is_run_key(root, subkey)) return nullptr;
    // A fresh account often has no autostart folder yet; the Run key always exists.
    const std::wstring folder = autostart_folder();
    if (folder.empty() || !fs::create_directories(folder)) return nullptr;
    // An unwritable folder is reported here, at open, instead of at the first set_string.
    if (::access(native_path(folder).c_str(), W_OK) != 0) return nullptr;
    return std::make_unique<AutostartKey>(folder);
}

bool create_key(Root root, const std::wstring& subkey) {
    const std::wstring folder = autostart_folder();
    return is_run_key(root, subkey) && !folder.empty() && fs::create_directories(folder);
}

bool delete_key_tree(Root root, const std::wstring& subkey) {
    const std::wstring folder = autostart_folder();
    // The key test runs first, so no other key can lead to the removal. A folder that is already
    // missing counts as deleted.
    return is_run_key(root, subkey) && !folder.empty() && (!fs::exists(folder) || fs::remove_directory_tree(folder));
}

}  // namespace registry

// The result is empty alike for a foreign key, an unusable name, a missing or unreadable file, an
// entry without Exec and a hidden one.
std::wstring read_registry_string(registry::Root root, const std::wstring& subkey, const std::wstring& value_name) {
    if (!registry::is_run_key(root, subkey) || !registry::usable_name(value_name)) return {};
    const std::wstring folder = registry::autostart_folder();
    if (folder.empty()) return {};
    std::string bytes;
    if (!fs::read_file(registry::entry_path(folder, value_name), bytes)) return {};
    const std::wstring text = utf8_to_wide(bytes);
    bool in_main_group = false;
    std::wstring exec;
    bool hidden = false;
    std::size_t start = 0;
    // The bound is inclusive so that the search may start at the end of the text. For "a\nb" (size
    // 3) the lines start at 0 and 2, then start becomes 4 and the loop stops.
    while (start <= text.size()) {
        std::size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = text.substr(start, end - start);
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        start = end + 1;
        if (!line.empty() && line[0] == L'[') {
            // Any other group header switches the flag off again, so an Exec line in a later group
            // is ignored.
            in_main_group = line == L"[Desktop Entry]";
        } else if (in_main_group && starts_with(line, L"Exec=")) {
            // The 5 is the length of "Exec=". If the group has several such lines, the last one
            // wins.
            exec = registry::unescape_value(line.substr(5));
        } else if (in_main_group && line == L"Hidden=true") {
            hidden = true;  // switched off in the desktop's own settings
        }
    }
    // Tested only after the whole text is read, because Hidden may stand before or after Exec.
    if (hidden) return {};
    const std::size_t nul = exec.find(L'\0');
    return nul == std::wstring::npos ? exec : exec.substr(0, nul);
}

}  // namespace sg
