/*
 * Runs one hidden child process with its output captured through a pipe, and answers small
 * questions about programs, paths and processes. The child starts suspended, is placed in a job
 * object where possible, and is then resumed. From there a single loop on the calling thread
 * drains the pipe, checks the deadline, asks the caller whether to go on and waits briefly for the
 * exit. The variant with a log file wraps this one and writes the kept output once the child is
 * done.
 */
#include <algorithm>
#include <vector>

#include "platform/engine_process.h"
#include "platform/error.h"
#include "platform/win32/win_util.h"

namespace sg::engine {

namespace {

// Keeps the first `limit` bytes of what the pipe holds now and counts the rest.
void take_output(HANDLE pipe, ChildRun& run, std::size_t limit) {
    char buffer[16384];
    for (;;) {
        DWORD available = 0;
        // A read from an empty pipe would block, so only bytes already reported are read. A pipe
        // whose writers are all gone makes the peek fail, which ends the loop too.
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
        DWORD n = 0;
        if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) || n == 0) return;
        // With a limit of 100, 90 bytes kept and 30 just read, `room` is 10: ten bytes are
        // appended while `output_total` grows by 30.
        const std::size_t room = run.output.size() < limit ? limit - run.output.size() : 0;
        run.output.append(buffer, std::min<std::size_t>(room, n));
        run.output_total += n;
    }
}

// A job object that ends every process in it when its last handle closes, this process's
// end included, and caps each one's committed memory.
UniqueHandle make_engine_job(std::uint64_t memory_bytes) {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    // The second flag makes a crashing child end at once instead of waiting behind an error dialog
    // nobody can see.
    info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (memory_bytes > 0) {
        info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        info.ProcessMemoryLimit = static_cast<SIZE_T>(memory_bytes);
    }
    // A job that refused its limits would not end its processes on close, so none is returned and
    // the child counts as not contained.
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) job.reset();
    return job;
}

}  // namespace

ChildRun run_hidden_child(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder,
                          std::uint32_t timeout_ms, const ChildLimits& limits,
                          const std::function<bool()>& keep_running) {
    ChildRun run;
    // The arguments follow the closing quote directly, so they must bring their own leading blank:
    // ` -q` gives `"program" -q`.
    std::wstring command = L"\"" + program + L"\"" + arguments;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 64 * 1024)) {
        run.status = ChildStatus::LogFailed;
        run.error = windows_error_text();
        return run;
    }
    // Both ends were created inheritable; the next call takes that from the read end, which stays
    // on this side.
    UniqueHandle output(read_end);
    UniqueHandle child_output(write_end);
    ::SetHandleInformation(output.get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = nullptr;
    startup.hStdOutput = child_output.get();
    startup.hStdError = child_output.get();
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets a mutable, NUL-terminated copy.
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    // Only the pipe goes to the child: another job's handle, inheritable for a moment on
    // another thread, would otherwise stay open in this engine and block its clean-up.
    STARTUPINFOEXW extended{};
    extended.StartupInfo = startup;
    extended.StartupInfo.cb = sizeof extended;
    // The attribute list keeps a pointer to this variable, not its value, so it must live until
    // the process is created.
    HANDLE inherited = child_output.get();
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_bytes(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
    // When the list cannot be set up, the child is started without it and inherits every
    // inheritable handle.
    const bool limited = list_size > 0 && ::InitializeProcThreadAttributeList(list, 1, 0, &list_size) &&
                         ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                                     sizeof inherited, nullptr, nullptr);
    if (limited) extended.lpAttributeList = list;
    // Started suspended so that it runs only once it is inside the job.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
    const BOOL started =
        limited ? ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags | EXTENDED_STARTUPINFO_PRESENT,
                                   nullptr, folder.c_str(), &extended.StartupInfo, &info)
                : ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, folder.c_str(),
                                   &startup, &info);
    if (limited) ::DeleteProcThreadAttributeList(list);
    // Kept before the pipe end is closed, since closing may change the last error; it is put back
    // below for the error text.
    const DWORD start_error = ::GetLastError();
    // The child has its own copy of the write end. While this one stayed open, the pipe would
    // never report that its writers are gone.
    child_output.reset();
    if (!started) {
        set_last_error_code(start_error);
        run.status = ChildStatus::StartFailed;
        run.error = windows_error_text();
        return run;
    }
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    // A server that itself runs in a job that forbids nesting (before Windows 8) cannot
    // place the engine in one; it still runs, ended by time-out and stop as before.
    UniqueHandle job = make_engine_job(limits.memory_bytes);
    run.contained = job && ::AssignProcessToJobObject(job.get(), process.get());
    // Ends the whole job when there is one, otherwise the child alone, and waits at most ten
    // seconds for it to go.
    auto terminate = [&] {
        if (run.contained)
            ::TerminateJobObject(job.get(), 0xFFFFFFFFu);
        else
            ::TerminateProcess(process.get(), 0xFFFFFFFFu);
        // Termination is asynchronous; the child's files stay open until it is gone.
        ::WaitForSingleObject(process.get(), 10000);
    };
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        run.error = windows_error_text();
        terminate();
        run.status = ChildStatus::StartFailed;
        return run;
    }
    // The sum is made in 64 bits, so even the largest 32-bit time-out cannot wrap it.
    const std::uint64_t deadline = tick_count_ms() + timeout_ms;
    // At least 1, because a zero here would make the wait slice zero and turn the loop into a busy
    // spin.
    const std::uint64_t watch = std::max<std::uint32_t>(limits.watch_ms, 1);
    std::uint64_t next_watch = tick_count_ms() + watch;
    for (;;) {
        take_output(output.get(), run, limits.output_bytes);
        // One reading serves both the deadline test and the slice below, so `deadline - now`
        // cannot wrap: with 4 ms left the wait is 4 ms.
        const std::uint64_t now = tick_count_ms();
        const bool timed_out = now >= deadline;
        bool stopped = false;
        // A time-out takes precedence over a stop. The next question is timed from the callback's
        // return, so a slow callback is not asked again at once.
        if (!timed_out && keep_running && now >= next_watch) {
            stopped = !keep_running();
            next_watch = tick_count_ms() + watch;
        }
        if (timed_out || stopped) {
            terminate();
            run.status = timed_out ? ChildStatus::TimedOut : ChildStatus::Stopped;
            return run;
        }
        // Short slices: the pipe is drained between them so that a chatty child never blocks.
        const DWORD slice = static_cast<DWORD>(std::min<std::uint64_t>({watch, 10, deadline - now}));
        const DWORD waited = ::WaitForSingleObject(process.get(), slice);
        if (waited == WAIT_OBJECT_0) break;
        // After a failed wait the child can no longer be followed, so it is ended and reported as
        // TimedOut.
        if (waited != WAIT_TIMEOUT) {
            terminate();
            run.status = ChildStatus::TimedOut;
            return run;
        }
    }
    // Picks up what the child wrote between the last drain and its exit.
    take_output(output.get(), run, limits.output_bytes);
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    if (run.contained) ::TerminateJobObject(job.get(), code);  // nothing it started outlives it
    run.status = ChildStatus::Exited;
    run.exit_code = code;
    return run;
}

ChildRun run_hidden_child(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder,
                          const std::wstring& log_path, std::uint32_t timeout_ms,
                          const std::function<bool()>& keep_running) {
    // Opened before the child starts, so an unwritable log means that nothing is run. An existing
    // file is emptied.
    UniqueHandle log(::CreateFileW(log_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!log) {
        ChildRun run;
        run.status = ChildStatus::LogFailed;
        run.error = windows_error_text();
        return run;
    }
    // The default limits apply here. Output is written whatever the status, so a timed-out child
    // still leaves what it had printed.
    ChildRun run = run_hidden_child(program, arguments, folder, timeout_ms, ChildLimits{}, keep_running);
    DWORD written = 0;
    if (!run.output.empty())
        ::WriteFile(log.get(), run.output.data(), static_cast<DWORD>(run.output.size()), &written, nullptr);
    return run;
}

std::wstring find_program(const std::wstring& name) {
    wchar_t buffer[MAX_PATH];
    const DWORD n = ::SearchPathW(nullptr, name.c_str(), nullptr, MAX_PATH, buffer, nullptr);
    // Zero means not found; a result of MAX_PATH or more is the size a longer path would need, and
    // the buffer then holds no usable text.
    if (n < 1 || n >= MAX_PATH) return {};
    return std::wstring(buffer, n);
}

// Works on the text alone against the current folder; the path need not exist. Empty on failure or
// when it does not fit.
std::wstring full_path(const std::wstring& path) {
    wchar_t buffer[MAX_PATH];
    const DWORD n = ::GetFullPathNameW(path.c_str(), MAX_PATH, buffer, nullptr);
    if (n < 1 || n >= MAX_PATH) return {};
    return std::wstring(buffer, n);
}

std::uint64_t current_thread_id() {
    return ::GetCurrentThreadId();
}

std::uint64_t current_process_id() {
    return ::GetCurrentProcessId();
}

bool process_running(std::uint64_t pid) {
    // Larger ids would be cut by the cast below: 0x100000004 would ask about process 4.
    if (pid == 0 || pid > 0xFFFFFFFFu) return false;
    UniqueHandle process(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    // Being denied access proves that the process exists; other errors count as not running.
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
    // A process handle is signalled once the process ends, so a zero wait that times out means it
    // still runs. An ended process can still be opened while others hold handles to it.
    return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

std::uint64_t tick_count_ms() {
    return ::GetTickCount64();
}

}  // namespace sg::engine
