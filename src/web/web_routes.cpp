#include "web/web_routes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>

#include "common/paths.h"
#include "common/text.h"
#include "server/connection_guard.h"
#include "server/network_identity.h"
#include "setup/driver_package.h"
#include "setup/file_utils.h"
#include "setup/installer_script.h"
#include "web/http.h"
#include "web/print_api.h"
#include "web/setup_page.h"

namespace sg {

namespace {

const std::string kPlainText = "text/plain; charset=utf-8";

// One request's way of answering: a HEAD request gets the head of what GET would get.
struct Reply {
    net::Socket& socket;
    bool head_only = false;

    void send(unsigned status, const std::string& reason, const std::string& content_type, const std::string& body,
              const HttpHeaders& extra = {}) const {
        send_http_response(socket, status, reason, content_type, body, extra, head_only);
    }
    void text(unsigned status, const std::string& reason, const std::string& body, const HttpHeaders& extra = {}) const {
        send(status, reason, kPlainText, body, extra);
    }
    void not_found() const { text(404, "Not Found", "Not found"); }
};

bool starts_with_bytes(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_unreserved(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_' ||
           c == '~';
}

// The printer of "/download/<n>.<ext>" or "/driver/<n>.<ext>": <n> is decimal digits alone
// and the extension plain URL characters, so a query, a further path or an escape is no
// download; nullptr when the target has another shape or no printer has that number.
const WebPrinterInfo* printer_by_path_number(const std::string& target, std::size_t prefix_length,
                                             const std::vector<WebPrinterInfo>& printers) {
    const std::string rest = target.substr(prefix_length);
    const std::size_t dot = rest.find('.');
    const std::string digits = rest.substr(0, dot);
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), is_digit)) return nullptr;
    if (dot != std::string::npos && !std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(dot), rest.end(), is_unreserved))
        return nullptr;
    const long long number = std::stoll(digits);
    for (const auto& p : printers)
        if (static_cast<long long>(p.id) == number) return &p;
    return nullptr;
}

// Client-setup routes: the installer of one printer and its driver package.
bool serve_installer_download(ServerContext& server, const Reply& reply, const WebPrinterInfo& printer) {
    std::wstring file_name = safe_file_name(printer.printer_name) + L"_" + to_wstring_int(printer.raw_port) + L".bat";
    // cmd.exe expands %NAME% in the command line that starts a batch file, so a saved
    // "50%PATH%_9100.bat" would not start; no other character of a name does that.
    for (auto& c : file_name)
        if (c == L'%') c = L'_';
    const std::string name = wide_to_utf8(file_name);
    reply.send(200, "OK", "application/octet-stream", wide_to_utf8(build_installer_script(server, printer)),
               {{"Content-Disposition", content_disposition_attachment(name)}});
    return true;
}

bool serve_driver_package(ServerContext& server, const Reply& reply, const WebPrinterInfo& printer) {
    std::wstring path, error;
    if (ensure_driver_package(server, printer, path, error) && is_file(path)) {
        send_file_download(reply.socket, path, "application/zip", wide_to_utf8(printer.package_file_name),
                           reply.head_only);
        return true;
    }
    reply.text(404, "Not Found", error.empty() ? "Driver package unavailable." : wide_to_utf8(error));
    return true;
}

// The print API's share of the in-memory job budget; given back however the request
// ends. The count lives outside the crash guard so a dropped request still returns it.
class BudgetReservation {
public:
    BudgetReservation(ServerContext& server, std::atomic<std::int64_t>& held) : server_(server), held_(held) {}
    BudgetReservation(const BudgetReservation&) = delete;
    BudgetReservation& operator=(const BudgetReservation&) = delete;
    ~BudgetReservation() { release_budget(server_, held_); }

    // Adds `bytes` to what this request holds; false (nothing added) past the budget.
    bool take(std::int64_t bytes) {
        if (!reserve_in_flight(server_.in_flight_bytes(), bytes)) return false;
        held_.fetch_add(bytes);
        return true;
    }

    static void release_budget(ServerContext& server, std::atomic<std::int64_t>& held) {
        const std::int64_t bytes = held.exchange(0);
        if (bytes != 0) server.in_flight_bytes().fetch_sub(bytes);
    }

private:
    ServerContext& server_;
    std::atomic<std::int64_t>& held_;
};

std::vector<std::wstring> snapshot_names(ServerContext& server) {
    std::vector<std::wstring> names;
    for (const auto& e : server.printers_snapshot()) names.push_back(e.printer_name);
    return names;
}

// The guards that need only the head come first, so a refused upload is never read.
void route_print_api(ServerContext& server, net::Socket& socket, HttpRequest& request,
                     std::atomic<std::int64_t>& reserved) {
    const Reply reply{socket, request.method == "HEAD"};
    auto answer = [&reply](unsigned status, const std::string& reason, const std::string& body) {
        reply.text(status, reason, body);
    };
    if (request.method != "POST") {
        reply.text(405, "Method Not Allowed", "Only POST is supported by /api/print", {{"Allow", "POST"}});
        return;
    }
    if (request.chunked) {
        answer(411, "Length Required", "Chunked request bodies are not supported. Send Content-Length.");
        return;
    }
    const std::string token = wide_to_utf8(server.config_snapshot().print_api_token);
    if (!token.empty() && !print_token_matches(find_request_header(request.head, "X-Print-Token"), token)) {
        server.log(L"Print API request rejected: missing or wrong X-Print-Token.");
        answer(401, "Unauthorized", "A valid X-Print-Token header is required.");
        return;
    }
    const std::string origin = find_request_header(request.head, "Origin");
    // An absolute-form target names the host the client meant; Host is then ignored.
    const std::string host = request.authority.empty() ? find_request_header(request.head, "Host") : request.authority;
    if (!same_origin(origin, host)) {
        // The log writer makes its control bytes printable, so it forges no line.
        server.log(format_message(L"Print API request rejected: cross-origin request from %S.", origin.c_str()));
        answer(403, "Forbidden", "Cross-origin print requests are not allowed.");
        return;
    }
    // A document cut short would print as a broken job; refuse it instead.
    if (request.length_declared && request.declared_length > kHttpMaxDeclaredBody) {
        answer(413, "Payload Too Large", "The request body exceeds the 256 MiB limit.");
        return;
    }
    // A body that cannot fit in the budget now is refused unread; the rest is counted as it
    // arrives, so a body that trickles in holds only what it has sent.
    const char* busy = "The server is busy with other print jobs; retry later.";
    const std::int64_t declared = http_body_expected(request) ? request.declared_length : 0;
    const auto early = static_cast<std::int64_t>(request.body.size());
    BudgetReservation budget(server, reserved);
    if (std::max(declared, early) > kInFlightQuota - server.in_flight_bytes().load() || !budget.take(early)) {
        answer(503, "Service Unavailable", busy);
        return;
    }
    if (http_body_expected(request)) {
        // Every check of the head has passed: a client that waits for leave may send now.
        if (expects_continue(request) && request.body.size() < static_cast<std::size_t>(request.declared_length))
            send_continue(socket);
        const HttpBodyRead read = read_http_body(socket, request, server.io_timeout_ms(), [&](std::size_t n) {
            return budget.take(static_cast<std::int64_t>(n));
        });
        if (read == HttpBodyRead::Refused) {
            answer(503, "Service Unavailable", busy);
            return;
        }
        if (read == HttpBodyRead::CutShort) {
            answer(400, "Bad Request", "The request body ended before its declared Content-Length.");
            return;
        }
    }
    handle_print_request(server, socket, request, snapshot_names(server));
}

void route_pages(ServerContext& server, net::Socket& socket, const HttpRequest& request) {
    const Reply reply{socket, request.method == "HEAD"};
    if (request.method != "GET" && !reply.head_only) {
        reply.text(405, "Method Not Allowed", "Only GET is supported", {{"Allow", "GET, HEAD"}});
        return;
    }
    const std::vector<WebPrinterInfo> printers = collect_web_printers(server);
    const std::string& target = request.target;
    if (target == "/" || target == "/index.html") {
        reply.send(200, "OK", "text/html; charset=utf-8", build_setup_page(server, printers));
        return;
    }
    if (starts_with_bytes(target, "/download/") && target.size() >= 15) {
        const WebPrinterInfo* p = printer_by_path_number(target, 10, printers);
        if (p != nullptr && serve_installer_download(server, reply, *p)) return;
    }
    if (starts_with_bytes(target, "/driver/") && target.size() >= 12) {
        const WebPrinterInfo* p = printer_by_path_number(target, 8, printers);
        if (p != nullptr && serve_driver_package(server, reply, *p)) return;
    }
    reply.not_found();
}

void handle_request_tracked(ServerContext& server, net::Socket& socket, std::atomic<std::int64_t>& reserved) {
    try {
        // Only the print API reads a body; the other routes answer from the head.
        HttpRequest request = read_http_head(socket, server.io_timeout_ms());
        if (!request.head.empty()) {
            const std::string& target = request.target;
            if (target == "/api/printers") {
                const Reply reply{socket, request.method == "HEAD"};
                reply.send(200, "OK", "application/json; charset=utf-8", printers_json(snapshot_names(server)));
            } else if (starts_with_bytes(target, "/api/printers?") || starts_with_bytes(target, "/api/printers/")) {
                route_pages(server, socket, request);
            } else if (starts_with_bytes(target, "/api/print")) {
                route_print_api(server, socket, request, reserved);
            } else {
                route_pages(server, socket, request);
            }
        }
    } catch (const std::exception& e) {
        server.log(L"HTTP request handler aborted: " + utf8_to_wide(e.what()));
    } catch (...) {
        server.log(L"HTTP request handler aborted by an unknown exception.");
    }
    server.unwatch_socket(socket);
    socket.shutdown_send();
    socket.close();
}

}  // namespace

bool print_token_matches(const std::string& sent, const std::string& expected) {
    // Every byte of the expected token is looked at whatever the sent value is.
    unsigned difference = sent.size() == expected.size() ? 0u : 1u;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char s = i < sent.size() ? static_cast<unsigned char>(sent[i]) : 0;
        difference |= static_cast<unsigned>(s ^ static_cast<unsigned char>(expected[i]));
    }
    return difference == 0;
}

bool same_origin(const std::string& origin, const std::string& host) {
    if (origin.empty()) return true;
    std::string origin_host = origin;
    if (auto scheme = origin.find("://"); scheme != std::string::npos) origin_host = origin.substr(scheme + 3);
    return to_lower_ascii(origin_host) == to_lower_ascii(host);
}

std::wstring safe_file_name(const std::wstring& text) {
    std::wstring out = text;
    for (wchar_t& c : out)
        if (std::wstring_view(L"\"*/:<>?\\|").find(c) != std::wstring_view::npos) c = L'_';
    out = trim(out);
    // Control characters are no part of a file name, and direction overrides would make
    // a saved name show a false extension.
    for (wchar_t& c : out) {
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        const bool direction = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
        if (control || direction) c = L'_';
    }
    return out.empty() ? L"Printer" : out;
}

std::wstring safe_port_token(const std::wstring& text) {
    std::wstring out = text;
    for (wchar_t& c : out) {
        const bool keep = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9');
        if (!keep) c = L'_';
    }
    out = trim(out);
    return out.empty() ? L"HOST" : out;
}

std::vector<WebPrinterInfo> collect_web_printers(ServerContext& server) {
    const std::vector<PrinterEntry> snapshot = server.printers_snapshot();
    const std::wstring host = host_name();
    const std::wstring ip = lan_ipv4();
    const std::wstring folder = program_folder();
    std::vector<WebPrinterInfo> out;
    out.reserve(snapshot.size());
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        const PrinterEntry& entry = snapshot[i];
        WebPrinterInfo info;
        info.id = static_cast<unsigned>(i + 1);
        info.printer_name = entry.printer_name;
        info.driver_name = entry.printer_name;
        std::wstring error;
        if (auto queue = server.spooler().open(entry.printer_name, error)) {
            spool::PrinterInfo pi;
            if (queue->printer_info(pi)) {
                if (!pi.printer_name.empty()) info.printer_name = pi.printer_name;
                info.driver_name = pi.driver_name.empty() ? info.printer_name : pi.driver_name;
            }
        }
        info.host_name = host;
        info.host_ip = ip;
        info.raw_port = entry.port;
        info.port_name = L"IP_" + safe_port_token(host) + L"_" + to_wstring_int(entry.port);
        info.package_file_name = safe_file_name(info.driver_name) + L".zip";
        info.package_path = path_join(folder, info.package_file_name);
        out.push_back(std::move(info));
    }
    return out;
}

void handle_http_request(ServerContext& server, net::Socket& socket) {
    std::atomic<std::int64_t> reserved{0};
    handle_request_tracked(server, socket, reserved);
}

void http_connection_worker(ServerContext& server, net::Socket socket, const std::wstring& peer, bool deferred) {
    if (deferred && !server.await_connection_slot(ConnectionKind::Web, peer)) return;  // stopping
    std::atomic<std::int64_t> reserved{0};
    server.watch_socket(socket);
    if (!run_connection_guarded(server, L"HTTP request", [&] { handle_request_tracked(server, socket, reserved); }))
        BudgetReservation::release_budget(server, reserved);
    server.unwatch_socket(socket);  // a fault may have skipped the handler's own
    socket.close();
    server.release_connection(ConnectionKind::Web, peer);
}

void http_accept_loop(ServerContext& server, net::Socket& listener) {
    while (!server.stop_requested() && listener.valid() && !listener.interrupted()) {
        net::Socket client;
        if (!net::accept(listener, client)) {
            if (!server.stop_requested() && !listener.interrupted())
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        client.set_receive_timeout(server.io_timeout_ms());
        client.set_send_timeout(server.io_timeout_ms());
        const std::wstring peer = client.peer_address();
        const bool go_on = dispatch_connection(server, ConnectionKind::Web, peer, [&](bool deferred) {
            std::thread(http_connection_worker, std::ref(server), std::move(client), peer, deferred).detach();
        });
        if (!go_on) break;  // stopping: `client` closes here
    }
}

}  // namespace sg
