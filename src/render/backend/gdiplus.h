// GDI+ loaded at run time from "gdiplus.dll" (Windows only): one load per process and a
// start-up shared by every print job running at the same time.
#pragma once

#include <string>

namespace sg::gdiplus {

// Whether the flat API is available; `report` receives the status of the (only) attempt.
bool load(std::wstring* report = nullptr);
// Starts GDI+ for one user; the first start after the count reached 0 runs its start-up.
bool start(std::wstring* report = nullptr);
// Ends one start; the last one shuts GDI+ down.
void stop();
// Outstanding starts.
int start_count();

}  // namespace sg::gdiplus

namespace sg {

// The calling thread's last system error as text without its final full stop and line
// end; empty for no error; "error <code>" when the system has no text for it.
std::wstring last_error_text();

}  // namespace sg
