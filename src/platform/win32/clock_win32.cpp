/*
 * Reads local time, Unix time, the tick count and the current ids straight from the system,
 * keeping no state between calls.
 */
#include "platform/clock.h"

#include <ctime>

#include "platform/win32/win_util.h"

namespace sg::clock {

LocalTime local_now() {
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    LocalTime lt;
    lt.year = st.wYear;
    lt.month = st.wMonth;
    lt.day = st.wDay;
    lt.hour = st.wHour;
    lt.minute = st.wMinute;
    lt.second = st.wSecond;
    lt.millisecond = st.wMilliseconds;
    return lt;
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Counts from system start, so differences between two readings are unaffected when the wall clock
// is changed.
std::uint64_t tick_count_ms() { return ::GetTickCount64(); }

std::uint64_t current_thread_id() { return ::GetCurrentThreadId(); }

std::uint64_t current_process_id() { return ::GetCurrentProcessId(); }

}  // namespace sg::clock
