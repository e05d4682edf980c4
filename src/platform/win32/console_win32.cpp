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
