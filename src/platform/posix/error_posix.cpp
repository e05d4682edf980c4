/*
 * Treats errno as the program's last-error code and turns codes into text, so a caller must ask
 * before another library call overwrites the value.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace sg {

std::uint32_t last_error_code() { return static_cast<std::uint32_t>(errno); }

void set_last_error_code(std::uint32_t code) { errno = static_cast<int>(code); }

bool last_error_is_name_taken() { return errno == EEXIST; }

std::wstring error_text_for(std::uint32_t code) {
    char buf[256] = {0};
    // GNU strerror_r returns the text; "Unknown error N" means the system has none.
    const char* text = ::strerror_r(static_cast<int>(code), buf, sizeof buf);
    std::wstring out = text != nullptr ? trim(utf8_to_wide(text)) : std::wstring();
    // Code 0 has a system text too ("Success"), so it is caught here and gives "error=0".
    if (code == 0 || out.empty() || starts_with(out, L"Unknown error"))
        return format_message(L"error=%lu", static_cast<unsigned long>(code));
    return out;
}

std::wstring windows_error_text() {
    // Copied first, since the conversion calls may change errno.
    const std::uint32_t code = last_error_code();
    return error_text_for(code);
}

}  // namespace sg
