// One shared printer: its configuration entry and the driver profile probed when the server
// started. Made once per start; the raw listener, LPD, mDNS and the setup files all read it.
#pragma once

#include <string>
#include <vector>

#include "config/app_config.h"
#include "server/driver_profile.h"

namespace sg {

struct Printer {
    unsigned id = 0;        // 1-based position among the shared printers (the setup page's numbers)
    PrinterEntry entry;     // the name trimmed; raw port and mode as configured
    DriverProfile profile;  // the probe's answer; all defaults when it failed or was not run

    const std::wstring& name() const { return entry.printer_name; }
    int raw_port() const { return entry.port; }
};

// The configured entries that are shared, in order: a non-blank (trimmed) name and a port in
// 1..65535. Numbered from 1; profiles left at their defaults.
std::vector<Printer> shared_printers(const std::vector<PrinterEntry>& entries);

// The entries of those printers, in order.
std::vector<PrinterEntry> entries_of(const std::vector<Printer>& printers);

// The ports a start would open: each printer's raw port, the web port and, when LPD is on
// (`lpd_port` above 0), the LPD port, and when IPP is on (`ipp_port` above 0) the IPP port. The
// log line of the first conflict (two printers on one raw port, the web, LPD or IPP port on a
// raw port, the IPP port on the web or LPD port); empty when every port is its own.
std::wstring validate_ports(const std::vector<Printer>& printers, int web_port, int lpd_port, int ipp_port = 0);

}  // namespace sg
