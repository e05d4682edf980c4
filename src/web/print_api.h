// POST /api/print: a document in the body, the printer and print options in the query,
// rendered through the server's own driver. Also the JSON body of /api/printers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/render_options.h"
#include "platform/net.h"
#include "server/server_context.h"
#include "web/http.h"

namespace sg {

struct PrintApiRequest {
    std::wstring printer;
    std::int32_t copies = 1;      // 1..999
    std::wstring paper;
    std::wstring orientation;     // lower-cased
    bool fit = true;
    double scale = 100.0;         // percent, (0, 400]
    bool monochrome = false;
    double fontsize = 11.0;       // points, (0, 200]
    std::wstring font;
    std::string document;         // the request body, byte for byte
};

// Resets `out`, then fills it from the request. On failure `error` holds the text the
// client gets back with status 400. `printer` ends up as the configured name.
bool parse_print_request(std::string_view method, std::string_view target, std::string_view body,
                         const std::vector<std::wstring>& printer_names, PrintApiRequest& out,
                         std::wstring& error);

// "+" is a space; "%XX" with two hex digits is that byte; any other "%" stays as it is.
std::string url_decode(std::string_view bytes);
// 1/true/yes/on and 0/false/no/off in any ASCII case; anything else gives `fallback`.
bool parse_flag(std::string_view bytes, bool fallback);

// {"printers":[{"name":"..."},...]} without white space.
std::string printers_json(const std::vector<std::wstring>& printer_names);

// Parses, prints and answers (400, 200 or 500); logs the outcome of a print.
// Called after the route's method, length, token, origin and budget guards.
void handle_print_request(ServerContext& server, net::Socket& socket, const HttpRequest& request,
                          const std::vector<std::wstring>& printer_names);

// The same with the print step given, so that tests can watch what reaches it.
using RenderJobFunction = std::function<bool(ServerContext& server, std::string_view payload,
                                             const std::wstring& printer_name, const RenderOptions& options,
                                             std::wstring& error)>;
void handle_print_request(ServerContext& server, net::Socket& socket, const HttpRequest& request,
                          const std::vector<std::wstring>& printer_names, const RenderJobFunction& render);

}  // namespace sg
