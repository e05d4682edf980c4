// Standard output for the headless program.
#pragma once

#include <string>

namespace sg::console {

// Writes the line and a line end to standard output as UTF-8, flushed at once.
void write_line(const std::wstring& line);

}  // namespace sg::console
