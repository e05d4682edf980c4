#include "server/listener.h"

#include <exception>
#include <vector>

namespace sg {

WorkerPool::WorkerPool(int max_workers, ThreadStarter start_thread)
    : max_(max_workers > 0 ? max_workers : 1), start_thread_(std::move(start_thread)) {}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::run(std::function<void()> task, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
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
        task_cv_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        --idle_;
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
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

int WorkerPool::threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(threads_.size());
}

void Connections::watch(net::Socket& socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_.push_back(&socket);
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

AcceptLoops::~AcceptLoops() { stop(); }

bool AcceptLoops::add(net::Socket& listener, std::function<bool()> stopping, OnAccept on_accept) {
    try {
        threads_.emplace_back([&listener, stopping = std::move(stopping), on_accept = std::move(on_accept)] {
            run_accept_loop(listener, stopping, on_accept);
        });
    } catch (const std::exception&) {
        return false;
    }
    sockets_.push_back(&listener);
    return true;
}

void AcceptLoops::stop() {
    for (net::Socket* s : sockets_) s->interrupt();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    sockets_.clear();
}

void run_accept_loop(net::Socket& listener, const std::function<bool()>& stopping,
                     const AcceptLoops::OnAccept& on_accept) {
    while (!stopping() && listener.valid() && !listener.interrupted()) {
        net::Socket client;
        if (!net::accept(listener, client)) {
            if (!stopping() && !listener.interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (!on_accept(std::move(client))) break;  // stopping: the connection closes here
    }
}

bool serve_on_pool(ServerContext& server, WorkerPool& pool, ConnectionKind kind, net::Socket client,
                   const std::wstring& printer, ConnectionHandler handler) {
    const std::wstring peer = client.peer_address();
    const Admission admission = server.admit_connection(kind, peer, printer);
    if (admission == Admission::Stop) return false;
    if (admission == Admission::Refuse || admission == Admission::RefuseQuietly) {
        if (admission == Admission::Refuse) log_refused_connection(server, peer);
        return true;
    }
    const bool deferred = admission == Admission::Wait;
    // Shared: a task must be copyable, and the socket closes with the last copy.
    auto socket = std::make_shared<net::Socket>(std::move(client));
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

}  // namespace sg
