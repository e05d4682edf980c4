// One record per shared printer behind the setup page, the installer and the driver package.
#pragma once

#include <string>

namespace sg {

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

}  // namespace sg
