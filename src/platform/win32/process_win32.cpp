#include "platform/process.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/locale.h"
#include "platform/win32/win_util.h"

// clang-format off
#include <tlhelp32.h>  // after windows.h, which it needs
// clang-format on

namespace sg::proc {

struct ChildPause::Impl {
    std::mutex mutex;
    HANDLE job = nullptr;  // the child's job, when it runs in one
    DWORD process_id = 0;  // 0: no child attached
    // The threads the pause suspended, held open so that the very same ones are resumed
    // (a thread id may be another thread's once its own ended).
    std::vector<HANDLE> suspended;
    bool paused = false;

    void resume() {
        for (HANDLE thread : suspended) {
            ::ResumeThread(thread);
            ::CloseHandle(thread);
        }
        suspended.clear();
        paused = false;
    }
};

ChildPause::ChildPause() : impl_(std::make_unique<Impl>()) {}
ChildPause::~ChildPause() {
    impl_->resume();
}

namespace {

// The processes of the child: those of its job, or the child alone outside one.
std::vector<DWORD> child_processes(const ChildPause::Impl& impl) {
    std::vector<DWORD> ids;
    if (impl.job != nullptr) {
        struct {
            JOBOBJECT_BASIC_PROCESS_ID_LIST list;
            ULONG_PTR more[255];
        } buffer{};
        buffer.list.NumberOfAssignedProcesses = 256;
        if (::QueryInformationJobObject(impl.job, JobObjectBasicProcessIdList, &buffer, sizeof buffer, nullptr))
            for (DWORD i = 0; i < buffer.list.NumberOfProcessIdsInList && i < 256; ++i)
                ids.push_back(static_cast<DWORD>(buffer.list.ProcessIdList[i]));
    }
    if (std::find(ids.begin(), ids.end(), impl.process_id) == ids.end()) ids.push_back(impl.process_id);
    return ids;
}

}  // namespace

bool ChildPause::set(bool paused) {
    Impl& p = *impl_;
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.process_id == 0) return false;
    if (p.paused == paused) return true;
    if (!paused) {
        p.resume();
        return true;
    }
    const std::vector<DWORD> processes = child_processes(p);
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) {
        snapshot.release();
        return false;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
        if (std::find(processes.begin(), processes.end(), entry.th32OwnerProcessID) == processes.end()) continue;
        UniqueHandle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
        if (thread && ::SuspendThread(thread.get()) != static_cast<DWORD>(-1)) p.suspended.push_back(thread.release());
    }
    p.paused = !p.suspended.empty();
    return p.paused;
}

namespace {

ChildResult failed(ChildStatus status) {
    ChildResult run;
    run.status = status;
    run.error = windows_error_text();
    return run;
}

// Keeps the first `limit` bytes of what the pipe holds now and counts the rest.
void take_output(HANDLE pipe, ChildResult& run, std::size_t limit) {
    char buffer[16384];
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
        DWORD n = 0;
        if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) || n == 0) return;
        const std::size_t room = run.output.size() < limit ? limit - run.output.size() : 0;
        run.output.append(buffer, std::min<std::size_t>(room, n));
        run.output_total += n;
    }
}

// A job object that ends every process in it when its last handle closes, this process's
// end included, and caps each one's committed memory.
UniqueHandle make_child_job(std::uint64_t memory_bytes) {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (memory_bytes > 0) {
        info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        info.ProcessMemoryLimit = static_cast<SIZE_T>(memory_bytes);
    }
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) job.reset();
    return job;
}

// The attribute list that gives the child only the handles named, so that a listening
// socket or another job's handle, inheritable for a moment on another thread, never stays
// open in it.
class HandleList {
public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        bytes_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(bytes_.data());
        if (size == 0 || !::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                        handles_.size() * sizeof(HANDLE), nullptr, nullptr))
            list_ = list;
        else
            ::DeleteProcThreadAttributeList(list);
    }
    ~HandleList() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> bytes_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Starts the child suspended, so that it runs only once it is inside the job, with
// `child_output` as its standard output and error; false with the system's error code in
// `error`, taken before anything here is released.
bool start_suspended(const ChildSpec& launch, HANDLE child_output, HANDLE input, PROCESS_INFORMATION& info,
                     DWORD& error) {
    std::vector<HANDLE> handles{child_output};
    if (input != nullptr) handles.push_back(input);
    HandleList list(std::move(handles));
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = list.get() != nullptr ? sizeof startup : sizeof startup.StartupInfo;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = child_output;
    startup.StartupInfo.hStdError = child_output;
    startup.lpAttributeList = list.get();
    // CreateProcessW may write into the command line buffer.
    const std::wstring command =
        launch.program.empty() ? launch.command_line : L"\"" + launch.program + L"\"" + launch.command_line;
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    const DWORD flags =
        CREATE_NO_WINDOW | CREATE_SUSPENDED | (list.get() != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                          launch.folder.empty() ? nullptr : launch.folder.c_str(), &startup.StartupInfo,
                                          &info);
    error = ::GetLastError();
    return started != FALSE;
}

// A started child, and how to end it with whatever it started.
struct Child {
    UniqueHandle process;
    UniqueHandle thread;
    UniqueHandle job;
    bool contained = false;

    void terminate() const {
        if (contained)
            ::TerminateJobObject(job.get(), 0xFFFFFFFFu);
        else
            ::TerminateProcess(process.get(), 0xFFFFFFFFu);
        // Termination is asynchronous; the child's files stay open until it is gone.
        ::WaitForSingleObject(process.get(), 10000);
    }
};

// Attaches a pause to the child for the life of the watch; threads it still holds at the end
// (a child stopped by the caller or timed out) are let go.
class PauseScope {
public:
    PauseScope(ChildPause* pause, const Child& child) : pause_(pause) {
        if (!pause_) return;
        ChildPause::Impl& p = pause_->impl();
        std::lock_guard<std::mutex> lock(p.mutex);
        p.resume();
        p.job = child.contained ? child.job.get() : nullptr;
        p.process_id = ::GetProcessId(child.process.get());
    }
    ~PauseScope() {
        if (!pause_) return;
        ChildPause::Impl& p = pause_->impl();
        std::lock_guard<std::mutex> lock(p.mutex);
        p.resume();
        p.job = nullptr;
        p.process_id = 0;
    }
    PauseScope(const PauseScope&) = delete;
    PauseScope& operator=(const PauseScope&) = delete;

private:
    ChildPause* pause_;
};

// Watches a running child until it exits, times out or the caller stops it, draining its
// output meanwhile.
void watch_child(const ChildSpec& launch, const Child& child, HANDLE output, ChildResult& run) {
    PauseScope pause(launch.pause, child);
    const std::uint64_t deadline =
        launch.timeout_ms == kNoTimeLimit ? UINT64_MAX : clock::tick_count_ms() + launch.timeout_ms;
    const std::uint64_t watch = std::max<std::uint32_t>(launch.watch_ms, 1);
    std::uint64_t next_watch = clock::tick_count_ms() + watch;
    for (;;) {
        take_output(output, run, launch.output_bytes);
        const std::uint64_t now = clock::tick_count_ms();
        const bool timed_out = now >= deadline;
        bool stopped = false;
        if (!timed_out && launch.keep_running && now >= next_watch) {
            stopped = !launch.keep_running();
            next_watch = clock::tick_count_ms() + watch;
        }
        if (timed_out || stopped) {
            child.terminate();
            run.status = timed_out ? ChildStatus::TimedOut : ChildStatus::Stopped;
            return;
        }
        // Short slices: the pipe is drained between them so that a chatty child never blocks.
        const DWORD slice = static_cast<DWORD>(std::min<std::uint64_t>({watch, 10, deadline - now}));
        const DWORD waited = ::WaitForSingleObject(child.process.get(), slice);
        if (waited == WAIT_OBJECT_0) break;
        if (waited != WAIT_TIMEOUT) {
            child.terminate();
            run.status = ChildStatus::TimedOut;
            return;
        }
    }
    take_output(output, run, launch.output_bytes);
    DWORD code = 0;
    ::GetExitCodeProcess(child.process.get(), &code);
    if (child.contained) ::TerminateJobObject(child.job.get(), code);  // nothing it started outlives it
    run.status = ChildStatus::Exited;
    run.exit_code = code;
}

ChildResult run_captured(const ChildSpec& launch) {
    ChildResult run;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 64 * 1024)) return failed(ChildStatus::LogFailed);
    UniqueHandle output(read_end);
    UniqueHandle child_output(write_end);
    ::SetHandleInformation(output.get(), HANDLE_FLAG_INHERIT, 0);
    UniqueHandle input;
    if (launch.inherit_input) {
        HANDLE own = ::GetStdHandle(STD_INPUT_HANDLE);
        HANDLE dup = nullptr;
        if (own != nullptr && own != INVALID_HANDLE_VALUE &&
            ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
            input = UniqueHandle(dup);
    }
    PROCESS_INFORMATION info{};
    DWORD start_error = 0;
    const bool started = start_suspended(launch, child_output.get(), input.get(), info, start_error);
    child_output.reset();
    input.reset();
    if (!started) {
        set_last_error_code(start_error);
        return failed(ChildStatus::StartFailed);
    }
    Child child{UniqueHandle(info.hProcess), UniqueHandle(info.hThread), {}, false};
    // A server that itself runs in a job that forbids nesting (before Windows 8) cannot
    // place the child in one; it still runs, ended by time-out and stop as before.
    child.job = make_child_job(launch.memory_bytes);
    child.contained = child.job && ::AssignProcessToJobObject(child.job.get(), child.process.get());
    run.contained = child.contained;
    if (::ResumeThread(child.thread.get()) == static_cast<DWORD>(-1)) {
        run.error = windows_error_text();
        child.terminate();
        run.status = ChildStatus::StartFailed;
        return run;
    }
    watch_child(launch, child, output.get(), run);
    return run;
}

}  // namespace

ChildResult run_child(const ChildSpec& launch) {
    if (launch.log_path.empty()) return run_captured(launch);
    UniqueHandle log(::CreateFileW(launch.log_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!log) return failed(ChildStatus::LogFailed);
    ChildResult run = run_captured(launch);
    DWORD written = 0;
    if (!run.output.empty())
        ::WriteFile(log.get(), run.output.data(), static_cast<DWORD>(run.output.size()), &written, nullptr);
    return run;
}

std::wstring ChildResult::output_text() const {
    std::wstring text = is_valid_utf8(output) ? utf8_to_wide(output) : std::wstring();
    if (text.empty() && !output.empty()) locale::decode_system_code_page(output, text);
    return text;
}

std::wstring find_program(const std::wstring& name) {
    wchar_t buffer[MAX_PATH];
    const DWORD n = ::SearchPathW(nullptr, name.c_str(), nullptr, MAX_PATH, buffer, nullptr);
    if (n < 1 || n >= MAX_PATH) return {};
    return std::wstring(buffer, n);
}

bool process_running(std::uint64_t pid) {
    if (pid == 0 || pid > 0xFFFFFFFFu) return false;
    UniqueHandle process(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
    return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace sg::proc
