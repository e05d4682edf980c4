/*
 * Tests IPP over HTTP from the client's side of real connections. The builders (ipp_request, post,
 * chunked) make the request bytes, Served runs a connection handler on its own thread at the far
 * end of a loopback pair, and read_answer takes one answer at a time off the client socket. The
 * handler's settings come from an IppContext, which has to be set up before Served starts and must
 * outlive it; only its two atomic flags may change while the handler runs. The last test does the
 * same against a whole PrintServer on real ports.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "support/recording_context.h"
#include "support/server_fixture.h"
#include "web/http.h"
#include "web/http_body.h"
#include "web/loopback.h"
#include "web/web_routes.h"

namespace sg {
namespace {

using Clock = std::chrono::steady_clock;
using testing::make_pair;
using testing::read_all;

// Stands in for the server that a connection handler asks for printers, settings and stop signals.
// stop and waiting are atomic because a test sets them while the handler's thread polls them; ipp
// and timeout_ms are plain and so must be set before that thread starts.
class IppContext : public testing::RecordingContext {
public:
    std::vector<PrinterEntry> printers_snapshot() const override {
        return {{L"Office A", 9101, L"raw"}, {L"B\u00fcro 2", 9102, L"auto"}};
    }
    AppConfig config_snapshot() const override {
        AppConfig c;
        c.enable_ipp = ipp;
        return c;
    }
    bool stop_requested() const override { return stop.load(); }
    bool connections_waiting() const override { return waiting.load(); }
    int io_timeout_ms() const override { return timeout_ms; }

    bool ipp = true;
    int timeout_ms = 2000;
    std::atomic<bool> stop{false};
    std::atomic<bool> waiting{false};
};

// A Get-Printer-Attributes request as a client encodes it: version 2.0, the request id, the
// operation attributes, then `document` after end-of-attributes.
std::string ipp_request(std::uint32_t request_id, const std::string& document = "") {
    std::string m = {2, 0, 0, 0x0B};
    // Big-endian, as IPP integers are: id 11 becomes 00 00 00 0B. It lands in bytes 4 to 7, the
    // place Answer::request_id reads in the reply.
    for (int shift = 24; shift >= 0; shift -= 8) m += static_cast<char>((request_id >> shift) & 0xFF);
    m += '\x01';
    // Appends the value tag, then name and value, each after a two-byte big-endian length:
    // "attributes-charset" has 18 letters and is preceded by 00 12. A length above 65535 would
    // lose its upper bits.
    auto attribute = [&m](char tag, const std::string& name, const std::string& value) {
        m += tag;
        m += static_cast<char>(name.size() >> 8);
        m += static_cast<char>(name.size() & 0xFF);
        m += name;
        m += static_cast<char>(value.size() >> 8);
        m += static_cast<char>(value.size() & 0xFF);
        m += value;
    };
    // The order matters: IPP wants the charset first and the natural language second among the
    // operation attributes.
    attribute('\x47', "attributes-charset", "utf-8");
    attribute('\x48', "attributes-natural-language", "en");
    attribute('\x45', "printer-uri", "ipp://127.0.0.1/ipp/print/Office%20A");
    m += '\x03';
    return m + document;
}

// Each line in `headers` must bring its own CR LF. Content-Length is added in any case, so passing
// a Transfer-Encoding yields a head with both, which the refusal table uses.
std::string post(const std::string& path, const std::string& body, const std::string& headers = "",
                 const std::string& version = "HTTP/1.1") {
    return "POST " + path + " " + version + "\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Cuts the body into chunks of `piece` bytes, the last one shorter: 23 bytes by 10 give sizes a, a
// and 3. `piece` must not be 0, or the loop would not advance. An empty body yields just the
// closing zero chunk.
std::string chunked(const std::string& body, std::size_t piece) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); i += piece) {
        const std::string part = body.substr(i, piece);
        char size[20];
        std::snprintf(size, sizeof size, "%zx", part.size());
        out += std::string(size) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// With chunks of ten bytes the first one ends right after the first attribute's tag (8 bytes of
// header, the group tag, the value tag), so the server has to parse attributes across chunk
// boundaries.
std::string post_chunked(const std::string& path, const std::string& body, const std::string& headers = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n" + headers +
           "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, 10);
}

struct Answer {
    int status = 0;  // 0: the connection ended without an answer
    std::string head, body;
    bool closes() const { return find_request_header(head, "Connection") == "close"; }
    std::uint32_t request_id() const {
        // 0 means no id could be read, so the tests use ids from 1 up.
        if (body.size() < 8) return 0;
        std::uint32_t id = 0;
        // Without the cast a byte of 0x80 or more could be sign-extended where char is signed and
        // overwrite the higher bytes.
        for (int i = 4; i < 8; ++i) id = id << 8 | static_cast<unsigned char>(body[i]);
        return id;
    }
};

// One answer framed by its Content-Length, leaving what follows on the socket.
Answer read_answer(net::Socket& socket, int timeout_ms = 5000) {
    socket.set_receive_timeout(timeout_ms);
    Answer a;
    std::string data;
    char c;
    // One byte at a time, so that the loop stops exactly at the blank line and takes nothing of
    // the body or of a pipelined answer behind it.
    while (data.find("\r\n\r\n") == std::string::npos) {
        const net::IoResult r = socket.receive(&c, 1);
        if (r.status != net::IoStatus::Ok) return a;
        data += c;
    }
    a.head = data;
    // In "HTTP/1.1 200 OK" the status is the three characters from offset 9.
    a.status = std::stoi(data.substr(9, 3));
    const long long length = parse_leading_decimal(find_request_header(a.head, "Content-Length"));
    a.body.resize(static_cast<std::size_t>(length));
    // A receive may bring just part of the body. If the connection ends early, the rest stays zero
    // bytes at the announced size.
    for (std::size_t got = 0; got < a.body.size();) {
        const net::IoResult r = socket.receive(&a.body[got], a.body.size() - got);
        if (r.status != net::IoStatus::Ok) break;
        got += r.bytes;
    }
    return a;
}

// The server end of a loopback connection served on a thread, as a connection worker would.
class Served {
public:
    Served(IppContext& server, bool ipp_port = false) {
        make_pair(client, peer_);
        // The thread keeps references to the context and to this object, so the context has to be
        // declared before the Served that uses it; the sockets are paired before the thread
        // starts.
        thread_ = std::thread([this, &server, ipp_port] {
            if (ipp_port)
                handle_ipp_port_connection(server, peer_);
            else
                handle_http_request(server, peer_);
            // A plain field, written before the atomic flag: read it after join(), or once ended
            // is seen true.
            ended_at = Clock::now();
            ended = true;
        });
    }
    // Destroying a joinable std::thread would end the program. The client is still open during
    // this join, so on a kept connection it waits until the handler gives up idling, which is why
    // tests keep timeout_ms short.
    ~Served() { join(); }
    void send(const std::string& bytes) { client.send_all(bytes.data(), bytes.size()); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Whether the server closed its end: the client reads the end of stream.
    bool closed_by_server(int timeout_ms = 5000) {
        client.set_receive_timeout(timeout_ms);
        char c;
        // peer_ lives as long as this object, so an end of stream here is the handler's own doing.
        // A time-out or a further byte counts as not closed.
        return client.receive(&c, 1).status == net::IoStatus::Closed;
    }

    net::Socket client;
    std::atomic<bool> ended{false};
    Clock::time_point ended_at;

private:
    net::Socket peer_;
    std::thread thread_;
};

const std::string kOffice = "/ipp/print/Office%20A";

// The head of a POST of `body` to kOffice whose client waits for "100 Continue" before the body.
std::string waiting_head(const std::string& body) {
    // The body is cut off after the head is built, so Content-Length still announces its full
    // size.
    const std::string whole = post(kOffice, body, "Expect: 100-continue\r\n");
    return whole.substr(0, whole.size() - body.size());
}

TEST(IppHttp, RequestsFollowOneAnotherOnAKeptConnection) {
    IppContext server;
    Served s(server);
    // Length-framed, then chunked with a document after the attributes, then two pipelined
    // in one send: each gets its own answer, in order, with its request id.
    s.send(post(kOffice, ipp_request(1)));
    Answer a = read_answer(s.client);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(find_request_header(a.head, "Content-Type"), "application/ipp");
    EXPECT_EQ(find_request_header(a.head, "Connection"), "keep-alive");
    EXPECT_EQ(a.request_id(), 1u);

    // The 100 document bytes are more than the attributes need; the next request can be answered
    // on this connection only if they are read past first.
    s.send(post_chunked(kOffice, ipp_request(2, std::string(100, 'D'))));
    a = read_answer(s.client);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.request_id(), 2u);
    EXPECT_FALSE(a.closes());

    // The chunked body ends in the middle of what was sent, so whatever the server received beyond
    // it has to be kept as the start of request 4.
    s.send(post_chunked("/ipp/print/b%C3%BCRO%202", ipp_request(3)) + post(kOffice, ipp_request(4)));
    EXPECT_EQ(read_answer(s.client).request_id(), 3u);  // the name matched without case
    EXPECT_EQ(read_answer(s.client).request_id(), 4u);

    // "Connection: close" ends it after the answer.
    s.send(post(kOffice, ipp_request(5), "Connection: close\r\n"));
    a = read_answer(s.client);
    EXPECT_EQ(a.request_id(), 5u);
    EXPECT_TRUE(a.closes());
    EXPECT_TRUE(s.closed_by_server());
}

TEST(IppHttp, Http10KeepsOnlyWhenAsked) {
    IppContext server;
    {
        Served s(server);
        s.send(post(kOffice, ipp_request(7), "", "HTTP/1.0"));
        const Answer a = read_answer(s.client);
        EXPECT_EQ(a.request_id(), 7u);
        EXPECT_TRUE(a.closes());
        EXPECT_TRUE(s.closed_by_server());
    }
    Served s(server);
    s.send(post(kOffice, ipp_request(8), "Connection: Keep-Alive\r\n", "HTTP/1.0"));
    EXPECT_EQ(find_request_header(read_answer(s.client).head, "Connection"), "keep-alive");
    // The wish to keep the connection holds for one request: this one, without the header, is
    // answered and then ends the connection.
    s.send(post(kOffice, ipp_request(9), "", "HTTP/1.0"));
    EXPECT_EQ(read_answer(s.client).request_id(), 9u);
    EXPECT_TRUE(s.closed_by_server());
}

TEST(IppHttp, IdleKeptConnectionsEnd) {
    struct Case {
        const char* name;
        int timeout_ms;
        bool stop, waiting;  // set once the first answer is in
        int at_least_ms, below_ms;
    } cases[] = {
        {"after the idle time", 400, false, false, 350, 3000},
        {"at once when the server stops", 20000, true, false, 0, 1500},
        {"at once when another connection waits for a slot", 20000, false, true, 0, 1500},
    };
    // The 20 s time-out in the flag cases makes an end within 1.5 s attributable to the flag. In
    // the first case 350 ms is accepted for 400, because the client starts its clock after reading
    // the answer, a little later than the server starts idling.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IppContext server;
        server.timeout_ms = c.timeout_ms;
        Served s(server);
        s.send(post(kOffice, ipp_request(1)));
        EXPECT_EQ(read_answer(s.client).status, 200);
        const auto answered = Clock::now();
        if (c.stop) server.stop = true;
        if (c.waiting) server.waiting = true;
        // Waits longer than the 20 s idle time, so that a server ignoring its flag fails on the
        // measured time below.
        EXPECT_TRUE(s.closed_by_server(30000));
        // ended_at may be read only once the thread is done.
        s.join();
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(s.ended_at - answered).count();
        EXPECT_GE(idle, c.at_least_ms);
        EXPECT_LT(idle, c.below_ms);
    }
}

TEST(IppHttp, ContinueOnlyForAnAcceptedHead) {
    IppContext server;
    Served s(server);
    const std::string body = ipp_request(11);
    s.send(waiting_head(body));
    // The client sends nothing more until it has leave.
    const Answer interim = read_answer(s.client);
    EXPECT_EQ(interim.status, 100);
    EXPECT_EQ(interim.head, "HTTP/1.1 100 Continue\r\n\r\n");
    s.send(body);
    Answer a = read_answer(s.client);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.request_id(), 11u);

    // A head naming no printer gets its final answer at once, and the body is never asked for.
    s.send("POST /ipp/print/Nobody HTTP/1.1\r\nHost: x\r\nContent-Type: application/ipp\r\nExpect: 100-continue\r\n"
           "Transfer-Encoding: chunked\r\n\r\n");
    a = read_answer(s.client);
    // The refusal arrives although no body was sent. The connection cannot be kept, since the
    // server could not tell whether the next bytes are that body or a new request.
    EXPECT_EQ(a.status, 404);
    EXPECT_TRUE(a.closes());
    EXPECT_TRUE(s.closed_by_server());
}

// A client may send the head with the first part of its body and wait for leave before the
// rest (a common print client does so with the document): it must not wait out its time for it.
TEST(IppHttp, ContinueWhenPartOfTheBodyCameWithTheHead) {
    IppContext server;
    Served s(server);
    const std::string body = ipp_request(12);
    s.send(waiting_head(body) + body.substr(0, 10));
    // One second is less than the context's 2 s time-out, so a server that first waited for more
    // of the body would fail here.
    EXPECT_EQ(read_answer(s.client, 1000).status, 100);
    s.send(body.substr(10));
    const Answer a = read_answer(s.client);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.request_id(), 12u);
}

TEST(IppHttp, ADocumentLeftUnreadEndsTheConnectionOnceItStopsComing) {
    IppContext server;
    server.timeout_ms = 20000;
    Served s(server);
    // The message, then a document that trickles on: the answer does not wait for its end.
    const std::string message = ipp_request(21);
    // Written by hand because post_chunked would add the closing zero chunk, and this body has to
    // stay open.
    std::string head = "POST " + kOffice +
                       " HTTP/1.1\r\nContent-Type: application/ipp\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", message.size());
    s.send(head + size + message + "\r\n");
    std::atomic<bool> done{false};
    // Sends on the socket while the main thread receives from it. Once the server has closed,
    // failed sends are simply ignored until done is set.
    std::thread trickle([&] {
        while (!done) {
            s.send("1\r\nD\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    // The checks up to the join are EXPECT and not ASSERT: an early return would destroy the
    // running thread object and end the program.
    const auto start = Clock::now();
    const Answer a = read_answer(s.client, 10000);
    EXPECT_EQ(a.request_id(), 21u);
    EXPECT_TRUE(a.closes());
    EXPECT_TRUE(s.closed_by_server());
    // Five seconds is far below the 20 s time-out, and the document is still coming at this point,
    // so neither its end nor the idle time can have closed the connection.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    done = true;
    trickle.join();
}

TEST(IppHttp, RoutesAndRefusals) {
    struct Case {
        const char* name;
        std::string request;
        int status;
        bool closes;
        bool ipp_port = false;
        bool ipp = true;
    };
    const std::string plain_get = "GET " + kOffice + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // In "Office%0AA" the escape is %0A and the last A a plain letter; "Office%2" stops after one
    // hex digit. Refusals that leave a body unread close the connection, as its bytes would be
    // taken for the next request, whereas the PUT with length 0 leaves nothing behind and is kept.
    const std::vector<Case> cases = {
        {"unknown printer", post("/ipp/print/Nobody", ipp_request(1)), 404, true},
        {"no printer name", post("/ipp/print/", ipp_request(1)), 404, true},
        {"malformed escape", post("/ipp/print/Office%2", ipp_request(1)), 404, true},
        {"escaped control byte", post("/ipp/print/Office%0AA", ipp_request(1)), 404, true},
        {"plus is no space", post("/ipp/print/Office+A", ipp_request(1)), 404, true},
        {"query ignored", post(kOffice + "?x=1", ipp_request(1)), 200, false},
        {"GET goes to the setup page, bodiless so kept", plain_get, 302, false},
        {"PUT", "PUT " + kOffice + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, false},
        {"not application/ipp", "POST " + kOffice + " HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc",
         415, true},
        {"type parameters ignored",
         "POST " + kOffice + " HTTP/1.1\r\nContent-Type: Application/IPP; charset=x\r\nContent-Length: " +
             std::to_string(ipp_request(1).size()) + "\r\n\r\n" + ipp_request(1),
         200, false},
        {"gzip coding",
         "POST " + kOffice + " HTTP/1.1\r\nContent-Type: application/ipp\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         501, true},
        {"length and chunked at once", post(kOffice, "abc", "Transfer-Encoding: chunked\r\n"), 400, true},
        {"length not digits", "POST " + kOffice + " HTTP/1.1\r\nContent-Type: application/ipp\r\nContent-Length: 3x\r\n\r\n",
         400, true},
        {"length over the limit",
         "POST " + kOffice + " HTTP/1.1\r\nContent-Type: application/ipp\r\nContent-Length: 999999999999\r\n\r\n", 413,
         true},
        {"malformed chunk: answered, then closed",
         "POST " + kOffice + " HTTP/1.1\r\nContent-Type: application/ipp\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         200, true},
        {"IPP port: GET / to the setup page", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 302, true, true},
        {"IPP port: the setup page's routes are not here", "GET /api/printers HTTP/1.1\r\nHost: x\r\n\r\n", 404, true,
         true},
        {"IPP port: IPP", post(kOffice, ipp_request(1)), 200, false, true},
        {"IPP off: the web port knows no such page", plain_get, 404, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IppContext server;
        server.ipp = c.ipp;
        // Bounds the wait in Served's destructor for the cases whose connection is kept.
        server.timeout_ms = 300;
        Served s(server, c.ipp_port);
        s.send(c.request);
        const Answer a = read_answer(s.client);
        EXPECT_EQ(a.status, c.status) << a.head;
        EXPECT_EQ(a.closes(), c.closes) << a.head;
        if (c.status == 302) {
            // The requests say "Host: x", so the address in Location does not come from that
            // header.
            EXPECT_EQ(find_request_header(a.head, "Location"), "http://127.0.0.1/");
        }
        if (c.closes) {
            EXPECT_TRUE(s.closed_by_server());
        }
    }
}

// The IPP port of a running server: its own listener beside the web port, IPP on both, a
// port taken by another program costing only itself, and a stop ending kept connections.
TEST(IppPort, ServesIppBesideTheWebPortAndStopsKeptConnections) {
    testing::ServerFixture fx(20000);
    AppConfig config = fx.config_with({{L"Office A", testing::free_port(), L"raw"}});
    config.enable_ipp = true;
    config.ipp_port = testing::free_port();
    PrintServer& server = fx.make_server(config);
    ASSERT_TRUE(server.start()) << fx.log.dump();
    EXPECT_EQ(server.bound_ipp_port(), config.ipp_port);
    EXPECT_TRUE(fx.log.contains(format_message(L"Listening on IPP %d", config.ipp_port))) << fx.log.dump();

    std::vector<net::Socket> kept;
    for (const int port : {config.web_port, config.ipp_port}) {
        SCOPED_TRACE(port);
        net::Socket client;
        std::wstring error;
        ASSERT_TRUE(net::connect_tcp("127.0.0.1", port, 2000, client, error));
        // A second answer on the same socket shows that the connection was kept after the first.
        for (std::uint32_t id = 1; id <= 2; ++id) {
            const std::string request = post(kOffice, ipp_request(id));
            client.send_all(request.data(), request.size());
            const Answer a = read_answer(client);
            EXPECT_EQ(a.status, 200);
            EXPECT_EQ(a.request_id(), id);
        }
        // Moved out of the loop so that the connection stays open and is still held when the
        // server stops.
        kept.push_back(std::move(client));
    }
    // Two idle kept connections hold their slots; a stop must not wait out the 20 s idle time.
    const auto start = Clock::now();
    server.stop();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    for (auto& client : kept) {
        char c;
        client.set_receive_timeout(2000);
        EXPECT_EQ(client.receive(&c, 1).status, net::IoStatus::Closed);
    }
    EXPECT_EQ(server.bound_ipp_port(), 0);

    // Another program on the IPP port: logged, and the rest of the server runs.
    net::Socket holder;
    std::wstring error;
    // This works only after stop() has released the port.
    ASSERT_TRUE(net::listen_tcp(net::Family::V4, config.ipp_port, holder, error));
    // Cleared so that the check below sees lines of the second start alone.
    fx.log.clear();
    ASSERT_TRUE(server.start()) << fx.log.dump();
    // Just the start of the message is matched; the reason after the colon is left open.
    EXPECT_TRUE(fx.log.contains(format_message(L"IPP server could not bind to port %d: ", config.ipp_port)))
        << fx.log.dump();
    EXPECT_EQ(server.bound_ipp_port(), 0);
    EXPECT_GT(server.bound_web_port(), 0);
    server.stop();
}

}  // namespace
}  // namespace sg
