/*
 * Runs the file helpers and the PowerShell runner against real files in a fresh TempDir and checks
 * the results on disk. Most tests build a small tree, call the helper and compare its return value
 * with what is left there. The script test puts an executable of its own first on PATH, so it has
 * to restore that process-wide variable before its checks. The walk tests also cover links and
 * limits, where the list of files and the completeness flag must agree.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/paths.h"
#include "common/text.h"
#include "platform/env.h"
#include "platform/file_utils.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace sg {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

#ifndef _WIN32
// The Windows build runs the same code; a stand-in there would need an exe of its own.
TEST(RunPowershellScript, WritesTheScriptWithBomRunsItAndDeletesIt) {
    TempDir dir;
    // A stand-in powershell.exe of the test's own on PATH: it copies the -File script
    // beside itself, so the test can check what it was given.
    const std::wstring record = dir.file(L"seen.ps1");
    const std::wstring stand_in = dir.file(L"powershell.exe");
    // The fifth argument is the script path, after the four that are echoed. The exit code 5 is
    // there to show that the child's own code comes back, not just success or failure.
    ASSERT_TRUE(write_bytes(stand_in, "#!/bin/sh\ncp \"$5\" '" + wide_to_utf8(record) +
                                          "'\necho \"ran $1 $2 $3 $4\"\nexit 5\n"));
    ASSERT_EQ(::system(("chmod +x '" + wide_to_utf8(stand_in) + "'").c_str()), 0);
    const std::wstring path_value = dir.path() + L":" + env::get(L"PATH").value_or(L"");
    const auto old_path = env::get(L"PATH");
    env::set(L"PATH", path_value);
    std::uint32_t code = 0;
    std::wstring out;
    const bool ran = run_powershell_script(L"Write-Host 'Grüße'\n", code, out);
    // Restored before the first assertion on the result, since a failing ASSERT leaves the test at
    // once and later tests would inherit the changed PATH.
    env::set(L"PATH", old_path.value_or(L""));
    ASSERT_TRUE(ran);
    EXPECT_EQ(code, 5u);
    EXPECT_EQ(trim(out), L"ran -NoProfile -ExecutionPolicy Bypass -File");
    // The literal is split before the e because a hex escape takes in every hex digit that follows
    // it.
    EXPECT_EQ(read_bytes(record), "\xEF\xBB\xBFWrite-Host 'Gr\xC3\xBC\xC3\x9F" "e'\n");
    std::vector<fs::DirEntry> left;
    fs::list_directory(env::temp_folder(), left);
    for (const auto& e : left) EXPECT_FALSE(starts_with(e.name, L"psc") && ends_with(e.name, L".ps1")) << wide_to_utf8(e.name);
}
#endif

TEST(PowershellLiteral, DoublesSingleQuotes) {
    EXPECT_EQ(powershell_literal(L"It's"), L"'It''s'");
    EXPECT_EQ(powershell_literal(L""), L"''");
    // Each of the two quotes becomes two, and the enclosing pair makes six.
    EXPECT_EQ(powershell_literal(L"''"), L"''''''");
}

TEST(Folders, CreateThreeLevelsListAndDeleteWithReadOnlyFiles) {
    TempDir dir;
    const std::wstring deep = path_join(path_join(path_join(dir.path(), L"a"), L"b"), L"c");
    ASSERT_TRUE(create_folders(deep));
    EXPECT_TRUE(is_folder(deep));
    EXPECT_TRUE(create_folders(deep));  // existing is success
    EXPECT_TRUE(create_folders(L""));
    ASSERT_TRUE(copy_file_into(dir.file(L"missing"), path_join(deep, L"x")) == false);
    ASSERT_TRUE(write_bytes(dir.file(L"src.txt"), "data"));
    // Neither new nor deeper exists yet, so the copy has to create the folders above its target.
    const std::wstring copied = path_join(path_join(path_join(dir.path(), L"new"), L"deeper"), L"copy.txt");
    ASSERT_TRUE(copy_file_into(dir.file(L"src.txt"), copied));
    ASSERT_TRUE(write_bytes(dir.file(L"src.txt"), "new data"));
    ASSERT_TRUE(copy_file_into(dir.file(L"src.txt"), copied));  // overwrites
    EXPECT_EQ(read_bytes(copied), "new data");
    EXPECT_TRUE(is_file(copied));
    EXPECT_FALSE(is_file(deep));
    EXPECT_FALSE(is_folder(copied));

    const std::wstring ro = path_join(deep, L"readonly.inf");
    ASSERT_TRUE(write_bytes(ro, "x"));
#ifdef _WIN32
    ASSERT_EQ(::_wsystem((L"attrib +r \"" + ro + L"\"").c_str()), 0);
#else
    // On Linux a read-only folder is what stops a delete.
    ASSERT_EQ(::system(("chmod a-w '" + wide_to_utf8(deep) + "'").c_str()), 0);
#endif
    // Taking away write permission leaves the folder readable, so the walk still reaches
    // readonly.inf. Only files are expected, not the folders, and both lists are sorted so that
    // the test does not depend on the order of the walk.
    auto files = list_files_recursive(dir.path());
    std::sort(files.begin(), files.end());
    std::vector<std::wstring> expected = {ro, copied, dir.file(L"src.txt")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
    EXPECT_TRUE(list_files_recursive(copied).empty());

    const std::wstring a = path_join(dir.path(), L"a");
    // For an ordinary Linux user, removing an entry needs write permission on its folder, and
    // Windows refuses to delete a read-only file, so this succeeds only if the deletion lifts the
    // protection first.
    EXPECT_TRUE(delete_tree(a));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(delete_tree(a));       // not a folder: nothing to do
    EXPECT_TRUE(delete_tree(copied));  // a file is left alone
    EXPECT_TRUE(is_file(copied));
}

// A symbolic link to a file or folder; false when this system cannot make one.
bool make_link(const std::wstring& target, const std::wstring& link, bool folder) {
#ifdef _WIN32
    const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // unprivileged create
    // The link must also be visible afterwards; a call that reports success without a usable link
    // counts as unsupported.
    return ::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) != 0 && fs::exists(link);
#else
    (void)folder;
    return ::symlink(wide_to_utf8(target).c_str(), wide_to_utf8(link).c_str()) == 0;
#endif
}

// Links lead out of the folder or round in a loop: the walk lists neither what they
// reach nor the links themselves.
TEST(Folders, WalkDoesNotFollowLinks) {
    TempDir dir;
    const std::wstring src = dir.file(L"src"), sub = path_join(src, L"sub"), outside = dir.file(L"outside");
    ASSERT_TRUE(create_folders(sub) && create_folders(outside));
    ASSERT_TRUE(write_bytes(path_join(src, L"a.inf"), "a"));
    ASSERT_TRUE(write_bytes(path_join(sub, L"b.txt"), "b"));
    ASSERT_TRUE(write_bytes(path_join(outside, L"secret.txt"), "secret"));
    // The first link doubles as the probe for support, which is why the later ones are asserted
    // instead of skipped.
    if (!make_link(outside, path_join(src, L"out"), true)) GTEST_SKIP() << "this system makes no symbolic links";
    ASSERT_TRUE(make_link(path_join(outside, L"secret.txt"), path_join(src, L"secret.txt"), false));
    // This link and the next lead back to src, so a walk that followed them would go round through
    // self/self or sub/up without reaching an end of its own.
    ASSERT_TRUE(make_link(src, path_join(src, L"self"), true));
    ASSERT_TRUE(make_link(src, path_join(sub, L"up"), true));
    // Starts false so that only a walk that sets it can pass; leaving out links does not make a
    // walk incomplete.
    bool complete = false;
    auto files = list_files_recursive(src, &complete);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::wstring>{path_join(src, L"a.inf"), path_join(sub, L"b.txt")}));
    EXPECT_TRUE(complete);
    // Deleting the tree removes the links, not what they point to.
    EXPECT_TRUE(delete_tree(src));
    EXPECT_EQ(read_bytes(path_join(outside, L"secret.txt")), "secret");
}

TEST(Folders, WalkStopsAtItsLimitsAndSaysSo) {
    TempDir dir;
    std::wstring deep = dir.path();
    // Builds d0/d1/d2/d3 with one f.txt in each, which gives eight entries below the root: four
    // folders and four files.
    for (int i = 0; i < 4; ++i) {
        deep = path_join(deep, L"d" + std::to_wstring(i));
        ASSERT_TRUE(create_folders(deep));
        ASSERT_TRUE(write_bytes(path_join(deep, L"f.txt"), "x"));
    }
    // Limits are given as entries, then depth. Eight entries just fit and seven do not; depth 5
    // covers the root and the four folders below it, while depth 4 misses the last.
    struct Case {
        WalkLimits limits;
        bool complete;
    } cases[] = {{{100, 32}, true}, {{8, 32}, true}, {{7, 32}, false}, {{100, 5}, true}, {{100, 4}, false}};
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so a walk that never writes the flag
        // fails.
        bool complete = !c.complete;
        const auto files = list_files_recursive(dir.path(), &complete, c.limits);
        EXPECT_EQ(complete, c.complete) << c.limits.entries << " " << c.limits.depth;
        // A walk cut short promises no particular number of files, only that it lists no more than
        // exist.
        EXPECT_LE(files.size(), 4u);
        if (c.complete) {
            EXPECT_EQ(files.size(), 4u);
        }
    }
}

TEST(ReadTextFileDetect, DecodesEachEncoding) {
    TempDir dir;
    // The UTF-16 case gives its length, 13, because its text holds zero bytes. Two bytes of mark
    // and ten of text leave a lone x, which is dropped as half a unit. In the ansi case the final
    // E9 would open a three-byte UTF-8 sequence that never comes, so it is read as a single-byte
    // é.
    struct Case {
        const char* name;
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {"utf16.inf", std::string("\xFF\xFE" "A\0\xE9\0" "=\0\x3D\xD8\x00\xDE" "x", 13), L"A\u00E9=\U0001F600"},
        {"utf8bom.inf", "\xEF\xBB\xBF" "caf\xC3\xA9", L"caf\u00E9"},
        {"utf8.inf", "\xE5\x8D\xB0 ok", L"\u5370 ok"},
        {"ansi.inf", "caf\xE9", L"caf\u00E9"},
        {"empty.inf", "", L""},
    };
    for (const auto& c : cases) {
        const std::wstring p = dir.file(utf8_to_wide(c.name));
        ASSERT_TRUE(write_bytes(p, c.bytes));
        EXPECT_EQ(read_text_file_detect(p), c.text) << c.name;
    }
    EXPECT_EQ(read_text_file_detect(dir.file(L"missing.inf")), L"");
}

}  // namespace
}  // namespace sg
