#include "web/http_ipp.h"

#include "common/text.h"
#include "web/http_body.h"
#include "web/ipp_server.h"

namespace sg {

namespace {

const std::string kPlainText = "text/plain; charset=utf-8";
// What a finished IPP answer may still read of a body the IPP side left (a document after an
// operation that takes none, the last chunk after the message), and how long it waits for
// it, to keep the connection; a larger or slower rest closes it instead.
constexpr std::size_t kIppSkippableRest = 65536;
constexpr int kIppSkipWaitMs = 1000;

// Percent-decoding of a path segment: every "%" must start an escape ("+" stays a plus), and
// the result must be UTF-8 without control characters.
bool decode_path_name(std::string_view encoded, std::wstring& name) {
    std::string bytes;
    bytes.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            bytes.push_back(encoded[i]);
            continue;
        }
        const int high = i + 1 < encoded.size() ? hex_digit_value(encoded[i + 1]) : -1;
        const int low = i + 2 < encoded.size() ? hex_digit_value(encoded[i + 2]) : -1;
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (bytes.empty() || !is_valid_utf8(bytes)) return false;
    for (const unsigned char c : bytes)
        if (c < 0x20 || c == 0x7F) return false;
    name = utf8_to_wide(bytes);
    return true;
}

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// The media type of a Content-Type value, its parameters aside, in lower case.
std::string media_type(const std::string& content_type) {
    return to_lower_ascii(trim_ascii(std::string_view(content_type).substr(0, content_type.find(';'))));
}

// An answer on a connection that carries another request only when `keep`.
bool answer(net::Socket& socket, bool keep, unsigned status, const std::string& body, const HttpHeaders& extra = {},
            bool head_only = false) {
    return send_http_response_kept(socket, keep, status, http_reason(status), kPlainText, body, extra, head_only) &&
           keep;
}

// An answer to a head refused before its body was read: a connection whose request has a body
// closes after it (the body is not read), one without may carry the next request.
bool refuse(net::Socket& socket, bool keep, const HttpRequest& request, const HttpFraming& framing, unsigned status,
            const std::string& body, const HttpHeaders& extra = {}, bool head_only = false) {
    const std::size_t request_body_size = request.body.size();
    const bool has_body = framing.kind == HttpFraming::Chunked || framing.kind == HttpFraming::Invalid ||
                          (framing.kind == HttpFraming::Length && framing.length > 0);
    const bool kept = answer(socket, keep && !has_body, status, body, extra, head_only);
    // A short body that came whole with the head leaves nothing to wait for.
    const bool all_here = framing.kind == HttpFraming::Length &&
                          static_cast<long long>(request_body_size) >= framing.length;
    if (has_body && !all_here) close_after_unread_body(socket);
    return kept;
}

}  // namespace

bool is_ipp_target(const std::string& target) { return path_of(target).rfind(kIppPathPrefix, 0) == 0; }

bool ipp_printer_of(const std::string& target, const std::vector<PrinterEntry>& printers, std::wstring& printer) {
    const std::string path = path_of(target);
    const std::string prefix = kIppPathPrefix;
    if (path.rfind(prefix, 0) != 0) return false;
    std::wstring name;
    if (!decode_path_name(std::string_view(path).substr(prefix.size()), name)) return false;
    for (const auto& entry : printers)
        if (iequals(entry.printer_name, name)) {
            printer = entry.printer_name;
            return true;
        }
    return false;
}

bool serve_ipp_http(ServerContext& server, net::Socket& socket, const HttpRequest& request, std::string& carried) {
    const bool keep = http_keep_alive_requested(request) && !server.stop_requested();
    const HttpFraming framing = http_framing(request);
    const bool head_only = request.method == "HEAD";
    std::wstring printer;
    if (!ipp_printer_of(request.target, server.printers_snapshot(), printer))
        return refuse(socket, keep, request, framing, 404, "Not found", {}, head_only);
    if (request.method == "GET" || head_only) {
        // A browser that opens the printer's address finds the page about it.
        const std::string setup = wide_to_utf8(server.setup_url()) + "/";
        return refuse(socket, keep, request, framing, 302, "See " + setup, {{"Location", setup}}, head_only);
    }
    if (request.method != "POST")
        return refuse(socket, keep, request, framing, 405, "Only POST is supported", {{"Allow", "GET, HEAD, POST"}});
    if (media_type(find_request_header(request.head, "Content-Type")) != "application/ipp")
        return refuse(socket, keep, request, framing, 415, "IPP requests are sent as application/ipp.");
    if (framing.kind == HttpFraming::Invalid)
        return refuse(socket, false, request, framing, framing.status,
                      framing.status == 501 ? "Only the chunked transfer coding is supported."
                                            : "The request body's length is malformed.");
    if (framing.kind == HttpFraming::Length && framing.length > kIppBodyLimit)
        return refuse(socket, false, request, framing, 413, "The request body is over the size limit.");

    // The head is accepted: a client waiting for leave gets it at the first read of the body.
    HttpBodyReader body(socket, request, framing, kIppBodyLimit, server.io_timeout_ms(), expects_continue(request));
    IppExchange exchange;
    exchange.printer = printer;
    exchange.peer = socket.peer_address();
    exchange.host = request.authority.empty() ? find_request_header(request.head, "Host") : request.authority;
    exchange.local_port = socket.local_port();
    const IppAnswer result = serve_ipp_request(server, exchange, body);

    // A short rest the IPP side did not read (a document after an operation that takes none,
    // the end of the chunks after the message) is read past to keep the connection; a long
    // or broken one ends it.
    const bool ended = !body.failed() && body.skip_rest(kIppSkippableRest, kIppSkipWaitMs);
    const bool kept = keep && ended && !server.stop_requested();
    const unsigned status = result.http_status == 0 ? 500 : result.http_status;
    const bool sent = send_http_response_kept(socket, kept, status, http_reason(status), "application/ipp", result.body);
    if (!ended && !body.failed()) close_after_unread_body(socket);
    if (!kept || !sent) return false;
    carried = body.take_leftover();
    return true;
}

void answer_ipp_port_request(ServerContext& server, net::Socket& socket, const HttpRequest& request) {
    const HttpFraming framing = http_framing(request);
    const bool head_only = request.method == "HEAD";
    if ((request.method == "GET" || head_only) && (path_of(request.target) == "/" || path_of(request.target).empty())) {
        const std::string setup = wide_to_utf8(server.setup_url()) + "/";
        refuse(socket, false, request, framing, 302, "See " + setup, {{"Location", setup}}, head_only);
        return;
    }
    refuse(socket, false, request, framing, 404, "Not found", {}, head_only);
}

}  // namespace sg
