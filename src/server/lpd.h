// The LPD listener: takes jobs on its own port and hands each complete one to the server's
// intake, the road a raw job takes after its receive, under the client's own address (its
// connection slot and the in-memory budget). A job that is cut short never prints, and the
// client's answer says whether the spooler took it. One LpdService per server.
//
// Two kinds of client share the port. The compact dialect (one command byte, text fields
// ended by a zero byte, one-byte answers) and standard RFC 1179 clients (Windows "LPR
// Port", the CUPS lpd backend, BSD and LPRng lpr). A standard client's first line is its
// command byte followed by a queue name ended by a line feed, and for a job it then waits
// for the answer (the rule is spelled out at standard_line in lpd.cpp); the dialect ends
// its names with a zero byte and sends a job's data without waiting, so every other
// connection is served exactly as the dialect says.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "server/listener.h"
#include "server/printer.h"

namespace sg {

class ServerContext;

struct LpdQueue {
    std::wstring queue_name;
    std::wstring printer_name;
    int port = 9100;
    std::wstring mode = L"auto";
};

// Connections served at once; more are closed as soon as they are accepted. Each one
// holds a thread for up to one time-out, so without a bound a peer opening idle
// connections could exhaust the server. 32 is twice the raw side's 16 connection slots
// (every job being received takes one of them, under its client's address): a burst of
// clients keeps every raw slot busy while the next ones are already being read.
inline constexpr int kLpdMaxConnections = 32;
// Of those, one client address holds at most this many, so one host's idle or slow
// connections leave room for the others.
inline constexpr int kLpdMaxPeerConnections = 8;
inline constexpr long long kLpdJobLimit = 268435456;
// Copies a control file may ask for; each may be a whole document at the spooler.
inline constexpr int kLpdMaxCopies = 100;

struct LpdSettings {
    LpdSettings(int timeout_ms = 30000, int connections = kLpdMaxConnections)
        : io_timeout_ms(timeout_ms), max_connections(connections) {}
    int io_timeout_ms;
    int max_connections;
    // Starts the threads of the listener's own workers (when `pool` is unset); throws when
    // none can start. Empty: a std::thread. Tests make it fail.
    ThreadStarter start_thread;
    // Where complete jobs go; without a server every job is refused.
    ServerContext* server = nullptr;
    // The server's workers, sized for max_connections more; nullptr: the listener keeps its own.
    WorkerPool* pool = nullptr;
    // The server's accept thread; nullptr: the listener starts its own.
    AcceptLoop* loop = nullptr;
};

// One queue per printer entry: queue and printer name both the entry's name.
std::vector<LpdQueue> lpd_queues_for(const std::vector<Printer>& printers);

class LpdService {
public:
    LpdService();
    ~LpdService();  // stop()
    LpdService(const LpdService&) = delete;
    LpdService& operator=(const LpdService&) = delete;

    // Ends any running listener, then starts a new one. Always sets `message` to one English
    // status line for the caller to log.
    bool start(const std::vector<LpdQueue>& queues, int port, std::wstring& message, const LpdSettings& settings = {});
    // Closes the listener, ends the connections still running and waits for them.
    void stop();

    // The queue whose printer name (else queue name) equals `name` after trimming leading
    // blanks and tabs and trailing blanks, tabs and CRs, ignoring ASCII case.
    bool find_queue(const std::string& name, LpdQueue& queue) const;
    // Connections being served now.
    int active_connections() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace sg
