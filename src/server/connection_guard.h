// What every connection worker (raw, web and LPD) shares: the connection slots, the in-memory
// job budget and the guard that turns a fault inside a handler into one dropped connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "server/server_context.h"

namespace sg {

// Shares of the kMaxConnections slots. Web connections never hold more than kMaxWebSlots,
// so printing always has room however many browsers (or idle sockets) are open; raw jobs
// never hold more than kMaxRawSlots, so the setup page always answers. One peer address
// holds at most its per-kind share; more connections from it wait for one of its own to
// end, up to kMaxPeerWaiting of them (and kMaxWaiting from all peers), and beyond that they
// are closed. A connection with no known peer address counts only against the pools.
inline constexpr int kMaxWebSlots = 6;
inline constexpr int kMaxRawSlots = 14;
inline constexpr int kMaxPeerWebSlots = 3;
inline constexpr int kMaxPeerRawSlots = 8;
inline constexpr int kMaxPeerWaiting = 8;
inline constexpr int kMaxWaiting = 64;
// Raw jobs of one printer: jobs queued for it (PostScript waiting for an engine, slow
// clients) always leave raw slots for the other printers.
inline constexpr int kMaxPrinterRawSlots = kMaxRawSlots - 2;

void log_refused_connection(ServerContext& server, const std::wstring& peer);

class ConnectionSlots {
public:
    // Run: a slot was taken; blocks (re-checking `stopping` every 200 ms) while the kind's
    // pool or the total is full. Wait: the peer holds its share, a waiting place was taken
    // instead. Refuse: the peer's waiting places are taken too (RefuseQuietly: the same within
    // a second of the last Refuse, not to be logged). Stop: `stopping` is set.
    // A raw connection for a named `printer` also waits while that printer holds
    // kMaxPrinterRawSlots.
    // Without `wait` it returns Full instead of blocking.
    Admission admit(ConnectionKind kind, const std::wstring& peer, const std::atomic<bool>& stopping,
                    const std::wstring& printer = {}, bool wait = true);
    // After Wait: blocks until the slot can be taken (true), or gives the waiting place back
    // when `stopping` is set (false).
    bool await(ConnectionKind kind, const std::wstring& peer, const std::atomic<bool>& stopping,
               const std::wstring& printer = {});
    void release(ConnectionKind kind, const std::wstring& peer, const std::wstring& printer = {});
    // Wakes every blocked admit and await, to see `stopping`.
    void wake_all();
    // Waits until no connection runs or waits, or until `deadline`; true when none is left.
    bool wait_idle_until(std::chrono::steady_clock::time_point deadline);
    void wait_idle();
    int running() const;
    int waiting() const;

private:
    struct Counts {
        int raw = 0, web = 0, waiting = 0;
    };
    bool has_room(ConnectionKind kind, const Counts* peer, const std::wstring& printer) const;
    void take(ConnectionKind kind, const std::wstring& peer, const std::wstring& printer);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int raw_ = 0, web_ = 0, waiting_ = 0;
    std::map<std::wstring, Counts> peers_;
    std::map<std::wstring, int> printers_;  // raw slots held per named printer
    std::optional<std::chrono::steady_clock::time_point> refusal_logged_;
};

// Connections a listener serves outside the slots (LPD's, which take a raw slot only while a
// job arrives): at most `limit` at once and `peer_limit` from one address; more are closed
// unserved. Each registers its socket while it runs, so that ending them all can wake it.
class SessionCounter {
public:
    bool claim(const std::wstring& peer, int limit, int peer_limit);
    void release(const std::wstring& peer);
    void enter(net::Socket& socket);
    void leave(net::Socket& socket);
    // Interrupts every registered socket (and those registered meanwhile) and waits until no
    // connection is left.
    void end_all();
    int active() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::set<net::Socket*> sockets_;
    std::map<std::wstring, int> peers_;
    int active_ = 0;
    bool ending_ = false;
};

// Adds `bytes` to the in-flight budget unless that would pass kInFlightQuota. The test and
// the addition are one step, so two jobs finishing together cannot both slip under it.
bool reserve_in_flight(std::atomic<std::int64_t>& in_flight, std::int64_t bytes);

// Runs `body` inside the crash guard. A fault is logged as the crash line with `subject`
// ("Print connection", "HTTP request"); returns false then.
bool run_connection_guarded(ServerContext& server, const wchar_t* subject, const std::function<void()>& body);

}  // namespace sg
