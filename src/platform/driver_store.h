// What the spooler and the registry know of an installed printer driver's files.
#pragma once

#include <string>
#include <vector>

namespace sg::drivers {

// Level-6 driver information of a printer's driver.
struct DriverFiles {
    std::wstring driver_name;
    std::wstring environment;  // e.g. "Windows x64"; empty when the spooler reports none
    std::wstring driver_path, data_file, config_file, help_file;
    std::vector<std::wstring> dependent_files;
};

class DriverStore {
public:
    virtual ~DriverStore() = default;
    // False when this system has no Windows driver store at all.
    virtual bool available() const = 0;
    // Opens the printer and reads its driver's level-6 information. Errors:
    // "OpenPrinter failed while reading driver details.", "GetPrinterDriver could not
    // report the required buffer size.", "GetPrinterDriver failed.".
    virtual bool printer_driver(const std::wstring& printer_name, DriverFiles& files, std::wstring& error) = 0;
    // The "InfPath" string (string or expandable string, not expanded) of
    // HKLM\SYSTEM\CurrentControlSet\Control\Print\Environments\<env>\Drivers\<version>\<driver>.
    virtual bool registry_inf_path(const std::wstring& environment, const std::wstring& version,
                                   const std::wstring& driver_name, std::wstring& value) = 0;
    // WINDIR, or "C:\Windows" when that is empty.
    virtual std::wstring windows_folder() const = 0;
};

// winspool and the registry on Windows; on Linux a store that is not available.
DriverStore& system_driver_store();

}  // namespace sg::drivers
