#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/text.h"
#include "server/held_jobs.h"
#include "support/server_fixture.h"
#include "support/wait_until.h"

namespace sg {
namespace {

using namespace std::chrono_literals;
using testing::FakeDocument;
using testing::ServerFixture;
using testing::SpoolStep;

struct HeldJobsTest : ::testing::Test {
    ServerFixture f{2000};
    int port = 0;

    // The limits must be in the fixture before make_server builds the server from it. Tests set
    // their spooler failures after this returns; set earlier, one could be used up by the driver
    // package thread instead of the job.
    PrintServer& start(HoldLimits limits) {
        f.hold_limits = limits;
        f.spooler.add_printer(L"Office");
        port = testing::free_port();
        PrintServer& server = f.make_server(f.config_with({{L"Office", port, L"raw"}}));
        EXPECT_TRUE(server.start()) << f.log.dump();
        // The package thread opens the printer too: let it finish before failures are set.
        EXPECT_TRUE(f.log.wait_for(L"Driver package")) << f.log.dump();
        return server;
    }
    static HoldLimits quick(int max_jobs = 64, std::chrono::milliseconds max_age = 30s) {
        return HoldLimits{max_jobs, max_age, 20ms, 100ms};
    }
    // The log is counted from its beginning, so n is the total so far and not the number of new
    // lines.
    bool wait_count(const std::wstring& part, int n, std::chrono::milliseconds timeout = 20s) {
        return testing::wait_until([&] { return f.log.count(part) >= n; }, timeout);
    }
    // Polls because the bytes may be given back a little after the log line the test has waited
    // for.
    bool budget_back() {
        return testing::wait_until([&] { return f.server->in_flight_bytes().load() == 0; }, 5s);
    }
};

TEST_F(HeldJobsTest, JobsArrivingWhileTheSpoolerIsDownAllReachItInOrderWhenItReturns) {
    start(quick());
    f.spooler.fail_at(SpoolStep::Open, testing::kSpoolerUnreachable, 1000000);
    // The larger ones would go to the spooler as they arrive: with the spooler down they are
    // received whole and held like the small one.
    const std::string jobs[] = {"first job", "second job " + std::string(100 << 10, '2'),
                                "third job " + std::string(1 << 20, '3')};
    // One at a time: connections in flight together have no order of their own.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(testing::send_job(port, jobs[i]));
        ASSERT_TRUE(wait_count(L"Holding the job for Office", i + 1)) << f.log.dump();
    }
    EXPECT_TRUE(f.spooler.documents().empty());
    f.spooler.fail_at(SpoolStep::Open, testing::kSpoolerUnreachable, 0);  // the service is back
    ASSERT_TRUE(wait_count(L"reached the spooler after", 3)) << f.log.dump();
    const auto docs = f.spooler.documents();
    ASSERT_EQ(docs.size(), 3u) << f.log.dump();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(docs[i].bytes, jobs[i]);
    EXPECT_TRUE(f.log.contains(L"Holding the job for Office (9 bytes): the spooler cannot be reached (" +
                               std::wstring(testing::kSpoolerUnreachable) + L"). It is tried again for up to 30 s"))
        << f.log.dump();
    EXPECT_FALSE(f.log.contains(L"OpenPrinter failed for Office")) << f.log.dump();
    EXPECT_TRUE(budget_back());
}

TEST_F(HeldJobsTest, AnOpenFailureWithAnAnswerFailsAtOnceAndIsNotHeld) {
    start(quick());
    // The failure is set for one open, so the first job uses it up and the second one prints. That
    // second job proves the queue goes on working after a lost job.
    f.spooler.fail_at(SpoolStep::Open, L"no such queue", 1);
    ASSERT_TRUE(testing::send_job(port, "lost"));
    ASSERT_TRUE(f.log.wait_for(L"OpenPrinter failed for Office: no such queue")) << f.log.dump();
    ASSERT_TRUE(testing::send_job(port, "next"));
    ASSERT_TRUE(f.log.wait_for(L"Sent 4 bytes to printer: Office")) << f.log.dump();
    EXPECT_FALSE(f.log.contains(L"Holding"));
    ASSERT_EQ(f.spooler.documents().size(), 1u);
}

TEST_F(HeldJobsTest, CountAndTimeAreBoundedAndEachJobGivenUpIsLogged) {
    // Room for two jobs, each for 1.5 s. The give-up line below reads "after 1 s" because it shows
    // whole seconds.
    start(quick(2, 1500ms));
    f.spooler.fail_at(SpoolStep::Open, testing::kSpoolerUnreachable, 1000000);
    // One at a time: connections run in parallel, and the third must find two held.
    for (int i : {1, 2}) {
        ASSERT_TRUE(testing::send_job(port, "job"));
        ASSERT_TRUE(wait_count(L"Holding the job for Office", i)) << f.log.dump();
    }
    // Five bytes against three for the held ones, so the size in the log tells which job was
    // turned away.
    ASSERT_TRUE(testing::send_job(port, "three"));
    ASSERT_TRUE(f.log.wait_for(L"The job for Office (5 bytes) was discarded: the spooler cannot be reached (" +
                               std::wstring(testing::kSpoolerUnreachable) + L") and 2 jobs are held already."))
        << f.log.dump();
    ASSERT_TRUE(wait_count(L"Gave up on the held job for Office", 2)) << f.log.dump();
    EXPECT_TRUE(f.log.contains(L"Gave up on the held job for Office (3 bytes) after 1 s: the spooler still cannot be "
                               L"reached"))
        << f.log.dump();
    EXPECT_EQ(f.server->held_jobs()->held(), 0);
    EXPECT_TRUE(f.spooler.documents().empty());
    EXPECT_TRUE(budget_back());
}

TEST_F(HeldJobsTest, StopDiscardsTheHeldJobsWithALineAndGivesTheirBytesBack) {
    PrintServer& server = start(quick());
    f.spooler.fail_at(SpoolStep::Open, testing::kSpoolerUnreachable, 1000000);
    ASSERT_TRUE(testing::send_job(port, "held at stop"));
    ASSERT_TRUE(f.log.wait_for(L"Holding the job for Office")) << f.log.dump();
    // A held job still counts towards the bytes in flight; without this check the 0 after stop
    // would prove nothing.
    EXPECT_GT(server.in_flight_bytes().load(), 0);
    server.stop();
    // Checked without waiting: the held jobs must be discarded and logged by the time stop
    // returns.
    EXPECT_TRUE(f.log.contains(L"The held job for Office (12 bytes) was discarded: the server stopped.")) << f.log.dump();
    EXPECT_EQ(server.held_jobs()->held(), 0);
    EXPECT_EQ(server.in_flight_bytes().load(), 0);
}

}  // namespace
}  // namespace sg
