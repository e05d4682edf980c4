// What the rendering engines need from the system: a hidden child process with its
// output in a log file and a time-out, the search path, and ids for job folder names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sg::engine {

enum class ChildStatus { Exited, LogFailed, StartFailed, TimedOut, Stopped };

struct ChildRun {
    ChildStatus status = ChildStatus::StartFailed;
    std::uint32_t exit_code = 0;  // when Exited
    std::wstring error;           // system error text for LogFailed and StartFailed
};

// Runs the command line `"program" arguments` with no window and no standard input, in
// `folder`, with standard output and error going to `log_path` (replaced). A child still
// running after `timeout_ms` is terminated, together with what it started where the
// system allows, and waited for, so it leaves no process behind. While it runs,
// `keep_running` (when given) is asked about every 100 ms; false ends the child the same
// way, with the status Stopped.
ChildRun run_hidden_child(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder,
                          const std::wstring& log_path, std::uint32_t timeout_ms,
                          const std::function<bool()>& keep_running = {});

// Full path of `name` found in the system's search order for programs, or empty.
std::wstring find_program(const std::wstring& name);

// Absolute form of `path` with "." and ".." resolved, or empty.
std::wstring full_path(const std::wstring& path);

std::uint64_t current_thread_id();

// Milliseconds on a clock that never goes back.
std::uint64_t tick_count_ms();

}  // namespace sg::engine
