#include "server/connection_guard.h"

#include "common/text.h"
#include "platform/crash_guard.h"

namespace sg {
namespace {

// Blocked threads wake at this interval on their own, so a stop flag set without a notification is
// still noticed.
constexpr auto kRecheck = std::chrono::milliseconds(200);

int pool_limit(ConnectionKind kind) {
    return kind == ConnectionKind::Web ? kMaxWebSlots : kMaxRawSlots;
}
int peer_limit(ConnectionKind kind) {
    return kind == ConnectionKind::Web ? kMaxPeerWebSlots : kMaxPeerRawSlots;
}

}  // namespace

// Reads the shared counts, so the caller must hold the mutex, and keep it until take has run, or
// two threads could claim the same last slot.
bool ConnectionSlots::has_room(ConnectionKind kind, const Counts* peer, const std::wstring& printer) const {
    if (raw_ + web_ >= kMaxConnections) return false;
    if ((kind == ConnectionKind::Web ? web_ : raw_) >= pool_limit(kind)) return false;
    if (kind == ConnectionKind::Raw && !printer.empty()) {
        const auto it = printers_.find(printer);
        // With 14 raw slots the bound is 12, so a thirteenth job for one printer waits even while
        // the raw pool has room.
        if (it != printers_.end() && it->second >= kMaxPrinterRawSlots) return false;
    }
    // A null peer means an unknown address or one with nothing counted yet; neither can have used
    // up a share.
    return peer == nullptr || (kind == ConnectionKind::Web ? peer->web : peer->raw) < peer_limit(kind);
}

// Needs the mutex held and a successful has_room just before. Missing map entries start at zero,
// and release must later get the same kind, peer and printer to undo these additions.
void ConnectionSlots::take(ConnectionKind kind, const std::wstring& peer, const std::wstring& printer) {
    (kind == ConnectionKind::Web ? web_ : raw_) += 1;
    if (kind == ConnectionKind::Raw && !printer.empty()) printers_[printer] += 1;
    if (!peer.empty()) (kind == ConnectionKind::Web ? peers_[peer].web : peers_[peer].raw) += 1;
}

Admission ConnectionSlots::admit(ConnectionKind kind, const std::wstring& peer, const std::atomic<bool>& stopping,
                                 const std::wstring& printer, bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopping.load()) return Admission::Stop;
        auto it = peer.empty() ? peers_.end() : peers_.find(peer);
        const Counts* counts = it == peers_.end() ? nullptr : &it->second;
        if (counts != nullptr && (kind == ConnectionKind::Web ? counts->web : counts->raw) >= peer_limit(kind)) {
            if (counts->waiting >= kMaxPeerWaiting || waiting_ >= kMaxWaiting) {
                // One log line a second at most: a client that reconnects as fast as it can
                // must not flood the log (and rotate away everything else).
                const auto now = std::chrono::steady_clock::now();
                if (refusal_logged_ && now - *refusal_logged_ < std::chrono::seconds(1))
                    return Admission::RefuseQuietly;
                refusal_logged_ = now;
                return Admission::Refuse;
            }
            ++it->second.waiting;
            ++waiting_;
            return Admission::Wait;
        }
        if (has_room(kind, counts, printer)) {
            take(kind, peer, printer);
            return Admission::Run;
        }
        if (!wait) return Admission::Full;
        cv_.wait_for(lock, kRecheck);
    }
}

// Call it only after admit returned Wait for the same peer, since it gives back the waiting place
// counted there. Waiting turns into running under a single lock, so an idle wait cannot see a
// total of zero in between.
bool ConnectionSlots::await(ConnectionKind kind, const std::wstring& peer, const std::atomic<bool>& stopping,
                            const std::wstring& printer) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        Counts& counts = peers_[peer];  // kept by its waiting count
        const bool stop = stopping.load();
        if (stop || has_room(kind, &counts, printer)) {
            --counts.waiting;
            --waiting_;
            if (!stop) {
                take(kind, peer, printer);
                return true;
            }
            if (counts.raw == 0 && counts.web == 0 && counts.waiting == 0) peers_.erase(peer);
            // Notified under the lock: a stop waiting for the count may destroy this object as
            // soon as the lock is free.
            cv_.notify_all();
            return false;
        }
        cv_.wait_for(lock, kRecheck);
    }
}

// Takes the same arguments the slot was taken with. Entries that reach zero are erased, so the
// maps do not grow with each address or printer ever seen.
void ConnectionSlots::release(ConnectionKind kind, const std::wstring& peer, const std::wstring& printer) {
    std::lock_guard<std::mutex> lock(mutex_);
    (kind == ConnectionKind::Web ? web_ : raw_) -= 1;
    if (kind == ConnectionKind::Raw && !printer.empty()) {
        const auto it = printers_.find(printer);
        if (it != printers_.end() && --it->second <= 0) printers_.erase(it);
    }
    if (!peer.empty()) {
        auto it = peers_.find(peer);
        if (it != peers_.end()) {
            (kind == ConnectionKind::Web ? it->second.web : it->second.raw) -= 1;
            if (it->second.raw == 0 && it->second.web == 0 && it->second.waiting == 0) peers_.erase(it);
        }
    }
    // Wakes all, since the sleepers wait for different things: a pool slot, a peer's share, a
    // printer's share or complete idleness. Waking just one could pick a thread that still cannot
    // go on.
    cv_.notify_all();
}

void ConnectionSlots::wake_all() {
    // The lock keeps the notification from falling between a waiter's look at the flag and its
    // sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
}

bool ConnectionSlots::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waiting connections count too, as their threads still use this object. At the deadline the
    // result is the condition's value at that moment.
    return cv_.wait_until(lock, deadline, [this] { return raw_ + web_ + waiting_ == 0; });
}

void ConnectionSlots::wait_idle() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return raw_ + web_ + waiting_ == 0; });
}

int ConnectionSlots::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_ + web_;
}

int ConnectionSlots::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

// Both limits are tested and both counts raised under one lock. Each true result needs one
// release, or end_all would wait forever.
bool SessionCounter::claim(const std::wstring& peer, int limit, int peer_limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_ >= limit) return false;
    int& mine = peers_[peer];
    if (mine >= peer_limit) return false;
    ++mine;
    ++active_;
    return true;
}

void SessionCounter::release(const std::wstring& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    --active_;
    auto it = peers_.find(peer);
    if (it != peers_.end() && --it->second <= 0) peers_.erase(it);
    // Under the lock: end_all may return and its owner go as soon as the lock is free.
    cv_.notify_all();
}

void SessionCounter::enter(net::Socket& socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.insert(&socket);
    // A connection claimed before the end began may register only after end_all has gone through
    // the set; without this it would miss the interrupt and keep end_all waiting.
    if (ending_) socket.interrupt();
}

void SessionCounter::leave(net::Socket& socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The set holds plain pointers, so a socket must leave before it is destroyed.
    sockets_.erase(&socket);
}

void SessionCounter::end_all() {
    std::unique_lock<std::mutex> lock(mutex_);
    ending_ = true;
    for (net::Socket* s : sockets_) s->interrupt();
    // The wait frees the mutex, which lets the interrupted connections get through leave and
    // release.
    cv_.wait(lock, [this] { return active_ == 0; });
    ending_ = false;
}

int SessionCounter::active() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

void log_refused_connection(ServerContext& server, const std::wstring& peer) {
    server.log(format_message(L"Connection from %s refused: too many connections from that address.",
                              peer.substr(0, 64).c_str()));
}

bool reserve_in_flight(std::atomic<std::int64_t>& in_flight, std::int64_t bytes) {
    std::int64_t current = in_flight.load();
    do {
        // Subtracting from the quota avoids overflowing the sum when the size is huge. With a
        // quota of 100 and 70 in flight, 30 more fit and 31 do not. A failed exchange reloads the
        // current total, so the test is repeated on the fresh value.
        if (bytes > kInFlightQuota - current) return false;
    } while (!in_flight.compare_exchange_weak(current, current + bytes));
    return true;
}

bool run_connection_guarded(ServerContext& server, const wchar_t* subject, const std::function<void()>& body) {
    std::uint32_t code = 0;
    if (run_crash_guarded(body, code)) return true;
    server.log(format_message(
        L"%s handler crashed with structured exception 0x%08X. The connection was dropped but the server keeps "
        L"running.",
        subject, code));
    return false;
}

}  // namespace sg
