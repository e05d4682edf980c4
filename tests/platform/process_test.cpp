/*
 * Starts real child processes through run_child and checks the status, exit code, captured output
 * and log that come back. Small builders turn a script or a file into a ChildSpec for the current
 * platform, so many tests are written once for both. The tests on ending a child use one that
 * outlasts its limit, and on Linux it prints the id of a process it started, which is then polled
 * until it is gone. On Windows the endless child is this same program, switched on by an
 * environment variable that the child inherits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace sg {
namespace {

using proc::ChildSpec;
using proc::ChildStatus;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

ChildSpec line(const std::wstring& command_line) {
    ChildSpec spec;
    spec.command_line = command_line;
    return spec;
}

#ifdef _WIN32
// cmd.exe is on every Windows (and Wine) system.
ChildSpec shell(const std::wstring& script) { return line(L"cmd.exe /c " + script); }
ChildSpec print_file(const std::wstring& file, int code) {
    return shell(L"type \"" + file + L"\" & exit " + std::to_wstring(code));
}
#else
// The script is wrapped in double quotes, so it must not contain any itself; print_file quotes its
// path with single quotes for that reason.
ChildSpec shell(const std::wstring& script) { return line(L"sh -c \"" + script + L"\""); }
ChildSpec print_file(const std::wstring& file, int code) {
    return shell(L"cat '" + file + L"'; exit " + std::to_wstring(code));
}
#endif

TEST(RunChild, KeepsOutputUpToItsBoundCountsTheRestAndGivesTheExitCode) {
    TempDir dir;
    // 100 KB: well past one pipe buffer, so a child that is not read while it runs would block.
    std::string big;
    for (int i = 0; i < 1000; ++i) big += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
    const std::wstring file = dir.file(L"big.txt");
    ASSERT_TRUE(write_bytes(file, big));
    // The file is 1000 lines of 100 bytes, 100000 in all. A bound of 1 MiB keeps everything, 1500
    // keeps the first 15 lines and 0 keeps nothing, yet output_total is 100000 each time.
    for (const std::size_t bound : {std::size_t{1} << 20, std::size_t{1500}, std::size_t{0}}) {
        ChildSpec spec = print_file(file, 7);
        spec.output_bytes = bound;
        const proc::ChildResult run = proc::run_child(spec);
        ASSERT_EQ(run.status, ChildStatus::Exited) << bound;
        EXPECT_EQ(run.exit_code, 7u) << bound;
        EXPECT_EQ(run.output_total, big.size()) << bound;
        EXPECT_EQ(run.output, big.substr(0, std::min(bound, big.size()))) << bound;
    }
#ifndef _WIN32
    // Standard error goes the same way.
    const proc::ChildResult both = proc::run_child(shell(L"echo out; echo err >&2"));
    EXPECT_EQ(both.output, "out\nerr\n");
#endif
}

TEST(RunChild, WhatCannotStartOrLogIsReportedWithTheSystemsReason) {
    TempDir dir;
    ChildSpec by_path;
    by_path.program = dir.file(L"missing.exe");
    // The command itself could run, so the failure can come only from the log, whose parent folder
    // does not exist.
    ChildSpec unwritable_log = shell(L"exit 0");
    unwritable_log.log_path = dir.file(L"no-such-folder") + L"/child.log";
    const struct {
        const char* what;
        ChildSpec spec;
        ChildStatus status;
    } cases[] = {
        {"not on the search path", line(L"spoolgate-no-such-program-here.exe --x"), ChildStatus::StartFailed},
        {"missing path", by_path, ChildStatus::StartFailed},
        {"empty line", line(L""), ChildStatus::StartFailed},
        {"log in a missing folder", unwritable_log, ChildStatus::LogFailed},
    };
    for (const auto& c : cases) {
        const proc::ChildResult run = proc::run_child(c.spec);
        EXPECT_EQ(run.status, c.status) << c.what;
        EXPECT_FALSE(run.error.empty()) << c.what;
        EXPECT_TRUE(run.output.empty()) << c.what;
    }
}

TEST(RunChild, OutputThatIsNotUtf8IsDecodedReadably) {
    TempDir dir;
    // "caf\xE9" is Latin-1 / Windows-1252; a strict UTF-8 decode would fail on it.
    const std::wstring file = dir.file(L"ansi.txt");
    ASSERT_TRUE(write_bytes(file, "caf\xE9"));
    const std::wstring out = proc::run_child(print_file(file, 0)).output_text();
    // Guards the index below, as out[3] needs at least four characters.
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out.substr(0, 3), L"caf");
    EXPECT_EQ(out[3], L'\u00E9');
    // Filled in by hand, without a child, to show that valid UTF-8 is decoded as such and not byte
    // by byte.
    proc::ChildResult utf8;
    utf8.output = "Gr\xC3\xBC\xC3\x9F" "e";
    EXPECT_EQ(utf8.output_text(), L"Grüße");
}

TEST(RunChild, RunsInItsFolderAndWritesTheLogFile) {
    TempDir dir;
    const std::wstring folder = dir.file(L"work");
    ASSERT_TRUE(fs::create_directories(folder));
#ifdef _WIN32
    ChildSpec spec = shell(L"cd");
#else
    ChildSpec spec = line(L"pwd");
#endif
    spec.folder = folder;
    spec.log_path = dir.file(L"child.log");
    const proc::ChildResult run = proc::run_child(spec);
    ASSERT_EQ(run.status, ChildStatus::Exited);
    std::wstring where;
    // The temporary folder may be reached through a link or a short name, so both paths are
    // resolved before they are compared, and case is ignored.
    ASSERT_TRUE(fs::final_path(folder, where));
    std::wstring said;
    ASSERT_TRUE(fs::final_path(trim(run.output_text()), said)) << run.output;
    EXPECT_EQ(to_lower(said), to_lower(where));
    EXPECT_EQ(read_bytes(spec.log_path), run.output);
}

// Stands in for an endless child: only active in the copy of this program that the next
// test starts.
TEST(RunChildHelper, RunsUntilEnded) {
    // Without this guard a plain run of the whole program would sleep here for a minute.
    if (!env::get(L"SPOOLGATE_CHILD_HELPER")) GTEST_SKIP() << "started only by RunChild tests";
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

// An endless child. On Linux it starts a process of its own and prints its id, so the test
// can check that it ends too.
ChildSpec endless() {
#ifdef _WIN32
    ChildSpec spec;
    spec.program = fs::executable_path();
    // The text starts with a space because program is given separately and this is only the part
    // of the line after it.
    spec.command_line = L" --gtest_filter=RunChildHelper.*";
    return spec;
#else
    // The shell prints the id of the background sleep, then waits, so both processes are alive
    // when the run is cut off.
    return shell(L"sleep 60 & echo $!; wait");
#endif
}

#ifndef _WIN32
bool ended_within_seconds(std::uint64_t pid, int seconds) {
    // Fifty polls of 20 ms make one second, so 10 seconds allow up to 500 polls; the loop ends
    // early once the process is gone.
    for (int i = 0; i < seconds * 50 && proc::process_running(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !proc::process_running(pid);
}
#endif

TEST(RunChild, TimeOutAndStopEndTheChildAndWhatItStarted) {
    // Set before the child starts, because the copy of this program reads it from the environment
    // it inherits.
    env::set(L"SPOOLGATE_CHILD_HELPER", L"1");
    for (const bool by_stop : {false, true}) {
        ChildSpec spec = endless();
        std::atomic<bool> stop{false};
        if (by_stop) {
            // Far beyond the stop at 300 ms, so a Stopped status can come only from keep_running
            // turning false.
            spec.timeout_ms = 60000;
            spec.keep_running = [&] { return !stop.load(); };
        } else {
            spec.timeout_ms = 300;
        }
        // Started in both rounds; in the time-out round nothing reads the flag.
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = true;
        });
        const auto started = std::chrono::steady_clock::now();
        const proc::ChildResult run = proc::run_child(spec);
        // Joined before any ASSERT can leave the loop body, since destroying a thread that is
        // still joinable terminates the program, and the thread writes to the local stop.
        stopper.join();
        EXPECT_EQ(run.status, by_stop ? ChildStatus::Stopped : ChildStatus::TimedOut);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));  // not the child's 60 s
#ifndef _WIN32
        const std::string pid = wide_to_utf8(trim(run.output_text()));
        ASSERT_FALSE(pid.empty());
        EXPECT_TRUE(ended_within_seconds(std::stoull(pid), 10)) << "what the child started outlived it";
#endif
    }
    env::unset(L"SPOOLGATE_CHILD_HELPER");
}

#ifndef _WIN32
// A child that leaves a process behind holding its output open: the run ends when the child
// does, and what it left is ended with it.
TEST(RunChild, EndsWithTheChildNotWithWhatItLeftBehind) {
    // The sleep inherits the shell's output, so a reader waiting for end of file would hang until
    // the time-out. Exited with code 3 in under 20 seconds shows that the child's own end is what
    // counts.
    ChildSpec spec = shell(L"sleep 60 & echo $!; exit 3");
    spec.timeout_ms = 30000;
    const auto started = std::chrono::steady_clock::now();
    const proc::ChildResult run = proc::run_child(spec);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_EQ(run.status, ChildStatus::Exited);
    EXPECT_EQ(run.exit_code, 3u);
    const std::string pid = wide_to_utf8(trim(run.output_text()));
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(ended_within_seconds(std::stoull(pid), 10));
}

// The Windows argument rules on Linux: each case prints its arguments.
TEST(RunChild, SplitsTheCommandLineByTheWindowsRules) {
    struct Case {
        std::wstring args;
        std::string expected;
    } cases[] = {
        {L"a b\t c", "a|b|c|"},
        {L"\"a b\" c", "a b|c|"},
        {L"a\"b c\"d", "ab cd|"},
        {L"\\\\server\\share x", "\\\\server\\share|x|"},
        {L"a\\\"b", "a\"b|"},
        {L"\"a\\\\\" b", "a\\|b|"},
        {L"\"\" x", "|x|"},
    };
    for (const auto& c : cases) {
        const proc::ChildResult run = proc::run_child(line(L"printf \"%s|\" " + c.args));
        ASSERT_EQ(run.status, ChildStatus::Exited) << wide_to_utf8(c.args);
        EXPECT_EQ(run.output, c.expected) << wide_to_utf8(c.args);
    }
    // A program given by path takes the line after it the same way.
    ChildSpec by_path;
    // The full path goes in program, so command_line holds the arguments alone, with the space
    // that parts them from the name.
    by_path.program = proc::find_program(L"printf");
    ASSERT_FALSE(by_path.program.empty());
    by_path.command_line = L" \"%s|\" \"a b\" c";
    EXPECT_EQ(proc::run_child(by_path).output, "a b|c|");
}
#endif

}  // namespace
}  // namespace sg
