// What the rendering engines need from the system: a hidden child process with its
// output captured and bounded, a time-out, a memory limit, the search path, and ids for
// job folder names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace sg::engine {

enum class ChildStatus { Exited, LogFailed, StartFailed, TimedOut, Stopped };

struct ChildRun {
    ChildStatus status = ChildStatus::StartFailed;
    std::uint32_t exit_code = 0;  // when Exited
    std::wstring error;           // system error text for LogFailed and StartFailed
    std::string output;           // the first ChildLimits::output_bytes of standard output and error
    std::uint64_t output_total = 0;  // all bytes the child wrote there (the rest was dropped)
    bool contained = false;          // the memory limit and the tie to this process were applied
};

struct ChildLimits {
    // Address space (Linux) or committed memory (Windows) of the child; 0: no limit.
    std::uint64_t memory_bytes = 0;
    // Of the child's output only this much is kept; the rest is read and dropped, so a
    // child that writes without end costs neither memory nor disk.
    std::size_t output_bytes = 64 * 1024;
    // How often `keep_running` is asked.
    std::uint32_t watch_ms = 100;
};

// Runs the command line `"program" arguments` with no window and no standard input, in
// `folder`, its standard output and error read through a pipe. The child dies with this
// process (Linux: a death signal, Windows: a job object closed with this process), and a
// child still running after `timeout_ms` is terminated, together with what it started, and
// waited for, so it leaves no process behind. While it runs, `keep_running` (when given)
// is asked every `watch_ms`; false ends the child the same way, with the status Stopped.
ChildRun run_hidden_child(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder,
                          std::uint32_t timeout_ms, const ChildLimits& limits,
                          const std::function<bool()>& keep_running = {});

// The same with the kept output written to `log_path` (replaced) once the child is done.
ChildRun run_hidden_child(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder,
                          const std::wstring& log_path, std::uint32_t timeout_ms,
                          const std::function<bool()>& keep_running = {});

// Full path of `name` found in the system's search order for programs, or empty.
std::wstring find_program(const std::wstring& name);

// Absolute form of `path` with "." and ".." resolved, or empty.
std::wstring full_path(const std::wstring& path);

std::uint64_t current_thread_id();
std::uint64_t current_process_id();
// False only when no process with this id runs now (one that cannot be asked counts as running).
bool process_running(std::uint64_t pid);

// Milliseconds on a clock that never goes back.
std::uint64_t tick_count_ms();

}  // namespace sg::engine
