// Driver packages: the ZIP of a printer's installed driver that the installer of a
// client PC extracts and installs from, kept beside the program and built once.
#pragma once

#include <string>
#include <vector>

#include "platform/driver_store.h"
#include "server/web_printer_info.h"

namespace sg {

class ServerContext;

struct DriverDetails {
    std::wstring driver_name;
    std::wstring inf_path;
    std::wstring package_file_name;
    std::wstring inf_folder;
    std::vector<std::wstring> files;  // existing driver files, each once, in collection order
};

// Driver name, INF and files of the printer's driver (level-6 information, the
// registry's InfPath, and the driver store search when the registry points outside it).
bool query_driver_details(drivers::DriverStore& store, const WebPrinterInfo& printer, DriverDetails& details,
                          std::wstring& error);
bool query_driver_details(const WebPrinterInfo& printer, DriverDetails& details, std::wstring& error);

// The first InfPath of the driver that names an existing file, over the environments
// [given, "Windows x64", "Windows NT x86"] and versions 4, 3, 2; empty when none.
std::wstring find_inf_in_registry(drivers::DriverStore& store, const std::wstring& driver_name,
                                  const std::wstring& environment);
// The best-scoring INF below the driver store's file repository.
bool find_inf_in_driver_store(drivers::DriverStore& store, const std::wstring& driver_name,
                              const std::vector<std::wstring>& file_names, std::wstring& inf_path,
                              std::wstring& inf_folder);
// How well a lower-cased INF text matches the driver name and lower-cased file names.
int score_inf_text(const std::wstring& inf_text, const std::wstring& driver_name,
                   const std::vector<std::wstring>& file_names);
// Whether `path` is `folder` or lies below it (slashes, case and one trailing separator ignored).
bool path_is_inside(const std::wstring& path, const std::wstring& folder);

// ZIP of every file below the source folder, with its relative paths.
bool zip_driver_folder(const std::wstring& source_folder, const std::wstring& zip_path, std::wstring& error);
// ZIP of the detail's files side by side; a clashing name becomes name_1.ext, name_2.ext ...
bool zip_driver_files(const DriverDetails& details, const std::wstring& zip_path, std::wstring& error);

// Makes sure the printer's package exists at its package path, building it when it does
// not; one build at a time under the server's package lock.
bool ensure_driver_package(ServerContext& server, const WebPrinterInfo& printer, std::wstring& package_path,
                           std::wstring& error);

// Body of the package thread: every distinct package of the configured printers,
// stopping between printers when the server stops.
void prepare_driver_packages(ServerContext& server);

}  // namespace sg
