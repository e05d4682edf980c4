#include <gtest/gtest.h>

#include "common/paths.h"
#include "common/text.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "server/job_archive.h"
#include "support/server_fixture.h"

namespace sg {
namespace {

constexpr std::uint64_t kMiB = 1048576;

TEST(JobArchive, FileNameFormatSanitisesAndWrapsTheSequence) {
    clock::LocalTime t;
    t.year = 2024, t.month = 1, t.day = 31, t.hour = 23, t.minute = 59, t.second = 59;
    EXPECT_EQ(archive_file_name(t, 7, L"Office Laser", 9100), L"job_20240131_235959_007_Office Laser_9100.prn");
    EXPECT_EQ(archive_file_name(t, 999, L"A/B:C", 1), L"job_20240131_235959_999_A_B_C_1.prn");
    EXPECT_EQ(archive_file_name(t, 1000, L"\"*<>?\\|", 2), L"job_20240131_235959_000_" L"_______" L"_2.prn");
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
