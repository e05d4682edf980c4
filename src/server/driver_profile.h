// What kind of driver serves a printer, read from the spooler once per server start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/spooler.h"

namespace sg {

// The all-default profile means nothing was learned (a failed probe stores it).
struct DriverProfile {
    bool driver_installed = false;
    std::int32_t emf_compatible = -1;  // EMF compliance answer: 1 yes, 0 no, -1 failed
    bool postscript = false;
    bool pcl = false;         // PCL, not PCLm
    bool xps = false;         // includes the Windows class drivers
    bool host_based = false;  // takes no printer language of its own
    std::wstring driver_name;
    bool operator==(const DriverProfile&) const = default;
};

// Resets `profile`, then fills what the spooler tells. False only when the printer cannot
// be opened ("OpenPrinter failed for <name>" in `error`); failing queries keep defaults.
bool probe_driver(spool::Spooler& spooler, const std::wstring& printer_name, DriverProfile& profile,
                  std::wstring& error);

// The text of the "[AUTO] Driver profile" log line, e.g. "PCL + EMF-compatible [Acme PCL 6]".
std::wstring profile_text(const DriverProfile& profile);

// Case-insensitive containment; an empty word never matches.
bool name_contains(std::wstring_view text, std::wstring_view word);

}  // namespace sg
