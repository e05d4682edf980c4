// Wall-clock time.
#pragma once

#include <cstdint>

namespace sg::clock {

struct LocalTime {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

LocalTime local_now();
// Seconds since 1970-01-01 UTC.
std::int64_t unix_now();

}  // namespace sg::clock
