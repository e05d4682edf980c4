// What every connection worker (raw and web) shares: the in-memory job budget and the
// guard that turns a fault inside a handler into one dropped connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "server/server_context.h"

namespace sg {

// Adds `bytes` to the in-flight budget unless that would pass kInFlightQuota. The test and
// the addition are one step, so two jobs finishing together cannot both slip under it.
bool reserve_in_flight(std::atomic<std::int64_t>& in_flight, std::int64_t bytes);

// Runs `body` inside the crash guard. A fault is logged as the crash line with `subject`
// ("Print connection", "HTTP request"); returns false then.
bool run_connection_guarded(ServerContext& server, const wchar_t* subject, const std::function<void()>& body);

}  // namespace sg
