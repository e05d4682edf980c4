#include "server/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "support/server_fixture.h"

namespace sg {
namespace {

using namespace std::chrono_literals;

// Counts the threads a pool starts; fails the next `refuse` starts.
struct CountingStarter {
    std::atomic<int> started{0};
    std::atomic<int> refuse{0};
    ThreadStarter starter() {
        return [this](std::function<void()> body) {
            if (refuse.load() > 0) {
                --refuse;
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            ++started;
            return std::thread(std::move(body));
        };
    }
};

TEST(WorkerPool, FortyTasksAtOnceRunOnNoMoreThanItsWorkers) {
    constexpr int kWorkers = 8;
    constexpr int kTasks = 40;
    CountingStarter threads;
    WorkerPool pool(kWorkers, threads.starter());
    std::atomic<int> running{0}, peak{0}, done{0};
    std::atomic<bool> release{false};
    auto task = [&] {
        const int now = ++running;
        for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
        }
        while (!release.load()) std::this_thread::sleep_for(1ms);
        --running;
        ++done;
    };
    // Every task handed over from its own thread at the same moment; those past the bound
    // wait in run for a worker to come free.
    std::vector<std::thread> posters;
    std::atomic<int> accepted{0};
    for (int i = 0; i < kTasks; ++i)
        posters.emplace_back([&] {
            if (pool.run(task, 20s)) ++accepted;
        });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (running.load() < kWorkers && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // and no more than that
    EXPECT_EQ(running.load(), kWorkers);
    EXPECT_EQ(pool.threads(), kWorkers);
    release = true;
    for (auto& t : posters) t.join();
    pool.stop();  // lets the tasks handed over finish, then joins
    EXPECT_EQ(accepted.load(), kTasks);
    EXPECT_EQ(done.load(), kTasks);
    EXPECT_EQ(peak.load(), kWorkers);
    EXPECT_EQ(threads.started.load(), kWorkers);
    EXPECT_EQ(pool.threads(), 0);
    EXPECT_FALSE(pool.run([] {}));
}

TEST(WorkerPool, IdleWorkersAreReusedAndAFailedStartCostsOnlyItsTask) {
    CountingStarter threads;
    threads.refuse = 1;
    WorkerPool pool(4, threads.starter());
    std::atomic<int> ran{0};
    EXPECT_FALSE(pool.run([&] { ++ran; }));  // no thread could start: not run
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(pool.run([&] { ++ran; }));
        // One after another: each finds the worker idle again.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while ((ran.load() != i + 1 || pool.idle() != pool.threads()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(ran.load(), 20);
    EXPECT_EQ(threads.started.load(), 1);
    // At the bound with every worker busy, run gives up after its wait.
    std::atomic<bool> release{false};
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(pool.run([&] {
            while (!release.load()) std::this_thread::sleep_for(1ms);
        }));
    EXPECT_FALSE(pool.run([] {}, 200ms));
    release = true;
    pool.stop();
    EXPECT_EQ(pool.threads(), 0);
}

// Tasks handed to idle workers from many threads at once each wake one worker: none is left
// queued while a worker sleeps, round after round.
TEST(WorkerPool, TasksHandedToIdleWorkersAtOnceAllRun) {
    constexpr int kWorkers = 8;
    WorkerPool pool(kWorkers);
    std::atomic<int> ran{0};
    auto wait_for = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return done();
    };
    std::atomic<bool> release{false};
    for (int i = 0; i < kWorkers; ++i)
        ASSERT_TRUE(pool.run([&] {
            while (!release.load()) std::this_thread::sleep_for(1ms);
        }));
    release = true;
    ASSERT_TRUE(wait_for([&] { return pool.idle() == kWorkers; }));
    for (int round = 1; round <= 50; ++round) {
        std::vector<std::thread> posters;
        for (int i = 0; i < kWorkers; ++i) posters.emplace_back([&] { EXPECT_TRUE(pool.run([&] { ++ran; })); });
        for (auto& t : posters) t.join();
        ASSERT_TRUE(wait_for([&] { return ran.load() == round * kWorkers && pool.idle() == kWorkers; }))
            << "round " << round << ": " << ran.load() << " ran";
    }
    EXPECT_EQ(pool.threads(), kWorkers);
}

// Raw jobs one after another are served by the workers the server already has, not by a
// thread each.
TEST(ConnectionWorkers, SuccessiveRawJobsReuseTheServersWorkers) {
    testing::ServerFixture f;
    CountingStarter threads;
    f.worker_threads = threads.starter();
    f.spooler.add_printer(L"Office");
    const int port = testing::free_port();
    ASSERT_TRUE(f.make_server(f.config_with({{L"Office", port, L"raw"}})).start()) << f.log.dump();
    constexpr int kJobs = 40;
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(testing::send_job(port, "job " + std::to_string(i)));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while ((f.spooler.documents().size() < static_cast<std::size_t>(i + 1) || f.server->active_connections() != 0) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(f.spooler.documents().size(), static_cast<std::size_t>(kJobs));
    EXPECT_GE(threads.started.load(), 1);
    EXPECT_LT(threads.started.load(), 8) << "a worker started for most connections";
    f.server->stop();
}

}  // namespace
}  // namespace sg
