// Printing a received XPS or OpenXPS package as an XPS document.
#pragma once

#include <string>
#include <string_view>

#include "config/app_config.h"

namespace sg {

inline const wchar_t* const kXpsJobName = L"Spoolgate XPS Job";

// Streams the package into an XPS print job on the entry's printer and waits until the
// spooler has finished it. Blocks the calling worker. On failure `error` receives the
// reason, and a job that had been created is cancelled.
bool print_xps_package(std::string_view payload, const PrinterEntry& entry, std::wstring& error);

}  // namespace sg
