// A fault signal raised on a guarded thread jumps back to the guard. Frames between the
// fault and the guard are abandoned without running their destructors: what they owned
// leaks, and a lock they held stays held. That is the price of keeping the server alive;
// outside a guard the previous handler (the default crash, or a sanitizer's report) runs.
#include "platform/crash_guard.h"

#include <setjmp.h>
#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace sg {
namespace {

struct Guard {
    sigjmp_buf jump;
    volatile sig_atomic_t code = 0;
};

thread_local Guard* active_guard = nullptr;
// The signal mask of the thread, read at its first guard: the jump back restores it, so a
// guard needs no system call to save the mask each time (a thread keeps its mask).
thread_local sigset_t thread_mask;
thread_local bool thread_mask_read = false;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction previous[4];

std::uint32_t code_for(int sig) {
    switch (sig) {
        case SIGFPE: return 0xC0000094u;  // integer divide by zero
        case SIGILL: return 0xC000001Du;  // illegal instruction
        default: return 0xC0000005u;      // access violation
    }
}

void on_fault(int sig, siginfo_t* info, void* context) {
    if (Guard* g = active_guard) {
        g->code = static_cast<sig_atomic_t>(code_for(sig));
        siglongjmp(g->jump, 1);
    }
    for (int i = 0; i < 4; ++i) {
        if (kSignals[i] != sig) continue;
        const struct sigaction& p = previous[i];
        if ((p.sa_flags & SA_SIGINFO) != 0 && p.sa_sigaction != nullptr) {
            p.sa_sigaction(sig, info, context);
            return;
        }
        if (p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN && p.sa_handler != nullptr) {
            p.sa_handler(sig);
            return;
        }
    }
    // Default action: re-raise with the default disposition.
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_fault;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &sa, &previous[i]);
    });
}

}  // namespace

bool run_crash_guarded(const std::function<void()>& body, std::uint32_t& code) {
    install_once();
    Guard guard;
    Guard* outer = active_guard;
    if (!thread_mask_read) {
        pthread_sigmask(SIG_BLOCK, nullptr, &thread_mask);
        thread_mask_read = true;
    }
    if (sigsetjmp(guard.jump, 0) != 0) {
        pthread_sigmask(SIG_SETMASK, &thread_mask, nullptr);
        active_guard = outer;
        code = static_cast<std::uint32_t>(guard.code);
        return false;
    }
    active_guard = &guard;
    body();
    active_guard = outer;
    code = 0;
    return true;
}

}  // namespace sg
