// The Linux directory spooler on a real file system: what a reader of the printer folder
// sees when a document fails, and what an earlier process left behind.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "platform/paths.h"
#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/spooler.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace sg {
namespace {

using testing::TempDir;

// Points the system spooler at `root` for the test's lifetime.
class SpoolRoot {
public:
    explicit SpoolRoot(const std::wstring& root) : previous_(env::get(L"SPOOLGATE_SPOOL_DIR")) {
        env::set(L"SPOOLGATE_SPOOL_DIR", root);
    }
    ~SpoolRoot() {
        if (previous_)
            env::set(L"SPOOLGATE_SPOOL_DIR", *previous_);
        else
            env::unset(L"SPOOLGATE_SPOOL_DIR");
    }

private:
    std::optional<std::wstring> previous_;
};

std::vector<std::wstring> names_in(const std::wstring& folder) {
    std::vector<fs::DirEntry> entries;
    fs::list_directory(folder, entries);
    std::vector<std::wstring> out;
    for (const auto& e : entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// One RAW document the way the job submission drives it; true when every step passed.
bool print(const std::wstring& printer, const std::string& bytes, std::wstring& error) {
    auto queue = spool::system_spooler().open(printer, error);
    if (!queue || !queue->start_document(L"job", L"RAW", error) || !queue->start_page(error)) return false;
    std::size_t written = 0;
    std::wstring write_error, ignored;
    const bool wrote = queue->write(bytes.data(), bytes.size(), written, write_error);
    queue->end_page(ignored);
    const bool ended = queue->end_document(error);
    queue->close(ignored);
    if (!wrote) error = write_error;
    return wrote && ended && written == bytes.size();
}

TEST(DirectorySpooler, FailedWriteOnAFullDiskLeavesNoDocumentAndTheNextJobPrintsWhole) {
    testing::SmallDisk disk(1024);
    if (!disk.mounted()) GTEST_SKIP() << "no small disk of its own here (mounting a tmpfs needs Linux and root)";
    const std::wstring folder = path_join(disk.path(), L"Laser");
    ASSERT_TRUE(fs::create_directories(folder));
    SpoolRoot root(disk.path());
    std::wstring error;
    // Twice the disk: the write fails part-way, after about 1 MiB landed in the hidden file.
    EXPECT_FALSE(print(L"Laser", random_bytes(2 << 20, 1), error));
    EXPECT_NE(error.find(L"No space left on device"), std::wstring::npos) << wide_to_utf8(error);
    EXPECT_TRUE(names_in(folder).empty()) << "a truncated or empty document was left in the printer folder";

    // Exactly what fits after the failed one was removed, then a second that no longer fits.
    const std::string fits = random_bytes(600 << 10, 2);
    ASSERT_TRUE(print(L"Laser", fits, error)) << wide_to_utf8(error);
    EXPECT_FALSE(print(L"Laser", random_bytes(600 << 10, 3), error));
    const auto left = names_in(folder);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(ends_with(left[0], L".prn") && !starts_with(left[0], L".")) << wide_to_utf8(left[0]);
    EXPECT_EQ(testing::read_bytes(path_join(folder, left[0])), fits);
}

TEST(DirectorySpooler, StalePartialFilesOfDeadWritersGoAtTheFirstOpen) {
    TempDir dir;
    SpoolRoot root(dir.path());
    const std::wstring folder = dir.file(L"Office");
    ASSERT_TRUE(fs::create_directories(folder));
    const std::string self = std::filesystem::read_symlink("/proc/self").string();  // our process id
    const std::wstring own = L".partial-20240101-120000-000-" + utf8_to_wide(self) + L"-7.prn";
    // 4194305 is above every possible process id; process 1 always runs.
    const std::vector<std::wstring> stale = {L".partial-20240101-120000-000-4194305-0.prn", own};
    const std::vector<std::wstring> kept = {L".partial-20240101-120000-000-1-0.prn", L".partial-other.prn",
                                            L"20240101-120000-000-4194305-1.prn", L"printer.txt"};
    for (const auto& n : stale) ASSERT_TRUE(testing::write_bytes(path_join(folder, n), "half a job"));
    for (const auto& n : kept) ASSERT_TRUE(testing::write_bytes(path_join(folder, n), "x"));

    std::wstring error;
    ASSERT_TRUE(print(L"Office", "whole job", error)) << wide_to_utf8(error);
    auto left = names_in(folder);
    for (const auto& n : stale) EXPECT_EQ(std::count(left.begin(), left.end(), n), 0) << wide_to_utf8(n);
    for (const auto& n : kept) EXPECT_EQ(std::count(left.begin(), left.end(), n), 1) << wide_to_utf8(n);
    EXPECT_EQ(left.size(), kept.size() + 1) << "the new job is published";

    // Only the first open sweeps: a partial file written later by this process is its own.
    ASSERT_TRUE(testing::write_bytes(path_join(folder, own), "in progress"));
    ASSERT_TRUE(print(L"Office", "second job", error));
    left = names_in(folder);
    EXPECT_EQ(std::count(left.begin(), left.end(), own), 1);
}

// The queue folder stays open between documents; one moved away, or deleted and made again
// (perhaps under the same inode number), must never take the next document.
TEST(DirectorySpooler, AKeptFolderReplacedUnderItsNameGetsNoFurtherDocuments) {
    TempDir dir;
    SpoolRoot root(dir.path());
    const std::wstring folder = dir.file(L"Desk");
    const std::wstring moved = dir.file(L"Desk-old");
    ASSERT_TRUE(fs::create_directories(folder));
    std::wstring error;
    ASSERT_TRUE(print(L"Desk", "first", error)) << wide_to_utf8(error);

    struct Case {
        const char* how;
        void (*replace)(const std::wstring& folder, const std::wstring& moved);
    };
    const Case cases[] = {
        {"moved away, a new one made",
         [](const std::wstring& f, const std::wstring& m) {
             std::filesystem::remove_all(wide_to_utf8(m));
             std::filesystem::rename(wide_to_utf8(f), wide_to_utf8(m));
             std::filesystem::create_directory(wide_to_utf8(f));
         }},
        {"deleted, a new one made",
         [](const std::wstring& f, const std::wstring&) {
             std::filesystem::remove_all(wide_to_utf8(f));
             std::filesystem::create_directory(wide_to_utf8(f));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        c.replace(folder, moved);
        ASSERT_TRUE(print(L"Desk", c.how, error)) << wide_to_utf8(error);
        const auto left = names_in(folder);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(testing::read_bytes(path_join(folder, left[0])), c.how);
    }
    // No folder at all is a failed print, not a document in a folder that left the spool.
    std::filesystem::remove_all(wide_to_utf8(folder));
    EXPECT_FALSE(print(L"Desk", "lost", error));
    EXPECT_EQ(names_in(moved).size(), 1u) << "only the first job, printed before the move";
}

// What printer.txt says the driver can do, with the defaults for what it leaves out.
TEST(DirectorySpooler, DeviceCapabilitiesFromPrinterTxt) {
    using spool::Paper;
    const Paper a4{L"iso_a4_210x297mm", 210000, 297000};
    const Paper letter{L"na_letter_8.5x11in", 215900, 279400};
    const Paper a5{L"iso_a5_148x210mm", 148000, 210000};
    struct Case {
        const char* what;
        const char* text;
        std::vector<Paper> papers;
        const wchar_t* default_paper;
        bool duplex, color;
        std::vector<int> dpi;
        int copies;
    } const cases[] = {
        {"no file: the defaults", nullptr, {a4, letter}, L"iso_a4_210x297mm", false, true, {300}, 999},
        {"default paper alone", "media=na_letter_8.5x11in\n", {letter}, L"na_letter_8.5x11in", false, true, {300}, 999},
        {"everything", "papers=iso_a5_148x210mm, na_letter_8.5x11in\nmedia=na_letter_8.5x11in\nduplex=yes\n"
                       "color=0\nresolution=600,300\ncopies=50\n",
         {a5, letter}, L"na_letter_8.5x11in", true, false, {600, 300}, 50},
        {"names without a size and bad values skipped", "papers=A4,iso_a5_148x210mm,custom_0x0mm,iso_a5_148x210mm\n"
                                                        "resolution=fine,12\ncopies=-3\nduplex=maybe\n",
         {a5}, L"iso_a5_148x210mm", false, true, {300}, 999},
    };
    TempDir dir;
    SpoolRoot root(dir.path());
    int n = 0;
    for (const Case& c : cases) {
        const std::wstring name = L"P" + std::to_wstring(++n);
        ASSERT_TRUE(fs::create_directories(dir.file(name)));
        if (c.text) {
            ASSERT_TRUE(testing::write_bytes(path_join(dir.file(name), L"printer.txt"), c.text));
        }
        spool::DeviceCapabilities caps;
        std::wstring error;
        ASSERT_TRUE(spool::system_spooler().device_capabilities(name, caps, error)) << c.what;
        EXPECT_EQ(caps.papers, c.papers) << c.what;
        EXPECT_EQ(caps.default_paper, c.default_paper) << c.what;
        EXPECT_EQ(caps.duplex, c.duplex) << c.what;
        EXPECT_EQ(caps.color, c.color) << c.what;
        EXPECT_EQ(caps.resolutions_dpi, c.dpi) << c.what;
        EXPECT_EQ(caps.max_copies, c.copies) << c.what;
    }
    spool::DeviceCapabilities caps;
    std::wstring error;
    EXPECT_FALSE(spool::system_spooler().device_capabilities(L"Missing", caps, error));
    EXPECT_FALSE(spool::system_spooler().device_capabilities(L"../P1", caps, error));
}

}  // namespace
}  // namespace sg

#endif
