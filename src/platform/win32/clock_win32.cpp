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

}  // namespace sg::clock
