/*
 * Registers, removes and finds the command that starts the program at sign-in. Adding and removing
 * open the Run key through open_run_key and leave the values to add_startup_values and
 * remove_startup_values, which also work on a key the caller opened. The order of
 * startup_value_names matters to all of them: the first name is the one written, the rest are only
 * deleted or looked up.
 */
#include "config/startup_entry.h"

#include "common/text.h"
#include "platform/fs.h"

namespace sg {

const std::vector<std::wstring>& startup_value_names() {
    static const std::vector<std::wstring> names = {L"Spoolgate", L"SpoolgateNative", L"KestrelManager"};
    return names;
}

// For example, /opt/a$b%c becomes "/opt/a\$b%%c", with the surrounding quotes included.
std::wstring desktop_exec_quote(const std::wstring& argument) {
    std::wstring out = L"\"";
    for (wchar_t c : argument) {
        if (c == L'"' || c == L'`' || c == L'$' || c == L'\\') out += L'\\';
        out += c;
        // "%" starts a field code anywhere in the line, quoted or not.
        if (c == L'%') out += L'%';
    }
    return out + L"\"";
}

std::wstring startup_command() {
#ifdef _WIN32
    // Windows paths cannot contain a double quote, so plain quotes are enough here.
    return L"\"" + fs::executable_path() + L"\" --autostart";
#else
    // The autostart entry's Exec line has its own quoting: a path with "$", "%" or a
    // backslash in it would start something else, or nothing.
    return desktop_exec_quote(fs::executable_path()) + L" --autostart";
#endif
}

namespace {

void say(std::wstring* message, const wchar_t* text) {
    if (message) *message = text;
}

std::unique_ptr<registry::WritableKey> open_run_key(std::wstring* message, const std::wstring& run_key) {
    auto key = registry::open_for_write(registry::Root::CurrentUser, run_key);
    if (!key) say(message, L"Unable to open the Run registry key.");
    return key;
}

}  // namespace

bool add_startup_values(registry::WritableKey& key, std::wstring* message) {
    const auto& names = startup_value_names();
    // Starts at 1 because set_string overwrites the first name. A legacy value left behind would
    // be a second startup entry. The results are ignored, since a missing legacy value is normal.
    for (std::size_t i = 1; i < names.size(); ++i) key.delete_value(names[i]);
    if (!key.set_string(names[0], startup_command())) {
        say(message, L"Failed to save the startup entry.");
        return false;
    }
    say(message, L"Startup entry added.");
    return true;
}

// Failed then Deleted gives true, while Failed then NotFound twice gives false. When no name
// exists the result is true as well, so removing twice is harmless.
bool remove_startup_values(registry::WritableKey& key, std::wstring* message) {
    // One deleted value is success; a refusal counts only while nothing was found yet.
    auto outcome = registry::DeleteOutcome::NotFound;
    for (const auto& name : startup_value_names()) {
        const auto r = key.delete_value(name);
        if (r == registry::DeleteOutcome::Deleted) {
            outcome = r;
        } else if (r == registry::DeleteOutcome::Failed && outcome == registry::DeleteOutcome::NotFound) {
            outcome = r;
        }
    }
    if (outcome == registry::DeleteOutcome::Failed) {
        say(message, L"Failed to remove the startup entry.");
        return false;
    }
    say(message, L"Startup entry removed.");
    return true;
}

bool add_startup_entry(std::wstring* message, const std::wstring& run_key) {
    auto key = open_run_key(message, run_key);
    // A null key ends here with false; open_run_key has already set the message.
    return key && add_startup_values(*key, message);
}

bool remove_startup_entry(std::wstring* message, const std::wstring& run_key) {
    auto key = open_run_key(message, run_key);
    return key && remove_startup_values(*key, message);
}

bool find_startup_entry(std::wstring* command, const std::wstring& run_key) {
    for (const auto& name : startup_value_names()) {
        std::wstring data = read_registry_string(registry::Root::CurrentUser, run_key, name);
        // A blank value counts as absent, so it does not hide a usable one under a later name.
        if (is_blank(data)) continue;
        if (command) *command = std::move(data);
        return true;
    }
    if (command) command->clear();
    return false;
}

}  // namespace sg
