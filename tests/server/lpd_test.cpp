#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "server/lpd.h"
#include "support/server_fixture.h"
#include "support/wait_until.h"

namespace sg {
namespace {

using namespace std::chrono_literals;
using testing::ServerFixture;

// The fixed seed makes the bytes the same on every run, so a mismatch can be reproduced. Any byte
// value can occur, zero and line feed included, which shows that job data is not treated as text.
std::string random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// One loopback client of the LPD port.
struct Client {
    // The constructor gives this socket time-outs of 10 s, longer than the 2 s and 4 s time-outs
    // of the servers whose silence handling is tested, so the server gives up first and its answer
    // can still be read.
    net::Socket s;
    explicit Client(int port) {
        std::wstring error;
        EXPECT_TRUE(net::connect_tcp("127.0.0.1", port, 5000, s, error)) << wide_to_utf8(error);
        s.set_receive_timeout(10000);
        s.set_send_timeout(10000);
    }
    void send(const std::string& bytes) {
        // Goes out in pieces of at most 1 MiB: 3 MiB and one byte take four sends. An empty string
        // sends nothing.
        for (std::size_t off = 0; off < bytes.size(); off += 1 << 20) {
            const std::size_t n = std::min<std::size_t>(1 << 20, bytes.size() - off);
            ASSERT_EQ(s.send_all(bytes.data() + off, n).status, net::IoStatus::Ok);
        }
    }
    // Everything up to the server's close.
    std::string read_all() {
        std::string out;
        char buf[4096];
        for (;;) {
            const net::IoResult r = s.receive(buf, sizeof buf);
            // Any status but Ok ends the loop, the client's own receive time-out included. Where a
            // test must tell a close from silence, it measures the elapsed time as well.
            if (r.status != net::IoStatus::Ok) break;
            out.append(buf, r.bytes);
        }
        return out;
    }
    // One answer byte; -1 when the server closed (or went silent) instead.
    int read_byte() {
        char c;
        const net::IoResult r = s.receive(&c, 1);
        // The cast keeps a byte of 0xFF at 255; as a signed char it would become -1 and look like
        // a close.
        return r.status == net::IoStatus::Ok ? static_cast<unsigned char>(c) : -1;
    }
};

// A server with two printers and LPD on, on the fake spooler.
struct Lpd : ::testing::Test {
    ServerFixture f{2000};
    int office_port = 0, label_port = 0, lpd_port = 0;

    void SetUp() override {
        f.spooler.add_printer(L"Office Printer");
        f.spooler.add_printer(L"Label");
        office_port = testing::free_port();
        label_port = testing::free_port();
        lpd_port = testing::free_port();
        AppConfig c = f.config_with({{L"Office Printer", office_port, L"raw"}, {L"Label", label_port, L"raw"}});
        c.enable_lpd = true;
        c.lpd_port = lpd_port;
        ASSERT_TRUE(f.make_server(c).start()) << f.log.dump();
        ASSERT_TRUE(f.log.contains(format_message(L"The LPD listener is active on port %d.", lpd_port))) << f.log.dump();
    }

    // Waits until `n` documents were printed and returns them.
    std::vector<testing::FakeDocument> documents(std::size_t n) {
        // The result of the wait is ignored, so a shortage shows up in the caller's size check.
        // With n = 0 the wait ends at once, and the call becomes a short pause before checking
        // that nothing was printed.
        testing::wait_until([&] { return f.spooler.documents().size() >= n; }, 20s);
        std::this_thread::sleep_for(50ms);  // and no more than that
        return f.spooler.documents();
    }
};

TEST_F(Lpd, NamedQueueJobWithDataLengthReceivesExactlyThatMany) {
    // A dialect job is the command byte 1, the queue name, a zero byte, control lines up to an
    // empty one, then the data. The line "l 1234" gives the data length.
    const std::string data = random_bytes(1234);
    Client c(lpd_port);
    // Blanks, other case and a CR around the name; bytes after the 1234 are not part of the job.
    c.send(std::string("\x01  office printer\r", 18) + '\0' + "Hhost\nPuser\nl 1234\n\n" + data + "TRAILING");
    EXPECT_EQ(c.read_byte(), 0x00);
    const auto docs = documents(1);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].printer, L"Office Printer");
    EXPECT_EQ(docs[0].bytes, data);
    // The port in this line is the printer's raw port and not the LPD port: the job came in
    // through the raw intake by way of the relay.
    EXPECT_TRUE(f.log.contains(format_message(L"Client connected: 127.0.0.1 -> Office Printer:%d", office_port)));
}

TEST_F(Lpd, JobWithoutUsableLengthRunsToTheClientsClose) {
    // Five ways to have no usable length: zero, digits followed by a letter, no such line, another
    // letter, and two blanks before the number. In all five the data has to run to the end of the
    // stream.
    for (const char* control : {"l 0\n", "l 12a\n", "Hhost\n", "x 55\n", "l  12\n"}) {
        SCOPED_TRACE(control);
        // The rounds share one server, so documents are counted from what is already there. The
        // count is also the seed, which gives each round its own data and keeps an old document
        // from passing for the new one.
        const std::size_t before = f.spooler.documents().size();
        const std::string data = random_bytes(70000, static_cast<unsigned>(before));
        Client c(lpd_port);
        c.send(std::string("\x01Label") + '\0' + control + "\n" + data);
        // Closes only the sending side. The server sees the end of the job, while the client can
        // still read the answer.
        c.s.shutdown_send();
        EXPECT_EQ(c.read_byte(), 0x00);
        const auto docs = documents(before + 1);
        ASSERT_EQ(docs.size(), before + 1);
        EXPECT_EQ(docs.back().printer, L"Label");
        EXPECT_EQ(docs.back().bytes, data);
    }
}

TEST_F(Lpd, ASilentClientsJobEndsAtTheTimeOutAndPrints) {
    // No length and no close: the time-out ends the job, which must still reach the printer
    // whole although the relay to the raw port was silent just as long.
    const std::string data = random_bytes(100000, 9);
    Client c(lpd_port);
    c.send(std::string("\x01Label") + '\0' + "Hhost\n\n" + data);
    EXPECT_EQ(c.read_byte(), 0x00);
    const auto docs = documents(1);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].bytes, data);
    // The raw intake must not have ended the relayed job by its own time-out, although no byte
    // came for as long as the LPD side waited.
    EXPECT_FALSE(f.log.contains(L"Receive timeout")) << f.log.dump();
}

TEST_F(Lpd, FirstQueueCommandRelaysEveryFollowingByte) {
    // The data starts with a second byte 2. Only the first is the command, so the document must
    // still begin with the other one.
    const std::string data = std::string("\x02") + random_bytes(3 << 20);
    Client c(lpd_port);
    c.send(std::string("\x02") + data);
    c.s.shutdown_send();
    EXPECT_EQ(c.read_byte(), 0x00);
    const auto docs = documents(1);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].printer, L"Office Printer");
    EXPECT_EQ(docs[0].bytes, data);
}

TEST_F(Lpd, AnswersOfTheOtherCommands) {
    // The reply is everything the server sends before it closes. An empty reply therefore means a
    // close without an answer, which differs from a refusal with byte 1.
    struct Case {
        const char* what;
        std::string request;
        std::string reply;
    } cases[] = {
        {"state of a known queue", std::string("\x03OFFICE printer") + '\0',
         std::string(1, '\0') + "000001 Office Printer spoolgate 0 Jan 01 00:00 0\n"},
        {"state of an unknown queue", std::string("\x03Nowhere") + '\0', "\x01"},
        {"job for an unknown queue", std::string("\x01Nowhere") + '\0' + "l 3\n\nabc", "\x01"},
        {"remove jobs", std::string("\x05Label") + '\0' + "user" + '\0' + "1" + '\0', std::string(1, '\0')},
        {"queue list", "\x06", std::string(1, '\0') + "Office Printer\nLabel\n"},
        {"command 4", std::string("\x04Label") + '\0', ""},
        {"unknown command", "\x09whatever", ""},
        {"text field of 1024 bytes", std::string("\x03") + std::string(1024, 'a') + '\0', ""},
        {"field ended by the close", "\x03Label", ""},
        {"control text ended by the close", std::string("\x01Label") + '\0' + "Hhost\n", ""},
        {"length over the job limit", std::string("\x01Label") + '\0' + "l 268435457\n\n", "\x01"},
    };
    // A connection of its own for each case, since the reply is read up to the close. The length
    // 268435457 is one byte more than 256 MiB and is refused before any data is sent.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Client c(lpd_port);
        c.send(k.request);
        c.s.shutdown_send();
        EXPECT_EQ(c.read_all(), k.reply);
    }
    // A field of exactly 1023 bytes is still a name (of no queue).
    Client c(lpd_port);
    // Together with the 1024-byte case above this fixes the limit: 1023 bytes are looked up and
    // answered with 1 as an unknown queue, one more closes the connection without an answer.
    c.send(std::string("\x03") + std::string(1023, 'a') + '\0');
    EXPECT_EQ(c.read_all(), "\x01");
    EXPECT_TRUE(documents(0).empty());
}

TEST_F(Lpd, JobsCutShortOrTooLargePrintNothing) {
    // Whatever arrived of a job with a count is never printed when the count is not
    // reached, however the client ends, and the client is told.
    struct Case {
        const char* what;
        std::vector<std::string> steps;  // sent one after another, each answered but the last
        bool reset;                      // end by a reset instead of the end of the stream
        std::wstring line;
    } cases[] = {
        {"dialect, end of stream", {std::string("\x01Label") + '\0' + "l 1048576\n\n" + random_bytes(600 * 1024)},
         false, L"LPD job from 127.0.0.1 was discarded: its data file ended after 614400 of 1048576 bytes."},
        {"standard, end of stream", {"\x02Label\n", "\x03" "2000 dfA001client\n", random_bytes(1000)}, false,
         L"its data file ended after 1000 of 2000 bytes."},
        {"standard, reset", {"\x02Label\n", "\x03" "1000 dfA001client\n", random_bytes(100)}, true,
         L"its data file ended after 100 of 1000 bytes."},
        {"dialect without a length, one byte over the job limit",
         {std::string("\x02") + random_bytes(static_cast<std::size_t>(kLpdJobLimit) + 1)}, false,
         L"Job from 127.0.0.1 exceeded the 256 MiB limit and was discarded."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Client c(lpd_port);
        // The steps before the last must be accepted with 0, so that the failure comes from the
        // data alone. Cases with a single step skip this loop.
        for (std::size_t i = 0; i + 1 < k.steps.size(); ++i) {
            c.send(k.steps[i]);
            EXPECT_EQ(c.read_byte(), 0);
        }
        c.send(k.steps.back());
        // After a reset there is no connection left to answer on, so for that case the log line is
        // the only evidence.
        if (k.reset) {
            c.s.abort_close();
        } else {
            c.s.shutdown_send();
            EXPECT_EQ(c.read_all(), "\x01");
        }
        EXPECT_TRUE(f.log.wait_for(k.line)) << f.log.dump();
    }
    EXPECT_TRUE(documents(0).empty());
    // The raw intake logs "Received" with the size for a job it has taken in. The line must be
    // missing here: a job cut short may not pass as a shorter complete one.
    EXPECT_FALSE(f.log.contains(L"Received ")) << f.log.dump();
}

TEST_F(Lpd, AnswerSaysWhetherTheSpoolerTookTheJob) {
    // The driver package thread opens the printers too: let it finish first.
    ASSERT_TRUE(f.log.wait_for(L"Driver package skipped for Label")) << f.log.dump();
    // One failure at the start of printing and one at the very end. The second shows that the
    // answer waits until the document is finished, since an answer sent after the last data byte
    // would already have been 0.
    for (const auto step : {testing::SpoolStep::Open, testing::SpoolStep::EndDocument}) {
        f.spooler.fail_at(step);
        Client c(lpd_port);
        c.send(std::string("\x01Label") + '\0' + "l 3\n\nabc");
        EXPECT_EQ(c.read_all(), "\x01") << static_cast<int>(step);
    }
    EXPECT_TRUE(f.log.contains(L"OpenPrinter failed for Label: injected failure")) << f.log.dump();
    Client c(lpd_port);
    c.send(std::string("\x01Label") + '\0' + "l 3\n\nabc");
    EXPECT_EQ(c.read_all(), std::string(1, '\0'));
}

// A fault skips the destructors of the faulting frames (see the raw intake's test): under the
// leak checker the rounds run in a child process that ends without the exit-time check.
void lpd_fault_rounds(Lpd& t) {
    // Each round lets the spooler fault during a write, so the fault strikes while the connection
    // holds its slot and its bytes. The job after the loop then shows that slots were given back.
    auto& f = t.f;
    // More faults than one address has slots: a fault that kept its slot would leave none.
    for (int i = 1; i <= kMaxPeerRawSlots + 1; ++i) {
        f.spooler.crash_at_next_write();
        Client c(t.lpd_port);
        c.send(std::string("\x01Label") + '\0' + "l 3\n\nabc");
        EXPECT_EQ(c.read_all(), "");
        ASSERT_TRUE(f.log.wait_for(L"LPD connection handler crashed with structured exception 0x")) << f.log.dump();
        // The same text is in the log from earlier rounds, so only the count shows that round i
        // logged its own line.
        testing::wait_until([&] { return f.log.count(L"handler crashed") >= i; }, 5s);
        ASSERT_EQ(f.log.count(L"LPD connection handler crashed"), i) << f.log.dump();
    }
    Client d(t.lpd_port);
    d.send(std::string("\x01Label") + '\0' + "l 3\n\nxyz");
    EXPECT_EQ(d.read_all(), std::string(1, '\0'));
    const auto docs = f.spooler.documents();
    ASSERT_FALSE(docs.empty());
    EXPECT_EQ(docs.back().bytes, "xyz");
    // The answer can reach the client before the server has given the bytes back, hence the wait
    // ahead of the check.
    testing::wait_until([&] { return f.server->in_flight_bytes().load() == 0; }, 2s);
    EXPECT_EQ(f.server->in_flight_bytes().load(), 0);
    f.server->stop();
}

TEST_F(Lpd, AFaultInsideAConnectionIsLoggedAndGivesBackWhatItHeld) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test anew in a fresh process instead of forking one whose
    // threads are gone. Failed expectations inside it reach the parent only through the exit code:
    // 1 if there was one, 0 otherwise.
    EXPECT_EXIT(
        {
            lpd_fault_rounds(*this);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
#else
    lpd_fault_rounds(*this);
#endif
}

TEST_F(Lpd, ControlLinesAreCutAtTheirLimitAndTheTextAtItsOwn) {
    // A 1500-byte line is cut at 1023 bytes; its remainder "l 5" is the next line.
    Client a(lpd_port);
    // N and 1022 further letters make 1023 bytes, so the cut falls right before "l 5". That
    // remainder sets the length to 5: "hello" is printed and "+rest" is left out.
    a.send(std::string("\x01Label") + '\0' + "N" + std::string(1022, 'n') + "l 5\n\nhello+rest");
    EXPECT_EQ(a.read_byte(), 0x00);
    auto docs = documents(1);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].bytes, "hello");

    // 65 lines of 1023 bytes pass 65,536 bytes of control text: closed without an answer.
    Client b(lpd_port);
    std::string control;
    // The 65th line is the one that goes over: 64 times 1023 is 65,472, 65 times 1023 is 66,495,
    // line feeds left aside.
    for (int i = 0; i < 65; ++i) control += std::string(1023, 'N') + "\n";
    b.send(std::string("\x01Label") + '\0' + control + "\n");
    b.s.shutdown_send();
    EXPECT_EQ(b.read_all(), "");
    // The one document is the first client's; the second client added none.
    EXPECT_EQ(documents(1).size(), 1u);
}

TEST_F(Lpd, TwoJobsAtOnceAreBothRelayed) {
    const std::string one = random_bytes(2 << 20, 1), two = random_bytes(2 << 20, 2);
    Client a(lpd_port), b(lpd_port);
    // Both jobs stop halfway before either is completed, so the two are open at the same time. A
    // service that took one job after another would have to wait on a with b's data pending.
    a.send(std::string("\x01Office Printer") + '\0' + "l 2097152\n\n" + one.substr(0, 1 << 20));
    b.send(std::string("\x01Office Printer") + '\0' + "l 2097152\n\n" + two.substr(0, 1 << 20));
    a.send(one.substr(1 << 20));
    b.send(two.substr(1 << 20));
    EXPECT_EQ(a.read_byte(), 0x00);
    EXPECT_EQ(b.read_byte(), 0x00);
    auto docs = documents(2);
    ASSERT_EQ(docs.size(), 2u);
    std::vector<std::string> got{docs[0].bytes, docs[1].bytes};
    // Jobs that run side by side may finish in either order, so both lists are sorted before they
    // are compared.
    std::sort(got.begin(), got.end());
    std::vector<std::string> sent{one, two};
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(got, sent);
    EXPECT_EQ(f.log.count(format_message(L"Client connected: 127.0.0.1 -> Office Printer:%d", office_port)), 2);
}

TEST_F(Lpd, DialectJobsThatLookLikeAStandardLine) {
    // All data, sent at once: the first line naming a queue does not make it a standard client.
    struct Case {
        const char* what;
        std::string data;
    } cases[] = {
        {"starts with a queue's line", "Label\n" + random_bytes(5000, 4)},
        {"is only a queue's line", "Label\n"},
        {"starts with another line", "%!PS-Adobe-3.0\nshowpage\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const std::size_t before = f.spooler.documents().size();
        Client c(lpd_port);
        // Command byte 2 carries no queue name in the dialect, so the job goes to the first queue,
        // Office Printer, even where its data begins with the name of the other one.
        c.send("\x02" + k.data);
        c.s.shutdown_send();
        EXPECT_EQ(c.read_all(), std::string(1, '\0'));
        const auto docs = documents(before + 1);
        ASSERT_EQ(docs.size(), before + 1);
        EXPECT_EQ(docs.back().printer, L"Office Printer");
        EXPECT_EQ(docs.back().bytes, k.data);
    }
}

TEST(LpdStop, AStopCutsAJobStillArrivingAndNothingPrints) {
    // A time-out of 20 s, so that the job is ended by the stop and not by silence. The grace of
    // 200 ms is far too short for the 900 bytes that never come.
    ServerFixture f{20000};
    f.stop_grace_ms = 200;
    f.spooler.add_printer(L"Label");
    AppConfig config = f.config_with({{L"Label", testing::free_port(), L"raw"}});
    config.enable_lpd = true;
    config.lpd_port = testing::free_port();
    ASSERT_TRUE(f.make_server(config).start()) << f.log.dump();
    Client c(config.lpd_port);
    c.send(std::string("\x01Label") + '\0' + "l 1000\n\n" + random_bytes(100));
    // Stopping earlier could cut the connection before the job had reached the raw intake, and the
    // discard line expected below would not be written.
    ASSERT_TRUE(f.log.wait_for(L"Client connected: 127.0.0.1 -> Label")) << f.log.dump();
    f.server->stop();
    EXPECT_EQ(c.read_byte(), -1);  // no answer: the connection was cut
    EXPECT_TRUE(f.log.contains(L"Job from 127.0.0.1 was discarded: the server stopped before the job was complete (100 "
                               L"bytes received).")) << f.log.dump();
    EXPECT_TRUE(f.spooler.documents().empty());
}

TEST(LpdTimeOut, ASmallJobWithoutALineFeedEndsAtOneTimeOut) {
    // The look-ahead for a standard line waits out the silence once; the job is not then
    // given a second time-out of its own.
    ServerFixture f{4000};
    f.spooler.add_printer(L"Label");
    AppConfig config = f.config_with({{L"Label", testing::free_port(), L"raw"}});
    config.enable_lpd = true;
    config.lpd_port = testing::free_port();
    ASSERT_TRUE(f.make_server(config).start()) << f.log.dump();
    Client c(config.lpd_port);
    const auto t0 = std::chrono::steady_clock::now();
    c.send("\x02small job");
    EXPECT_EQ(c.read_byte(), 0);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, 6s);  // one time-out is 4 s, two would be 7 s and more
    // Read without waiting: the answer 0 is sent after the spooler has taken the job, so the
    // document must be there already.
    ASSERT_EQ(f.spooler.documents().size(), 1u);
    EXPECT_EQ(f.spooler.documents()[0].bytes, "small job");
}

// Each server owns its listener, queues and connection count: starting or stopping one
// leaves the other's LPD as it was.
TEST(LpdServers, TwoServersInOneProcessRunLpdSideBySide) {
    // Each side has a fixture of its own, with its own spooler, log and ports. The LPD port is
    // picked when the array is built, before either server starts.
    struct Side {
        ServerFixture f{4000};
        std::wstring printer;
        int lpd_port = testing::free_port();
    } sides[2];
    sides[0].printer = L"Office";
    sides[1].printer = L"Label";
    for (Side& s : sides) {
        s.f.spooler.add_printer(s.printer);
        AppConfig config = s.f.config_with({{s.printer, testing::free_port(), L"raw"}});
        config.enable_lpd = true;
        config.lpd_port = s.lpd_port;
        ASSERT_TRUE(s.f.make_server(config).start()) << s.f.log.dump();
    }
    auto queues_of = [](int port) {
        Client c(port);
        c.send("\x06");
        return c.read_all();
    };
    // Returns the answer byte. Waiting for it also fixes the order of the documents, because the
    // next job is not sent until the previous one has been answered.
    auto print = [](int port, const std::string& data) {
        Client c(port);
        c.send("\x02" + data);
        c.s.shutdown_send();
        return c.read_byte();
    };
    for (Side& s : sides) {
        EXPECT_EQ(queues_of(s.lpd_port), std::string(1, '\0') + wide_to_utf8(s.printer) + "\n");
        EXPECT_EQ(print(s.lpd_port, "for " + wide_to_utf8(s.printer)), 0);
    }
    // The second server stops while the first goes on. Its queue list and another job must work as
    // before, which fails if the two share a listener or a queue table.
    sides[1].f.server->stop();
    EXPECT_EQ(queues_of(sides[0].lpd_port), std::string(1, '\0') + "Office\n");
    EXPECT_EQ(print(sides[0].lpd_port, "after the other stopped"), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sides[0].f.spooler.documents().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const auto a = sides[0].f.spooler.documents();
    const auto b = sides[1].f.spooler.documents();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].bytes, "for Office");
    EXPECT_EQ(a[1].bytes, "after the other stopped");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].bytes, "for Label");
}

// ---------------------------------------------------------------------------------------
// Standard (RFC 1179) clients on the same port

struct RfcClient : Client {
    using Client::Client;
    // Sends a subcommand line or file and returns the acknowledgement.
    int step(const std::string& bytes) {
        // A standard client may not run ahead: it sends one piece and waits for its answer. A
        // result of -1 means the server closed, or stayed silent for 10 s.
        send(bytes);
        return read_byte();
    }
    void send_file(char sub, const std::string& name, const std::string& content, bool acked = true) {
        // Two exchanges make up a file. The first is a line with the subcommand byte, the size and
        // the name; the second is the content with a closing zero byte, which the size does not
        // count. For "first" the line says 5 and six bytes follow.
        EXPECT_EQ(step(std::string(1, sub) + std::to_string(content.size()) + " " + name + "\n"), 0);
        if (acked) {
            EXPECT_EQ(step(content + std::string(1, '\0')), 0);
        }
    }
};

// Holds one print line, "ldfA001client"; the other lines do not add copies. Tests whose data file
// has another name use it too and still expect that file to print.
const std::string kControl = "Hclient\nPuser\nJreport\nldfA001client\nUdfA001client\nNreport.pdf\n";

TEST_F(Lpd, StandardClientJobPrintsItsDataFileOnly) {
    const std::string data = random_bytes(1 << 20, 3);
    RfcClient c(lpd_port);
    EXPECT_EQ(c.step("\x02Office Printer\n"), 0);
    c.send_file('\x02', "cfA001client", kControl);
    c.send_file('\x03', "dfA001client", data);
    c.s.shutdown_send();
    // The answers were all read inside the steps, so nothing may be left before the close. A stray
    // extra byte would fail here.
    EXPECT_EQ(c.read_all(), "");
    const auto docs = documents(1);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].printer, L"Office Printer");
    EXPECT_EQ(docs[0].bytes, data);
}

TEST_F(Lpd, StandardClientVariants) {
    // Data before control: the data files wait for the control file. An abort drops what
    // came before it; a connection that ends without a control file prints nothing.
    RfcClient c(lpd_port);
    // The queue name is matched without regard to case; the check on docs[0].printer below expects
    // the configured spelling.
    EXPECT_EQ(c.step("\x02label\n"), 0);
    c.send_file('\x03', "dfA002client", "first");
    // The abort drops the data file sent so far but keeps the connection and its queue. The same
    // file name can be used again, and "first" must never print.
    EXPECT_EQ(c.step("\x01\n"), 0);
    c.send_file('\x03', "dfA002client", "second");
    c.send_file('\x03', "dfB002client", "third");
    EXPECT_TRUE(documents(0).empty());
    // The control file releases the waiting data files in the order they arrived. dfA002client has
    // no print line in it and is printed once all the same.
    c.send_file('\x02', "cfA002client", kControl + "ldfB002client\n");
    c.s.shutdown_send();
    EXPECT_EQ(c.read_all(), "");
    auto docs = documents(2);
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].bytes, "second");
    EXPECT_EQ(docs[1].bytes, "third");
    EXPECT_EQ(docs[0].printer, L"Label");

    RfcClient n(lpd_port);
    EXPECT_EQ(n.step("\x02Label\n"), 0);
    n.send_file('\x03', "dfA004client", "never");
    n.s.shutdown_send();
    EXPECT_EQ(n.read_all(), "");
    EXPECT_TRUE(f.log.wait_for(L"LPD job from 127.0.0.1 was discarded: its control file never arrived.")) << f.log.dump();

    // A data file of count 0, or of a count no job can have (the Windows LPR port without
    // byte counting), runs to the end of the connection.
    std::size_t expected = 2;
    for (const char* count : {"0", "125899906843000", "268435457"}) {
        SCOPED_TRACE(count);
        RfcClient z(lpd_port);
        EXPECT_EQ(z.step("\x02Label\n"), 0);
        EXPECT_EQ(z.step(std::string("\x03") + count + " dfA003client\n"), 0);
        z.send(std::string("streamed data ") + count);
        z.s.shutdown_send();
        // With no usable count the end of the stream ends the job, so the answer comes after
        // shutdown_send. It is the single byte 0.
        EXPECT_EQ(z.read_all(), std::string(1, '\0'));
        docs = documents(++expected);
        ASSERT_EQ(docs.size(), expected);
        EXPECT_EQ(docs.back().bytes, std::string("streamed data ") + count);
    }

    // Refusals: a bad count, a control file past its limit, a missing zero byte, an unknown subcommand.
    for (const std::string& bad : {std::string("\x03" "12x dfA\n"), std::string("\x02" "65537 cfA\n"),
                                   std::string("\x07" "junk\n")}) {
        // A new connection for each refusal, so one bad line cannot affect the next. 65537 is one
        // more than the 65,536 bytes a control file may have.
        RfcClient r(lpd_port);
        EXPECT_EQ(r.step("\x02Label\n"), 0);
        EXPECT_EQ(r.step(bad), 1);
    }
    RfcClient m(lpd_port);
    EXPECT_EQ(m.step("\x02Label\n"), 0);
    EXPECT_EQ(m.step("\x03" "3 dfA\n"), 0);
    // Three bytes were announced, so the X stands where the zero byte belongs. The file is
    // refused, and the final count shows that "abc" was not printed.
    EXPECT_EQ(m.step("abcX"), 1);
    EXPECT_EQ(documents(expected).size(), expected);
}

// Each data file is a job of its own: its lines carry its own id, also when it waited for
// the control file behind another.
TEST_F(Lpd, EachDataFileOfAConnectionLogsUnderAnIdOfItsOwn) {
    RfcClient c(lpd_port);
    EXPECT_EQ(c.step("\x02Label\n"), 0);
    c.send_file('\x03', "dfA005client", "second");
    c.send_file('\x03', "dfB005client", "third");
    c.send_file('\x02', "cfA005client", kControl + "ldfB005client\n");
    c.s.shutdown_send();
    EXPECT_EQ(c.read_all(), "");
    ASSERT_EQ(documents(2).size(), 2u);
    ASSERT_TRUE(f.log.wait_for(L"Sent 5 bytes to printer: Label")) << f.log.dump();
    // The id of the job a line of `part` belongs to.
    auto id_of = [&](const std::wstring& part) {
        // Takes the first matching line that starts with a job id and returns the id with its
        // bracket and blank, so results can be compared as text. "none" stands for no such line
        // and is ruled out below, as two missing lines would otherwise compare equal.
        for (const auto& line : f.log.lines())
            if (line.find(part) != std::wstring::npos && starts_with(line, L"[job "))
                return line.substr(0, line.find(L"] ") + 2);
        return std::wstring(L"none");
    };
    // The sizes tell the jobs apart: the file holding "second" has 6 bytes and arrived first, the
    // one holding "third" has 5.
    const std::wstring first = id_of(L"Received 6 bytes");
    const std::wstring second = id_of(L"Received 5 bytes");
    EXPECT_NE(first, L"none") << f.log.dump();
    EXPECT_NE(second, L"none") << f.log.dump();
    EXPECT_NE(first, second) << f.log.dump();
    EXPECT_EQ(id_of(L"Client connected: 127.0.0.1 -> Label:"), first) << f.log.dump();
    EXPECT_EQ(id_of(L"Sent 6 bytes to printer: Label"), first) << f.log.dump();
    EXPECT_EQ(id_of(L"Sent 5 bytes to printer: Label"), second) << f.log.dump();
}

TEST_F(Lpd, StandardQueueStateAndOtherCommands) {
    // The replies here are plain text without a leading zero byte, unlike those of the dialect.
    // What ends the request is the line feed, where the dialect sends a zero byte or nothing at
    // all.
    struct Case {
        std::string request, reply;
    } cases[] = {
        {"\x03Office Printer\n", "Office Printer is ready\nno entries\n"},
        {"\x03Office Printer 12 user\n", "Office Printer is ready\nno entries\n"},
        {"\x04Label\n", "Label is ready; jobs are handed to the printer as they arrive\nno entries\n"},
        {"\x04Label user\n", "Label is ready; jobs are handed to the printer as they arrive\nno entries\n"},
        {"\x01Label\n", ""},
        {"\x05Label root 12\n", ""},
        // Not a configured queue: one line for the state and remove commands, refused
        // at once for a job, nothing for print-waiting-jobs.
        {"\x03Nowhere\n", "Nowhere: unknown queue\n"},
        {"\x04Nowhere user\n", "Nowhere: unknown queue\n"},
        {"\x05Nowhere root 12\n", "Nowhere: unknown queue\n"},
        {"\x02Nope\n", "\x01"},
        {"\x01Nope\n", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request);
        Client c(lpd_port);
        c.send(k.request);
        // The client keeps its sending side open, so the reply ends only because the server closes
        // by itself after it.
        EXPECT_EQ(c.read_all(), k.reply);
    }
    EXPECT_TRUE(documents(0).empty());
}

TEST_F(Lpd, StandardDataFileCompleteAtItsCountWithoutItsZeroByte) {
    // A streaming client sends the exact count and no zero byte, then waits for the answer
    // or closes.
    for (const bool closes : {false, true}) {
        // Both rounds send exactly 2000 bytes. In one the client ends the stream, in the other it
        // stays connected and silent; the missing zero byte must not cost the job in either.
        SCOPED_TRACE(closes);
        const std::size_t before = f.spooler.documents().size();
        const std::string data = random_bytes(2000, closes ? 5 : 6);
        RfcClient c(lpd_port);
        EXPECT_EQ(c.step("\x02Label\n"), 0);
        c.send_file('\x02', "cfA005client", kControl);
        EXPECT_EQ(c.step("\x03" "2000 dfA001client\n"), 0);
        c.send(data);
        if (closes) c.s.shutdown_send();
        EXPECT_EQ(c.read_byte(), 0);
        const auto docs = documents(before + 1);
        ASSERT_EQ(docs.size(), before + 1);
        EXPECT_EQ(docs.back().bytes, data);
    }
}

TEST_F(Lpd, RepeatedPrintLinesAreCopies) {
    struct Case {
        const char* what;
        std::string control;
        std::size_t documents;
    } cases[] = {
        {"three print lines", "Hclient\nPuser\nldfA001client\nldfA001client\nldfA001client\nUdfA001client\n", 3},
        {"lines of another file", "Hclient\nldfA001client\nldfB001client\nldfB001client\n", 1},
        {"no print line", "Hclient\nPuser\n", 1},
        {"more than the bound", [] {
             // 150 print lines are more than the service honours, so the expected number is
             // kLpdMaxCopies and not 150.
             std::string c = "Hclient\n";
             for (int i = 0; i < 150; ++i) c += "ldfA001client\n";
             return c;
         }(),
         static_cast<std::size_t>(kLpdMaxCopies)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // The copies must come out the same whether the control file is known when the data
        // arrives or the data has to wait for it.
        for (const bool data_first : {false, true}) {
            SCOPED_TRACE(data_first);
            const std::size_t before = f.spooler.documents().size();
            RfcClient c(lpd_port);
            EXPECT_EQ(c.step("\x02Label\n"), 0);
            if (data_first) c.send_file('\x03', "dfA001client", "copy me");
            c.send_file('\x02', "cfA001client", k.control);
            if (!data_first) c.send_file('\x03', "dfA001client", "copy me");
            c.s.shutdown_send();
            EXPECT_EQ(c.read_all(), "");
            const auto docs = documents(before + k.documents);
            // The number of documents is the number of copies: three lines naming the file give 3,
            // while no line, or lines for another file alongside one of its own, give 1.
            ASSERT_EQ(docs.size(), before + k.documents);
            EXPECT_EQ(docs.back().bytes, "copy me");
        }
    }
}

// ---------------------------------------------------------------------------------------
// The listener on its own

struct LpdListener : ::testing::Test {
    void SetUp() override { net::startup(); }
    void TearDown() override {
        // The service must end its threads and sockets before the network library is shut down, so
        // the order of these two calls matters.
        lpd.stop();
        net::cleanup();
    }
    LpdService lpd;
};

TEST_F(LpdListener, StatusLines) {
    std::wstring status;
    // No queues and port 0 are two different reasons, yet both give the same status text.
    EXPECT_FALSE(lpd.start({}, 515, status));
    EXPECT_EQ(status, L"The LPD listener was not started because no printers are configured.");
    EXPECT_FALSE(lpd.start({{L"A", L"A", 9100}}, 0, status));
    EXPECT_EQ(status, L"The LPD listener was not started because no printers are configured.");

    net::Socket holder;
    std::wstring error;
    // Port 0 lets the system choose a free port. The holder keeps listening on it until the test
    // ends, so the service is sure to find it taken.
    ASSERT_TRUE(net::listen_tcp(net::Family::V4, 0, holder, error));
    const int taken = holder.local_port();
    EXPECT_FALSE(lpd.start({{L"A", L"A", 9100}}, taken, status));
    const std::wstring prefix = format_message(L"The LPD listener could not bind to port %d: ", taken);
    // The text after the prefix comes from the system and varies, so it is only required not to be
    // empty.
    EXPECT_TRUE(starts_with(status, prefix) && status.size() > prefix.size()) << wide_to_utf8(status);

    const int port = testing::free_port();
    EXPECT_TRUE(lpd.start({{L"A", L"A", 9100}}, port, status));
    EXPECT_EQ(status, format_message(L"The LPD listener is active on port %d.", port));
    // A second start ends the first listener and takes the port again.
    EXPECT_TRUE(lpd.start({{L"B", L"B", 9100}}, port, status)) << wide_to_utf8(status);
    Client c(port);
    c.send("\x06");
    // Only B is listed: the second start replaced the queues of the first and did not add to them.
    EXPECT_EQ(c.read_all(), std::string(1, '\0') + "B\n");
}

TEST_F(LpdListener, FindQueueTrimsAndIgnoresCaseAndFallsBackToTheQueueName) {
    std::wstring status;
    // A request may match either name of a queue, but only as a whole. "office" thus finds the
    // queue on 9102 and is not taken for the beginning of "Office Printer" on 9101.
    ASSERT_TRUE(lpd.start({{L"lp1", L"Office Printer", 9101}, {L"Office", L"Back Room", 9102}}, testing::free_port(),
                          status));
    // Blanks and tabs are trimmed at both ends, a CR only at the end. A line feed is not trimmed,
    // and a name with nothing left after trimming matches no queue.
    struct Case {
        std::string name;
        int port;  // 0: no match
    } cases[] = {
        {"  office printer\r", 9101}, {"\tOFFICE PRINTER \t\r", 9101}, {"LP1", 9101}, {"office", 9102},
        {"back room", 9102},          {"Office Printer\n", 0},         {"", 0},       {" \t\r", 0},
        {"\rOffice Printer", 0},      {"Office Printe", 0},
    };
    for (const auto& k : cases) {
        LpdQueue q;
        EXPECT_EQ(lpd.find_queue(k.name, q), k.port != 0) << k.name;
        // The queue is read only after a match; the cases without one expect nothing of its
        // contents.
        if (k.port != 0) {
            EXPECT_EQ(q.port, k.port) << k.name;
        }
    }
}

TEST_F(LpdListener, AThreadThatCannotStartCostsOnlyItsConnection) {
    const int port = testing::free_port();
    std::wstring status;
    std::atomic<int> refusals{2};
    LpdSettings settings{5000};
    settings.start_thread = [&](std::function<void()> body) {
        // fetch_sub returns the value before the subtraction: the first two calls see 2 and 1 and
        // throw, the third sees 0 and starts its thread.
        if (refusals.fetch_sub(1) > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    ASSERT_TRUE(lpd.start({{L"A", L"A", 9100}}, port, status, settings));
    for (int i = 0; i < 2; ++i) {
        Client c(port);
        c.send("\x06");
        EXPECT_EQ(c.read_all(), "") << i;  // closed: no thread served it
    }
    testing::wait_until([&] { return lpd.active_connections() == 0; }, 5s);
    EXPECT_EQ(lpd.active_connections(), 0);  // the failed starts gave their places back
    Client c(port);
    c.send("\x06");
    EXPECT_EQ(c.read_all(), std::string(1, '\0') + "A\n");
}

TEST_F(LpdListener, DialectCommandFourFromAWaitingClientIsClosedWellBeforeTheTimeOut) {
    const int port = testing::free_port();
    std::wstring status;
    // The time-out is 20 s, so a close within 10 s cannot come from it.
    ASSERT_TRUE(lpd.start({{L"A", L"A", 9100}}, port, status, {20000}));
    Client quiet(port);
    const auto t0 = std::chrono::steady_clock::now();
    quiet.send("\x04");
    EXPECT_EQ(quiet.read_all(), "");
    // Needed beside the empty reply: read_all would also return nothing once the client's own 10 s
    // had passed.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(LpdListener, ConnectionsPastTheBoundAreClosedAndStopEndsIdleOnes) {
    const int port = testing::free_port();
    std::wstring status;
    // A time-out of 20 s and at most 4 connections. The long time-out keeps the idle clients from
    // being dropped during the test.
    ASSERT_TRUE(lpd.start({{L"A", L"A", 9100}}, port, status, {20000, 4}));
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<Client>(port));
    // A client's connect can return before the service has counted it, so the test waits for all
    // four places to be taken. Otherwise the fifth client might still find room.
    testing::wait_until([&] { return lpd.active_connections() >= 4; }, 5s);
    ASSERT_EQ(lpd.active_connections(), 4);

    // The fifth is closed at once, long before any time-out.
    const auto t0 = std::chrono::steady_clock::now();
    Client refused(port);
    EXPECT_EQ(refused.read_byte(), -1);
    // read_byte gives -1 for silence too, but only after 10 s. Less than 5 s means the server
    // closed the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

    // A freed place serves the next client.
    idle.pop_back();
    // Destroying the client closes its socket, and the service notices that on its own thread.
    // Connecting before the count has dropped could get the next client refused.
    testing::wait_until([&] { return lpd.active_connections() <= 3; }, 5s);
    {
        Client c(port);
        c.send("\x06");
        EXPECT_EQ(c.read_all(), std::string(1, '\0') + "A\n");
    }

    // Stop wakes the idle connections and waits for their threads.
    const auto t1 = std::chrono::steady_clock::now();
    lpd.stop();
    // Three idle clients are still connected with most of their 20 s left, so a quick return shows
    // that stop did not wait for their time-outs.
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 5s);
    EXPECT_EQ(lpd.active_connections(), 0);
    // The clients' sockets are still open on this side, so -1 shows that stop closed the server's
    // end.
    for (auto& c : idle) EXPECT_EQ(c->read_byte(), -1);
}

}  // namespace
}  // namespace sg

namespace sg {
namespace {

// The row of a standard job follows its data file as it arrives; a cancel from this machine
// ends it there, with nothing printed, and the row says canceled.
TEST_F(Lpd, ACancelStopsADataFileStillArriving) {
    const std::string data = random_bytes(2 << 20, 5);
    RfcClient c(lpd_port);
    EXPECT_EQ(c.step("\x02Office Printer\n"), 0);
    c.send_file('\x02', "cfA001client", kControl);
    EXPECT_EQ(c.step("\x03" + std::to_string(data.size()) + " dfA001client\n"), 0);
    c.send(data.substr(0, 1 << 20));
    JobTable& jobs = f.server->job_table();
    ASSERT_TRUE(testing::wait_until([&] {
        const auto rows = jobs.snapshot();
        return !rows.empty() && rows[0].bytes == (1u << 20);
    }, 10s)) << f.log.dump();
    const JobRecord row = jobs.snapshot()[0];
    EXPECT_EQ(row.printer, L"Office Printer");
    EXPECT_EQ(row.phase, JobPhase::Pending);
    EXPECT_EQ(jobs.request_cancel(row.id, L"10.9.9.9"), CancelOutcome::Forbidden);
    ASSERT_EQ(jobs.request_cancel(row.id, L"::1"), CancelOutcome::Canceled);
    c.s.send_all(data.data() + (1 << 20), data.size() - (1 << 20));  // the server may close first
    ASSERT_TRUE(f.log.wait_for(L"Job from 127.0.0.1 was canceled on request after")) << f.log.dump();
    testing::wait_until([&] { return jobs.snapshot()[0].phase == JobPhase::Canceled; }, 5s);
    EXPECT_EQ(jobs.snapshot()[0].phase, JobPhase::Canceled);
    EXPECT_EQ(jobs.snapshot()[0].bytes, 1u << 20) << "the rest was still received";
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(f.spooler.documents().empty()) << "a canceled job reached the printer";
}

}  // namespace
}  // namespace sg
