// The road from an accepted raw connection to a complete job in memory.
#pragma once

#include "platform/net.h"
#include "server/job.h"
#include "server/print_server.h"

namespace sg {

inline constexpr std::size_t kRawReceiveChunk = 8192;
inline constexpr std::size_t kRawJobLimit = 268435456;  // 256 MiB

// Thread body of one raw listener; returns when the server stops.
void raw_accept_loop(PrintServer& server, RawListener& listener);
// The connection handler proper (run inside the crash guard by the worker).
void handle_raw_connection(PrintServer& server, net::Socket& socket, const PrinterEntry& entry,
                           std::int64_t& reserved);
// A job complete in memory (received on a raw port, or by LPD; its payload set): archived,
// described in the log, its mode chosen and submitted its copies times; its state ends
// Printed or Failed. True when the spooler took it.
bool submit_received_job(PrintServer& server, const PrinterEntry& entry, Job& job);

}  // namespace sg
