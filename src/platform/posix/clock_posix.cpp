#include "platform/clock.h"

#include <sys/time.h>
#include <time.h>

namespace sg::clock {

LocalTime local_now() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmv {};
    time_t t = ts.tv_sec;
    ::localtime_r(&t, &tmv);
    LocalTime lt;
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

}  // namespace sg::clock
