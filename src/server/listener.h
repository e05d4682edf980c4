// Accepting and serving connections, the same for raw, web and LPD: one accept thread for
// every listening socket, one bounded pool of workers per server, and the one admission path
// a connection of a slot kind passes (connection_guard.h holds the accounting).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/poller.h"
#include "server/connection_guard.h"

namespace sg {

// Workers the raw and web connections can occupy at once: every slot and every waiting
// place the admission hands out. LPD adds its own connection bound on top.
inline constexpr int kSlotWorkers = kMaxConnections + kMaxWaiting;

// Starts a thread running `body`; throws std::system_error when the system has none.
// Empty: std::thread. Tests count the threads or make the start fail.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// How long a worker stays idle before it ends, so the threads a burst started fall back.
inline constexpr std::chrono::milliseconds kWorkerIdleLimit{30000};

// At most `max_workers` threads, started as connections need them and kept for the next
// ones; idle workers wait on a condition variable, and end after `idle_limit` without a task.
class WorkerPool {
public:
    explicit WorkerPool(int max_workers, ThreadStarter start_thread = {},
                        std::chrono::milliseconds idle_limit = kWorkerIdleLimit);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Hands `task` to an idle worker, or to a new one below the bound. At the bound it waits
    // up to `wait` for a worker to come free (admission keeps connections within the bound,
    // so one is ending). False, the task not run: the pool stops, or no thread could start.
    bool run(std::function<void()> task, std::chrono::milliseconds wait = std::chrono::seconds(5));
    // Wakes the idle workers, lets running tasks end and joins every thread; runs fail after.
    void stop();
    int threads() const;  // started and not yet ended
    int idle() const;     // of those, waiting for a task
    int max_workers() const { return max_; }

private:
    void work(std::function<void()> first);
    // Joins the workers that ended idle (they only return after handing over their thread).
    void join_ended(std::unique_lock<std::mutex>& lock);

    const int max_;
    ThreadStarter start_thread_;
    const std::chrono::milliseconds idle_limit_;
    mutable std::mutex mutex_;
    std::condition_variable task_cv_;  // idle workers wait here for a task
    std::condition_variable room_cv_;  // runs at the bound and a stop wait here for a worker
    std::vector<std::function<void()>> queued_;  // never more than idle_
    std::vector<std::thread> threads_;
    std::vector<std::thread> ended_;  // idle workers that ended, to be joined
    int idle_ = 0;
    int starting_ = 0;  // reserved below the bound while a thread is being started
    bool stopping_ = false;
};

// The connections of one server: their slots, and the sockets workers watch while they wait
// on a client, so that a stop can end them.
class Connections {
public:
    ConnectionSlots& slots() { return slots_; }
    const ConnectionSlots& slots() const { return slots_; }
    void watch(net::Socket& socket);
    void unwatch(net::Socket& socket);
    // At start: sockets are watched again without being interrupted.
    void reopen();
    // At stop, once nothing is accepted any more: workers waiting for a slot see the stop and
    // end; running ones get `grace`, then those still waiting on a client (a trickle, an idle
    // head) have their sockets interrupted, so no client can hold the stop. Returns when
    // none is left. `waiting_for(n)` is told first when n connections still run.
    void drain(std::chrono::milliseconds grace, const std::function<void(int)>& waiting_for);

private:
    ConnectionSlots slots_;
    std::mutex mutex_;
    std::vector<net::Socket*> watched_;
    bool interrupting_ = false;  // the stop interrupts watched sockets, and those watched later
};

// One thread accepting on every added listening socket: it waits on all of them at once and
// hands each connection to its listener's `on_accept`, which returns false to stop accepting
// on that listener. `stopping` is asked before each accept; when it says so, or the listener
// was interrupted, the loop stops accepting on it. A failed accept takes that listener out of
// the wait for a pause (no busy loop while the system is out of descriptors); the others go on.
// An on_accept that cannot place its connection now defers it (defer_current): that listener
// is then not accepted on until the deferred step succeeds, so its next clients wait in its
// backlog while the other listeners go on. The thread starts with the first listener and
// ends with stop().
class AcceptLoop {
public:
    using OnAccept = std::function<bool(net::Socket client)>;
    using Id = std::uint64_t;  // 0: none

    explicit AcceptLoop(std::chrono::milliseconds failure_pause = std::chrono::milliseconds(100));
    ~AcceptLoop();
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    // 0 when nothing accepts on `listener`: no thread could start or it could not be watched.
    Id add(net::Socket& listener, std::function<bool()> stopping, OnAccept on_accept);
    // Stops accepting on `id`. Once it returns, the loop no longer touches the socket (an
    // on_accept running for it has returned), so the caller may close it. From inside an
    // on_accept it only marks the listener, which is dropped before the next wait.
    void remove(Id id);
    // The same for many at once: one round of the loop for all of them.
    void remove(const std::vector<Id>& ids);
    // Removes every listener and ends the thread; add starts it again.
    void stop();
    // From inside an on_accept: `retry` is called on the loop thread, after retry_deferred()
    // or every 200 ms, until it returns true; the listener is not accepted on meanwhile, and
    // removing it drops `retry`. False (nothing kept) outside an accept loop's on_accept.
    static bool defer_current(std::function<bool()> retry);
    // Has the deferred steps tried again soon (something they wait for was given back).
    void retry_deferred();
    // Whether a listener holds a connection it could not place yet (defer_current).
    bool deferring() const;
    // Listeners still accepted on (paused ones included), and whether the thread runs.
    int listeners() const;
    bool running() const;

private:
    struct Entry {
        net::Socket* socket = nullptr;
        std::function<bool()> stopping;
        OnAccept on_accept;
        bool removing = false;
        bool watched = true;  // in the poller's wait
        bool paused = false;  // a failed accept: out of the wait until `resume`
        std::chrono::steady_clock::time_point resume;
        std::function<bool()> deferred;  // out of the wait until it returns true
    };
    void run();
    // Accepts what `entry` has queued, up to a share per round.
    void serve(Id id, Entry& entry);
    // Drops the removed listeners and ends pauses that are over; the wait's time-out (-1: none).
    int prepare_round();
    // Tries the deferred steps again; those that succeed put their listener back in the wait.
    void run_deferred();
    // Puts `e` back into the wait or takes it out, under mutex_.
    void watch(Id id, Entry& e, bool on);

    const std::chrono::milliseconds pause_;
    net::Poller poller_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<Id, Entry> entries_;  // erased only by the loop thread (or stop once it ended)
    Id next_id_ = 1;
    bool quit_ = false;
    bool retry_ = false;  // retry_deferred was called
    int deferred_ = 0;    // entries with a deferred step
    std::thread thread_;
    std::thread::id loop_id_;
};

// A blocking accept loop on one listener in the calling thread, until `stopping`, an
// interrupt or `on_accept` returning false (a failed accept pauses 100 ms).
void run_accept_loop(net::Socket& listener, const std::function<bool()>& stopping,
                     const AcceptLoop::OnAccept& on_accept);

// What serves one admitted connection on a worker; the worker then unwatches and closes
// the socket and gives the slot back.
using ConnectionHandler = std::function<void(net::Socket&)>;

// The admission path of raw and web connections: takes a slot of `kind` for `peer` (and
// `printer`) or a waiting place that the worker turns into a slot, and runs `handler` on
// `pool`. A refused connection is logged (not when quiet) and closed; one no worker takes
// gives its place back and the loop pauses 100 ms. While the pools are full, on an
// AcceptLoop's thread the connection is deferred at its listener (AcceptLoop::defer_current)
// instead of waiting there; elsewhere it waits. False when the server stops.
bool serve_on_pool(ServerContext& server, WorkerPool& pool, ConnectionKind kind, net::Socket client,
                   const std::wstring& printer, ConnectionHandler handler);

}  // namespace sg
