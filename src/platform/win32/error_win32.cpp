/*
 * Reads and sets the calling thread's Win32 error code and turns codes into trimmed system text.
 */
#include "platform/error.h"

#include "common/text.h"
#include "platform/win32/win_util.h"

namespace sg {

std::uint32_t last_error_code() { return ::GetLastError(); }

void set_last_error_code(std::uint32_t code) { ::SetLastError(code); }

bool last_error_is_name_taken() {
    const DWORD code = ::GetLastError();
    return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}

std::wstring error_text_for(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (n != 0 && buffer != nullptr) text = trim(std::wstring(buffer, n));
    if (buffer != nullptr) ::LocalFree(buffer);
    // A code the system has no text for still gives a message: 4000000000 would become
    // "error=4000000000".
    if (text.empty()) return format_message(L"error=%lu", static_cast<unsigned long>(code));
    return text;
}

std::wstring windows_error_text() {
    // Taken before anything else runs, since FormatMessageW and LocalFree may overwrite the
    // thread's code.
    const DWORD code = ::GetLastError();
    return error_text_for(code);
}

}  // namespace sg
