// Runs a connection handler so that a fault inside it drops that connection instead of
// the whole server.
#pragma once

#include <cstdint>
#include <functional>

namespace sg {

// Calls `body`. Returns true when it returned normally; false when a structured
// exception (Windows) or a synchronous fault signal (Linux: SIGSEGV, SIGBUS, SIGFPE,
// SIGILL raised on this thread) interrupted it, with `code` set to the exception code
// (on Linux 0xC0000005 for SIGSEGV/SIGBUS, 0xC0000094 for SIGFPE, 0xC000001D for SIGILL).
bool run_crash_guarded(const std::function<void()>& body, std::uint32_t& code);

}  // namespace sg
