// One record per shared printer behind the setup page, the installer and the driver package.
#pragma once

#include <string>
#include <vector>

namespace sg {

class ServerContext;

struct WebPrinterInfo {
    unsigned id = 0;                 // 1-based position in the printer snapshot
    std::wstring printer_name;       // the spooler's name for the queue, else the configured one
    std::wstring driver_name;        // the spooler's driver name, else the printer name
    std::wstring host_name;
    std::wstring host_ip;
    std::wstring port_name;          // "IP_" + safe_port_token(host) + "_" + raw port
    int raw_port = 0;
    std::wstring package_file_name;  // safe_file_name(driver) + ".zip"
    std::wstring package_path;       // program folder + package_file_name
};

// One record per printer of the snapshot, in snapshot order; each queue is asked once.
std::vector<WebPrinterInfo> collect_web_printers(ServerContext& server);

// The nine characters " * / : < > ? \ |, control characters and direction overrides
// become "_"; trimmed; empty gives "Printer".
std::wstring safe_file_name(const std::wstring& text);
// ASCII letters and digits kept, everything else "_"; trimmed; empty gives "HOST".
std::wstring safe_port_token(const std::wstring& text);

}  // namespace sg
