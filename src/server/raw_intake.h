// The road from an accepted raw connection to a complete job in memory.
#pragma once

#include <cstdint>
#include <string_view>
#include <thread>

#include "config/app_config.h"
#include "platform/net.h"
#include "server/server_context.h"

namespace sg {

inline constexpr std::size_t kRawReceiveChunk = 8192;
inline constexpr std::size_t kRawJobLimit = 268435456;  // 256 MiB

// One bound raw port of one printer and the thread that accepts on it.
struct RawListener {
    net::Socket socket;
    PrinterEntry entry;
    std::thread accept_thread;
    bool ipv6 = false;
};

// Thread body of one raw listener; returns when the server stops.
void raw_accept_loop(ServerContext& server, RawListener& listener);
// The connection handler proper (run inside the crash guard by the worker).
void handle_raw_connection(ServerContext& server, net::Socket& socket, const PrinterEntry& entry,
                           std::int64_t& reserved);
// A job complete in memory (received on a raw port, or by LPD): archived, described in the
// log, its mode chosen and submitted `copies` times. True when the spooler took it.
bool submit_received_job(ServerContext& server, const PrinterEntry& entry, std::string_view payload, int copies = 1);

}  // namespace sg
