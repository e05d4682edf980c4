// JSON string values: escaping for writers, and the tolerant unescaping the configuration
// reader uses.
#pragma once

#include <string>
#include <string_view>

namespace sg {

// The text as the inside of a JSON string: quote, backslash and control characters escaped.
std::wstring json_escape(std::wstring_view text);
// The inside of a JSON string as text: every "\uXXXX" (surrogate pairs joined, a lone
// surrogate as U+FFFD) and the short escapes; any other backslash stays as written.
std::wstring unescape_value(std::wstring_view raw);

}  // namespace sg
