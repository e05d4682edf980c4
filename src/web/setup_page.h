// The setup page a client PC opens in a browser: one self-contained HTML document with
// its own style sheet, one card per shared printer and a short print API description.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "i18n/text_catalog.h"
#include "server/job_table.h"
#include "server/server_context.h"
#include "server/web_printer_info.h"

namespace sg {

// Where clients find the server, as the page shows it.
struct SetupPageAddress {
    std::wstring host_name;
    std::wstring lan_address;     // dotted IPv4
    std::wstring access_address;  // LAN address, plus ":port" unless the web port is 80
    int ipp_port = 0;             // where IPP clients connect; 0: IPP is off and no card shows it
};

// "ipp://<LAN address>:<port>/ipp/print/<configured name, percent-encoded>".
std::string ipp_printer_address(const SetupPageAddress& address, const WebPrinterInfo& printer);

// "&" first, then "<", ">", double quote and "'", so entities are not escaped twice.
std::string html_escape(std::string_view utf8);

// The page in UTF-8, from a catalog already set to the wanted language. Never fails.
// `recent`: the newest jobs of each printer, in the order of `printers` (a card beyond its
// end shows none).
std::string build_setup_page(const TextCatalog& texts, const SetupPageAddress& address,
                             const std::vector<WebPrinterInfo>& printers,
                             const std::vector<std::vector<JobRecord>>& recent = {});
// How many of a printer's jobs its card lists.
inline constexpr std::size_t kRecentJobsShown = 5;

// The page for the server's current language and address, with a fresh catalog beside
// the executable so that a language change shows on the next request.
std::string build_setup_page(const ServerContext& server, const std::vector<WebPrinterInfo>& printers);
// The same in the given language.
std::string build_setup_page(const ServerContext& server, const std::vector<WebPrinterInfo>& printers,
                             const std::wstring& language, const std::vector<std::vector<JobRecord>>& recent = {});

// The computer's name, and the LAN address and access address taken from the server's
// setup address, so that the page and the log name the same address; the IPP port from
// ipp_client_port().
SetupPageAddress setup_page_address(const ServerContext& server);

}  // namespace sg
