/*
 * Checks the log sink against real files in a temporary directory: the exact bytes written,
 * rotation to a .1 file, the fallback under the appdata folder, and lines from several threads or
 * sinks. LogFixture gives each test its own paths, which go into a LogSink or straight into
 * append_log_file. The sink stamps a line, writes it and then runs its callback, while
 * append_log_file writes the text unstamped, so expected sizes differ by 22 bytes between the two
 * routes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "common/text.h"
#include "config/log.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace sg {
namespace {

// "[YYYY-MM-DD hh:mm:ss] " followed by `body`.
bool is_stamped(const std::string& line, const std::string& body) {
    // Each d stands for one digit; the other characters must match as they are. The shape is 22
    // bytes long, a length that other tests count on.
    const std::string shape = "[dddd-dd-dd dd:dd:dd] ";
    // With the exact length checked first, the loop cannot index past the end of a short line, and
    // extra text after the body cannot pass.
    if (line.size() != shape.size() + body.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !(line[i] >= '0' && line[i] <= '9') : line[i] != shape[i]) return false;
    }
    return line.compare(shape.size(), std::string::npos, body) == 0;
}

struct LogFixture : ::testing::Test {
    testing::TempDir dir;
    // Members initialise in the order declared, so dir has to stay above where, which takes its
    // paths from it.
    LogLocation where{dir.file(L"logs"), dir.file(L"appdata")};
    std::wstring main_file() const { return where.folder + L"/printer-server.log"; }
    std::wstring fallback_file() const { return dir.file(L"appdata") + L"/Spoolgate/logs/printer-server.log"; }
};

TEST_F(LogFixture, StampedUtf8LinesWithCrLfReachFileBeforeCallback) {
    std::vector<std::wstring> seen;
    std::string file_at_callback;
    LogSink sink(
        [&](const std::wstring& line) {
            seen.push_back(line);
            // Reading the file inside the callback captures what was on disk at that moment; if
            // the callback ran before the write, the comparison with the final bytes would fail.
            file_at_callback = testing::read_bytes(main_file());
        },
        where);
    sink.log(L"\u5370\u8868\u6A5F ready");
    ASSERT_EQ(seen.size(), 1u);
    const std::string bytes = testing::read_bytes(main_file());
    EXPECT_EQ(file_at_callback, bytes);
    EXPECT_TRUE(is_stamped(bytes, "\xE5\x8D\xB0\xE8\xA1\xA8\xE6\xA9\x9F ready\r\n")) << bytes;
    // The callback gets the stamped line without the CRLF, which goes only into the file.
    EXPECT_EQ(wide_to_utf8(seen[0]) + "\r\n", bytes);
}

TEST_F(LogFixture, ControlCharactersCannotSplitOrForgeALine) {
    std::vector<std::wstring> seen;
    LogSink sink([&](const std::wstring& line) { seen.push_back(line); }, where);
    // The length of 49 is given because the name holds a NUL, where a plain string constructor
    // would stop. CR and LF become the first two question marks, and NUL, tab, ESC and DEL the
    // last four; U+00C4 is no control character and comes through as C3 84.
    const std::wstring name(L"Queue\r\n[2026-01-01 00:00:00] Server stopped.\0\t\x1B\x7F\u00C4", 49);
    sink.log(L"HTTP print job completed for " + name + L" (3 bytes).");
    const std::string expected = "HTTP print job completed for Queue??[2026-01-01 00:00:00] Server stopped.????\xC3\x84 (3 bytes).";
    const std::string bytes = testing::read_bytes(main_file());
    EXPECT_TRUE(is_stamped(bytes, expected + "\r\n")) << bytes;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(wide_to_utf8(seen[0]) + "\r\n", bytes);
}

TEST_F(LogFixture, RotatesOnlyAboveThreshold) {
    fs::create_directories(where.folder);
    testing::write_bytes(main_file(), std::string(kLogRotateBytes, 'a'));
    testing::write_bytes(where.folder + L"/printer-server.log.1", "older generation");
    // Adding the text and CRLF makes the file 5 bytes larger than the threshold, so it is the next
    // call that finds it too big and rotates before writing.
    append_log_file(where, L"one");
    std::uint64_t size = 0;
    ASSERT_TRUE(fs::file_size(main_file(), size));
    EXPECT_EQ(size, kLogRotateBytes + 5) << "exactly at the threshold: appended, not rotated";
    append_log_file(where, L"two");
    EXPECT_EQ(testing::read_bytes(main_file()), "two\r\n");
    ASSERT_TRUE(fs::file_size(where.folder + L"/printer-server.log.1", size));
    EXPECT_EQ(size, kLogRotateBytes + 5) << "old .1 replaced by the rotated file";
}

TEST_F(LogFixture, FallsBackWhenFileCannotBeOpenedAndNeverRotatesThere) {
    // A folder in place of the log file makes the open fail even for root.
    fs::create_directories(main_file());
    fs::create_directories(dir.file(L"appdata") + L"/Spoolgate/logs");
    // Ten bytes over the limit would rotate the main log, yet here the 11 + 2 = 13 new bytes are
    // added to the same file.
    testing::write_bytes(fallback_file(), std::string(kLogRotateBytes + 10, 'b'));
    append_log_file(where, L"to fallback");
    const std::string bytes = testing::read_bytes(fallback_file());
    EXPECT_EQ(bytes.size(), kLogRotateBytes + 10 + 13);
    EXPECT_EQ(bytes.substr(bytes.size() - 13), "to fallback\r\n");
}

TEST_F(LogFixture, NothingWrittenWhenLogsFolderCannotBeCreatedButCallbackStillRuns) {
    // A plain file under the folder's name makes creating the folder fail. Unlike a log file that
    // cannot be opened, this does not lead to the fallback file.
    testing::write_bytes(dir.file(L"logs"), "a file where the folder should be");
    int calls = 0;
    LogSink sink([&](const std::wstring&) { ++calls; }, where);
    sink.log(L"lost line");
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(fs::exists(fallback_file()));
    EXPECT_EQ(testing::read_bytes(dir.file(L"logs")), "a file where the folder should be");
}

TEST_F(LogFixture, FolderMadeForTheFirstLineAndAgainOnlyAfterItWentAway) {
    int makes = 0;
    // The third argument stands in for the sink's own folder creation, so makes counts the
    // attempts.
    LogSink sink({}, where, [&](const std::wstring& folder) {
        ++makes;
        return fs::create_directories(folder);
    });
    for (int i = 0; i < 50; ++i) sink.log(L"line");
    EXPECT_EQ(makes, 1);
    ASSERT_TRUE(fs::remove_directory_tree(where.folder));
    sink.log(L"after the folder was deleted");
    EXPECT_EQ(makes, 2);
    for (int i = 0; i < 10; ++i) sink.log(L"line");
    EXPECT_EQ(makes, 2);
    const std::string bytes = testing::read_bytes(main_file());
    // The first line after the deletion starts a new file, so its text begins right behind the
    // 22-byte stamp. With the 10 lines that follow it gives 11 newlines; the first 50 went with
    // the folder.
    EXPECT_EQ(bytes.find("after the folder was deleted\r\n"), 22u) << bytes;
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 11);
    EXPECT_FALSE(fs::exists(fallback_file()));
}

TEST_F(LogFixture, ConcurrentLinesNeverMix) {
    LogSink sink({}, where);
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::wstring body(300, static_cast<wchar_t>(L'a' + t));
            for (int i = 0; i < kLines; ++i) sink.log(body);
        });
    for (auto& th : threads) th.join();
    // Only the main file is read, so a rotation on the way would spoil the count: the 800 lines of
    // 22 + 300 + 2 bytes, 259,200 in all, must not set one off.
    const std::string bytes = testing::read_bytes(main_file());
    std::size_t start = 0;
    int lines = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = bytes.substr(start, end - start);
        // The last character tells which thread's line this should be, and one foreign character
        // anywhere in the 300 then fails the comparison. An empty line becomes '?', which lies
        // outside a to d.
        const char c = line.empty() ? '?' : line.back();
        ASSERT_TRUE(c >= 'a' && c <= 'd' && is_stamped(line, std::string(300, c))) << "line " << lines;
        start = end + 2;
        ++lines;
    }
    EXPECT_EQ(lines, kThreads * kLines);
}

// The sink keeps its file open between lines; whatever another writer does to the file
// under the name, each line still lands in the file the name leads to, and rotation sees
// what others appended.
TEST_F(LogFixture, SinkFollowsTheNameWhenOthersRotateReplaceOrGrowTheFile) {
    LogSink sink({}, where);
    LogSink other({}, where);  // a second server of the process, writing the same file
    sink.log(L"one");
    // Moves the file away from under a sink that has already written to it; the next line must
    // start a new file under the name, not follow the moved one.
    ASSERT_TRUE(fs::replace_file(main_file(), main_file() + L".old"));
    sink.log(L"two");
    EXPECT_TRUE(is_stamped(testing::read_bytes(main_file()), "two\r\n"));
    EXPECT_TRUE(is_stamped(testing::read_bytes(main_file() + L".old"), "one\r\n"));

    ASSERT_TRUE(fs::remove_file(main_file()));
    testing::write_bytes(main_file(), std::string(kLogRotateBytes, 'x'));  // replaced, at the threshold
    // At the threshold but not above it, the file is appended to: 22 + 5 + 2 = 29 bytes. The
    // foreign write adds 25 more, and only then is a rotation due.
    sink.log(L"three");
    ASSERT_TRUE(fs::append_file(main_file(), "grown by another writer\r\n"));
    other.log(L"four");  // the other sink sees the size and rotates
    // This sink last wrote to the file that has just been rotated, so it must notice that the name
    // now leads to a new one. Both lines there are 22 + 4 + 2 = 28 bytes.
    sink.log(L"five");
    const std::string rotated = testing::read_bytes(where.folder + L"/printer-server.log.1");
    EXPECT_EQ(rotated.size(), kLogRotateBytes + 29 + 25);
    EXPECT_EQ(rotated.substr(rotated.size() - 25), "grown by another writer\r\n");
    const std::string now = testing::read_bytes(main_file());
    EXPECT_EQ(now.size(), 2 * 28u) << now;
    EXPECT_NE(now.find("four\r\n"), std::string::npos);
    EXPECT_NE(now.find("five\r\n"), std::string::npos);
}

}  // namespace
}  // namespace sg
