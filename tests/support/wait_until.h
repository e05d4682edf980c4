// Polling for tests and benches whose subject offers no event to wait on (a counter that
// drops back, a worker that has not yet picked a job up). Always bounded, so a fault shows
// as a failed check instead of a hung test.
#pragma once

#include <chrono>
#include <functional>

namespace sg::testing {

// Calls `done` every `interval` until it returns true or `timeout` has passed; returns its
// last answer (checked once more at the deadline).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds interval = std::chrono::milliseconds(5));

}  // namespace sg::testing
