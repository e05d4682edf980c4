#include "web/web_routes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>

#include "common/text.h"
#include "platform/file_utils.h"
#include "platform/paths.h"
#include "server/connection_guard.h"
#include "server/listener.h"
#include "server/network_identity.h"
#include "server/web_printer_info.h"
#include "web/http.h"
#include "web/http_ipp.h"
#include "web/ipp_icons.h"
#include "web/jobs_api.h"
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
    std::wstring script;
    if (!server.installer_script(printer, script)) return false;
    reply.send(200, "OK", "application/octet-stream", wide_to_utf8(script),
               {{"Content-Disposition", content_disposition_attachment(name)}});
    return true;
}

bool serve_driver_package(ServerContext& server, const Reply& reply, const WebPrinterInfo& printer) {
    std::wstring path, error;
    if (server.driver_package(printer, path, error) && is_file(path)) {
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
    const auto generation = server.web_page_cache().current(server);
    const std::vector<WebPrinterInfo>& printers = generation->printers;
    const std::string& target = request.target;
    if (target == "/" || target == "/index.html") {
        const std::wstring& language = generation->language;
        // The page lists each printer's newest jobs: one made before the table last changed
        // is not served again.
        JobTable& jobs = server.job_table();
        const std::uint64_t version = jobs.version();
        const auto page = generation->answer("page " + wide_to_utf8(language) + " " + std::to_string(version), [&] {
            std::vector<std::vector<JobRecord>> recent;
            for (const auto& entry : generation->snapshot)
                recent.push_back(jobs.snapshot(entry.printer_name, kRecentJobsShown));
            return build_setup_page(server, printers, language, recent);
        });
        reply.send(200, "OK", "text/html; charset=utf-8", *page);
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

// The setup page's routes, the print API and the job routes: one request, then the
// connection closes.
void route_request(ServerContext& server, net::Socket& socket, HttpRequest& request,
                   std::atomic<std::int64_t>& reserved) {
    const std::string& target = request.target;
    if (target == "/api/printers") {
        const Reply reply{socket, request.method == "HEAD"};
        const auto generation = server.web_page_cache().current(server);
        const auto list = generation->answer("printers", [&] {
            std::vector<std::wstring> names;
            for (const auto& e : generation->snapshot) names.push_back(e.printer_name);
            return printers_json(names);
        });
        reply.send(200, "OK", "application/json; charset=utf-8", *list);
    } else if (starts_with_bytes(target, "/api/printers?") || starts_with_bytes(target, "/api/printers/")) {
        route_pages(server, socket, request);
    } else if (is_jobs_target(target)) {
        handle_jobs_request(server, socket, request, socket.peer_address());
    } else if (starts_with_bytes(target, "/api/print")) {
        route_print_api(server, socket, request, reserved);
    } else {
        route_pages(server, socket, request);
    }
}

// The requests of one connection. Only IPP requests keep it: each is followed by the next the
// client sends while the answers allow; any other request is the connection's last.
void handle_request_tracked(ServerContext& server, net::Socket& socket, std::atomic<std::int64_t>& reserved,
                            bool ipp_port) {
    try {
        // Only the print API and IPP read a body; the other routes answer from the head.
        HttpRequest request = read_http_head(socket, server.io_timeout_ms());
        std::string carried;
        while (!request.head.empty()) {
            if (is_ipp_icon_target(request.target)) {  // on either port, whatever the IPP setting
                serve_ipp_icon(socket, request);
                break;
            }
            if (is_ipp_target(request.target) && (ipp_port || server.config_snapshot().enable_ipp)) {
                if (!serve_ipp_http(server, socket, request, carried)) break;
            } else if (ipp_port) {
                answer_ipp_port_request(server, socket, request);
                break;
            } else {
                route_request(server, socket, request, reserved);
                break;
            }
            // An idle kept connection gives its slot up as soon as the server stops or
            // another connection waits for one.
            request = read_next_http_head(socket, std::move(carried), server.io_timeout_ms(), server.io_timeout_ms(),
                                          [&server] { return server.stop_requested() || server.connections_waiting(); });
            carried.clear();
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


void handle_http_request(ServerContext& server, net::Socket& socket) {
    std::atomic<std::int64_t> reserved{0};
    handle_request_tracked(server, socket, reserved, false);
}

void handle_ipp_port_connection(ServerContext& server, net::Socket& socket) {
    std::atomic<std::int64_t> reserved{0};
    handle_request_tracked(server, socket, reserved, true);
}

namespace {

void serve_http_connection(ServerContext& server, net::Socket& socket, bool ipp_port) {
    std::atomic<std::int64_t> reserved{0};
    server.watch_socket(socket);
    if (!run_connection_guarded(server, L"HTTP request",
                                [&] { handle_request_tracked(server, socket, reserved, ipp_port); }))
        BudgetReservation::release_budget(server, reserved);
}

// Both ports' connections take web slots: an IPP client is one more web client, and printing
// over the raw ports keeps its own share whatever IPP clients hold.
bool accept_connection(ServerContext& server, WorkerPool& workers, net::Socket client, bool ipp_port) {
    // The receive time-out is set by the reads of the request, each for what is left of it.
    client.set_send_timeout(server.io_timeout_ms());
    return serve_on_pool(server, workers, ConnectionKind::Web, std::move(client), {},
                         [&server, ipp_port](net::Socket& socket) { serve_http_connection(server, socket, ipp_port); });
}

}  // namespace

bool accept_http_connection(ServerContext& server, WorkerPool& workers, net::Socket client) {
    return accept_connection(server, workers, std::move(client), false);
}

bool accept_ipp_connection(ServerContext& server, WorkerPool& workers, net::Socket client) {
    return accept_connection(server, workers, std::move(client), true);
}

void http_accept_loop(ServerContext& server, net::Socket& listener) {
    WorkerPool* workers = server.connection_workers();
    std::optional<WorkerPool> own;  // joined when the loop ends
    if (workers == nullptr) workers = &own.emplace(kSlotWorkers);
    run_accept_loop(listener, [&server] { return server.stop_requested(); },
                    [&](net::Socket client) { return accept_http_connection(server, *workers, std::move(client)); });
}

}  // namespace sg
