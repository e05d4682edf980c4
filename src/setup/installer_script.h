// The downloadable installer of one shared printer: a batch file that extracts the
// PowerShell script it carries on its "#PS1# " lines and runs it.
#pragma once

#include <string>

#include "server/web_printer_info.h"

namespace sg {

class ServerContext;
class TextCatalog;

// The PowerShell script with its sixteen placeholders (LF line ends, first line empty).
extern const wchar_t* const INSTALLER_TEMPLATE;

// The whole file (CR LF line ends; the caller sends it as UTF-8 without byte-order mark).
// `inf_file_name` may be empty: the script then tries every INF of the package.
std::wstring build_installer_script(const WebPrinterInfo& printer, const TextCatalog& texts,
                                    const std::wstring& inf_file_name);
// The same with the configured language's texts and the INF name found by the driver
// details query; a failing query leaves the INF name empty.
std::wstring build_installer_script(ServerContext& server, const WebPrinterInfo& printer);

// A value inside a PowerShell single-quoted literal: quote characters doubled (the ASCII
// one and the four typographic ones PowerShell also ends a literal on); control
// characters leave the literal as ' + [char]N + ' so no value can break a line.
std::wstring powershell_quoted_value(const std::wstring& value);
// A text on an echo line of the batch part: cmd's special characters escaped, % doubled
// (except in %ERR% when `keep_err` is set), line breaks and other controls turned into blanks.
std::wstring batch_echo_text(const std::wstring& text, bool keep_err);

}  // namespace sg
