// The calling thread's last system error.
#pragma once

#include <cstdint>
#include <string>

namespace sg {

std::uint32_t last_error_code();
void set_last_error_code(std::uint32_t code);
// System text for `code`, trimmed; "error=%lu" when the system has none.
std::wstring error_text_for(std::uint32_t code);
// True when the last error says a file or folder of that name exists already.
bool last_error_is_name_taken();
// Reads the last error first, then its text.
std::wstring windows_error_text();

}  // namespace sg
