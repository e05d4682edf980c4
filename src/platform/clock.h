// Wall-clock and monotonic time, and the ids that tell this thread's files from others'.
#pragma once

#include <cstdint>

namespace sg::clock {

struct LocalTime {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

LocalTime local_now();
// Seconds since 1970-01-01 UTC.
std::int64_t unix_now();
// Nanoseconds since 1970-01-01 UTC, as precise as the system keeps it (file times compare to it).
std::int64_t unix_now_ns();
// Milliseconds on a clock that never goes back (time since system start).
std::uint64_t tick_count_ms();

std::uint64_t current_thread_id();
std::uint64_t current_process_id();

}  // namespace sg::clock
