// The LPD listener: takes jobs on its own port and relays each one over loopback to the
// printer's raw port, so it takes the ordinary raw road. Process-wide: one listener.
//
// Two kinds of client share the port. The compact dialect (one command byte, text fields
// ended by a zero byte, one-byte answers) and standard RFC 1179 clients (Windows "LPR
// Port", the CUPS lpd backend, BSD and LPRng lpr). A standard client's first line is its
// command byte followed by a line that ends in a line feed and names a configured queue
// (the rule is spelled out at is_standard_client in lpd.cpp); the dialect never sends
// that, so every other connection is served exactly as the dialect says.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/app_config.h"

namespace sg {

struct LpdQueue {
    std::wstring queue_name;
    std::wstring printer_name;
    int port = 9100;
};

// Connections served at once; more are closed as soon as they are accepted. Each one
// holds a thread for up to one time-out, so without a bound a peer opening idle
// connections could exhaust the server. 32 is twice the raw side's 16 connection slots
// (every relayed job takes one of them): a burst of clients keeps every raw slot busy while
// the next ones are already being read.
inline constexpr int kLpdMaxConnections = 32;
inline constexpr long long kLpdJobLimit = 268435456;

struct LpdSettings {
    LpdSettings(int timeout_ms = 30000, int connections = kLpdMaxConnections)
        : io_timeout_ms(timeout_ms), max_connections(connections) {}
    int io_timeout_ms;
    int max_connections;
    // Starts a detached thread running the body; throws when none can start. Empty: a
    // std::thread. Tests make it fail.
    std::function<void(std::function<void()>)> start_thread;
};

// One queue per printer entry: queue and printer name both the entry's name.
std::vector<LpdQueue> lpd_queues_for(const std::vector<PrinterEntry>& printers);

// Ends any running listener, then starts a new one. Always sets `message` to one English
// status line for the caller to log.
bool start_lpd(const std::vector<LpdQueue>& queues, int port, std::wstring& message,
               const LpdSettings& settings = {});
// Closes the listener, ends the connections still running and waits for their threads.
void stop_lpd();

// The queue whose printer name (else queue name) equals `name` after trimming leading
// blanks and tabs and trailing blanks, tabs and CRs, ignoring ASCII case.
bool find_lpd_queue(const std::string& name, LpdQueue& queue);

// Connection threads running now.
int lpd_active_connections();

}  // namespace sg
