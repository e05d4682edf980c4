/*
 * Asks the condition before it looks at the clock, so one that already holds succeeds even with a
 * zero timeout, without any sleep.
 */
#include "support/wait_until.h"

#include <thread>

namespace sg::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace sg::testing
