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

std::int64_t unix_now_ns() {
    FILETIME ft{};
    ::GetSystemTimePreciseAsFileTime(&ft);
    const std::int64_t ticks = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (ticks - 116444736000000000LL) * 100;  // 100 ns ticks since 1601
}

// Counts from system start, so differences between two readings are unaffected when the wall clock
// is changed.
std::uint64_t tick_count_ms() { return ::GetTickCount64(); }

std::uint64_t current_thread_id() { return ::GetCurrentThreadId(); }

std::uint64_t current_process_id() { return ::GetCurrentProcessId(); }

}  // namespace sg::clock
