/*
 * Checks how the program registers itself to start with the user's session, at two levels. The
 * StartupEntryTest cases go through the platform's registry layer, which is the Windows registry
 * or, on Linux, desktop files in an autostart folder, and read the stored values back. The
 * StartupEntryValues cases mostly use ScriptedKey, an in-memory key that returns chosen outcomes
 * and records the calls, to reach refusals and failed writes that a real key does not produce on
 * demand. Three value names matter throughout: the current one, which is written, and two legacy
 * ones, which are found and deleted but not written.
 */
#include "config/startup_entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "support/temp_dir.h"

namespace sg {
namespace {

using registry::Root;

// A Run key of the test's own: a fresh key under the current user on Windows (the Wine
// registry in the test prefix), the real Run key over a private XDG_CONFIG_HOME on Linux.
class StartupEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef _WIN32
        // The clock count gives each run a key name of its own, so the user's real Run key is left
        // alone.
        key_ = L"Software\\SpoolgateTests-Run" +
               to_wstring_int(std::chrono::steady_clock::now().time_since_epoch().count());
#else
        // Kept as an optional so that TearDown can tell a variable that was unset from one that
        // was set, and restore either state.
        saved_config_home_ = env::get(L"XDG_CONFIG_HOME");
        // Has to precede create_key below: on Linux the Run key lives under this directory, so the
        // other order would act on the user's own autostart folder.
        env::set(L"XDG_CONFIG_HOME", dir_.path());
        key_ = registry::kRunKey;
#endif
        ASSERT_TRUE(registry::create_key(Root::CurrentUser, key_));
    }
    void TearDown() override {
        // Runs before the variable is restored; afterwards the same key would mean the user's real
        // autostart entries.
        EXPECT_TRUE(registry::delete_key_tree(Root::CurrentUser, key_));
#ifndef _WIN32
        if (saved_config_home_)
            env::set(L"XDG_CONFIG_HOME", *saved_config_home_);
        else
            env::unset(L"XDG_CONFIG_HOME");
#endif
    }
    // A failed ASSERT in here returns from this helper only; the calling test is marked as failed
    // but runs on.
    void put(const std::wstring& name, const std::wstring& data, bool expandable = false) {
        auto key = registry::open_for_write(Root::CurrentUser, key_);
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->set_string(name, data, expandable));
    }
    // A missing value and a missing key both read as an empty string, so comparing with L"" is how
    // the tests check that a value is gone.
    std::wstring get(const std::wstring& name) const {
        return read_registry_string(Root::CurrentUser, key_, name);
    }

    testing::TempDir dir_;
    std::wstring key_;
    std::optional<std::wstring> saved_config_home_;
};

TEST_F(StartupEntryTest, AddReplacesLegacyValuesWithTheQuotedCommand) {
    put(L"KestrelManager", L"\"C:\\old\\kestrel.exe\" --autostart");
    std::wstring message;
    ASSERT_TRUE(add_startup_entry(&message, key_));
    EXPECT_EQ(message, L"Startup entry added.");
    const std::wstring expected = L"\"" + fs::executable_path() + L"\" --autostart";
    EXPECT_EQ(startup_command(), expected);
    EXPECT_EQ(get(L"Spoolgate"), expected);
    EXPECT_EQ(get(L"KestrelManager"), L"");
    EXPECT_EQ(get(L"SpoolgateNative"), L"");
    // Starts with old text to show that find overwrites the output; the remove test below shows
    // that it is emptied when nothing is found.
    std::wstring command = L"stale";
    EXPECT_TRUE(find_startup_entry(&command, key_));
    EXPECT_EQ(command, expected);
    // Adding again overwrites, still one value.
    ASSERT_TRUE(add_startup_entry(nullptr, key_));
    EXPECT_EQ(get(L"Spoolgate"), expected);
}

TEST_F(StartupEntryTest, RemoveDeletesAllThreeAndSucceedsWhenNoneExists) {
    std::wstring message;
    // Nothing has been stored yet: having no entry to delete counts as success, with the same
    // message as a real removal.
    EXPECT_TRUE(remove_startup_entry(&message, key_));
    EXPECT_EQ(message, L"Startup entry removed.");

    put(L"Spoolgate", L"\"x\" --autostart");
    put(L"SpoolgateNative", L"\"y\"");
    put(L"KestrelManager", L"\"z\"");
    // A foreign value in the same key, which must survive: removal goes by name and does not clear
    // the key.
    put(L"SomeoneElse", L"\"other.exe\"");
    message.clear();
    EXPECT_TRUE(remove_startup_entry(&message, key_));
    EXPECT_EQ(message, L"Startup entry removed.");
    for (const auto& name : startup_value_names()) EXPECT_EQ(get(name), L"") << name;
    EXPECT_EQ(get(L"SomeoneElse"), L"\"other.exe\"");  // not ours
    std::wstring command = L"stale";
    EXPECT_FALSE(find_startup_entry(&command, key_));
    EXPECT_EQ(command, L"");
}

TEST_F(StartupEntryTest, FindSkipsBlankValuesAndCountsLegacyOnes) {
    // Whitespace alone does not count as an entry, and it does not end the search either: once a
    // legacy name holds a command, find passes over the blank value and returns that one.
    put(L"Spoolgate", L"  \t ");
    EXPECT_FALSE(find_startup_entry(nullptr, key_));
    put(L"SpoolgateNative", L"\"C:\\native\\spoolgate.exe\"");
    std::wstring command;
    EXPECT_TRUE(find_startup_entry(&command, key_));
    EXPECT_EQ(command, L"\"C:\\native\\spoolgate.exe\"");
}

TEST_F(StartupEntryTest, ValuesReadBackAsStored) {
    put(L"Spoolgate", L"%SystemRoot%\\spoolgate.exe --autostart", true);  // expandable: not expanded
    EXPECT_EQ(get(L"Spoolgate"), L"%SystemRoot%\\spoolgate.exe --autostart");
    put(L"Spoolgate", L"\"C:\\Programme\\Drucker\\印表機.exe\" --autostart");
    EXPECT_EQ(get(L"Spoolgate"), L"\"C:\\Programme\\Drucker\\印表機.exe\" --autostart");
    EXPECT_EQ(get(L"Missing"), L"");
    EXPECT_EQ(read_registry_string(Root::CurrentUser, key_ + L"\\NoSuchKey", L"Spoolgate"), L"");
}

TEST_F(StartupEntryTest, UnopenableKeyIsReported) {
    // On Windows a subkey that was never created is enough to make opening fail. Linux needs the
    // different set-up below, with the usual key name.
    std::wstring unopenable = key_ + L"\\NoSuchKey";
#ifndef _WIN32
    // The autostart folder cannot exist where a plain file stands.
    const std::wstring blocker = dir_.file(L"blocked");
    ASSERT_TRUE(fs::write_file(blocker, "x"));
    env::set(L"XDG_CONFIG_HOME", blocker);
    unopenable = key_;
#endif
    std::wstring message;
    EXPECT_FALSE(add_startup_entry(&message, unopenable));
    EXPECT_EQ(message, L"Unable to open the Run registry key.");
    message.clear();
    EXPECT_FALSE(remove_startup_entry(&message, unopenable));
    EXPECT_EQ(message, L"Unable to open the Run registry key.");
#ifndef _WIN32
    // Points back to the real directory so that TearDown can delete the key SetUp created there.
    env::set(L"XDG_CONFIG_HOME", dir_.path());
#endif
}

// A key whose deletions and writes answer as told.
class ScriptedKey : public registry::WritableKey {
public:
    std::map<std::wstring, registry::DeleteOutcome> deletes;  // missing name: NotFound
    bool write_ok = true;
    // Calls in the order they arrive, recorded before the outcome is decided, so refused ones
    // appear as well.
    std::vector<std::wstring> log;
    bool set_string(const std::wstring& name, const std::wstring&, bool) override {
        log.push_back(L"set " + name);
        return write_ok;
    }
    registry::DeleteOutcome delete_value(const std::wstring& name) override {
        log.push_back(L"delete " + name);
        const auto it = deletes.find(name);
        return it == deletes.end() ? registry::DeleteOutcome::NotFound : it->second;
    }
};

// One successful deletion is enough for success, whether a refusal comes before or after it. A
// refusal counts only when nothing was deleted: Failed, NotFound, NotFound gives false, while
// three times NotFound gives true. The log check shows that all three names are tried even after a
// refusal.
TEST(StartupEntryValues, RemoveOutcomeAcrossTheThreeNames) {
    using D = registry::DeleteOutcome;
    const struct {
        D spoolgate, native, kestrel;
        bool ok;
    } cases[] = {
        {D::NotFound, D::NotFound, D::NotFound, true},  // nothing there
        {D::Deleted, D::Failed, D::NotFound, true},     // one deleted, another refused
        {D::Failed, D::Deleted, D::NotFound, true},     // refused first, deleted later
        {D::Failed, D::NotFound, D::NotFound, false},   // only a refusal
        {D::NotFound, D::NotFound, D::Failed, false},
    };
    for (const auto& c : cases) {
        ScriptedKey key;
        key.deletes = {{L"Spoolgate", c.spoolgate}, {L"SpoolgateNative", c.native}, {L"KestrelManager", c.kestrel}};
        std::wstring message;
        EXPECT_EQ(remove_startup_values(key, &message), c.ok);
        EXPECT_EQ(message, c.ok ? L"Startup entry removed." : L"Failed to remove the startup entry.");
        EXPECT_EQ(key.log, (std::vector<std::wstring>{L"delete Spoolgate", L"delete SpoolgateNative",
                                                      L"delete KestrelManager"}));
    }
}

// Legacy names are deleted before the current one is written, and only the write decides the
// result: the refused deletion changes nothing, and the same key succeeds once write_ok is true.
TEST(StartupEntryValues, AddDeletesLegacyNamesThenWritesAndReportsAFailedWrite) {
    ScriptedKey key;
    key.deletes = {{L"SpoolgateNative", registry::DeleteOutcome::Failed}};  // ignored
    key.write_ok = false;
    std::wstring message;
    EXPECT_FALSE(add_startup_values(key, &message));
    EXPECT_EQ(message, L"Failed to save the startup entry.");
    EXPECT_EQ(key.log,
              (std::vector<std::wstring>{L"delete SpoolgateNative", L"delete KestrelManager", L"set Spoolgate"}));
    key.write_ok = true;
    EXPECT_TRUE(add_startup_values(key, &message));
    EXPECT_EQ(message, L"Startup entry added.");
}

// The argument is always put in double quotes, even when empty. Inside them a dollar sign,
// backtick, double quote or backslash gets a backslash in front, and a percent sign is doubled
// because desktop files use it for field codes such as %u. Other shell characters stay as they
// are.
TEST(StartupEntryValues, DesktopExecQuoting) {
    struct Case {
        std::wstring argument, quoted;
    } cases[] = {
        {L"/opt/spoolgate/spoolgate", L"\"/opt/spoolgate/spoolgate\""},
        {L"/home/a b/sg", L"\"/home/a b/sg\""},
        {L"/opt/$HOME/`id`/x", L"\"/opt/\\$HOME/\\`id\\`/x\""},
        {L"/opt/100%/sg%u", L"\"/opt/100%%/sg%%u\""},
        {L"/opt/q\"uote\\back", L"\"/opt/q\\\"uote\\\\back\""},
        {L"/opt/it's;(a)|b&c<d>~e*?#", L"\"/opt/it's;(a)|b&c<d>~e*?#\""},
        {L"", L"\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.argument), c.quoted) << wide_to_utf8(c.argument);
}

#ifndef _WIN32
TEST_F(StartupEntryTest, LinuxEntryIsAnAutostartDesktopFile) {
    ASSERT_TRUE(add_startup_entry(nullptr, key_));
    std::string bytes;
    // The value name becomes the file name, with .desktop added.
    ASSERT_TRUE(fs::read_file(dir_.path() + L"/autostart/Spoolgate.desktop", bytes));
    EXPECT_NE(bytes.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    EXPECT_NE(bytes.find("\nExec=\"" + wide_to_utf8(fs::executable_path()) + "\" --autostart\n"), std::string::npos);
    // Switched off in the desktop's settings: no longer an entry.
    ASSERT_TRUE(fs::write_file(dir_.path() + L"/autostart/Spoolgate.desktop", bytes + "Hidden=true\n"));
    EXPECT_FALSE(find_startup_entry(nullptr, key_));
    // Names that would leave the folder are refused.
    auto key = registry::open_for_write(Root::CurrentUser, key_);
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->set_string(L"../escape", L"x"));
    // The file's string escapes come on top of the Exec quoting: a literal backslash in a
    // quoted argument is four backslashes in the file.
    ASSERT_TRUE(key->set_string(L"Quoted", desktop_exec_quote(L"/a\\b $c") + L" --autostart"));
    ASSERT_TRUE(fs::read_file(dir_.path() + L"/autostart/Quoted.desktop", bytes));
    EXPECT_NE(bytes.find("\nExec=\"/a\\\\\\\\b \\\\$c\" --autostart\n"), std::string::npos) << bytes;
}
#endif

}  // namespace
}  // namespace sg
