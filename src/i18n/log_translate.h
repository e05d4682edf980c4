// Display translation of English log lines for the Traditional Chinese window: the text
// after the time stamp is matched against known whole lines, then against line patterns
// whose captured parts are carried into Chinese templates. The log file is not affected.
#pragma once

#include <string>

namespace sg {

// `line` unchanged unless `traditional` is set and its text after an optional
// "[...] " stamp is one of the known lines.
std::wstring translate_log_line(const std::wstring& line, bool traditional);

}  // namespace sg
