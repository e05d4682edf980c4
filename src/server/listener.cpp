#include "server/listener.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace sg {

WorkerPool::WorkerPool(int max_workers, ThreadStarter start_thread, std::chrono::milliseconds idle_limit)
    : max_(max_workers > 0 ? max_workers : 1), start_thread_(std::move(start_thread)), idle_limit_(idle_limit) {}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::run(std::function<void()> task, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    join_ended(lock);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (bool timed_out = false;; timed_out = room_cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (stopping_) return false;
        if (idle_ > static_cast<int>(queued_.size())) {
            queued_.push_back(std::move(task));
            // One task, one worker: waking every idle one would make them all fight for the
            // lock. Woken after the lock is free, so it need not wait for it again at once.
            lock.unlock();
            task_cv_.notify_one();
            return true;
        }
        if (static_cast<int>(threads_.size()) + starting_ < max_) break;
        if (timed_out) return false;
    }
    ++starting_;
    lock.unlock();
    std::thread thread;
    try {
        auto body = [this, first = std::move(task)]() mutable { work(std::move(first)); };
        thread = start_thread_ ? start_thread_(std::move(body)) : std::thread(std::move(body));
    } catch (...) {
        lock.lock();
        --starting_;
        room_cv_.notify_all();
        return false;
    }
    lock.lock();
    --starting_;
    threads_.push_back(std::move(thread));
    room_cv_.notify_all();
    return true;
}

void WorkerPool::work(std::function<void()> first) {
    std::function<void()> task = std::move(first);
    for (;;) {
        if (task) {
            // Handlers catch their own faults; this keeps the worker should one slip out.
            try {
                task();
            } catch (...) {
            }
            task = nullptr;  // its captures (the connection's socket) end here
        }
        std::unique_lock<std::mutex> lock(mutex_);
        ++idle_;
        room_cv_.notify_all();  // a run waiting at the bound
        const bool woken = task_cv_.wait_for(lock, idle_limit_, [this] { return stopping_ || !queued_.empty(); });
        --idle_;
        if (!woken) {
            // Idle too long: hand this thread over to be joined and end. One that run has
            // not registered yet keeps waiting.
            const auto self = std::find_if(threads_.begin(), threads_.end(),
                                           [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
            if (self == threads_.end()) continue;
            ended_.push_back(std::move(*self));
            threads_.erase(self);
            room_cv_.notify_all();
            return;
        }
        // Tasks handed over before the stop still run: they give back what they hold.
        if (queued_.empty()) return;
        task = std::move(queued_.front());
        queued_.erase(queued_.begin());
    }
}

void WorkerPool::stop() {
    std::vector<std::thread> threads;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        task_cv_.notify_all();
        room_cv_.notify_all();
        room_cv_.wait(lock, [this] { return starting_ == 0; });
        threads.swap(threads_);
        for (auto& t : ended_) threads.push_back(std::move(t));
        ended_.clear();
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

void WorkerPool::join_ended(std::unique_lock<std::mutex>& lock) {
    if (ended_.empty()) return;
    std::vector<std::thread> ended;
    ended.swap(ended_);
    lock.unlock();
    for (auto& t : ended) t.join();
    lock.lock();
}

int WorkerPool::threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(threads_.size());
}

void Connections::watch(net::Socket& socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_.push_back(&socket);
    // A socket watched after drain() has gone through the list would otherwise be missed and could
    // block the final wait.
    if (interrupting_) socket.interrupt();
}

void Connections::unwatch(net::Socket& socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(watched_, &socket);
}

void Connections::reopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupting_ = false;
}

void Connections::drain(std::chrono::milliseconds grace, const std::function<void(int)>& waiting_for) {
    slots_.wake_all();
    const int active = slots_.running();
    if (active == 0 && slots_.waiting() == 0) return;
    if (active > 0 && waiting_for) waiting_for(active);
    if (slots_.wait_idle_until(std::chrono::steady_clock::now() + grace)) return;
    {
        // Holding the mutex keeps unwatch() from returning, and so its caller from destroying the
        // socket, while the pointers are in use.
        std::lock_guard<std::mutex> lock(mutex_);
        interrupting_ = true;
        for (net::Socket* s : watched_) s->interrupt();
    }
    slots_.wait_idle();
}

int WorkerPool::idle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_;
}

namespace {

// The entry whose on_accept runs on this thread, for defer_current.
struct CurrentAccept {
    std::function<bool()>* deferred = nullptr;
};
thread_local CurrentAccept current_accept;

constexpr std::chrono::milliseconds kDeferredRecheck{200};

}  // namespace

AcceptLoop::AcceptLoop(std::chrono::milliseconds failure_pause) : pause_(failure_pause) {}

AcceptLoop::~AcceptLoop() { stop(); }

AcceptLoop::Id AcceptLoop::add(net::Socket& listener, std::function<bool()> stopping, OnAccept on_accept) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) {
        quit_ = false;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception&) {
            return 0;
        }
    }
    const Id id = next_id_++;
    Entry& e = entries_[id];
    e.socket = &listener;
    e.stopping = std::move(stopping);
    e.on_accept = std::move(on_accept);
    if (!poller_.add(listener, id)) {
        entries_.erase(id);  // the loop has not seen it: it learns ids only from the wait
        return 0;
    }
    return id;
}

void AcceptLoop::remove(Id id) { remove(std::vector<Id>{id}); }

void AcceptLoop::remove(const std::vector<Id>& ids) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool any = false;
    for (const Id id : ids)
        if (const auto it = entries_.find(id); it != entries_.end()) {
            it->second.removing = true;
            any = true;
        }
    if (!any || std::this_thread::get_id() == loop_id_) return;
    poller_.wake();
    cv_.wait(lock, [&] {
        return std::none_of(ids.begin(), ids.end(), [&](Id id) { return entries_.count(id) != 0; });
    });
}

void AcceptLoop::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) return;
        quit_ = true;
        poller_.wake();
    }
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    loop_id_ = {};
    for (auto& [id, e] : entries_)
        if (e.watched) poller_.remove(*e.socket);
    entries_.clear();  // deferred connections close here
    deferred_ = 0;
    cv_.notify_all();
}

int AcceptLoop::listeners() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(entries_.size());
}

bool AcceptLoop::deferring() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deferred_ > 0;
}

bool AcceptLoop::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_.joinable();
}

bool AcceptLoop::defer_current(std::function<bool()> retry) {
    if (current_accept.deferred == nullptr) return false;
    *current_accept.deferred = std::move(retry);
    return true;
}

void AcceptLoop::retry_deferred() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (deferred_ == 0 || retry_) return;
    retry_ = true;
    poller_.wake();
}

void AcceptLoop::watch(Id id, Entry& e, bool on) {
    if (on == e.watched) return;
    if (!on) {
        poller_.remove(*e.socket);
        e.watched = false;
    } else if (poller_.add(*e.socket, id)) {
        e.watched = true;
    } else {
        e.paused = true;  // tried again after a pause
        e.resume = std::chrono::steady_clock::now() + pause_;
    }
}

int AcceptLoop::prepare_round() {
    using namespace std::chrono;
    std::lock_guard<std::mutex> lock(mutex_);
    int timeout = -1;
    const auto now = steady_clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& e = it->second;
        if (e.removing) {
            if (e.watched) poller_.remove(*e.socket);
            if (e.deferred) --deferred_;
            it = entries_.erase(it);
            continue;
        }
        if (e.paused && now >= e.resume) {
            e.paused = false;
            if (!e.deferred) watch(it->first, e, true);
        }
        if (e.paused) {
            const auto left = duration_cast<milliseconds>(e.resume - now).count() + 1;
            if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
        }
        ++it;
    }
    if (deferred_ > 0 && (timeout < 0 || timeout > kDeferredRecheck.count()))
        timeout = static_cast<int>(kDeferredRecheck.count());
    cv_.notify_all();  // removals done
    return timeout;
}

void AcceptLoop::run_deferred() {
    std::vector<std::pair<Id, Entry*>> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        retry_ = false;
        if (deferred_ == 0) return;
        for (auto& [id, e] : entries_)
            if (e.deferred && !e.removing) due.emplace_back(id, &e);
    }
    for (auto& [id, e] : due) {
        if (!e->deferred()) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        e->deferred = nullptr;
        --deferred_;
        if (!e->paused) watch(id, *e, true);
    }
}

void AcceptLoop::run() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        loop_id_ = std::this_thread::get_id();
    }
    std::vector<std::uint64_t> ready;
    std::vector<std::pair<Id, Entry*>> batch;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (quit_) return;
        }
        run_deferred();
        const int timeout = prepare_round();
        if (!poller_.wait(timeout, ready)) {
            std::this_thread::sleep_for(pause_);  // the wait itself failed: no busy loop
            continue;
        }
        batch.clear();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (quit_) return;
            for (const Id id : ready) {
                const auto it = entries_.find(id);
                if (it != entries_.end() && it->second.watched && !it->second.removing)
                    batch.emplace_back(id, &it->second);
            }
        }
        // Entries stay put: only this thread erases them, and insertions move none.
        for (auto& [id, entry] : batch) serve(id, *entry);
    }
}

void AcceptLoop::serve(Id id, Entry& e) {
    // One accept per ready listener and round: no listener can starve the others, and a lone
    // connection costs one wait and one accept, not a further accept that finds the backlog
    // empty. The wait is level-triggered, so it returns at once while more are queued.
    constexpr int kAcceptsPerRound = 1;
    auto drop = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        e.removing = true;
    };
    for (int i = 0; i < kAcceptsPerRound; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (e.removing || quit_) return;
        }
        if (e.stopping() || !e.socket->valid() || e.socket->interrupted()) return drop();
        net::Socket client;
        switch (net::accept_now(*e.socket, client)) {
            case net::AcceptStatus::None:
                return;
            case net::AcceptStatus::Accepted: {
                std::function<bool()> deferred;
                current_accept.deferred = &deferred;
                const bool go_on = e.on_accept(std::move(client));
                current_accept.deferred = nullptr;
                std::lock_guard<std::mutex> lock(mutex_);
                if (deferred) {
                    // Its next clients wait in the backlog until this one is placed.
                    e.deferred = std::move(deferred);
                    ++deferred_;
                    watch(id, e, false);
                }
                if (!go_on) e.removing = true;  // the connection closed there
                if (e.deferred || e.removing) return;
                break;
            }
            case net::AcceptStatus::Failed: {
                if (e.stopping() || e.socket->interrupted()) return drop();
                std::lock_guard<std::mutex> lock(mutex_);
                watch(id, e, false);
                e.paused = true;
                e.resume = std::chrono::steady_clock::now() + pause_;
                return;
            }
        }
    }
}

void run_accept_loop(net::Socket& listener, const std::function<bool()>& stopping,
                     const AcceptLoop::OnAccept& on_accept) {
    while (!stopping() && listener.valid() && !listener.interrupted()) {
        net::Socket client;
        if (!net::accept(listener, client)) {
            if (!stopping() && !listener.interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (!on_accept(std::move(client))) break;  // stopping: the connection closes here
    }
}

namespace {

// Runs a connection on the pool once admission has decided (Run or Wait), or closes it.
bool place(ServerContext& server, WorkerPool& pool, ConnectionKind kind, std::shared_ptr<net::Socket> socket,
           const std::wstring& peer, const std::wstring& printer, ConnectionHandler handler, Admission admission) {
    if (admission == Admission::Stop) return false;
    if (admission == Admission::Refuse || admission == Admission::RefuseQuietly) {
        if (admission == Admission::Refuse) log_refused_connection(server, peer);
        return true;
    }
    const bool deferred = admission == Admission::Wait;
    // Shared: a task must be copyable, and the socket closes with the last copy.
    auto task = [&server, kind, peer, printer, deferred, socket, handler = std::move(handler)] {
        if (deferred && !server.await_connection_slot(kind, peer, printer)) return;  // stopping
        handler(*socket);
        server.unwatch_socket(*socket);  // a fault may have skipped the handler's own
        socket->close();
        server.release_connection(kind, peer, printer);
    };
    if (pool.run(std::move(task))) return true;
    if (deferred)
        server.give_up_connection_wait(kind, peer, printer);
    else
        server.release_connection(kind, peer, printer);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return true;
}

}  // namespace

bool serve_on_pool(ServerContext& server, WorkerPool& pool, ConnectionKind kind, net::Socket client,
                   const std::wstring& printer, ConnectionHandler handler) {
    const std::wstring peer = client.peer_address();
    Admission admission = server.try_admit_connection(kind, peer, printer);
    auto socket = std::make_shared<net::Socket>(std::move(client));
    if (admission == Admission::Full) {
        // Waiting for a slot here would hold back every listener of the accept thread: it
        // tries again as slots are given back, and this listener's next clients wait in its
        // backlog meanwhile, as they would behind a blocked accept.
        auto held = std::make_shared<ConnectionHandler>(std::move(handler));
        if (AcceptLoop::defer_current([&server, &pool, kind, socket, peer, printer, held] {
                const Admission later = server.try_admit_connection(kind, peer, printer);
                if (later == Admission::Full) return false;
                place(server, pool, kind, socket, peer, printer, std::move(*held), later);
                return true;
            }))
            return true;
        admission = server.admit_connection(kind, peer, printer);  // a thread of its own: wait
        handler = std::move(*held);
    }
    return place(server, pool, kind, std::move(socket), peer, printer, std::move(handler), admission);
}

}  // namespace sg
