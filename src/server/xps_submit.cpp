/*
 * Prints a received package on the entry's printer under one fixed job name.
 */
#include "server/xps_submit.h"

#include "platform/xps.h"

namespace sg {

bool print_xps_package(std::string_view payload, const PrinterEntry& entry, std::wstring& error) {
    return print_xps_document(entry.printer_name, kXpsJobName, payload, error);
}

}  // namespace sg
