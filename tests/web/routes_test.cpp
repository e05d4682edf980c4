/*
 * These tests drive the print server's web handlers over real loopback sockets and compare the raw
 * HTTP answers. A FakeServer stands in for the running program: it supplies configuration, a fake
 * spooler, counters and a log, and each test adjusts that state before sending requests. Most
 * requests go through roundtrip(), which writes the request, runs the handler on the test's own
 * thread and parses what came back. Tests that need the client and the handler active at the same
 * time start threads instead, and must join them before the sockets and the server go out of
 * scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "config/log.h"
#include "render/engine_slots.h"
#include "render/raster_budget.h"
#include "render/render_trace.h"
#include "server/network_identity.h"
#include "server/server_context.h"
#include "setup/driver_package.h"
#include "setup/installer_script.h"
#include "support/fake_spooler.h"
#include "support/wait_until.h"
#include "render/backend/label_picture.h"
#include "web/http.h"
#include "web/ipp_icons.h"
#include "web/jobs_api.h"
#include "web/loopback.h"
#include "web/print_api.h"
#include "web/web_routes.h"

namespace sg {
namespace {

using testing::make_pair;
using testing::read_all;

// The mutex guards config and lines, while the counters are atomics and can be read without it.
// Tests change the public members directly; they take the mutex for that wherever a handler or
// cache may be reading on another thread.
class FakeServer : public ServerContext {
public:
    // The second entry has a blank name, so printers_snapshot() drops it. Label is therefore
    // config.printers[2] but the second printer on the web, reached as /download/2.bat. Only
    // Office A is known to the fake spooler, and under a different name, so a test can tell a
    // spooler name from a configured one.
    FakeServer() {
        config.printers = {{L"Office A", 9101, L"raw"}, {L"  ", 9102, L"raw"}, {L"Label", 9103, L"auto"}};
        testing::FakePrinter office;
        office.info.printer_name = L"Office A (spooler)";
        office.info.driver_name = L"Drv: X/1";
        spool.add_printer(L"Office A", office);
    }

    bool stop_requested() const override { return stop.load(); }
    // active is the number of slots held now, acquired the number ever handed out. A refused call
    // changes neither, so a caller must release only after a true result or active goes below
    // zero.
    bool acquire_connection_slot() override {
        if (stop.load()) return false;
        ++active;
        ++acquired;
        return true;
    }
    void release_connection_slot() override { --active; }
    std::vector<PrinterEntry> printers_snapshot() const override {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<PrinterEntry> out;
        // Each entry is taken by value, so trimming the name leaves config as it was. The check
        // comes after the trim, which is why a name of two spaces counts as blank.
        for (auto e : config.printers) {
            e.printer_name = trim(e.printer_name);
            if (!e.printer_name.empty() && e.port >= 1 && e.port <= 65535) out.push_back(e);
        }
        return out;
    }
    // Unlike printers_snapshot(), this copy is unfiltered and still holds the blank entry, so
    // positions in the two lists differ.
    AppConfig config_snapshot() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return config;
    }
    int web_port() const override { return 8080; }
    std::wstring setup_url() const override { return make_setup_url(L"127.0.0.1", 8080); }
    std::atomic<std::int64_t>& in_flight_bytes() override { return in_flight; }
    // The mutex is not recursive: code that logs while holding it, a test's locked block included,
    // would deadlock.
    void log(const std::wstring& line) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(printable_log_line(line));  // as the server's log writer stores it
    }
    spool::Spooler& spooler() override { return spool; }
    // Tests that wait for a handler use a shorter silence limit, 1500 ms, so an answer that
    // arrives in that time cannot be the result of this time-out.
    int io_timeout_ms() const override { return 2000; }
    // The real setup module, as the program wires it in.
    bool installer_script(const WebPrinterInfo& printer, std::wstring& script) override {
        script = build_installer_script(*this, printer);
        return true;
    }
    bool driver_package(const WebPrinterInfo& printer, std::wstring& path, std::wstring& error) override {
        return ensure_driver_package(*this, printer, path, error);
    }
    std::mutex& package_mutex() override { return packages; }
    RasterBudget& raster_budget() override { return raster; }
    EngineSlots& engine_slots() override { return engines; }
    RenderTrace& render_trace() override { return trace; }

    std::vector<std::wstring> log_lines() const {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    void set_token(const std::wstring& token) {
        std::lock_guard<std::mutex> lock(mutex);
        config.print_api_token = token;
    }

    // Mutable because the const snapshot methods and log_lines() lock it too.
    mutable std::mutex mutex;
    AppConfig config;
    std::vector<std::wstring> lines;
    std::atomic<bool> stop{false};
    std::atomic<int> active{0};
    std::atomic<int> acquired{0};
    std::atomic<std::int64_t> in_flight{0};
    testing::FakeSpooler spool;
    std::mutex packages;
    RasterBudget raster;
    EngineSlots engines;
    // The callback uses mutex and lines through this. Being declared last, trace is built after
    // them and destroyed before them, so the callback cannot run on members that are already gone.
    RenderTrace trace{[this](const std::wstring& line) { log(line); }};
};

// status stays 0 when no status line came back, and head and body stay empty when the blank line
// is missing. raw keeps the whole answer for failure messages and for searches across both parts.
struct Response {
    std::string raw;
    int status = 0;
    std::string head;
    std::string body;
};

// The prefix "HTTP/1.1 " is 9 characters long, so the three status digits sit at 9 to 11 and at
// least 12 bytes are needed: "HTTP/1.1 404 Not Found" gives 404. The head keeps its closing blank
// line, so a search for CRLF, header, CRLF also finds the last header.
Response parse_response(const std::string& raw) {
    Response r;
    r.raw = raw;
    if (raw.rfind("HTTP/1.1 ", 0) == 0 && raw.size() >= 12) r.status = std::stoi(raw.substr(9, 3));
    const auto end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
        r.head = raw.substr(0, end + 4);
        r.body = raw.substr(end + 4);
    }
    return r;
}

// Sends the raw request, ends the client's stream and lets the handler answer it.
Response roundtrip(FakeServer& server, const std::string& request) {
    // Everything happens in turn on one thread: nobody reads while the request is written, nor
    // while the answer is. Both must fit into what the sockets buffer; larger exchanges need a
    // handler thread, as in BudgetCountsTheBodyAsItArrives.
    net::Socket client, peer;
    make_pair(client, peer);
    client.send_all(request.data(), request.size());
    // Ending the stream first lets the handler see the end of a short or missing body at once
    // instead of waiting for its read time-out.
    client.shutdown_send();
    handle_http_request(server, peer);
    EXPECT_FALSE(peer.valid());  // the handler closes its socket
    return parse_response(read_all(client));
}

// Each header passed in must end with its own CRLF. Content-Length is added only for a non-empty
// body, so a test that wants a false length passes it in headers, leaves body empty and appends
// the bytes itself.
std::string request(const std::string& method, const std::string& target, const std::string& headers = "",
                    const std::string& body = "") {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: pc1\r\n" + headers;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

const std::string kNeedsPrinter = "The 'printer' parameter is required.";  // past every guard

struct RouteCase {
    std::string method, target, headers, body;
    int status;
    std::string answer;  // exact body; empty: not compared
};

TEST(WebRoutes, RouteTableAndGuards) {
    FakeServer server;
    // The blank entry is missing, and the names are the configured ones: "Office A", not the
    // spooler's "Office A (spooler)" that the page shows.
    const std::string json = "{\"printers\":[{\"name\":\"Office A\"},{\"name\":\"Label\"}]}";
    // The exact path /api/printers answers whatever the method, but with a query or a further
    // segment it falls to the general rules: 404 for GET, 405 for POST. Methods are compared with
    // their case, so "post" is refused. The length 268435457 is 256 * 1024 * 1024 + 1, one byte
    // over the limit.
    const std::vector<RouteCase> cases = {
        {"GET", "/api/printers", "", "", 200, json},
        {"POST", "/api/printers", "", "", 200, json},
        {"DELETE", "/api/printers", "", "", 200, json},
        {"GET", "/api/printers?x=1", "", "", 404, "Not found"},
        {"GET", "/api/printers/1", "", "", 404, "Not found"},
        {"POST", "/api/printers?x=1", "", "", 405, "Only GET is supported"},
        {"POST", "/api/printers/1", "", "", 405, "Only GET is supported"},
        {"OPTIONS", "/api/print", "", "", 405, "Only POST is supported by /api/print"},
        {"GET", "/api/print?printer=Label", "", "", 405, "Only POST is supported by /api/print"},
        {"post", "/api/print", "", "data", 405, "Only POST is supported by /api/print"},
        {"GET", "/", "", "", 200, ""},
        {"GET", "/index.html", "", "", 200, ""},
        {"GET", "/INDEX.HTML", "", "", 404, "Not found"},
        {"GET", "/download/1", "", "", 404, "Not found"},
        {"GET", "/download/9.bat", "", "", 404, "Not found"},
        {"GET", "/driver/9.zip", "", "", 404, "Not found"},
        {"GET", "/nothing", "", "", 404, "Not found"},
        {"POST", "/api/printx", "", "data", 400, ""},
        {"POST", "/api/print", "", "data", 400, kNeedsPrinter},
        {"POST", "/api/print", "Transfer-Encoding: gzip, chunked\r\n", "", 411,
         "Chunked request bodies are not supported. Send Content-Length."},
        // A body that was never read because of its declared length.
        {"POST", "/api/print", "Content-Length: 268435457\r\n", "", 413,
         "The request body exceeds the 256 MiB limit."},
    };
    // The cases share one server, so bytes left counted by an earlier request would show up in the
    // in_flight check at the end of the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.headers);
        const Response r = roundtrip(server, request(c.method, c.target, c.headers, c.body));
        EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 200);
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer);
        }
    }
    // A body that falls short of its declared length is not printed.
    const Response r = roundtrip(server, request("POST", "/api/print?printer=Label", "Content-Length: 100\r\n") + "only ten..");
    // The body holds 10 of the 100 declared bytes, and the end of the stream comes right after
    // them.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "The request body ended before its declared Content-Length.");
    EXPECT_EQ(server.in_flight.load(), 0);
}

// Target shapes: HEAD gets GET's head alone, an absolute-form target is its path, and the
// download routes take a bare printer number with a plain extension and nothing after it.
TEST(WebRoutes, HeadAbsoluteFormAndDownloadTargets) {
    FakeServer server;
    // Built by the same function the accept-loop test compares with, so this test checks the
    // target handling and not the JSON text.
    const std::string json = printers_json({L"Office A", L"Label"});
    const std::string page = roundtrip(server, request("GET", "/")).body;
    ASSERT_FALSE(page.empty());
    // A HEAD row expects an empty body but the length GET would send; 9 is the length of "Not
    // found". The number 99999999999999999999 has 20 digits and exceeds an unsigned 64-bit
    // integer, so it must end as 404 and not wrap round to a valid printer. Signs, exponents and
    // %00 are refused in the same way, while any plain extension such as .anything passes.
    struct Case {
        std::string method, target;
        int status;
        std::string body;  // exact; "*" when only the status is compared
        std::size_t length;  // Content-Length; 0: not compared
    } cases[] = {
        {"HEAD", "/", 200, "", page.size()},
        {"HEAD", "/api/printers", 200, "", json.size()},
        {"HEAD", "/nothing", 404, "", 9},
        {"HEAD", "/api/print", 405, "", 0},
        {"GET", "http://pc1/api/printers", 200, json, 0},
        {"GET", "HTTP://pc1:8080/", 200, page, 0},
        {"GET", "http://pc1", 200, page, 0},
        {"GET", "http://pc1/nothing", 404, "Not found", 0},
        {"GET", "/download/1.bat", 200, "*", 0},
        {"GET", "/download/2.anything", 200, "*", 0},
        {"GET", "/download/1.bat/../../x", 404, "Not found", 0},
        {"GET", "/download/1.bat?x", 404, "Not found", 0},
        {"GET", "/download/1.bat#x", 404, "Not found", 0},
        {"GET", "/download/1e3.bat", 404, "Not found", 0},
        {"GET", "/download/+1.bat", 404, "Not found", 0},
        {"GET", "/download/-1.bat", 404, "Not found", 0},
        {"GET", "/download/1%00.bat", 404, "Not found", 0},
        {"GET", "/download/1.b%00t", 404, "Not found", 0},
        {"GET", "/download/99999999999999999999.bat", 404, "Not found", 0},
        {"GET", "/driver/1.zip?x", 404, "Not found", 0},
        {"GET", "/driver/1e3.zip", 404, "Not found", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const Response r = roundtrip(server, request(c.method, c.target));
        EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 300);
        if (c.body != "*") {
            EXPECT_EQ(r.body, c.body);
        }
        // The CRLF on both sides ties the match to a complete header line, so a length of 9 is not
        // found inside 90.
        if (c.length != 0) {
            EXPECT_NE(r.head.find("\r\nContent-Length: " + std::to_string(c.length) + "\r\n"), std::string::npos)
                << r.head;
        }
        EXPECT_NE(r.head.find("\r\nConnection: close\r\n"), std::string::npos) << r.head;
    }
    // A 405 names what the route takes.
    EXPECT_NE(roundtrip(server, request("PUT", "/")).head.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
    EXPECT_NE(roundtrip(server, request("GET", "/api/print")).head.find("\r\nAllow: POST\r\n"), std::string::npos);
}

// The host of an absolute-form target is the one the same-origin rule compares.
TEST(WebRoutes, AbsoluteFormHostReplacesHostHeader) {
    FakeServer server;
    // Host and Origin agree here, so only the host in the target can cause the 403. The next
    // request turns this round: Host differs, but PC1 from the target matches the origin without
    // regard to case, and the request gets as far as the missing printer parameter.
    Response r = roundtrip(server, "POST http://evil.example/api/print HTTP/1.1\r\nHost: pc1\r\nOrigin: http://pc1\r\n"
                                   "Content-Length: 3\r\n\r\ndoc");
    EXPECT_EQ(r.status, 403);
    r = roundtrip(server, "POST http://PC1/api/print HTTP/1.1\r\nHost: other\r\nOrigin: http://pc1\r\n"
                          "Content-Length: 3\r\n\r\ndoc");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kNeedsPrinter);
}

// Control characters of a printer name never reach the saved file name.
TEST(WebRoutes, DownloadNameDropsControlCharacters) {
    FakeServer server;
    // The literal is split because \x01 would otherwise take the following b and e as hex digits.
    // The control character after "La" becomes one underscore, and the two at the end become two
    // more, which together with the separator before 9103 make the three in La_bel___9103.
    server.config.printers[2].printer_name = L"La\x01" L"bel\u202E\x7F";
    const Response r = roundtrip(server, request("GET", "/download/2.bat"));
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("\r\nContent-Disposition: attachment; filename=\"La_bel___9103.bat\"; "
                          "filename*=UTF-8''La_bel___9103.bat\r\n"),
              std::string::npos)
        << r.head;
}

// A client that sends "Expect: 100-continue" waits for leave before its body: it gets the
// interim answer once the head has passed every check, or the final refusal at once.
TEST(WebRoutes, ExpectContinue) {
    FakeServer server;
    server.set_token(L"secret");
    // The blank line is left out on purpose: each use adds its last headers and then ends the
    // head.
    const std::string head = "POST /api/print?printer=Nobody HTTP/1.1\r\nHost: pc1\r\nExpect: 100-continue\r\n"
                             "Content-Length: 3\r\n";
    {
        net::Socket client, peer;
        make_pair(client, peer);
        const std::string h = head + "X-Print-Token: secret\r\n\r\n";
        client.send_all(h.data(), h.size());
        // The handler needs its own thread here, because it waits for a body that the client sends
        // only after reading the interim answer.
        std::thread handler([&] { handle_http_request(server, peer); });
        // Read the interim answer before sending a byte of the body.
        client.set_receive_timeout(1500);
        std::string interim;
        char buf[256];
        // Reading stops at the first blank line, since the connection stays open and read_all()
        // would sit out its silence limit. A time-out or a close also ends the loop, and the
        // comparison below then fails with what did arrive.
        while (interim.find("\r\n\r\n") == std::string::npos) {
            const net::IoResult got = client.receive(buf, sizeof buf);
            if (got.status != net::IoStatus::Ok || got.bytes == 0) break;
            interim.append(buf, got.bytes);
        }
        // This has to be EXPECT: ASSERT would return from the test with the handler thread still
        // joinable, and destroying such a thread terminates the process.
        EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
        client.send_all("doc", 3);
        const Response r = parse_response(read_all(client));
        handler.join();
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "Unknown printer: Nobody");
    }
    // Refused by its head: the final answer comes without any interim one.
    const Response r = roundtrip(server, head + "\r\n");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.raw.find("100 Continue"), std::string::npos);
    // An HTTP/1.0 client knows no interim answers.
    const Response old = roundtrip(server, "POST /api/print HTTP/1.0\r\nExpect: 100-continue\r\nX-Print-Token: secret\r\n"
                                           "Content-Length: 3\r\n\r\ndoc");
    // The 400 shows that the body was taken without an interim answer; the request names no
    // printer, so it ends there.
    EXPECT_EQ(old.status, 400);
    EXPECT_EQ(old.raw.find("100 Continue"), std::string::npos);
}

TEST(WebRoutes, ContentTypesAndBrokenRequests) {
    FakeServer server;
    Response r = roundtrip(server, request("GET", "/api/printers"));
    EXPECT_NE(r.head.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos);
    r = roundtrip(server, request("GET", "/"));
    EXPECT_NE(r.head.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(r.body.find("Office A (spooler)"), std::string::npos);
    r = roundtrip(server, request("GET", "/nothing"));
    EXPECT_NE(r.head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);

    // Nothing sent: no answer at all.
    r = roundtrip(server, "");
    // An empty answer also leaves status at 0, so raw is what tells silence from a malformed
    // reply.
    EXPECT_TRUE(r.raw.empty());
    // A head that never completed has no method, so the page rule refuses it.
    r = roundtrip(server, "GET / HTTP/1.1\r\nHost: pc1\r\n");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "Only GET is supported");
    // None of the requests above, the refused ones included, may leave a log line.
    EXPECT_TRUE(server.log_lines().empty());
}

TEST(WebRoutes, GuardOrder) {
    FakeServer server;
    // The token holds a non-ASCII letter: it is configured as wide text but arrives as the UTF-8
    // bytes C3 A9, so the comparison must convert one of the two.
    server.set_token(L"s3cr\u00E9t");
    const std::string good_token = "X-Print-Token: s3cr\xC3\xA9t\r\n";
    const std::string evil = "Origin: http://evil.example\r\n";
    // The first rows break several rules at once, and the status shows which one is checked first:
    // method (405), transfer encoding (411), token (401), origin (403), then the parameters (400).
    // Moving a guard changes the status of at least one row. The row with S3CR shows that letter
    // case counts in a token.
    struct Case {
        std::string method, headers;
        int status;
    } cases[] = {
        {"PUT", "Transfer-Encoding: chunked\r\nX-Print-Token: wrong\r\n" + evil, 405},
        {"POST", "Transfer-Encoding: chunked\r\nX-Print-Token: wrong\r\n" + evil, 411},
        {"POST", "X-Print-Token: wrong\r\n" + evil, 401},
        {"POST", evil, 401},
        {"POST", "X-Print-Token: S3CR\xC3\xA9T\r\n", 401},
        {"POST", "X-Print-Token: s3cr\xC3\xA9t \r\n" + evil, 403},  // the value is trimmed
        {"POST", good_token + evil, 403},
        {"POST", good_token, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.headers);
        EXPECT_EQ(roundtrip(server, request(c.method, "/api/print", c.headers, "doc")).status, c.status);
    }
    const auto lines = server.log_lines();
    // Three rows get as far as a failing token check: the wrong token, the missing one and the one
    // in the wrong case. The 405 and 411 rows stop earlier and must not log a token message.
    int rejected_token = 0;
    for (const auto& l : lines) {
        if (l == L"Print API request rejected: missing or wrong X-Print-Token.") ++rejected_token;
        EXPECT_EQ(l.find(L"s3cr"), std::wstring::npos) << "the token reached the log";
    }
    EXPECT_EQ(rejected_token, 3);

    // With no token configured, no header is needed.
    server.set_token(L"");
    const Response r = roundtrip(server, request("POST", "/api/print", "", "doc"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kNeedsPrinter);
}

TEST(WebRoutes, CrossOriginRule) {
    // The rows fix the rule: the origin without its scheme must equal the host, ignoring case.
    // Nothing else is normalised, so a trailing slash or a port on one side only is a mismatch,
    // and an origin without a scheme is compared as it stands.
    struct Case {
        std::string origin, host;
        bool allowed;
    } cases[] = {
        {"http://192.168.1.5:8080", "192.168.1.5:8080", true},
        {"null", "pc1", false},
        {"http://PC1", "pc1", true},
        {"PC1", "Pc1", true},
        {"http://pc1/", "pc1", false},
        {"http://pc1:8080", "pc1", false},
        {"https://pc1", "", false},
        {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(same_origin(c.origin, c.host), c.allowed) << c.origin << " / " << c.host;

    FakeServer server;
    Response r = roundtrip(server, "POST /api/print HTTP/1.1\r\nHost: pc1\r\nOrigin: null\r\nContent-Length: 3\r\n\r\ndoc");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Cross-origin print requests are not allowed.");
    r = roundtrip(server, "POST /api/print HTTP/1.1\r\nHost: PC1\r\nOrigin: http://pc1\r\nContent-Length: 3\r\n\r\ndoc");
    EXPECT_EQ(r.status, 400);
    // A bare LF inside the header value must not start a forged log line.
    r = roundtrip(server, "POST /api/print HTTP/1.1\r\nHost: pc1\r\nOrigin: x\n[2020] fake\r\nContent-Length: 3\r\n\r\ndoc");
    EXPECT_EQ(r.status, 403);
    const auto lines = server.log_lines();
    // Only the two 403 answers log; the accepted origin in between adds no line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], L"Print API request rejected: cross-origin request from null.");
    // The LF appears as a question mark, so the text after it stays within the same entry.
    EXPECT_EQ(lines[1], L"Print API request rejected: cross-origin request from x?[2020] fake.");
}

TEST(WebRoutes, PrintTokenComparison) {
    EXPECT_TRUE(print_token_matches("abc", "abc"));
    EXPECT_FALSE(print_token_matches("abC", "abc"));
    EXPECT_FALSE(print_token_matches("ab", "abc"));
    EXPECT_FALSE(print_token_matches("abcd", "abc"));
    EXPECT_FALSE(print_token_matches("", "abc"));
    // The explicit length 4 keeps the zero byte in the string. A comparison that stopped at the
    // first zero byte would take it for "abc" and accept it.
    EXPECT_FALSE(print_token_matches(std::string("abc\0", 4), "abc"));
}

TEST(WebRoutes, BudgetRefusesWhileFullAndIsGivenBack) {
    FakeServer server;
    // Five bytes are left and the body has ten. The refusal must leave the total as it was,
    // neither keeping the ten bytes nor giving back bytes it never counted.
    server.in_flight = kInFlightQuota - 5;
    Response r = roundtrip(server, request("POST", "/api/print", "", "0123456789"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "The server is busy with other print jobs; retry later.");
    EXPECT_EQ(server.in_flight.load(), kInFlightQuota - 5);

    // quota - 10 + 10 equals the quota, which is still allowed. The 400 is the missing printer
    // parameter, so the budget check was passed.
    server.in_flight = kInFlightQuota - 10;  // exactly fits
    r = roundtrip(server, request("POST", "/api/print", "", "0123456789"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(server.in_flight.load(), kInFlightQuota - 10);

    server.in_flight = 0;
    r = roundtrip(server, request("POST", "/api/print", "", "0123456789"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(server.in_flight.load(), 0);
}

// A print request whose head is sent whole and whose body then trickles in, one byte every
// 50 ms, while the handler runs on its own thread: a handler that reads the body before it
// decides would answer only after the whole declared body (never, here).
class TricklingUpload {
public:
    // The head goes out before either thread starts, so the handler finds it complete. The threads
    // are started in the body, when all members exist, because both use this object.
    TricklingUpload(FakeServer& server, const std::string& head) {
        make_pair(client_, peer_);
        client_.send_all(head.data(), head.size());
        handler_ = std::thread([&server, this] { handle_http_request(server, peer_); });
        trickle_ = std::thread([this] {
            // The loop also ends when sending fails, as it may once the handler has closed its
            // socket. At 20 bytes a second, the 200 MiB declared by the tests below would take
            // about 121 days.
            while (!done_ && client_.send_all("x", 1).status == net::IoStatus::Ok)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
    }
    ~TricklingUpload() {
        // The order matters: the trickle is stopped and joined first, so nothing is sent after the
        // shutdown. Only then does the client end its stream, which releases a handler still
        // waiting for the body, and the last join can return.
        done_ = true;
        trickle_.join();
        client_.shutdown_send();
        handler_.join();
    }
    // The answer as far as it arrived before 1.5 s of silence (the fake's read time-out is 2 s).
    Response response() { return parse_response(read_all(client_, 1500)); }

private:
    // client_ is used by two threads at once, but in one direction each: the trickle thread sends
    // while response() receives. The shutdown waits until the sender is joined.
    net::Socket client_, peer_;
    std::atomic<bool> done_{false};
    std::thread handler_, trickle_;
};

TEST(WebRoutes, PrintGuardsAnswerFromTheHeadBeforeTheBodyIsRead) {
    FakeServer server;
    // 209715200 is 200 MiB, below the 256 MiB limit, so the size check does not hide the guards
    // under test. The head is left open for each case to add its headers.
    const std::string big = "POST /api/print?printer=Label HTTP/1.1\r\nHost: pc1\r\nContent-Length: 209715200\r\n";
    server.set_token(L"secret");
    {
        TricklingUpload upload(server, big + "\r\n");
        EXPECT_EQ(upload.response().status, 401) << "an unauthenticated upload is refused unread";
    }
    {
        TricklingUpload upload(server, big + "X-Print-Token: secret\r\nOrigin: http://evil.example\r\n\r\n");
        EXPECT_EQ(upload.response().status, 403);
    }
    {
        // The second length, 300000000, is over the limit of 268435456 while the first is not, so
        // a 413 can come only from the later header.
        TricklingUpload upload(server, big + "X-Print-Token: secret\r\nContent-Length: 300000000\r\n\r\n");
        EXPECT_EQ(upload.response().status, 413) << "the last content-length decides";
    }
    // This runs between two scopes, when the previous upload has joined its handler, so no request
    // is counting at the same time. 1000 bytes stay free; the few that trickle in would fit, so
    // the 503 must come from the declared 200 MiB.
    server.in_flight = kInFlightQuota - 1000;
    {
        TricklingUpload upload(server, big + "X-Print-Token: secret\r\n\r\n");
        EXPECT_EQ(upload.response().status, 503) << "the declared length decides the budget";
    }
    EXPECT_EQ(server.in_flight.load(), kInFlightQuota - 1000);
}

TEST(WebRoutes, BudgetCountsTheBodyAsItArrives) {
    FakeServer server;
    net::Socket client, peer;
    make_pair(client, peer);
    // The body argument is empty, so request() adds no second Content-Length to the one given
    // here.
    const std::string head = request("POST", "/api/print?printer=Nobody", "Content-Length: 100000\r\n");
    client.send_all(head.data(), head.size());
    client.send_all("0123456789", 10);
    std::thread handler([&] { handle_http_request(server, peer); });
    // The 10 bytes already sent plus these 99990 make up the declared 100000.
    const std::string rest(100000 - 10, 'b');
    client.send_all(rest.data(), 50000);
    // 10 + 50000 bytes have been sent, and the handler counts them on its own thread, so the test
    // polls for up to two seconds. The client then holds back the rest, which keeps the total
    // steady at 50010.
    testing::wait_until([&] { return server.in_flight.load() == 50010; }, std::chrono::seconds(2));
    EXPECT_EQ(server.in_flight.load(), 50010) << "what arrived is counted before the body is complete";
    // Other jobs now take all but 100 bytes of the rest: the body is refused where it passes.
    server.in_flight += kInFlightQuota - 50010 - 100;
    // The total now stands at the quota minus 100 and 49990 bytes follow, so the limit is passed
    // in the middle of the body. The check of the head was made while the budget was empty, so
    // this refusal can come only from the counting during the read.
    client.send_all(rest.data() + 50000, rest.size() - 50000);
    client.shutdown_send();
    const Response r = parse_response(read_all(client));
    handler.join();
    EXPECT_EQ(r.status, 503);
    // Only the share of the other jobs, added above, remains; whatever this request had counted is
    // gone.
    EXPECT_EQ(server.in_flight.load(), kInFlightQuota - 50010 - 100) << "what it held is given back";
    server.in_flight = 0;
    EXPECT_EQ(roundtrip(server, request("POST", "/api/print?printer=Nobody", "", rest)).body, "Unknown printer: Nobody");
    EXPECT_EQ(server.in_flight.load(), 0);
}

TEST(WebPrinters, RecordsAndSafeNames) {
    // Each forbidden character becomes one underscore, and runs are not merged. Outer white space
    // is trimmed and not replaced, which is why the trailing CR LF further down leaves no
    // underscores, while the four control characters between b and c leave four.
    EXPECT_EQ(safe_file_name(L"a\"b*c/d:e<f>g?h\\i|j"), L"a_b_c_d_e_f_g_h_i_j");
    EXPECT_EQ(safe_file_name(L"  \u6253\u5370 x  "), L"\u6253\u5370 x");
    EXPECT_EQ(safe_file_name(L" \t"), L"Printer");
    EXPECT_EQ(safe_file_name(L"a\nb\x1B\x7F\x85\u2067c\r\n"), L"a_b____c");
    // The port token is stricter than the file name: the hyphen, the space and the non-ASCII
    // letter each turn into an underscore.
    EXPECT_EQ(safe_port_token(L"PC-1 \u6253"), L"PC_1__");
    EXPECT_EQ(safe_port_token(L""), L"HOST");

    FakeServer server;
    const auto printers = collect_web_printers(server);
    ASSERT_EQ(printers.size(), 2u);  // the blank entry is not in the snapshot
    const std::wstring host = host_name();
    // Numbers start at 1 and follow the filtered list, so Label gets 2 although it is the third
    // configured entry.
    EXPECT_EQ(printers[0].id, 1u);
    EXPECT_EQ(printers[0].printer_name, L"Office A (spooler)");
    EXPECT_EQ(printers[0].driver_name, L"Drv: X/1");
    // Made from the driver name "Drv: X/1": the colon and the slash are replaced, the inner space
    // stays.
    EXPECT_EQ(printers[0].package_file_name, L"Drv_ X_1.zip");
    EXPECT_EQ(printers[0].raw_port, 9101);
    EXPECT_EQ(printers[0].port_name, L"IP_" + safe_port_token(host) + L"_9101");
    EXPECT_EQ(printers[0].host_name, host);
    EXPECT_FALSE(printers[0].host_ip.empty());
    EXPECT_TRUE(ends_with(printers[0].package_path, L"Drv_ X_1.zip"));
    // A queue that cannot be opened keeps the configured name for printer and driver.
    EXPECT_EQ(printers[1].id, 2u);
    EXPECT_EQ(printers[1].printer_name, L"Label");
    EXPECT_EQ(printers[1].driver_name, L"Label");
    EXPECT_EQ(printers[1].package_file_name, L"Label.zip");
    EXPECT_EQ(printers[1].raw_port, 9103);
}

// The page and the list are kept between requests, yet a configuration change shows on the
// very next request and what the spooler says within the facts' maximum age.
TEST(WebPageCache, ConfigurationChangesShowAtOnceSpoolerFactsOnceOld) {
    FakeServer server;
    const Response first = roundtrip(server, request("GET", "/"));
    ASSERT_EQ(first.status, 200);
    EXPECT_NE(first.body.find("Office A (spooler)"), std::string::npos);
    // Taken after the first request has filled the cache. The fifteen requests that follow cover
    // the page, the list and the download, and none of them may open a queue again.
    const int opens = server.spool.opens();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(roundtrip(server, request("GET", "/")).body, first.body);
        roundtrip(server, request("GET", "/api/printers"));
        roundtrip(server, request("GET", "/download/1.bat"));
    }
    EXPECT_EQ(server.spool.opens(), opens) << "no queue asked again while nothing changed";

    {
        // Kitchen is the fourth configured entry but becomes number 3, because the blank one is
        // skipped; hence the links to /download/3.bat below.
        std::lock_guard<std::mutex> lock(server.mutex);
        server.config.printers[2].printer_name = L"Label <2>";
        server.config.printers.push_back({L"Kitchen", 9104, L"raw"});
    }
    const Response changed = roundtrip(server, request("GET", "/"));
    // The page escapes the angle brackets, while the JSON list checked below carries the name as
    // it is.
    EXPECT_NE(changed.body.find("<h2>Label &lt;2&gt;</h2>"), std::string::npos);
    EXPECT_NE(changed.body.find("<h2>Kitchen</h2>"), std::string::npos);
    EXPECT_NE(changed.body.find("href=\"/download/3.bat\""), std::string::npos);
    EXPECT_EQ(changed.body.find("<h2>Label</h2>"), std::string::npos);
    const Response list = roundtrip(server, request("GET", "/api/printers"));
    EXPECT_NE(list.body.find("Kitchen"), std::string::npos) << list.body;
    EXPECT_NE(list.body.find("Label <2>"), std::string::npos) << list.body;
    EXPECT_EQ(roundtrip(server, request("GET", "/download/3.bat")).status, 200);

    {
        std::lock_guard<std::mutex> lock(server.mutex);
        server.config.language = L"zh-cn";
    }
    EXPECT_NE(roundtrip(server, request("GET", "/")).body.find("lang=\"zh-Hans\""), std::string::npos);

    // A rename in the spooler shows once the facts are older than the maximum age.
    WebPageCache cache(std::chrono::milliseconds(50));
    // This cache is separate from the one behind roundtrip() and has a maximum age of 50 ms, so
    // the test need not wait for the server's own. The first call loads the facts, the second
    // comes before they are old and must still show the former name, and the 80 ms sleep takes
    // them past the limit.
    EXPECT_EQ(cache.current(server)->printers[0].printer_name, L"Office A (spooler)");
    testing::FakePrinter renamed;
    renamed.info.printer_name = L"Office A (renamed)";
    server.spool.add_printer(L"Office A", renamed);
    EXPECT_EQ(cache.current(server)->printers[0].printer_name, L"Office A (spooler)");
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(cache.current(server)->printers[0].printer_name, L"Office A (renamed)");
}

// Many requests at once while the configuration changes: each gets a whole answer of one
// configuration, and once the change is made every later request sees it.
TEST(WebPageCache, ConcurrentRequestsDuringAChange) {
    FakeServer server;
    // With an age of 1 ms the facts also expire again and again during the run, so refreshes
    // overlap with the configuration change.
    WebPageCache cache(std::chrono::milliseconds(1));
    std::atomic<bool> changed{false};
    std::atomic<int> stale_after_change{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // The flag is read before the generation is fetched. The other way round, a thread
                // could fetch the old list, then see the flag set, and count a correct answer as
                // stale.
                const bool after = changed.load();
                const auto generation = cache.current(server);
                // The builder runs against the same generation that is checked afterwards, so a
                // page kept from another configuration would show a different count. Failures are
                // counted in an atomic and judged once, after the join.
                const auto page =
                    generation->answer("page", [&] { return std::to_string(generation->printers.size()); });
                if (*page != std::to_string(generation->printers.size())) ++stale_after_change;
                if (after && generation->printers.size() != 3) ++stale_after_change;
            }
        });
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        server.config.printers.push_back({L"Kitchen", 9104, L"raw"});
    }
    // Set only after the lock is released, so a thread that reads true can rely on the new entry
    // being in place. Three is the expected count: two usable printers plus Kitchen.
    changed = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(stale_after_change.load(), 0);
    EXPECT_EQ(cache.current(server)->printers.size(), 3u);
}

TEST(WebAcceptLoop, ServesConnectionsAndStopsOnInterrupt) {
    testing::ensure_net();
    FakeServer server;
    net::Socket listener;
    std::wstring error;
    // Port 0 lets the system choose a free port, so the test cannot clash with a running server;
    // the real number is read back below.
    ASSERT_TRUE(net::listen_tcp_on("127.0.0.1", 0, listener, error));
    const int port = listener.local_port();
    std::thread loop([&] { http_accept_loop(server, listener); });

    for (int i = 0; i < 3; ++i) {
        net::Socket client;
        ASSERT_TRUE(net::connect_tcp("127.0.0.1", port, 2000, client, error));
        const std::string req = request("GET", "/api/printers");
        // Unlike roundtrip(), the client does not end its stream, so the answer must follow from
        // the blank line after the head.
        client.send_all(req.data(), req.size());
        const Response r = parse_response(read_all(client));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, printers_json({L"Office A", L"Label"}));
    }
    // The flag is set before the interrupt, so a loop woken by it already finds stop_requested()
    // true.
    server.stop = true;
    listener.interrupt();
    loop.join();
    // Workers are detached; each gives its slot back after closing its socket.
    testing::wait_until([&] { return server.active.load() == 0; }, std::chrono::seconds(2));
    // One slot per client and none for the interrupt. The wait above also keeps the server alive
    // until the detached workers have given their slots back.
    EXPECT_EQ(server.acquired.load(), 3);
    EXPECT_EQ(server.active.load(), 0);
}

// The job routes, answered as for a client at `peer` (loopback sockets always come from
// this machine).
Response jobs_roundtrip(FakeServer& server, const std::string& raw, const std::wstring& peer) {
    net::Socket client, other;
    make_pair(client, other);
    client.send_all(raw.data(), raw.size());
    client.shutdown_send();
    {
        // The job handler is called directly in order to pass a made-up client address, so this
        // helper does two steps itself: it reads the head first and closes the socket afterwards,
        // without which read_all() would wait out its silence limit.
        HttpRequest parsed = read_http_head(other, 2000);
        handle_jobs_request(server, other, parsed, peer);
        other.close();
    }
    return parse_response(read_all(client));
}

TEST(JobRoutes, ListIsJsonNewestFirstFilteredAndEscaped) {
    FakeServer server;
    // Job 1 goes through to completed, and job 2 stays pending with no size or type, so the list
    // shows both a full record and one with gaps. The name of job 2 holds a quote, a backslash and
    // a line break, which JSON must escape.
    JobTable& jobs = server.job_table();
    jobs.open(1, L"Office A", L"192.168.1.20");
    jobs.set_bytes(1, 4096);
    jobs.set_type(1, "PostScript");
    jobs.set_phase(1, JobPhase::Processing);
    jobs.set_phase(1, JobPhase::Completed);
    jobs.open(2, L"Label \"x\"\\\n</script>", L"::1");
    EXPECT_EQ(utc_time_text({}), "");
    // 951782400 seconds is a leap day in a century year, which exists because 2000 is divisible by
    // 400. 1798761599 is the last second of 2026, where an error of one would change every field.
    EXPECT_EQ(utc_time_text(JobRecord::Clock::time_point{} + std::chrono::seconds(951782400)), "2000-02-29T00:00:00Z");
    EXPECT_EQ(utc_time_text(JobRecord::Clock::time_point{} + std::chrono::seconds(1798761599)), "2026-12-31T23:59:59Z");

    Response r = roundtrip(server, request("GET", "/api/jobs"));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_NE(r.head.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
    // The expected text stops at the opening quote of the creation time, which differs from run to
    // run.
    const std::size_t second = r.body.find("{\"id\":2,\"printer\":\"Label \\\"x\\\"\\\\\\n</script>\",\"client\":\"::1\","
                                           "\"size\":0,\"type\":\"\",\"state\":\"pending\",\"created\":\"");
    const std::size_t first = r.body.find("{\"id\":1,\"printer\":\"Office A\",\"client\":\"192.168.1.20\",\"size\":4096,"
                                          "\"type\":\"PostScript\",\"state\":\"completed\",\"created\":\"");
    ASSERT_NE(second, std::string::npos) << r.body;
    ASSERT_NE(first, std::string::npos) << r.body;
    EXPECT_LT(second, first) << "newest first";
    EXPECT_EQ(r.body.rfind("{\"jobs\":[", 0), 0u);
    // A record is cut out up to the first closing brace, which works because none of its values
    // contains one.
    const std::string pending = r.body.substr(second, r.body.find('}', second) - second);
    const std::string completed = r.body.substr(first, r.body.find('}', first) - first);
    EXPECT_NE(pending.find("\"processing\":null,\"completed\":null"), std::string::npos) << pending;
    EXPECT_EQ(completed.find("null"), std::string::npos) << completed;
    EXPECT_NE(completed.find("Z\",\"completed\":\""), std::string::npos) << completed;

    // Both %20 and + stand for a space in the query, the name is compared without case, and other
    // parameters are passed over. The 404 rows expect neither job, since an error text carries no
    // records.
    const struct {
        std::string target;
        int status;
        bool office, label;
    } cases[] = {
        {"/api/jobs?printer=Office%20A", 200, true, false},
        {"/api/jobs?x=1&printer=office+a", 200, true, false},
        {"/api/jobs?printer=Nobody", 200, false, false},
        {"/api/jobs?printer=", 200, true, true},
        {"/api/jobsx", 404, false, false},
        {"/api/jobs/abc/cancel", 404, false, false},
        {"/api/jobs/1", 404, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        r = roundtrip(server, request("GET", c.target));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body.find("\"id\":1,") != std::string::npos, c.office) << r.body;
        EXPECT_EQ(r.body.find("\"id\":2,") != std::string::npos, c.label) << r.body;
    }
    r = roundtrip(server, request("HEAD", "/api/jobs"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(roundtrip(server, request("POST", "/api/jobs")).status, 405);
}

TEST(JobRoutes, CancelOnlyFromTheSenderOrThisMachineBeforeTheSpooler) {
    FakeServer server;
    JobTable& jobs = server.job_table();
    // Jobs 1 and 3 are still waiting, while job 2 has begun spooling and can no longer be
    // canceled, which the table answers with 409.
    jobs.open(1, L"Office A", L"192.168.1.20");
    jobs.open(2, L"Office A", L"192.168.1.20");
    ASSERT_TRUE(jobs.begin_spooling(2));
    jobs.open(3, L"Office A", L"192.168.1.20");
    const std::string evil = "Origin: http://evil.example\r\n";
    // The order of the rows matters: job 1 is refused for the method, the client and the origin
    // while it can still be canceled, and only then canceled by its sender. Job 3 is canceled from
    // ::1, which did not send it but is this machine. The 20-digit number does not fit 64 bits and
    // must count as unknown.
    const struct {
        std::string method, target, headers;
        std::wstring peer;
        int status;
    } cases[] = {
        {"GET", "/api/jobs/1/cancel", "", L"192.168.1.20", 405},
        {"POST", "/api/jobs/1/cancel", "", L"192.168.1.99", 403},
        {"POST", "/api/jobs/1/cancel", evil, L"192.168.1.20", 403},
        {"POST", "/api/jobs/9/cancel", "", L"127.0.0.1", 404},
        {"POST", "/api/jobs/99999999999999999999/cancel", "", L"127.0.0.1", 404},
        {"POST", "/api/jobs/2/cancel", "", L"192.168.1.20", 409},
        {"POST", "/api/jobs/1/cancel", "", L"192.168.1.20", 200},
        {"POST", "/api/jobs/3/cancel", "", L"::1", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + wide_to_utf8(c.peer));
        const Response r = jobs_roundtrip(server, request(c.method, c.target, c.headers), c.peer);
        EXPECT_EQ(r.status, c.status) << r.raw;
        if (c.status == 200) {
            EXPECT_EQ(r.body.rfind("{\"id\":", 0), 0u);
        }
    }
    EXPECT_TRUE(jobs.cancel_requested(1));
    EXPECT_FALSE(jobs.cancel_requested(2));
    EXPECT_TRUE(jobs.cancel_requested(3));
    // The cancel flag alone is not enough: begin_spooling() is the step that has to turn the job
    // away.
    EXPECT_FALSE(jobs.begin_spooling(1)) << "a canceled job must not reach the spooler";
    const auto lines = server.log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), L"[job 1] Cancel requested by 192.168.1.20."), lines.end());

    // A configured print token guards cancelling too; the same route reached through the
    // server's request handler (from this machine).
    server.set_token(L"tok");
    jobs.open(4, L"Office A", L"192.168.1.20");
    // The request comes from this machine, which may cancel without being the sender, so the 401
    // is due to the missing token alone. The flag must still be clear afterwards.
    EXPECT_EQ(roundtrip(server, request("POST", "/api/jobs/4/cancel")).status, 401);
    EXPECT_FALSE(jobs.cancel_requested(4));
    EXPECT_EQ(roundtrip(server, request("POST", "/api/jobs/4/cancel", "X-Print-Token: tok\r\n")).status, 200);
    EXPECT_TRUE(jobs.cancel_requested(4));
}


// The printer icons on the web port and the IPP port, whatever the IPP setting: PNGs the
// system's picture decoder reads at their size, transparent around a dark printer body.
TEST(WebRoutes, PrinterIconsArePngsOfTheirSizeOnBothPorts) {
    FakeServer server;
    // The same request goes to both connection handlers, and each size is drawn and checked for
    // both.
    for (const bool ipp_port : {false, true}) {
        for (const int size : kIppIconSizes) {
            SCOPED_TRACE(std::to_string(size) + (ipp_port ? " on the IPP port" : " on the web port"));
            net::Socket client, peer;
            make_pair(client, peer);
            const std::string get = request("GET", ipp_icon_path(size));
            client.send_all(get.data(), get.size());
            client.shutdown_send();
            if (ipp_port) handle_ipp_port_connection(server, peer);
            else handle_http_request(server, peer);
            const Response r = parse_response(read_all(client));
            ASSERT_EQ(r.status, 200) << r.raw.substr(0, 200);
            EXPECT_NE(r.head.find("Content-Type: image/png"), std::string::npos) << r.head;
            int width = 0, height = 0;
            std::string pixels;
            std::wstring error;
            ASSERT_TRUE(draw_label_picture(r.body, width, height, pixels, &error)) << wide_to_utf8(error);
            EXPECT_EQ(width, size);
            EXPECT_EQ(height, size);
            // Pixels are stored row by row with four bytes each. The cast makes the offset
            // calculation run in size_t instead of int.
            auto bgra = [&](int x, int y) { return pixels.substr((std::size_t(y) * width + x) * 4, 4); };
            EXPECT_EQ(bgra(0, 0), std::string("\xff\xff\xff\xff", 4));  // transparent, over white
            // The point is given on a 48-unit grid and scaled: size 48 gives (6, 22), size 96
            // would give (12, 44). Multiplying before dividing keeps the integer arithmetic from
            // rounding 6 / 48 down to zero.
            EXPECT_EQ(bgra(size * 6 / 48, size * 22 / 48), std::string("\x5a\x4e\x44\xff", 4));  // the body
        }
    }
    // A size that is not offered is an unknown path, whereas an offered one with the wrong method
    // is a 405.
    EXPECT_EQ(roundtrip(server, request("GET", "/ipp/icons/printer-64.png")).status, 404);
    EXPECT_EQ(roundtrip(server, request("POST", ipp_icon_path(48))).status, 405);
}

}  // namespace
}  // namespace sg
