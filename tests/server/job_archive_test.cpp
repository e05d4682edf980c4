#include <gtest/gtest.h>

#include "platform/paths.h"
#include "common/text.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "server/job_archive.h"
#include "support/server_fixture.h"
#include "support/small_disk.h"

namespace sg {
namespace {

constexpr std::uint64_t kMiB = 1048576;

TEST(JobArchive, FileNameFormatSanitisesAndWidensTheSequence) {
    clock::LocalTime t;
    t.year = 2024, t.month = 1, t.day = 31, t.hour = 23, t.minute = 59, t.second = 59;
    EXPECT_EQ(archive_file_name(t, 7, L"Office Laser", 9100), L"job_20240131_235959_007_Office Laser_9100.prn");
    EXPECT_EQ(archive_file_name(t, 999, L"A/B:C", 1), L"job_20240131_235959_999_A_B_C_1.prn");
    EXPECT_EQ(archive_file_name(t, 1000, L"\"*<>?\\|", 2), L"job_20240131_235959_1000_" L"_______" L"_2.prn");
}

struct Housekeeping : ::testing::Test {
    testing::ServerFixture f;
    std::wstring folder;
    std::int64_t now = 0;

    void SetUp() override {
        f.make_server(f.config_with({}));
        folder = archive_folder(f.temp);
        fs::create_directories(folder);
        now = clock::unix_now();
    }
    // A sparse file of `size` bytes written `age` seconds ago.
    void add(const std::wstring& name, std::uint64_t size, std::int64_t age) {
        const std::wstring p = path_join(folder, name);
        ASSERT_TRUE(fs::write_file(p, ""));
        ASSERT_TRUE(fs::resize_file(p, size));
        ASSERT_TRUE(fs::set_modified_time(p, now - age));
    }
    // The same, `age_ns` before now, at full resolution.
    void add_ns(const std::wstring& name, std::uint64_t size, std::int64_t age_ns) {
        const std::wstring p = path_join(folder, name);
        ASSERT_TRUE(fs::write_file(p, ""));
        ASSERT_TRUE(fs::resize_file(p, size));
        ASSERT_TRUE(fs::set_modified_time_ns(p, now * 1000000000LL - age_ns));
    }
    std::vector<std::wstring> names() {
        std::vector<fs::DirEntry> e;
        fs::list_directory(folder, e);
        std::vector<std::wstring> out;
        for (auto& x : e) out.push_back(x.name);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Housekeeping, QuotaIsInclusiveAndOldestGoesFirst) {
    add(L"job_a.prn", 512 * kMiB, 300);
    add(L"job_b.prn", 512 * kMiB, 200);
    add(L"other.prn", 900 * kMiB, 900);   // not an archive copy
    add(L"job_c.txt", 900 * kMiB, 900);   // neither
    archive_housekeeping(*f.server, now);
    EXPECT_EQ(names().size(), 4u) << "exactly 1024 MiB stays";
    EXPECT_TRUE(f.log.lines().empty());

    add(L"job_c.prn", 1, 100);
    archive_housekeeping(*f.server, now);
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"job_b.prn", L"job_c.prn", L"job_c.txt", L"other.prn"}));
    EXPECT_EQ(f.log.lines(), std::vector<std::wstring>{
                                 L"Job archive cleanup removed 1 file(s) (512 MiB) to keep the 1024 MiB quota."});
}

TEST_F(Housekeeping, HundredFilesOfElevenMiBLoseTheSevenOldest) {
    for (int i = 0; i < 100; ++i) add(format_message(L"job_%03d.prn", i), 11 * kMiB, 1000 - i);
    archive_housekeeping(*f.server, now);
    const auto left = names();
    ASSERT_EQ(left.size(), 93u);
    EXPECT_EQ(left.front(), L"job_007.prn");
    EXPECT_EQ(f.log.lines(), std::vector<std::wstring>{
                                 L"Job archive cleanup removed 7 file(s) (77 MiB) to keep the 1024 MiB quota."});
}

TEST_F(Housekeeping, OrderFollowsSubSecondTimesAndEqualTimesGoByName) {
    // Within one second, names in the reverse order of the times; then two equal times.
    add_ns(L"job_1.prn", 300 * kMiB, 1000);     // 1 us old: newest
    add_ns(L"job_2.prn", 300 * kMiB, 2000000);  // 2 ms
    add_ns(L"job_3.prn", 300 * kMiB, 3000000);  // 3 ms: oldest of the three
    add_ns(L"job_5.prn", 100 * kMiB, 1000000);  // 1 ms, the same time as job_4
    add_ns(L"job_4.prn", 100 * kMiB, 1000000);
    archive_housekeeping(*f.server, now);  // 1100 MiB: job_3 goes
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"job_1.prn", L"job_2.prn", L"job_4.prn", L"job_5.prn"}));
    add_ns(L"job_6.prn", 250 * kMiB, 0);
    archive_housekeeping(*f.server, now);  // 1050 MiB: job_2 (2 ms) before job_4 (1 ms)
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"job_1.prn", L"job_4.prn", L"job_5.prn", L"job_6.prn"}));
    add_ns(L"job_7.prn", 300 * kMiB, 0);
    archive_housekeeping(*f.server, now);  // 1050 MiB: of the equal pair job_4 first
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"job_1.prn", L"job_5.prn", L"job_6.prn", L"job_7.prn"}));
}

// The copies the server writes itself, several within one second (often within one tick of
// the file system's clock): the oldest always goes first, and the trim after each copy
// gives what a fresh listing would.
TEST_F(Housekeeping, CopiesOfOneSecondLeaveOldestFirst) {
    // A newer file (from a clock that was ahead) that fills the quota but for 25 bytes.
    add_ns(L"job_future.prn", kArchiveQuotaBytes - 25, -3600 * 1000000000LL);
    archive_housekeeping(*f.server, now);
    const PrinterEntry entry{L"Laser", 9100, L"raw"};
    for (int i = 0; i < 6; ++i)
        archive_job_copy(*f.server, entry, "job " + std::to_string(10000 + i) + ".");  // 10 bytes
    // After each copy beyond the second the oldest copy goes: copies 0..3 are gone.
    std::vector<std::string> kept;
    for (const auto& n : names())
        if (n != L"job_future.prn") kept.push_back(testing::read_bytes(path_join(folder, n)));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"job 10004.", "job 10005."})) << f.log.dump();
    EXPECT_EQ(f.log.count(L"Job archive cleanup removed 1 file(s) (0 MiB) to keep the 1024 MiB quota."), 4);
    // A fresh listing agrees: nothing more to remove.
    f.log.clear();
    archive_housekeeping(*f.server, now);
    EXPECT_TRUE(f.log.lines().empty()) << f.log.dump();
}

// More copies in one second than three digits hold: every one keeps its own file.
TEST_F(Housekeeping, ThreeThousandCopiesInOneSecondAreAllDistinct) {
    clock::LocalTime t;
    t.year = 2026, t.month = 12, t.day = 21, t.hour = 23, t.minute = 59, t.second = 59;
    const PrinterEntry entry{L"Laser", 9100, L"raw"};
    for (int i = 0; i < 3000; ++i) archive_job_copy(*f.server, entry, "job " + std::to_string(i), {}, t);
    const auto files = names();
    ASSERT_EQ(files.size(), 3000u);
    std::vector<std::string> bodies;
    for (const auto& n : files) {
        EXPECT_TRUE(starts_with(n, L"job_20261221_235959_") && ends_with(n, L"_Laser_9100.prn")) << wide_to_utf8(n);
        bodies.push_back(testing::read_bytes(path_join(folder, n)));
    }
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(std::unique(bodies.begin(), bodies.end()), bodies.end());
    EXPECT_EQ(f.log.count(L"Received job archived for diagnosis: "), 3000);
}

// A name already in the folder (a copy from before a restart) is never written over, and a
// folder emptied away is made again.
TEST_F(Housekeeping, CopyNeverOverwritesAnExistingNameAndRemakesTheFolder) {
    clock::LocalTime t;
    t.year = 2026, t.month = 12, t.day = 21, t.hour = 8;
    const PrinterEntry entry{L"Laser", 9100, L"raw"};
    ASSERT_TRUE(fs::remove_directory_tree(folder));
    archive_job_copy(*f.server, entry, "first", {}, t);
    const auto first = names();
    ASSERT_EQ(first.size(), 1u);
    // The name the next copy would take, from "job_20261221_080000_<n>_Laser_9100.prn".
    const std::wstring n = first[0].substr(20, first[0].find(L'_', 20) - 20);
    const std::wstring next = archive_file_name(t, std::stoul(n) + 1, L"Laser", 9100);
    testing::write_bytes(path_join(folder, next), "from before");
    archive_job_copy(*f.server, entry, "second", {}, t);
    EXPECT_EQ(testing::read_bytes(path_join(folder, next)), "from before");
    std::vector<std::string> bodies;
    for (const auto& name : names()) bodies.push_back(testing::read_bytes(path_join(folder, name)));
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"first", "from before", "second"}));
}

TEST_F(Housekeeping, CopiesDeletedBehindItsBackAreNotCountedTwice) {
    add(L"job_a.prn", 600 * kMiB, 300);
    add(L"job_b.prn", 424 * kMiB, 200);  // exactly the quota
    archive_housekeeping(*f.server, now);
    ASSERT_TRUE(fs::remove_file(path_join(folder, L"job_a.prn")));  // by hand, the index still holds it
    const PrinterEntry entry{L"Laser", 9100, L"raw"};
    archive_job_copy(*f.server, entry, std::string(1000, 'x'));
    EXPECT_EQ(names().size(), 2u) << "job_b and the new copy stay: without job_a the quota holds";
    EXPECT_FALSE(f.log.contains(L"Job archive cleanup")) << f.log.dump();
}

TEST(JobArchiveCopy, FullTempKeepsNoTruncatedCopy) {
    testing::SmallDisk disk(256);
    if (!disk.mounted()) GTEST_SKIP() << "no small disk of its own here (mounting a tmpfs needs Linux and root)";
    testing::ServerFixture f;
    f.temp = disk.path();
    f.make_server(f.config_with({}));
    const PrinterEntry entry{L"Laser", 9100, L"raw"};
    archive_job_copy(*f.server, entry, std::string(1 << 20, 'x'));  // four times the disk
    std::vector<fs::DirEntry> left;
    ASSERT_TRUE(fs::list_directory(archive_folder(disk.path()), left));
    EXPECT_TRUE(left.empty()) << wide_to_utf8(left.front().name);
    EXPECT_FALSE(f.log.contains(L"Received job archived for diagnosis")) << f.log.dump();
    EXPECT_TRUE(f.log.contains(L"Job archive copy failed and was removed: ")) << f.log.dump();
    EXPECT_TRUE(f.log.contains(L"No space left on device")) << f.log.dump();
    // A copy that fits is kept whole.
    archive_job_copy(*f.server, entry, std::string(100 << 10, 'y'));
    ASSERT_TRUE(fs::list_directory(archive_folder(disk.path()), left));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].size, 100u << 10);
    EXPECT_TRUE(f.log.contains(L"(102400 of 102400 bytes)")) << f.log.dump();

    // A copy written as the job arrives, whose later part finds the disk full: removed too.
    f.log.clear();
    {
        ArchiveCopy copy(*f.server, entry, L"[job 9] ");
        copy.append(std::string(100 << 10, 'z'));
        copy.append(std::string(1 << 20, 'z'));
        copy.append(std::string(10, 'z'));
        copy.finish();
    }
    ASSERT_TRUE(fs::list_directory(archive_folder(disk.path()), left));
    EXPECT_EQ(left.size(), 1u) << "the streamed copy stayed after its write failed";
    EXPECT_TRUE(f.log.contains(L"[job 9] Job archive copy failed and was removed: ")) << f.log.dump();
    EXPECT_FALSE(f.log.contains(L"archived for diagnosis")) << f.log.dump();
}

TEST_F(Housekeeping, RenderDumpExpiresAfterSevenDays) {
    const std::wstring dump = path_join(f.temp, L"Spoolgate_render_dump.bmp");
    ASSERT_TRUE(fs::write_file(dump, "BM"));
    ASSERT_TRUE(fs::set_modified_time(dump, now - 6 * 86400));
    archive_housekeeping(*f.server, now);
    EXPECT_TRUE(fs::exists(dump));
    ASSERT_TRUE(fs::set_modified_time(dump, now - 8 * 86400));
    archive_housekeeping(*f.server, now);
    EXPECT_FALSE(fs::exists(dump));
    EXPECT_EQ(f.log.lines(), std::vector<std::wstring>{L"Expired render diagnostic dump (older than 7 days) removed."});
}

}  // namespace
}  // namespace sg
