#include <algorithm>
#include <vector>

#include "platform/engine_process.h"
#include "platform/error.h"
#include "platform/win32/win_util.h"

namespace sg::engine {

ChildRun run_hidden_child(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder,
                          const std::wstring& log_path, std::uint32_t timeout_ms,
                          const std::function<bool()>& keep_running) {
    ChildRun run;
    std::wstring command = L"\"" + program + L"\"" + arguments;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle log(::CreateFileW(log_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!log) {
        run.status = ChildStatus::LogFailed;
        run.error = windows_error_text();
        return run;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = nullptr;
    startup.hStdOutput = log.get();
    startup.hStdError = log.get();
    PROCESS_INFORMATION info{};
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    // Only the log handle goes to the child: another job's log, inheritable for a moment
    // on another thread, would otherwise stay open in this engine and block its clean-up.
    STARTUPINFOEXW extended{};
    extended.StartupInfo = startup;
    extended.StartupInfo.cb = sizeof extended;
    HANDLE inherited = log.get();
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_bytes(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
    const bool limited = list_size > 0 && ::InitializeProcThreadAttributeList(list, 1, 0, &list_size) &&
                         ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                                     sizeof inherited, nullptr, nullptr);
    if (limited) extended.lpAttributeList = list;
    const BOOL started = limited ? ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                                    CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                                    folder.c_str(), &extended.StartupInfo, &info)
                                 : ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                                    nullptr, folder.c_str(), &startup, &info);
    if (limited) ::DeleteProcThreadAttributeList(list);
    const DWORD start_error = ::GetLastError();
    log.reset();
    if (!started) {
        set_last_error_code(start_error);
        run.status = ChildStatus::StartFailed;
        run.error = windows_error_text();
        return run;
    }
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    // Waited for in slices when someone watches the run, else at once for the whole time.
    const std::uint64_t deadline = tick_count_ms() + timeout_ms;
    for (;;) {
        const std::uint64_t now = tick_count_ms();
        const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        const DWORD slice = keep_running ? std::min<DWORD>(left, 100) : left;
        const DWORD waited = ::WaitForSingleObject(process.get(), slice);
        if (waited == WAIT_OBJECT_0) break;
        const bool over = waited != WAIT_TIMEOUT || slice == left;
        if (over || !keep_running()) {
            ::TerminateProcess(process.get(), 0xFFFFFFFFu);
            // Termination is asynchronous; the child's files stay open until it is gone.
            ::WaitForSingleObject(process.get(), 10000);
            run.status = over ? ChildStatus::TimedOut : ChildStatus::Stopped;
            return run;
        }
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    run.status = ChildStatus::Exited;
    run.exit_code = code;
    return run;
}

std::wstring find_program(const std::wstring& name) {
    wchar_t buffer[MAX_PATH];
    const DWORD n = ::SearchPathW(nullptr, name.c_str(), nullptr, MAX_PATH, buffer, nullptr);
    if (n < 1 || n >= MAX_PATH) return {};
    return std::wstring(buffer, n);
}

std::wstring full_path(const std::wstring& path) {
    wchar_t buffer[MAX_PATH];
    const DWORD n = ::GetFullPathNameW(path.c_str(), MAX_PATH, buffer, nullptr);
    if (n < 1 || n >= MAX_PATH) return {};
    return std::wstring(buffer, n);
}

std::uint64_t current_thread_id() {
    return ::GetCurrentThreadId();
}

std::uint64_t tick_count_ms() {
    return ::GetTickCount64();
}

}  // namespace sg::engine
