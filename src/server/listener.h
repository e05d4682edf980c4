// Accepting and serving connections, the same for raw, web and LPD: an accept loop per
// listening socket, one bounded pool of workers per server, and the one admission path a
// connection of a slot kind passes (connection_guard.h holds the accounting).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "server/connection_guard.h"

namespace sg {

// Workers the raw and web connections can occupy at once: every slot and every waiting
// place the admission hands out. LPD adds its own connection bound on top.
inline constexpr int kSlotWorkers = kMaxConnections + kMaxWaiting;

// Starts a thread running `body`; throws std::system_error when the system has none.
// Empty: std::thread. Tests count the threads or make the start fail.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// At most `max_workers` threads, started as connections need them and kept for the next
// ones; idle workers wait on a condition variable.
class WorkerPool {
public:
    explicit WorkerPool(int max_workers, ThreadStarter start_thread = {});
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Hands `task` to an idle worker, or to a new one below the bound. At the bound it waits
    // up to `wait` for a worker to come free (admission keeps connections within the bound,
    // so one is ending). False, the task not run: the pool stops, or no thread could start.
    bool run(std::function<void()> task, std::chrono::milliseconds wait = std::chrono::seconds(5));
    // Wakes the idle workers, lets running tasks end and joins every thread; runs fail after.
    void stop();
    int threads() const;  // started and not yet joined
    int idle() const;     // of those, waiting for a task
    int max_workers() const { return max_; }

private:
    void work(std::function<void()> first);

    const int max_;
    ThreadStarter start_thread_;
    mutable std::mutex mutex_;
    std::condition_variable task_cv_;  // idle workers wait here for a task
    std::condition_variable room_cv_;  // runs at the bound and a stop wait here for a worker
    std::vector<std::function<void()>> queued_;  // never more than idle_
    std::vector<std::thread> threads_;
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

// Accepts on each added listening socket until it is interrupted or `stopping` says so, and
// hands every connection to `on_accept`, which returns false to end that loop. One thread
// per socket for now; add and stop are all a caller sees.
class AcceptLoops {
public:
    using OnAccept = std::function<bool(net::Socket client)>;
    AcceptLoops() = default;
    ~AcceptLoops();
    AcceptLoops(const AcceptLoops&) = delete;
    AcceptLoops& operator=(const AcceptLoops&) = delete;

    // False when no thread could be started for it (nothing then accepts on `listener`).
    bool add(net::Socket& listener, std::function<bool()> stopping, OnAccept on_accept);
    // Interrupts every listening socket added and joins their loops.
    void stop();

private:
    std::vector<net::Socket*> sockets_;
    std::vector<std::thread> threads_;
};

// The body of one accept loop (AcceptLoops runs it on its threads). A failed accept pauses
// 100 ms unless the loop ends.
void run_accept_loop(net::Socket& listener, const std::function<bool()>& stopping,
                     const AcceptLoops::OnAccept& on_accept);

// What serves one admitted connection on a worker; the worker then unwatches and closes
// the socket and gives the slot back.
using ConnectionHandler = std::function<void(net::Socket&)>;

// The admission path of raw and web connections: takes a slot of `kind` for `peer` (and
// `printer`) or a waiting place that the worker turns into a slot, and runs `handler` on
// `pool`. A refused connection is logged (not when quiet) and closed; one no worker takes
// gives its place back and the loop pauses 100 ms. False when the server stops.
bool serve_on_pool(ServerContext& server, WorkerPool& pool, ConnectionKind kind, net::Socket client,
                   const std::wstring& printer, ConnectionHandler handler);

}  // namespace sg
