// IPP over HTTP: the route of a request under /ipp/print/<printer> on the web port and the IPP
// port, with the connection kept for the next request where the client and the answer allow.
#pragma once

#include <string>

#include "formats/ipp_message.h"
#include "platform/net.h"
#include "server/server_context.h"
#include "web/http.h"

namespace sg {

// The largest IPP request body: the largest document plus the attribute section.
inline constexpr long long kIppBodyLimit = kHttpMaxDeclaredBody + static_cast<long long>(ipp::Limits{}.max_bytes);

// Whether the target (its query aside) lies under /ipp/print/.
bool is_ipp_target(const std::string& target);

// The configured printer the target names: the percent-encoded UTF-8 name after /ipp/print/,
// compared without case. False when the target is malformed or names no printer.
bool ipp_printer_of(const std::string& target, const std::vector<PrinterEntry>& printers, std::wstring& printer);

// Serves one request under /ipp/print/, whatever its method. True when the connection may
// carry the next request; `carried` then holds the bytes received after this one's body.
bool serve_ipp_http(ServerContext& server, net::Socket& socket, const HttpRequest& request, std::string& carried);

// A request on the IPP port outside /ipp/print/: GET or HEAD of / is sent to the setup page,
// anything else gets 404. The connection closes after it.
void answer_ipp_port_request(ServerContext& server, net::Socket& socket, const HttpRequest& request);

}  // namespace sg
