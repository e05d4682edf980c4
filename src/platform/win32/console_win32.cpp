#include "platform/console.h"

#include <mutex>

#include "common/text.h"
#include "platform/win32/win_util.h"

namespace sg::console {

void write_line(const std::wstring& line) {
    static std::mutex m;
    // UTF-8 bytes, also when standard output is a pipe or file.
    const std::string bytes = wide_to_utf8(line) + "\r\n";
    std::lock_guard<std::mutex> lock(m);
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace sg::console

#include <atomic>

#include "platform/fs.h"

namespace sg::console {

namespace {
std::atomic<bool> stop_asked{false};

BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            stop_asked.store(true);
            return TRUE;
        default:
            return FALSE;
    }
}
}  // namespace

void prepare_stop_signals() {
    // The program is a GUI executable: started from a console with nothing redirected it
    // has no output handle of its own, so it borrows the parent's console for its lines
    // and for Ctrl+C.
    if (::GetStdHandle(STD_OUTPUT_HANDLE) == nullptr && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
        HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
        if (out != INVALID_HANDLE_VALUE) {
            ::SetStdHandle(STD_OUTPUT_HANDLE, out);
            ::SetStdHandle(STD_ERROR_HANDLE, out);
        }
    }
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_stop(const std::wstring& stop_file) {
    while (!stop_asked.load()) {
        if (!stop_file.empty() && fs::exists(stop_file)) return;
        ::Sleep(200);
    }
}

}  // namespace sg::console
