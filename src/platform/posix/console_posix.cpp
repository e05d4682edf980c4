/*
 * Writes whole lines to standard output and waits for a stop request, which is a signal or a file
 * appearing. prepare_stop_signals has to run before wait_for_stop, and before other threads start,
 * because they inherit the blocked mask.
 */
#include "platform/console.h"

#include <cstdio>
#include <mutex>

#include "common/text.h"

namespace sg::console {

void write_line(const std::wstring& line) {
    static std::mutex m;
    const std::string bytes = wide_to_utf8(line) + "\n";
    std::lock_guard<std::mutex> lock(m);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

}  // namespace sg::console

#include <signal.h>
#include <time.h>

#include "platform/fs.h"

namespace sg::console {

namespace {
sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}
}  // namespace

void prepare_stop_signals() {
    sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

void wait_for_stop(const std::wstring& stop_file) {
    sigset_t set = stop_set();
    for (;;) {
        // The wait is cut into 200 ms ticks so the stop file is noticed too.
        struct timespec tick {0, 200 * 1000 * 1000};
        if (sigtimedwait(&set, nullptr, &tick) > 0) return;
        if (!stop_file.empty() && fs::exists(stop_file)) return;
    }
}

}  // namespace sg::console
