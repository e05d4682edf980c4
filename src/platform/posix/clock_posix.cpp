#include "platform/clock.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace sg::clock {

LocalTime local_now() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmv {};
    time_t t = ts.tv_sec;
    ::localtime_r(&t, &tmv);
    LocalTime lt;
    // tm_year counts from 1900 and tm_mon from 0: 124 and 0 become 2024 and 1.
    lt.year = static_cast<unsigned>(tmv.tm_year + 1900);
    lt.month = static_cast<unsigned>(tmv.tm_mon + 1);
    lt.day = static_cast<unsigned>(tmv.tm_mday);
    lt.hour = static_cast<unsigned>(tmv.tm_hour);
    lt.minute = static_cast<unsigned>(tmv.tm_min);
    lt.second = static_cast<unsigned>(tmv.tm_sec);
    lt.millisecond = static_cast<unsigned>(ts.tv_nsec / 1000000);
    return lt;
}

std::int64_t unix_now() { return static_cast<std::int64_t>(::time(nullptr)); }

std::int64_t unix_now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Setting the wall clock does not move this value, so the difference of two readings is a
// duration.
std::uint64_t tick_count_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(::gettid()); }

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace sg::clock
