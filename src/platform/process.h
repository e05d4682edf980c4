// Child processes: one hidden child at a time per call, its output captured and bounded or
// kept in a log file, tied to this process's life and ended, with what it started, by a
// time-out or a stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sg::proc {

inline constexpr std::uint32_t kNoTimeLimit = 0xFFFFFFFFu;

// Lets the caller pause a running child from any thread, so that a child writing files
// faster than they are taken can be held back: while paused, the child and what it started
// run no code (Linux: its process group is stopped; Windows: the threads of its job's
// processes are suspended). run_child attaches it once the child runs and detaches it before
// it returns, leaving nothing paused; the time-out runs on while the child is paused.
class ChildPause {
public:
    ChildPause();
    ~ChildPause();
    ChildPause(const ChildPause&) = delete;
    ChildPause& operator=(const ChildPause&) = delete;

    // Pauses (true) or lets the child go on (false). Asking for the state it is in does
    // nothing; false when no child is attached or the system refused.
    bool set(bool paused);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

struct ChildSpec {
    // The program's path. Empty: the command line's first argument names the program, found
    // by the system's search order for programs.
    std::wstring program;
    // Arguments in one line by the Windows rules, which Linux follows too: blanks separate
    // arguments; a double quote starts or ends a quoted part in which blanks are kept; 2n
    // backslashes before a quote give n backslashes and the quote acts; 2n+1 give n
    // backslashes and a literal quote; other backslashes are literal. With `program` set the
    // line follows its quoted path as written (so it starts with a blank).
    std::wstring command_line;
    // Working folder; empty: this process's.
    std::wstring folder;
    // Of the child's standard output and error only this much is kept; the rest is read and
    // dropped, so a child that writes without end costs neither memory nor disk.
    std::size_t output_bytes = 64 * 1024;
    // When set, the kept output is also written to this file (replaced) once the child is done.
    std::wstring log_path;
    // The child reads this process's standard input; otherwise it has none.
    bool inherit_input = false;
    // A child still running after this long is ended.
    std::uint32_t timeout_ms = kNoTimeLimit;
    // Asked every `watch_ms` while the child runs; false ends it, with the status Stopped.
    std::function<bool()> keep_running;
    std::uint32_t watch_ms = 100;
    // Address space (Linux) or committed memory (Windows) of the child; 0: no limit.
    std::uint64_t memory_bytes = 0;
    // Attached to the child while it runs, for the caller to pause it (the caller owns it).
    ChildPause* pause = nullptr;
};

enum class ChildStatus { Exited, LogFailed, StartFailed, TimedOut, Stopped };

struct ChildResult {
    ChildStatus status = ChildStatus::StartFailed;
    std::uint32_t exit_code = 0;     // when Exited (Linux: 128 + the signal that ended it)
    std::wstring error;              // system error text for LogFailed and StartFailed
    std::string output;              // the first ChildSpec::output_bytes of standard output and error
    std::uint64_t output_total = 0;  // all bytes the child wrote there
    bool contained = false;          // the memory limit and the tie to this process were applied

    // The kept output as text: UTF-8, or the system code page when that gives nothing (a
    // localised console message).
    std::wstring output_text() const;
};

// Runs the child hidden (no window). It dies with this process (Linux: a death signal,
// Windows: a job object closed with this process); ended by the time-out or a stop, it is
// terminated together with what it started and waited for, and once it exits nothing it
// started outlives it, so it leaves no process behind.
ChildResult run_child(const ChildSpec& launch);

// How users that tests steer start children; run_child by default.
using ChildRunner = std::function<ChildResult(const ChildSpec&)>;

// Full path of `name` found in the system's search order for programs, or empty.
std::wstring find_program(const std::wstring& name);

// False only when no process with this id runs now (one that cannot be asked counts as running).
bool process_running(std::uint64_t pid);

}  // namespace sg::proc
