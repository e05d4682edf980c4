// The way an "auto" job takes to the printer, from its bytes and the printer's driver.
#pragma once

#include <string>
#include <string_view>

#include "formats/payload.h"
#include "server/driver_profile.h"

namespace sg {

// "raw", "xps" or "render". Printer languages go raw unless the driver is host-based and
// GhostPDL can render them; documents and pictures are rendered; ZIP packages go to XPS on
// XPS drivers.
std::wstring choose_auto_mode_for(const DriverProfile& profile, const PayloadClass& payload, bool ghostpdl_available);
// The same, classifying the payload first.
std::wstring choose_auto_mode_for(const DriverProfile& profile, std::string_view payload, bool ghostpdl_available);

}  // namespace sg
