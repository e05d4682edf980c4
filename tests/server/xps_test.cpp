/*
 * Feeds XPS packages to complete_job through a scripted job object and checks the chunk sizes, the
 * bytes received, the error text and the exact order of calls. The job keeps its own log as one
 * comma-separated string, so each test states the expected sequence as plain text. The second half
 * goes through print_xps_package and depends on the platform. Outside Windows the call must refuse
 * and leave the spool folder empty. On Windows an unknown printer must fail at job start, and the
 * calling thread's COM state must come out unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "config/app_config.h"
#include "platform/xps.h"
#include "server/xps_submit.h"

#ifdef _WIN32
#include <objbase.h>
#else
#include "platform/env.h"
#include "support/temp_dir.h"
#endif

namespace sg {
namespace {

constexpr std::uint32_t kMiB = 1048576;

// The i / 251 term keeps the pattern from repeating every 256 bytes. Byte 0 is 0 but byte 1048576
// is 81 (4177 & 0xFF), so a chunk sent twice or out of order changes the result.
std::string pattern_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// A started job whose stream and status can fail on command. `calls` records the order
// of what the code under test did.
struct FakeJob final : xps::JobSession {
    std::string received;
    std::vector<std::uint32_t> chunks;
    std::string calls;

    // Counted from 0; the default -1 matches no index, so all writes succeed.
    int fail_write_at = -1;  // index of the write that misbehaves
    std::uint32_t failing_write_hr = 0;
    // The misbehaving write takes size - 1 bytes instead of none. The HRESULT is set separately,
    // so a short write can still report success.
    bool short_write = false;
    std::uint32_t close_hr = 0;
    bool wait_ok = true;
    std::uint32_t status_hr = 0;
    int completion = xps::kJobCompleted;

    std::uint32_t write(const void* data, std::uint32_t size, std::uint32_t& written) override {
        calls += "write,";
        // Taken before push_back, so the first write has index 0.
        const int index = static_cast<int>(chunks.size());
        chunks.push_back(size);
        if (index == fail_write_at) {
            // Only the bytes reported as written are kept, so `received` shows what the stream
            // accepted and not what was offered.
            written = short_write ? size - 1 : 0;
            received.append(static_cast<const char*>(data), written);
            return failing_write_hr;
        }
        received.append(static_cast<const char*>(data), size);
        written = size;
        return 0;
    }
    std::uint32_t close_stream() override {
        calls += "close,";
        return close_hr;
    }
    bool wait_for_completion(std::uint32_t timeout_ms) override {
        calls += timeout_ms == xps::kWaitForever ? std::string("wait:forever,")
                                                 : "wait:" + std::to_string(timeout_ms) + ",";
        // The same answer serves the wait after a cancel, so in the "wait fails" case both waits
        // return false and the first error text must survive.
        return wait_ok;
    }
    std::uint32_t read_completion(int& code) override {
        calls += "status,";
        // The code is filled in even when status_hr is a failure; the "status unreadable" case
        // depends on that.
        code = completion;
        return status_hr;
    }
    void cancel() override { calls += "cancel,"; }
};

// Sizes sit on both sides of the chunk border. 2.5 MiB, for instance, must arrive as 1048576,
// 1048576 and 524288 bytes, and an exact 1 MiB must not be followed by an empty write.
TEST(XpsJobTest, PackageIsWrittenInWholeMebibyteChunksWithExactBytes) {
    struct Case {
        std::size_t size;
        std::vector<std::uint32_t> chunks;
    };
    const Case cases[] = {
        {1, {1}},
        {kMiB - 1, {kMiB - 1}},
        {kMiB, {kMiB}},
        {kMiB + 1, {kMiB, 1}},
        {kMiB * 5 / 2, {kMiB, kMiB, kMiB / 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string package = pattern_bytes(c.size);
        FakeJob job;
        // A preset text shows that success leaves the caller's error string alone.
        std::wstring error = L"untouched";
        EXPECT_TRUE(xps::complete_job(job, package, error, 200));
        EXPECT_EQ(job.chunks, c.chunks);
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
        EXPECT_TRUE(job.received == package);
        EXPECT_EQ(error, L"untouched");
        std::string expected;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) expected += "write,";
        EXPECT_EQ(job.calls, expected + "close,wait:forever,status,");
    }
}

// Whatever goes wrong, the log must end with cancel and a bounded wait of the 200 ms passed in.
// The stream is closed once, before the cancel, even after a failed write, and a failed close
// skips the unbounded wait.
TEST(XpsJobTest, EveryFailureGivesOneTextAndCancelsTheJob) {
    struct Case {
        const char* name;
        std::function<void(FakeJob&)> arrange;
        std::wstring error;
        std::string calls;
    };
    const Case cases[] = {
        {"write fails",
         [](FakeJob& j) {
             // The 2.5 MiB package needs three writes, so failing index 1 leaves two in the log.
             // HRESULTs appear as unsigned decimals: 0x80070070 becomes 2147942512.
             j.fail_write_at = 1;
             j.failing_write_hr = 0x80070070u;
         },
         L"XPS stream write failed: HRESULT=2147942512", "write,write,close,cancel,wait:200,"},
        {"short write with success",
         [](FakeJob& j) {
             // The write returns 0 but takes 1048575 of 1048576 bytes. The missing byte alone must
             // count as a failure, which is why the text reads HRESULT=0.
             j.fail_write_at = 0;
             j.short_write = true;
         },
         L"XPS stream write failed: HRESULT=0", "write,close,cancel,wait:200,"},
        {"short write that also fails",
         [](FakeJob& j) {
             j.fail_write_at = 2;
             j.short_write = true;
             j.failing_write_hr = 0xFFFFFFFFu;
         },
         L"XPS stream write failed: HRESULT=4294967295", "write,write,write,close,cancel,wait:200,"},
        {"close fails", [](FakeJob& j) { j.close_hr = 0x8007001Fu; },
         L"XPS stream close failed: HRESULT=2147942431", "write,write,write,close,cancel,wait:200,"},
        {"wait fails", [](FakeJob& j) { j.wait_ok = false; }, L"Waiting for XPS print completion failed.",
         "write,write,write,close,wait:forever,cancel,wait:200,"},
        {"cancelled in the queue", [](FakeJob& j) { j.completion = 2; },
         L"XPS job did not complete successfully (completion=2).",
         "write,write,write,close,wait:forever,status,cancel,wait:200,"},
        {"failed in the spooler", [](FakeJob& j) { j.completion = 3; },
         L"XPS job did not complete successfully (completion=3).",
         "write,write,write,close,wait:forever,status,cancel,wait:200,"},
        {"signalled while in progress", [](FakeJob& j) { j.completion = 0; },
         L"XPS job did not complete successfully (completion=0).",
         "write,write,write,close,wait:forever,status,cancel,wait:200,"},
        {"status unreadable",
         [](FakeJob& j) {
             // The job hands out the completed code along with a failing HRESULT. The text must
             // still say completion=0, so a code from a failed read is not believed.
             j.status_hr = 0x80004005u;
             j.completion = xps::kJobCompleted;
         },
         L"XPS job did not complete successfully (completion=0).",
         "write,write,write,close,wait:forever,status,cancel,wait:200,"},
    };
    const std::string package = pattern_bytes(kMiB * 5 / 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeJob job;
        c.arrange(job);
        std::wstring error;
        EXPECT_FALSE(xps::complete_job(job, package, error, 200));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(job.calls, c.calls);
        // What arrived must be a prefix of the package: nothing is skipped or sent again after a
        // failure.
        EXPECT_TRUE(package.compare(0, job.received.size(), job.received) == 0);
    }
}

// Leaves out the last argument, so the wait after the cancel shows the default of 30000 ms.
TEST(XpsJobTest, CancelWaitDefaultsToThirtySeconds) {
    FakeJob job;
    job.completion = 2;
    std::wstring error;
    EXPECT_FALSE(xps::complete_job(job, "PK", error));
    EXPECT_EQ(job.calls, "write,close,wait:forever,status,cancel,wait:30000,");
}

PrinterEntry entry_for(const wchar_t* name) {
    PrinterEntry entry;
    entry.printer_name = name;
    entry.mode = kModeXps;
    return entry;
}

#ifndef _WIN32

TEST(XpsSubmitTest, LinuxRefusesWithoutTouchingAnyQueue) {
    testing::TempDir spool;
    const std::filesystem::path queue = std::filesystem::path(wide_to_utf8(spool.path())) / "Office";
    std::filesystem::create_directories(queue);
    const auto previous = env::get(L"SPOOLGATE_SPOOL_DIR");
    env::set(L"SPOOLGATE_SPOOL_DIR", spool.path());

    std::wstring error;
    const bool ok = print_xps_package(pattern_bytes(3 * kMiB), entry_for(L"Office"), error);

    // The variable belongs to the whole process, so it is put back before the checks, or removed
    // if it was not set.
    if (previous) env::set(L"SPOOLGATE_SPOOL_DIR", *previous);
    else env::unset(L"SPOOLGATE_SPOOL_DIR");
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, L"XPS printing is not available on this system.");
    EXPECT_TRUE(std::filesystem::is_empty(queue));
}

#else

// Wine's ntdll.dll exports wine_get_version and the Windows one does not. The DLL is already
// loaded in each process, so its handle is enough and nothing has to be loaded.
bool running_on_wine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Wine's xpsprint.dll is a stub whose StartXpsPrintJob would abort the process; the call
// must fail cleanly there with "not implemented". On Windows the spooler refuses the name.
TEST(XpsSubmitWindowsTest, UnknownPrinterFailsAtJobStart) {
    std::wstring error;
    EXPECT_FALSE(print_xps_package(pattern_bytes(kMiB + 5), entry_for(L"Spoolgate No Such Printer 7f3a"), error));
    if (running_on_wine()) {
        // 2147500033 is 0x80004001, E_NOTIMPL.
        EXPECT_EQ(error, L"StartXpsPrintJob failed: HRESULT=2147500033");
    } else {
        const std::wstring prefix = L"StartXpsPrintJob failed: HRESULT=";
        // These checks must stop the test: substr throws when the text is shorter than the prefix,
        // and stoull throws when there are no digits.
        ASSERT_EQ(error.compare(0, prefix.size(), prefix), 0) << wide_to_utf8(error);
        const std::wstring digits = error.substr(prefix.size());
        ASSERT_FALSE(digits.empty());
        ASSERT_EQ(digits.find_first_not_of(L"0123456789"), std::wstring::npos);
        // 2147483648 is 0x80000000, the bit that marks an HRESULT as a failure. The exact code is
        // left open.
        EXPECT_GE(std::stoull(digits), 2147483648ull);
    }
}

// The thread's COM state before the call must be exactly the state after it.
TEST(XpsSubmitWindowsTest, CallerComInitialisationIsLeftAsItWas) {
    struct Case {
        const char* name;
        bool init_before;
        DWORD model;
    };
    const Case cases[] = {
        {"no COM", false, 0},
        {"single-threaded", true, COINIT_APARTMENTTHREADED},
        {"multithreaded", true, COINIT_MULTITHREADED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring error;
        HRESULT before = S_OK, probe_same = S_OK, probe_after_release = S_OK;
        // COM membership belongs to a thread, so each case gets a new one that starts without any.
        // The results are read after join, when the worker no longer writes them.
        std::thread worker([&] {
            if (c.init_before) before = ::CoInitializeEx(nullptr, c.model);
            print_xps_package("PK", entry_for(L"Spoolgate No Such Printer 7f3a"), error);
            if (c.init_before) {
                // Still a member in the caller's model...
                probe_same = ::CoInitializeEx(nullptr, c.model);
                // S_FALSE counts as success and adds to the thread's count, so the probe needs its
                // own CoUninitialize besides the caller's.
                if (SUCCEEDED(probe_same)) ::CoUninitialize();
                ::CoUninitialize();
            }
            // ...and once the caller's own count is released, no membership is left over.
            probe_after_release = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            if (SUCCEEDED(probe_after_release)) ::CoUninitialize();
        });
        worker.join();
        EXPECT_EQ(error.rfind(L"StartXpsPrintJob failed: HRESULT=", 0), 0u) << wide_to_utf8(error);
        if (c.init_before) {
            EXPECT_EQ(before, S_OK);
            // S_FALSE means the thread was already initialised in the same model. S_OK would mean
            // the call had dropped the caller's membership.
            EXPECT_EQ(probe_same, S_FALSE);
        }
        // S_OK needs a thread with no membership left. A leftover apartment-threaded one would
        // give S_FALSE, a multithreaded one RPC_E_CHANGED_MODE.
        EXPECT_EQ(probe_after_release, S_OK);
    }
}

#endif

}  // namespace
}  // namespace sg
