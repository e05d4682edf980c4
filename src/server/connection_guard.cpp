#include "server/connection_guard.h"

#include "common/text.h"
#include "platform/crash_guard.h"

namespace sg {

bool reserve_in_flight(std::atomic<std::int64_t>& in_flight, std::int64_t bytes) {
    std::int64_t current = in_flight.load();
    do {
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
