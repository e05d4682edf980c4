// A structured exception that no handler inside the guarded body takes reaches the
// top-level filter; on a guarded thread the filter resumes execution in a trampoline
// that jumps back to the guard. Frames in between are abandoned without destructors.
#include "platform/crash_guard.h"

#include <mutex>

#include "platform/win32/win_util.h"

namespace sg {
namespace {

struct Guard {
    void* jump[5];  // __builtin_setjmp buffer
    DWORD code = 0;
};

thread_local Guard* active_guard = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;

[[noreturn]] void resume_at_guard() { __builtin_longjmp(active_guard->jump, 1); }

LONG WINAPI top_level_filter(EXCEPTION_POINTERS* info) {
    Guard* g = active_guard;
    if (g != nullptr && info != nullptr && info->ExceptionRecord != nullptr && info->ContextRecord != nullptr) {
        g->code = info->ExceptionRecord->ExceptionCode;
        CONTEXT* ctx = info->ContextRecord;
        // Leave room below the faulting frame, align as a call would.
        DWORD64 sp = (ctx->Rsp - 512) & ~static_cast<DWORD64>(15);
        ctx->Rsp = sp - 8;
        ctx->Rip = reinterpret_cast<DWORD64>(&resume_at_guard);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return previous_filter != nullptr ? previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

void install_once() {
    static std::once_flag once;
    std::call_once(once, [] { previous_filter = ::SetUnhandledExceptionFilter(top_level_filter); });
}

// Kept out of line so the setjmp frame stays intact while `body` runs.
__attribute__((noinline)) bool guarded_call(Guard& guard, const std::function<void()>& body) {
    if (__builtin_setjmp(guard.jump) != 0) return false;
    body();
    return true;
}

}  // namespace

bool run_crash_guarded(const std::function<void()>& body, std::uint32_t& code) {
    install_once();
    Guard guard;
    Guard* outer = active_guard;
    active_guard = &guard;
    const bool ok = guarded_call(guard, body);
    active_guard = outer;
    code = ok ? 0 : guard.code;
    return ok;
}

}  // namespace sg
