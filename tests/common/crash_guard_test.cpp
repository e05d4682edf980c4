#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/crash_guard.h"

namespace sg {
namespace {

int* volatile null_target = nullptr;

// A real fault, not one the undefined-behaviour checker reports first.
__attribute__((no_sanitize("undefined"))) void write_through_null() { *null_target = 1; }

TEST(CrashGuard, FaultInsideTheBodyIsCaughtAndTheThreadGoesOn) {
    std::uint32_t code = 1;
    EXPECT_TRUE(run_crash_guarded([] {}, code));
    EXPECT_EQ(code, 0u);
    for (int round = 0; round < 3; ++round) {  // the guard re-arms after each fault
        EXPECT_FALSE(run_crash_guarded(write_through_null, code));
        EXPECT_EQ(code, 0xC0000005u);
    }
    // C++ exceptions are not structured exceptions: they pass through the guard's body
    // to the handler's own try/catch.
    bool caught = false;
    EXPECT_TRUE(run_crash_guarded(
        [&] {
            try {
                throw std::runtime_error("x");
            } catch (const std::exception&) {
                caught = true;
            }
        },
        code));
    EXPECT_TRUE(caught);
}

}  // namespace
}  // namespace sg
