#include "server/listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "common/text.h"
#include "support/server_fixture.h"
#include "support/wait_until.h"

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

TEST(WorkerPool, WorkersIdleForTheirLimitEndAndTheBoundStillHolds) {
    CountingStarter threads;
    WorkerPool pool(4, threads.starter(), 100ms);
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    auto hold = [&] {
        while (!release.load()) std::this_thread::sleep_for(1ms);
        ++ran;
    };
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.run(hold));
    EXPECT_EQ(pool.threads(), 4);
    EXPECT_FALSE(pool.run([] {}, 50ms)) << "a fifth worker past the bound";
    release = true;
    // After the burst the idle workers end on their own.
    EXPECT_TRUE(testing::wait_until([&] { return pool.threads() == 0; }, 10s)) << pool.threads();
    EXPECT_EQ(ran.load(), 4);
    // The next task starts a worker again.
    ASSERT_TRUE(pool.run([&] { ++ran; }));
    EXPECT_TRUE(testing::wait_until([&] { return ran.load() == 5; }));
    EXPECT_EQ(threads.started.load(), 5);
    pool.stop();
    EXPECT_EQ(pool.threads(), 0);
}

// Listeners on 127.0.0.1 with free ports, and a client connected to one of them.
struct Listeners {
    std::vector<net::Socket> sockets;
    explicit Listeners(int count) {
        sockets.resize(count);
        std::wstring error;
        for (auto& s : sockets) EXPECT_TRUE(net::listen_tcp_on("127.0.0.1", 0, s, error)) << wide_to_utf8(error);
    }
    static net::Socket connect(const net::Socket& listener) {
        net::Socket c;
        std::wstring error;
        EXPECT_TRUE(net::connect_tcp("127.0.0.1", listener.local_port(), 5000, c, error)) << wide_to_utf8(error);
        return c;
    }
};

// What the loop handed over: per listener index, and the threads it did it on.
struct Accepted {
    std::mutex mutex;
    std::vector<int> per_listener;
    std::set<std::thread::id> threads;
    std::vector<net::Socket> clients;  // kept open
    explicit Accepted(int listeners) : per_listener(listeners, 0) {}
    AcceptLoop::OnAccept on(int index) {
        return [this, index](net::Socket client) {
            std::lock_guard<std::mutex> lock(mutex);
            ++per_listener[index];
            threads.insert(std::this_thread::get_id());
            clients.push_back(std::move(client));
            return true;
        };
    }
    int total() {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (int c : per_listener) n += c;
        return n;
    }
};

TEST(AcceptLoop, OneThreadAcceptsForManyListenersAndARemovedOneIsLeftAlone) {
    constexpr int kListeners = 200;
    Listeners l(kListeners);
    Accepted got(kListeners);
    AcceptLoop loop;
    std::vector<AcceptLoop::Id> ids;
    for (int i = 0; i < kListeners; ++i) {
        ids.push_back(loop.add(l.sockets[i], [] { return false; }, got.on(i)));
        ASSERT_NE(ids.back(), 0u);
    }
    EXPECT_EQ(loop.listeners(), kListeners);
    // Two connections to every listener, all at once.
    std::vector<net::Socket> clients;
    for (int round = 0; round < 2; ++round)
        for (auto& s : l.sockets) clients.push_back(Listeners::connect(s));
    ASSERT_TRUE(testing::wait_until([&] { return got.total() == 2 * kListeners; })) << got.total();
    {
        std::lock_guard<std::mutex> lock(got.mutex);
        for (int i = 0; i < kListeners; ++i) EXPECT_EQ(got.per_listener[i], 2) << "listener " << i;
        ASSERT_EQ(got.threads.size(), 1u);
        EXPECT_NE(*got.threads.begin(), std::this_thread::get_id());
    }
    // A removed listener is not accepted on any more; the others still are. Once remove has
    // returned the socket may be closed under the loop.
    loop.remove(ids[7]);
    EXPECT_EQ(loop.listeners(), kListeners - 1);
    net::Socket queued = Listeners::connect(l.sockets[7]);  // waits in the backlog
    net::Socket other = Listeners::connect(l.sockets[8]);
    ASSERT_TRUE(testing::wait_until([&] { return got.total() == 2 * kListeners + 1; }));
    l.sockets[7].close();
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> lock(got.mutex);
    EXPECT_EQ(got.per_listener[7], 2);
    EXPECT_EQ(got.per_listener[8], 3);
}

TEST(AcceptLoop, StopEndsTheLoopWhileConnectionsWaitAndAddStartsItAgain) {
    Listeners l(3);
    Accepted got(3);
    AcceptLoop loop;
    std::atomic<bool> entered{false}, release{false};
    // Listener 0's handler blocks, as one at the pool's bound does; connections queue
    // behind it on every listener.
    ASSERT_NE(loop.add(l.sockets[0], [] { return false; },
                       [&](net::Socket) {
                           entered = true;
                           while (!release.load()) std::this_thread::sleep_for(1ms);
                           return true;
                       }),
              0u);
    ASSERT_NE(loop.add(l.sockets[1], [] { return false; }, got.on(1)), 0u);
    std::atomic<bool> stopping2{false};
    ASSERT_NE(loop.add(l.sockets[2], [&] { return stopping2.load(); }, got.on(2)), 0u);
    net::Socket blocker = Listeners::connect(l.sockets[0]);
    ASSERT_TRUE(testing::wait_until([&] { return entered.load(); }));
    std::vector<net::Socket> waiting;
    for (int i = 0; i < 5; ++i) waiting.push_back(Listeners::connect(l.sockets[1]));
    stopping2 = true;  // its connection is closed unhanded, and the listener dropped
    waiting.push_back(Listeners::connect(l.sockets[2]));
    std::thread stopper([&] { loop.stop(); });
    std::this_thread::sleep_for(50ms);
    release = true;  // stop waits for the handler running, then ends without the rest
    stopper.join();
    EXPECT_FALSE(loop.running());
    EXPECT_EQ(loop.listeners(), 0);
    EXPECT_LE(got.total(), 5);
    EXPECT_EQ(got.per_listener[2], 0);
    // Stopped: the queued ones are left to their listener; a new add runs a new thread.
    const int before = got.total();
    ASSERT_NE(loop.add(l.sockets[1], [] { return false; }, got.on(1)), 0u);
    EXPECT_TRUE(loop.running());
    EXPECT_TRUE(testing::wait_until([&] { return got.total() == 5; })) << got.total() << " after " << before;
    // A stop with nothing to accept returns as soon as it is asked.
    loop.stop();
    EXPECT_FALSE(loop.running());
}

// A connection its handler cannot place yet (the pools are full) is deferred: the other
// listeners go on, its own listener's next clients wait in the backlog until it is placed.
TEST(AcceptLoop, ADeferredConnectionHoldsBackOnlyItsOwnListener) {
    Listeners l(2);
    Accepted got(2);
    AcceptLoop loop;
    std::atomic<bool> room{false};
    std::atomic<int> tries{0}, placed{0}, handled{0};
    ASSERT_NE(loop.add(l.sockets[0], [] { return false; },
                       [&](net::Socket client) {
                           ++handled;
                           auto held = std::make_shared<net::Socket>(std::move(client));
                           if (room.load() || !AcceptLoop::defer_current([&, held] {
                                   ++tries;
                                   if (!room.load()) return false;
                                   ++placed;
                                   return true;
                               }))
                               ++placed;
                           return true;
                       }),
              0u);
    ASSERT_NE(loop.add(l.sockets[1], [] { return false; }, got.on(1)), 0u);
    net::Socket first = Listeners::connect(l.sockets[0]);
    ASSERT_TRUE(testing::wait_until([&] { return handled.load() == 1; }));
    net::Socket second = Listeners::connect(l.sockets[0]);
    std::vector<net::Socket> others;
    for (int i = 0; i < 3; ++i) others.push_back(Listeners::connect(l.sockets[1]));
    EXPECT_TRUE(testing::wait_until([&] { return got.total() == 3; }));
    EXPECT_TRUE(testing::wait_until([&] { return tries.load() >= 2; })) << "tried again while it waits";
    EXPECT_EQ(handled.load(), 1) << "its listener accepted on behind it";
    EXPECT_EQ(placed.load(), 0);
    room = true;
    loop.retry_deferred();
    EXPECT_TRUE(testing::wait_until([&] { return placed.load() == 2; })) << placed.load();
    EXPECT_EQ(handled.load(), 2);
    EXPECT_FALSE(AcceptLoop::defer_current([] { return true; })) << "outside an accept loop";
    loop.stop();
}

#ifndef _WIN32
// Out of descriptors, accept fails while the connection stays queued: the loop pauses that
// listener instead of spinning on it, and takes the connection once descriptors are back.
TEST(AcceptLoop, AFailedAcceptPausesTheListenerWithoutBusyLooping) {
    Listeners l(1);
    Accepted got(1);
    AcceptLoop loop(100ms);
    std::atomic<int> asked{0};
    std::atomic<bool> starved{false};
    ASSERT_NE(loop.add(l.sockets[0],
                       [&] {
                           if (starved.load()) ++asked;
                           return false;
                       },
                       got.on(0)),
              0u);
    // Descriptors all taken but one, which the client takes: accept then has none.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest + 2);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    starved = true;
    net::Socket client = Listeners::connect(l.sockets[0]);
    std::this_thread::sleep_for(600ms);
    starved = false;
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // About one try per pause; a spinning loop asks thousands of times.
    EXPECT_GE(asked.load(), 1);
    EXPECT_LE(asked.load(), 20);
    EXPECT_TRUE(testing::wait_until([&] { return got.total() == 1; }));
    loop.stop();
}
#endif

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

#ifdef _WIN32
int process_threads() {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    int n = 0;
    const DWORD self = ::GetCurrentProcessId();
    for (BOOL more = ::Thread32First(snap, &te); more; more = ::Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == self) ++n;
    ::CloseHandle(snap);
    return n;
}
#else
int process_threads() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) (void)e, ++n;
    return n;
}
#endif

// Many printers start one accept thread, not one per listener; every port still prints.
TEST(ConnectionWorkers, ManyPrintersStartOneAcceptThread) {
    constexpr int kPrinters = 300;
    testing::ServerFixture f;
    std::vector<PrinterEntry> entries;
    for (int i = 0; i < kPrinters; ++i) {
        const std::wstring name = L"P" + std::to_wstring(i);
        f.spooler.add_printer(name);
        entries.push_back({name, testing::free_port(), L"raw"});
    }
    AppConfig config = f.config_with(entries);
    config.enable_lpd = true;
    config.lpd_port = testing::free_port();
    const int before = process_threads();
    ASSERT_GT(before, 0);
    ASSERT_TRUE(f.make_server(config).start()) << f.log.dump();
    ASSERT_TRUE(f.log.wait_for(L"The LPD listener is active"));
    // The accept thread, the held-jobs and driver-package threads; no workers yet.
    EXPECT_LE(process_threads() - before, 4) << "threads after start";
    for (int i = 0; i < kPrinters; i += 37) ASSERT_TRUE(testing::send_job(entries[i].port, "job"));
    EXPECT_TRUE(testing::wait_until([&] { return f.spooler.documents().size() == 9; })) << f.log.dump();
    f.server->stop();
}

}  // namespace
}  // namespace sg
