// The road from an accepted raw connection to a complete job in memory.
#pragma once

#include <cstdint>
#include <string_view>
#include <thread>

#include "config/app_config.h"
#include "platform/net.h"
#include "server/job.h"
#include "server/server_context.h"

namespace sg {

inline constexpr std::size_t kRawReceiveChunk = 8192;
// The head of a job that decides its road: as much as the payload classifier reads.
inline constexpr std::size_t kRawHeadBytes = 8192;
// Past the head, receives take this much at most, and a job streamed to the spooler holds
// up to one buffer of bytes before they are written on.
inline constexpr std::size_t kRawStreamReceive = 262144;  // 256 KiB
inline constexpr std::size_t kRawStreamBuffer = 1048576;  // 1 MiB
inline constexpr std::size_t kRawJobLimit = 268435456;  // 256 MiB

// What a raw listener's accept loop does with a connection for `entry`: its slot (or waiting
// place), then the job received on a worker of `workers`. False when the server stops.
bool accept_raw_connection(ServerContext& server, WorkerPool& workers, const PrinterEntry& entry, net::Socket client);
// The connection handler proper (run inside the crash guard by the worker). A job whose
// first bytes choose the RAW way goes to the spooler as it arrives and holds one bounded
// buffer in memory (counted in `reserved`); a job that must be drawn or is an XPS package,
// one shorter than its head, and one whose printer cannot be opened are received whole.
void handle_raw_connection(ServerContext& server, net::Socket& socket, const PrinterEntry& entry,
                           std::int64_t& reserved);
// A job complete in memory (received on a raw port, or by LPD; its payload set): archived,
// described in the log, its mode chosen and submitted its copies times; its state ends
// Printed or Failed. True when the spooler took it.
bool submit_received_job(ServerContext& server, const PrinterEntry& entry, Job& job);

}  // namespace sg
