#include <gtest/gtest.h>

#include <stdexcept>

#ifndef _WIN32
#include <signal.h>
#endif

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

#ifndef _WIN32
// The jump back from a fault restores the thread's signal mask, whatever the body had
// blocked when it failed.
TEST(CrashGuard, FaultRestoresTheSignalMask) {
    std::uint32_t code = 0;
    EXPECT_TRUE(run_crash_guarded([] {}, code));
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(run_crash_guarded(
            [] {
                sigset_t block;
                sigemptyset(&block);
                sigaddset(&block, SIGUSR2);
                pthread_sigmask(SIG_BLOCK, &block, nullptr);
                write_through_null();
            },
            code));
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        EXPECT_EQ(sigismember(&now, SIGUSR2), 0);
        EXPECT_EQ(sigismember(&now, SIGSEGV), 0);
    }
}
#endif

}  // namespace
}  // namespace sg
