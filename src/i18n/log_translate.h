// The one translation of the server's English log lines: the text after an optional
// "[...] " time stamp and an optional "[job N] " prefix is matched against the formats the
// lines are written with, and the parts the line filled in are carried into the Chinese
// format. Both prefixes stay as they are.
#pragma once

#include <string>

namespace sg {

// For the window: `line` in Traditional Chinese when `traditional` is set and its text is one
// of the known lines; otherwise `line` unchanged.
std::wstring translate_log_line(const std::wstring& line, bool traditional);

// For the log itself: `line` in Traditional Chinese when it is one of the server's bilingual
// messages; diagnostic lines stay English (the window translates those for display).
std::wstring translate_written_line(const std::wstring& line);

}  // namespace sg
