/*
 * Drives the raw print port of a running server over loopback TCP and checks what reaches the test
 * spooler, the log, the archive folder, the job table and the in-flight byte budget. Most tests
 * start a server on a free port, send a job, wait for the log line that marks its outcome, and
 * then read the spooler. Work that a handler does after that line, such as giving back its budget,
 * is polled for with wait_until. The tests of submit_raw and reserve_in_flight call the function
 * directly, without a connection.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "platform/paths.h"
#include "common/text.h"
#include "i18n/log_translate.h"
#include "platform/fs.h"
#include "server/connection_guard.h"
#include "server/job_archive.h"
#include "server/job_submit.h"
#include "server/raw_intake.h"
#include "support/picture_fixtures.h"
#include "support/server_fixture.h"
#include "support/wait_until.h"

namespace sg {
namespace {

using testing::ServerFixture;

struct RawIntake : ::testing::Test {
    // Short enough for the time-out test, long enough for a loaded two-core machine.
    ServerFixture f{1000};
    // Stays 0 until start() runs or the test picks a free port itself, so no job can be sent
    // before that.
    int port = 0;

    // Adds the printer to the test spooler and shares it under the same name on a free port. Tests
    // that change the fixture, such as its stop grace, do so before this call, because the server
    // is built here. A failed start is recorded with EXPECT_TRUE, since the ASSERT macros cannot
    // be used in a function that returns a value.
    PrintServer& start(const std::wstring& mode = L"raw", const std::wstring& name = L"Office") {
        f.spooler.add_printer(name, {{}, L"Acme PostScript", 1});
        port = testing::free_port();
        PrintServer& server = f.make_server(f.config_with({{name, port, mode}}));
        EXPECT_TRUE(server.start()) << f.log.dump();
        // Drops the start-up lines, so that later waits and counts cannot match them.
        f.log.clear();
        return server;
    }
    std::wstring peer() const { return L"127.0.0.1"; }
};

// The fixed seed gives the same bytes on each run and each call, so a failure can be repeated and
// a longer result begins with the shorter one. Each character is the low byte of one generator
// value, so a large job also holds zero bytes and line ends, which would show any treatment of the
// data as text.
std::string random_bytes(std::size_t n) {
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

TEST_F(RawIntake, JobReachesSpoolerUnchangedAsOneRawDocumentAndIsArchived) {
    start();
    // 1 << 20 is 1048576, the count that the log lines below must name.
    const std::string job = random_bytes(1 << 20);
    ASSERT_TRUE(testing::send_job(port, job));
    // The handler runs alongside the test, so the spooler is read after this line, when the
    // document has been ended and closed.
    ASSERT_TRUE(f.log.wait_for(L"Sent 1048576 bytes to printer: Office")) << f.log.dump();
    const auto docs = f.spooler.documents();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].bytes, job);
    EXPECT_EQ(docs[0].name, L"Spoolgate RAW Job");
    EXPECT_EQ(docs[0].data_type, L"RAW");
    EXPECT_EQ(docs[0].pages, 1);
    EXPECT_TRUE(docs[0].ended);
    EXPECT_TRUE(docs[0].closed);
    EXPECT_EQ(f.spooler.open_queues(), 0);
    EXPECT_TRUE(f.log.contains(format_message(L"Client connected: 127.0.0.1 -> Office:%d", port)));
    EXPECT_TRUE(f.log.contains(L"Received 1048576 bytes (") && f.log.contains(L"for printer Office in RAW mode."));
    // The printer has a fixed mode, so no choice may be logged.
    EXPECT_FALSE(f.log.contains(L"AUTO selected"));

    std::vector<fs::DirEntry> archived;
    ASSERT_TRUE(fs::list_directory(archive_folder(f.temp), archived));
    ASSERT_EQ(archived.size(), 1u);
    const std::wstring& name = archived[0].name;
    EXPECT_TRUE(starts_with(name, L"job_") && ends_with(name, format_message(L"_Office_%d.prn", port))) << wide_to_utf8(name);
    EXPECT_EQ(testing::read_bytes(path_join(archive_folder(f.temp), name)), job);
    // The archive copy is whole because the job is below the 16 MiB cap on copies, which
    // JobLimitIsInclusiveAtExactly256MiB meets.
    EXPECT_TRUE(f.log.contains(L"(1048576 of 1048576 bytes)."));
    // The worker gives its budget back just after it logs the send.
    testing::wait_until([&] { return f.server->in_flight_bytes().load() == 0; }, std::chrono::seconds(2));
    EXPECT_EQ(f.server->in_flight_bytes().load(), 0);
}

TEST_F(RawIntake, EmptyConnectionLogsNoDataAndPrintsNothing) {
    start();
    ASSERT_TRUE(testing::send_job(port, ""));
    ASSERT_TRUE(f.log.wait_for(L"Connection closed with no data from 127.0.0.1."));
    // Nothing marks the absence of a print, so the pause gives a wrongly started document time to
    // show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(f.spooler.documents().empty());
    std::vector<fs::DirEntry> archived;
    fs::list_directory(archive_folder(f.temp), archived);  // the folder may not exist at all
    EXPECT_TRUE(archived.empty());
    EXPECT_FALSE(f.log.contains(L"archived"));
}

// Every line about a job starts with its id, in the server's language too; each server
// numbers its own jobs from 1.
TEST_F(RawIntake, EveryLineOfAJobCarriesItsIdAndEachServerCountsItsOwn) {
    PrintServer& server = start();
    // The language is changed on the running server: the jobs that follow are logged in it without
    // a restart.
    AppConfig config = server.config_snapshot();
    config.language = L"tw";
    server.replace_config(config);
    ASSERT_TRUE(testing::send_job(port, "first job"));
    ASSERT_TRUE(f.log.wait_for(L"[job 1] 已傳送 9 位元組到印表機：Office")) << f.log.dump();
    ASSERT_TRUE(testing::send_job(port, ""));
    // A connection without data uses up a job id as well, so this one is job 2.
    ASSERT_TRUE(f.log.wait_for(L"[job 2] 來自 127.0.0.1 的連線未傳送資料就已關閉。")) << f.log.dump();

    std::vector<std::wstring> first;
    for (const auto& line : f.log.lines()) {
        if (starts_with(line, L"[job 1] ")) {
            // The prefix "[job 1] " is eight characters long; what is left is the bare message.
            first.push_back(line.substr(8));
        } else if (!starts_with(line, L"[job 2] ")) {
            // Lines of no job (the driver packages) may come between; none speaks of a job's bytes.
            EXPECT_EQ(line.find(L"位元組"), std::wstring::npos) << wide_to_utf8(line);
        }
    }
    // Guards the fixed indexes below. For a small raw job the order of the lines is connected,
    // archived, received, sent.
    ASSERT_GE(first.size(), 4u) << f.log.dump();
    EXPECT_EQ(first[0], L"用戶端已連線：127.0.0.1 -> Office:" + std::to_wstring(port));
    EXPECT_TRUE(starts_with(first[1], L"Received job archived for diagnosis: ")) << wide_to_utf8(first[1]);
    // A diagnostic line (its payload label is English only) stays English in the log; the
    // Traditional window shows it translated.
    EXPECT_EQ(first[2], L"Received 9 bytes (Unknown/other RAW data) for printer Office in RAW mode.");
    EXPECT_EQ(translate_log_line(L"[job 1] " + first[2], true),
              L"[job 1] 已接收 9 位元組（Unknown/other RAW data），目標印表機：Office，RAW 模式。");
    EXPECT_EQ(first[3], L"已傳送 9 位元組到印表機：Office");

    // A second server in the same process starts again at job 1 although the first has already
    // reached 2, so the count belongs to the server object and not to the process.
    ServerFixture other{1000};
    other.spooler.add_printer(L"Office");
    const int other_port = testing::free_port();
    PrintServer& second = other.make_server(other.config_with({{L"Office", other_port, L"raw"}}));
    ASSERT_TRUE(second.start()) << other.log.dump();
    ASSERT_TRUE(testing::send_job(other_port, "other"));
    EXPECT_TRUE(other.log.wait_for(L"[job 1] Sent 5 bytes to printer: Office")) << other.log.dump();
}

// The client keeps its connection open and sends nothing more, so the job ends through the
// fixture's 1000 ms time-out. A time-out discards the bytes received, while a reset connection, in
// ConnectionResetKeepsTheBytesReceived, has them printed.
TEST_F(RawIntake, SilentClientLosesItsJobAfterTheTimeout) {
    start();
    net::Socket s;
    std::wstring error;
    ASSERT_TRUE(net::connect_tcp("127.0.0.1", port, 2000, s, error));
    ASSERT_EQ(s.send_all("0123456789", 10).status, net::IoStatus::Ok);
    ASSERT_TRUE(f.log.wait_for(L"Receive timeout after 10 bytes from 127.0.0.1; the job was discarded."))
        << f.log.dump();
    // No document was even begun for these ten bytes. A job cut off after megabytes leaves a
    // cancelled document in this list instead.
    EXPECT_TRUE(f.spooler.documents().empty());
}

TEST_F(RawIntake, JobLimitIsInclusiveAtExactly256MiB) {
    start();
    // kRawJobLimit is 256 * 1024 * 1024 = 268435456 bytes, the number in the line awaited next. A
    // job of exactly this size must still print.
    const std::string exact(kRawJobLimit, 'x');
    ASSERT_TRUE(testing::send_job(port, exact));
    // A quarter of a gibibyte has to pass through the socket and into the test spooler, hence the
    // much longer wait.
    ASSERT_TRUE(f.log.wait_for(L"Sent 268435456 bytes to printer: Office", std::chrono::seconds(60))) << f.log.dump();
    EXPECT_TRUE(f.log.contains(L"(16777216 of 268435456 bytes).")) << "archive copy is capped at 16 MiB";
    // Cleared so that the count of lines below covers the second job alone.
    f.log.clear();

    std::string over(kRawJobLimit + 1, 'y');
    testing::send_job(port, over);  // the server may close before the last bytes are taken
    ASSERT_TRUE(f.log.wait_for(L"Job from 127.0.0.1 exceeded the 256 MiB limit and was discarded.",
                               std::chrono::seconds(60)));
    // Gives a stray line or a late print time to appear before the lines are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto lines = f.log.lines();
    // The two lines are the connection and the discard. A third would mean that the job was also
    // reported as received, archived or sent.
    ASSERT_EQ(lines.size(), 2u) << f.log.dump();
    EXPECT_NE(lines[0].find(L"Client connected"), std::wstring::npos);
    EXPECT_EQ(f.spooler.printed().size(), 1u);
    // It went to the spooler as it came and was cancelled there the moment it passed the limit.
    const auto docs = f.spooler.documents();
    ASSERT_EQ(docs.size(), 2u);
    // When the limit is passed, the bytes of one stream buffer and one receive may not have been
    // written yet. The document may therefore fall short of the limit, but by less than those two
    // sizes together.
    EXPECT_GT(docs[1].bytes.size(), kRawJobLimit - kRawStreamBuffer - kRawStreamReceive);
    EXPECT_LE(docs[1].bytes.size(), kRawJobLimit);
    EXPECT_FALSE(docs[1].ended);
    EXPECT_TRUE(docs[1].closed);
    std::vector<fs::DirEntry> archived;
    ASSERT_TRUE(fs::list_directory(archive_folder(f.temp), archived));
    // The one file left is the copy of the first job, which was exactly at the limit.
    EXPECT_EQ(archived.size(), 1u) << "the discarded job left its partial copy";
}

// A job cut off on the RAW way after much of it went to the spooler: its document is
// cancelled there (nothing prints), it leaves no archive copy and no budget, and its line
// is logged. The case of the limit is the test above.
TEST_F(RawIntake, AJobEndedMidStreamPrintsNothing) {
    // WriteFails makes the spooler refuse a write, Stop stops the server while the client is
    // connected, and Silence leaves the client connected but quiet until the receive time-out.
    enum class Cut { WriteFails, Stop, Silence };
    const struct {
        Cut cut;
        std::wstring line;
    } cases[] = {
        {Cut::WriteFails, L"WritePrinter failed or incomplete for Office: disk on fire"},
        {Cut::Stop, L"Job from 127.0.0.1 was discarded: the server stopped before the job was complete (3145728 bytes "
                    L"received)."},
        {Cut::Silence, L"Receive timeout after 3145728 bytes from 127.0.0.1; the job was discarded."},
    };
    // 3 << 20 is 3145728, the count in the stop and time-out lines. Those lines count bytes
    // received, while the spooler is required below to hold just 1 MiB or more of them.
    const std::string job = random_bytes(3 << 20);
    for (const auto& c : cases) {
        // Each case gets a fixture of its own, so that the log, the spooler and the archive folder
        // start empty; the f of the test class is not used here.
        ServerFixture fixture{1000};
        // Shorter than the 1000 ms receive time-out, so in the Stop case the grace runs out first
        // and the line names the stop, not a time-out.
        fixture.stop_grace_ms = 300;
        fixture.spooler.add_printer(L"Office");
        const int p = testing::free_port();
        PrintServer& server = fixture.make_server(fixture.config_with({{L"Office", p, L"raw"}}));
        ASSERT_TRUE(server.start()) << fixture.log.dump();
        // The head and one buffer go through; the next write fails.
        if (c.cut == Cut::WriteFails) fixture.spooler.fail_at(testing::SpoolStep::Write, L"disk on fire", 1, 2);
        net::Socket s;
        std::wstring error;
        ASSERT_TRUE(net::connect_tcp("127.0.0.1", p, 2000, s, error));
        s.send_all(job.data(), job.size());  // a failed write may end the connection before all is sent
        // The send side is not shut down in any of the cases, since that would complete the job.
        // Stop waits until 2 MiB are in the spooler, so that it strikes in the middle of the
        // stream; Silence needs no step of its own.
        if (c.cut == Cut::Stop) {
            testing::wait_until([&] {
                const auto docs = fixture.spooler.documents();
                return !docs.empty() && docs[0].bytes.size() >= (2u << 20);
            }, std::chrono::seconds(5));
            server.stop();
        }
        ASSERT_TRUE(fixture.log.wait_for(c.line, std::chrono::seconds(10))) << fixture.log.dump();
        const auto docs = fixture.spooler.documents();
        ASSERT_EQ(docs.size(), 1u) << fixture.log.dump();
        EXPECT_GE(docs[0].bytes.size(), 1u << 20) << "the job did not go to the spooler as it arrived";
        // Not ended but closed is how the test spooler shows a cancelled document.
        EXPECT_FALSE(docs[0].ended) << wide_to_utf8(c.line);
        EXPECT_TRUE(docs[0].closed);
        EXPECT_EQ(fixture.spooler.open_queues(), 0);
        EXPECT_FALSE(fixture.log.contains(L"Sent ")) << fixture.log.dump();
        EXPECT_FALSE(fixture.log.contains(L"archived")) << fixture.log.dump();
        // The copy is removed as the handler ends, just after the line.
        std::vector<fs::DirEntry> archived;
        testing::wait_until([&] {
            archived.clear();
            fs::list_directory(archive_folder(fixture.temp), archived);
            return archived.empty();
        }, std::chrono::seconds(2));
        EXPECT_TRUE(archived.empty()) << "a cut-off job left an archive copy";
        // The budget is given back after the line is logged, so it is polled for before the exact
        // check.
        testing::wait_until([&] { return server.in_flight_bytes().load() == 0; }, std::chrono::seconds(2));
        EXPECT_EQ(server.in_flight_bytes().load(), 0);
    }
}

// The head that decides the road may come a few bytes at a time, each within the time-out.
TEST_F(RawIntake, AHeadArrivingSlowlyStillChoosesTheRoadAndTheJobPrintsWhole) {
    start(L"auto");
    // The run of percent signs is a long PostScript comment. It makes the slow opening plain text,
    // while the random tail shows that the later bytes go through unchanged.
    std::string job = "%!PS-Adobe-3.0\n" + std::string(12000, '%') + random_bytes(2 << 20);
    net::Socket s;
    std::wstring error;
    ASSERT_TRUE(net::connect_tcp("127.0.0.1", port, 2000, s, error));
    std::size_t sent = 0;
    // Sends pieces of 500 bytes until at least 1000 bytes more than the head are out, so the mode
    // is chosen during the slow part. The 25 ms pauses stay far below the 1000 ms time-out.
    for (; sent < kRawHeadBytes + 1000; sent += 500) {
        ASSERT_EQ(s.send_all(job.data() + sent, 500).status, net::IoStatus::Ok);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(s.send_all(job.data() + sent, job.size() - sent).status, net::IoStatus::Ok);
    // Ending the send side marks the job as complete; without it the server would wait for more
    // bytes and time out.
    s.shutdown_send();
    s.close();
    ASSERT_TRUE(f.log.wait_for(format_message(L"Sent %u bytes to printer: Office", static_cast<unsigned>(job.size()))))
        << f.log.dump();
    EXPECT_TRUE(f.log.contains(format_message(L"Received %u bytes (PostScript) for printer Office in AUTO->raw mode.",
                                              static_cast<unsigned>(job.size()))))
        << f.log.dump();
    EXPECT_TRUE(f.log.contains(L"AUTO selected raw mode for Office (PostScript)."));
    // The archive copy holds the head as well as the streamed rest, so its size equals that of the
    // job.
    EXPECT_TRUE(f.log.contains(format_message(L"(%u of %u bytes).", static_cast<unsigned>(job.size()),
                                              static_cast<unsigned>(job.size()))));
    ASSERT_EQ(f.spooler.printed().size(), 1u);
    EXPECT_EQ(f.spooler.printed()[0].bytes, job);
    EXPECT_FALSE(f.log.contains(L"timeout"));
}

// A reset ends the job much like an ordinary close: the 11 bytes that arrived are printed, not
// discarded.
TEST_F(RawIntake, ConnectionResetKeepsTheBytesReceived) {
    start();
    net::Socket s;
    std::wstring error;
    ASSERT_TRUE(net::connect_tcp("127.0.0.1", port, 2000, s, error));
    ASSERT_EQ(s.send_all("partial job", 11).status, net::IoStatus::Ok);
    ASSERT_TRUE(f.log.wait_for(L"Client connected"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the bytes arrive first
    s.abort_close();
    ASSERT_TRUE(f.log.wait_for(L"Sent 11 bytes to printer: Office")) << f.log.dump();
    ASSERT_EQ(f.spooler.documents().size(), 1u);
    EXPECT_EQ(f.spooler.documents()[0].bytes, "partial job");
}

TEST_F(RawIntake, InFlightQuotaRejectsAJobThatWouldPassIt) {
    PrintServer& server = start();
    // The counter is set by hand to leave room for 10 bytes. The job of 11 bytes is refused and
    // the one of 10 is accepted, so the budget may be filled exactly but not passed.
    server.in_flight_bytes() = kInFlightQuota - 10;  // two large jobs still printing
    ASSERT_TRUE(testing::send_job(port, std::string(11, 'a')));
    ASSERT_TRUE(f.log.wait_for(L"Job from 127.0.0.1 rejected: 512 MiB of job payload is already in flight."));
    ASSERT_TRUE(testing::send_job(port, std::string(10, 'b')));
    ASSERT_TRUE(f.log.wait_for(L"Sent 10 bytes to printer: Office"));
    // The handler gives its bytes back after the Sent line, so the counter needs a moment to
    // return to the value set above.
    testing::wait_until([&] { return server.in_flight_bytes().load() == kInFlightQuota - 10; }, std::chrono::seconds(2));
    EXPECT_EQ(server.in_flight_bytes().load(), kInFlightQuota - 10) << "the job gave its reservation back";
    EXPECT_EQ(f.spooler.documents().size(), 1u);
}

// A job on the RAW way holds one buffer, however large it grows; one received whole (here
// for rendering) holds its bytes as they arrive and is discarded the moment it would pass
// the budget.
TEST_F(RawIntake, BudgetCountsTheBytesEachJobHoldsInMemory) {
    // Two printers are needed, one for each way of holding a job, so the server is set up here and
    // not through start().
    f.spooler.add_printer(L"Office");
    f.spooler.add_printer(L"Drawn");
    port = testing::free_port();
    const int drawn = testing::free_port();
    PrintServer& server = f.make_server(f.config_with({{L"Office", port, L"raw"}, {L"Drawn", drawn, L"render"}}));
    ASSERT_TRUE(server.start()) << f.log.dump();
    net::Socket first, second;
    std::wstring error;
    ASSERT_TRUE(net::connect_tcp("127.0.0.1", port, 2000, first, error));
    const std::string part = random_bytes(4 << 20);
    ASSERT_EQ(first.send_all(part.data(), part.size()).status, net::IoStatus::Ok);
    // The fixed amount charged for a streamed job. It must not grow with the 4 MiB that the client
    // sends.
    const auto held = static_cast<std::int64_t>(kRawStreamBuffer + kRawStreamReceive);
    // Written on before the client ends the job.
    testing::wait_until([&] {
        const auto docs = f.spooler.documents();
        return !docs.empty() && docs[0].bytes.size() >= (3u << 20);
    }, std::chrono::seconds(5));
    ASSERT_FALSE(f.spooler.documents().empty());
    EXPECT_GE(f.spooler.documents()[0].bytes.size(), 3u << 20) << "the job waited for its end before printing";
    EXPECT_EQ(server.in_flight_bytes().load(), held) << "a streamed job holds its buffer only";

    // The document already held 3 MiB before this point; closing the send side lets the job
    // complete.
    first.shutdown_send();
    first.close();
    ASSERT_TRUE(f.log.wait_for(L"Sent 4194304 bytes to printer: Office")) << f.log.dump();
    EXPECT_EQ(f.spooler.printed().size(), 1u);
    EXPECT_EQ(f.spooler.printed()[0].bytes, part);

    // Leaves room for 1 MiB and 100 bytes. The first MiB fits and brings the counter to 100 below
    // the quota; the 4096 bytes sent next do not fit into those 100, so the whole job is refused
    // and its MiB given back.
    server.in_flight_bytes() = kInFlightQuota - (1 << 20) - 100;
    ASSERT_TRUE(net::connect_tcp("127.0.0.1", drawn, 2000, second, error));
    ASSERT_EQ(second.send_all(part.data(), 1 << 20).status, net::IoStatus::Ok);
    // The client has not ended its job yet, so this value shows that bytes are charged as they
    // arrive and not at the end.
    testing::wait_until([&] { return server.in_flight_bytes().load() == kInFlightQuota - 100; },
                        std::chrono::seconds(5));
    EXPECT_EQ(server.in_flight_bytes().load(), kInFlightQuota - 100) << "a job received whole holds its bytes";
    ASSERT_EQ(second.send_all(part.data(), 4096).status, net::IoStatus::Ok);
    ASSERT_TRUE(f.log.wait_for(L"Job from 127.0.0.1 rejected: 512 MiB of job payload is already in flight."))
        << f.log.dump();
    EXPECT_FALSE(f.log.contains(L"Receive timeout")) << "discarded on arrival, not after the client went quiet";
    testing::wait_until([&] { return server.in_flight_bytes().load() == kInFlightQuota - (1 << 20) - 100; },
                        std::chrono::seconds(2));
    EXPECT_EQ(server.in_flight_bytes().load(), kInFlightQuota - (1 << 20) - 100) << "the job gave back its bytes";
    // Takes out the amount that was put in by hand and that no job will give back.
    server.in_flight_bytes() = 0;
}

// Sends one byte every 100 ms until stopped or refused: never quiet long enough for a
// receive time-out.
class Trickle {
public:
    // Connects and sends the opening on the calling thread, so both are done when the constructor
    // returns. connected_ is set before the thread starts and not changed afterwards, so the loop
    // may read it without a lock. The thread keeps this pointer, so the object must stay at its
    // address; the tests hold it through unique_ptr.
    Trickle(int port, const std::string& opening) {
        std::wstring error;
        connected_ = net::connect_tcp("127.0.0.1", port, 2000, socket_, error);
        if (connected_) socket_.send_all(opening.data(), opening.size());
        thread_ = std::thread([this] {
            while (connected_ && !done_ && socket_.send_all("x", 1).status == net::IoStatus::Ok)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
    }
    // The flag has to be set before the join, because the loop looks at it once for each byte and
    // would otherwise run until the server refuses a send. The socket is destroyed after this
    // body, so it is still there while the thread finishes.
    ~Trickle() {
        done_ = true;
        thread_.join();
    }
    bool connected() const { return connected_; }

private:
    net::Socket socket_;
    bool connected_ = false;
    // Written by the destroying thread while the sending thread reads it, so it has to be atomic.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST_F(RawIntake, StopEndsWithinItsGraceWhateverClientsDo) {
    f.stop_grace_ms = 300;
    PrintServer& server = start();
    ASSERT_TRUE(testing::send_job(port, "complete job"));
    ASSERT_TRUE(f.log.wait_for(L"Sent 12 bytes to printer: Office"));
    // Raw jobs that never end from one address: its share runs, as many again wait for a
    // slot, and three more are refused (one log line, not three); and a web head that never
    // ends.
    std::vector<std::unique_ptr<Trickle>> clients;
    // With a share of eight and as many again allowed to wait, this makes 19 raw clients: 8 run, 8
    // wait and 3 are refused.
    for (int i = 0; i < kMaxPeerRawSlots + kMaxPeerWaiting + 3; ++i)
        clients.push_back(std::make_unique<Trickle>(port, "job"));
    clients.push_back(std::make_unique<Trickle>(server.bound_web_port(), "GET / HTTP/1.1\r\nX: "));
    for (const auto& c : clients) ASSERT_TRUE(c->connected());
    // active_connections() counts raw jobs and web requests together, hence the one added for the
    // unfinished web head.
    testing::wait_until([&] {
        return server.active_connections() >= kMaxPeerRawSlots + 1 && server.waiting_connections() >= kMaxPeerWaiting;
    }, std::chrono::seconds(3));
    ASSERT_EQ(server.active_connections(), kMaxPeerRawSlots + 1) << "eight raw jobs and the web head run";
    ASSERT_EQ(server.waiting_connections(), kMaxPeerWaiting);
    ASSERT_TRUE(f.log.wait_for(L"Connection from 127.0.0.1 refused: too many connections from that address."));
    // Gives a second or third refusal line time to appear before they are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(f.log.count(L"refused: too many connections"), 1) << f.log.dump();

    // Stops on another thread so that the test can measure it. Five seconds leave a slow machine
    // plenty of room over the grace of 300 ms.
    auto stopped = std::async(std::launch::async, [&] { server.stop(); });
    const bool in_time = stopped.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    clients.clear();  // lets an unbounded stop end after all
    stopped.wait();
    EXPECT_TRUE(in_time) << "stop waited on its clients\n" << f.log.dump();
    // Each job that was running logs its discard once. The clients that waited for a slot and the
    // web head must not add to this count.
    EXPECT_EQ(f.log.count(L"Job from 127.0.0.1 was discarded: the server stopped before the job was complete"),
              kMaxPeerRawSlots)
        << f.log.dump();
    // The one document is "complete job", which was sent before the endless clients came.
    EXPECT_EQ(f.spooler.documents().size(), 1u) << "nothing cut short was printed";
    // No handler may log after the stop has been reported.
    EXPECT_EQ(f.log.lines().back(), L"Server stopped.");
    EXPECT_EQ(server.active_connections(), 0);
    EXPECT_EQ(server.in_flight_bytes().load(), 0);
}

TEST_F(RawIntake, ThisMachinesOwnAddressHoldsNoShareOfItsOwn) {
    // The LPD relay brings every LPD job from 127.0.0.1: it is limited by the pools only.
    f.loopback_unshared = true;
    // Keeps the stop at the end short, as the clients are still sending then.
    f.stop_grace_ms = 300;
    PrintServer& server = start();
    std::vector<std::unique_ptr<Trickle>> clients;
    for (int i = 0; i < kMaxPeerRawSlots + 4; ++i) clients.push_back(std::make_unique<Trickle>(port, "job"));
    testing::wait_until([&] { return server.active_connections() >= kMaxPeerRawSlots + 4; }, std::chrono::seconds(3));
    EXPECT_EQ(server.active_connections(), kMaxPeerRawSlots + 4);
    EXPECT_EQ(server.waiting_connections(), 0);
    server.stop();
}

TEST_F(RawIntake, OnePrintersEndlessJobsLeaveRawSlotsForTheOthers) {
    // Jobs that never end (PostScript waiting for an engine behaves the same) all for one
    // printer: they hold its share, the rest wait at its listener, and another printer prints.
    f.loopback_unshared = true;
    f.stop_grace_ms = 300;
    f.spooler.add_printer(L"Office", {{}, L"Acme PostScript", 1});
    f.spooler.add_printer(L"Back", {{}, L"Acme PostScript", 1});
    port = testing::free_port();
    const int back = testing::free_port();
    PrintServer& server = f.make_server(f.config_with({{L"Office", port, L"raw"}, {L"Back", back, L"raw"}}));
    ASSERT_TRUE(server.start()) << f.log.dump();
    std::vector<std::unique_ptr<Trickle>> clients;
    // More clients than the whole raw pool has slots. Without a share for each printer they could
    // fill the pool, and the job for Back would find no slot.
    for (int i = 0; i < kMaxRawSlots + 2; ++i) clients.push_back(std::make_unique<Trickle>(port, "job"));
    testing::wait_until([&] { return server.active_connections() >= kMaxPrinterRawSlots; }, std::chrono::seconds(3));
    // wait_until returns as soon as the share is reached. The pause then lets a job beyond the
    // share show itself before the exact check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.active_connections(), kMaxPrinterRawSlots);
    ASSERT_TRUE(testing::send_job(back, "the other printer's job"));
    EXPECT_TRUE(f.log.wait_for(L"Sent 23 bytes to printer: Back", std::chrono::seconds(5))) << f.log.dump();
    // Stopped while the endless clients are still connected, so the grace of 300 ms is what ends
    // their jobs.
    server.stop();
}

// Eight threads ask for 200 MiB each against a budget of 512 MiB. Two grants make 400 MiB and a
// third would make 600, so exactly two may succeed whatever the order. Testing and adding in
// separate steps could let more pass; adding first and undoing it later could refuse a job that
// fits.
TEST(InFlightBudget, ConcurrentReservationsNeverPassTheQuota) {
    std::atomic<std::int64_t> in_flight{0};
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    const std::int64_t job = 200LL * 1024 * 1024;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (reserve_in_flight(in_flight, job)) ++granted;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(granted.load(), 2) << "three 200 MiB jobs: the third is rejected";
    // The refused calls must have left nothing behind in the counter.
    EXPECT_EQ(in_flight.load(), 2 * job);
}

TEST_F(RawIntake, AutoModeLabelsTheJobAndLogsTheChoice) {
    // The mode is written in capitals here and in small letters in other tests; both must select
    // automatic mode.
    start(L"AUTO");
    ASSERT_TRUE(testing::send_job(port, "%!PS-Adobe-3.0\nshowpage\n"));
    // The two lines of the job are 15 and 9 bytes long, 24 together. Sent is the last of the lines
    // checked, so the others are there once it appears.
    ASSERT_TRUE(f.log.wait_for(L"Sent 24 bytes")) << f.log.dump();
    EXPECT_TRUE(f.log.contains(L"Received 24 bytes (PostScript) for printer Office in AUTO->raw mode."))
        << f.log.dump();
    EXPECT_TRUE(f.log.contains(L"AUTO selected raw mode for Office (PostScript)."));
}

// The label names the picture that automatic mode renders.
TEST_F(RawIntake, AutoModeNamesATiffAPicture) {
    start(L"AUTO");
    const std::string tiff = testing::make_tiff(6, 4, true);
    ASSERT_TRUE(testing::send_job(port, tiff));
    // The Received line is checked below without a wait of its own, so the test relies on its
    // being logged before the choice.
    ASSERT_TRUE(f.log.wait_for(L"AUTO selected render mode")) << f.log.dump();
    EXPECT_TRUE(f.log.contains(format_message(
        L"Received %u bytes (TIFF picture) for printer Office in AUTO->render mode.", static_cast<unsigned>(tiff.size()))))
        << f.log.dump();
    EXPECT_TRUE(f.log.contains(L"AUTO selected render mode for Office (TIFF picture)."));
#ifndef _WIN32
    // The rendering ends in the server's own spooler here, so its outcome can be awaited as well.
    ASSERT_TRUE(f.log.wait_for(L"Rendered 1 page(s) through the printer driver to Office.")) << f.log.dump();
#endif
}

TEST_F(RawIntake, AutoModeSendsZipPackagesToXpsDriversWhichRejectNonXps) {
    f.spooler.add_printer(L"Xps", {{}, L"Acme Class Driver", 1});
    port = testing::free_port();
    PrintServer& server = f.make_server(f.config_with({{L"Xps", port, L"auto"}}));
    ASSERT_TRUE(server.start());
    // These four bytes open a ZIP local file header.
    std::string zip("PK\x03\x04", 4);
    zip += "[Content_Types].xml plus some members but no fixed document sequence";
    ASSERT_TRUE(testing::send_job(port, zip));
    // Automatic mode picks xps for this ZIP on weaker signs than xps mode itself asks for. The
    // package is therefore first sent that way and then rejected there, with the label still
    // "Unknown/other RAW data".
    ASSERT_TRUE(f.log.wait_for(L"job rejected.")) << f.log.dump();
    EXPECT_TRUE(f.log.contains(L"AUTO selected xps mode for Xps (Unknown/other RAW data)."));
    EXPECT_TRUE(f.log.contains(
        L"XPS mode selected, but received data does not look like a complete XPS/OpenXPS package; job rejected."));

    // Adding the name of the fixed document sequence is enough to pass the check and to change the
    // label. The data is still no real ZIP archive, so the attempt to print it has to fail.
    const std::string xps = zip + " FixedDocumentSequence.fdseq";
    ASSERT_TRUE(testing::send_job(port, xps));
    ASSERT_TRUE(f.log.wait_for(L"XPS print failed for Xps: ")) << f.log.dump();
    EXPECT_TRUE(f.log.contains(format_message(
        L"Detected XPS/OpenXPS package (%u bytes); submitting through Windows XPS Print API to Xps.",
        static_cast<unsigned>(xps.size()))));
    EXPECT_TRUE(f.log.contains(L"bytes (XPS/OpenXPS (ZIP/OPC heuristic)) for printer Xps in AUTO->xps mode."))
        << f.log.dump();
#ifndef _WIN32
    EXPECT_TRUE(f.log.contains(L"XPS print failed for Xps: XPS printing is not available on this system."));
#endif
    EXPECT_TRUE(f.spooler.documents().empty()) << "neither way touches the RAW queue";
}

TEST_F(RawIntake, RenderModeUsesItsLabel) {
    start(L"render");
    ASSERT_TRUE(testing::send_job(port, "plain text\n"));
#ifdef _WIN32
    ASSERT_TRUE(f.log.wait_for(L"Render print failed for Office:")) << f.log.dump();
    EXPECT_TRUE(f.spooler.documents().empty());
#else
    // Linux renders into the server's own spooler: one PDF document.
    ASSERT_TRUE(f.log.wait_for(L"Rendered 1 page(s) through the printer driver to Office.")) << f.log.dump();
    // Unlike a raw job, the document holds the rendered result and not the bytes received, which
    // its data type shows.
    ASSERT_EQ(f.spooler.documents().size(), 1u);
    EXPECT_EQ(f.spooler.documents()[0].data_type, L"application/pdf");
#endif
    EXPECT_TRUE(f.log.contains(L"Received 11 bytes (Unknown/other RAW data) for printer Office in RENDER mode."))
        << f.log.dump();
}

// The label of a job sent on as it arrives comes from all of it: an XPS package names its
// parts near its end.
TEST_F(RawIntake, AStreamedPackageIsLabelledAsAWholeOne) {
    start();
    // The two jobs are alike except for the last 14 bytes, "Sequence.fdseq", which complete the
    // part name. More than 3 MiB lie before them, so a label taken from the head would be the same
    // for both.
    std::string zip("PK\x03\x04", 4);
    zip += "[Content_Types].xml" + random_bytes(3 << 20) + "FixedDocument";
    const std::string xps = zip + "Sequence.fdseq";
    // The cast gives both pointers one type; the list could not be deduced from a std::string
    // pointer and a const std::string pointer.
    for (const std::string* job : {static_cast<const std::string*>(&zip), &xps}) {
        // Cleared so that the label line of the first job cannot count for the second.
        f.log.clear();
        ASSERT_TRUE(testing::send_job(port, *job));
        ASSERT_TRUE(f.log.wait_for(format_message(L"Sent %u bytes", static_cast<unsigned>(job->size()))))
            << f.log.dump();
        const bool package = job == &xps;
        EXPECT_EQ(f.log.contains(L"bytes (XPS/OpenXPS (ZIP/OPC heuristic)) for printer Office in RAW mode."), package)
            << f.log.dump();
    }
    EXPECT_EQ(f.spooler.printed().size(), 2u);
}

TEST_F(RawIntake, XpsModeUsesItsLabel) {
    start(L"xps");
    ASSERT_TRUE(testing::send_job(port, "plain text\n"));
    ASSERT_TRUE(f.log.wait_for(L"job rejected.")) << f.log.dump();
    EXPECT_TRUE(f.log.contains(L"Received 11 bytes (Unknown/other RAW data) for printer Office in XPS mode."))
        << f.log.dump();
    // A job that is no package is refused; it does not fall back to the RAW queue.
    EXPECT_TRUE(f.spooler.documents().empty());
}

// A fault skips the destructors of the faulting handler's frames, so what that handler
// held (its spooler queue, its copy of the job) is never freed: a known gap of the crash
// guard, which frees the slot and the budget only. Under the leak checker the rounds run
// in a child process that checks everything else and ends without the exit-time check.
void fault_rounds(RawIntake& t) {
    auto& f = t.f;
    PrintServer& server = t.start();
    const int port = t.port;
    // One fault per slot: a worker that kept its slot after a fault would leave none.
    for (int i = 1; i <= 16; ++i) {
        // The crash is armed for one write, so it is set again in each round.
        f.spooler.crash_at_next_write();
        ASSERT_TRUE(testing::send_job(port, "first job"));
        // Waits for at least i crashes and then requires exactly i, so a round that crashes twice
        // fails as well.
        testing::wait_until([&] { return f.log.count(L"handler crashed") >= i; }, std::chrono::seconds(5));
        ASSERT_EQ(f.log.count(L"handler crashed"), i) << f.log.dump();
    }
    EXPECT_EQ(f.log.count(L"Print connection handler crashed with structured exception 0xC0000005. The connection "
                          L"was dropped but the server keeps running."),
              16);
    ASSERT_TRUE(testing::send_job(port, "second job"));
    ASSERT_TRUE(f.log.wait_for(L"Sent 10 bytes to printer: Office")) << f.log.dump();
    // The crashed rounds may have left documents of their own, so just the newest one is compared.
    const auto docs = f.spooler.documents();
    ASSERT_FALSE(docs.empty());
    EXPECT_EQ(docs.back().bytes, "second job");
    // The last worker gives its budget back just after its line.
    testing::wait_until([&] { return server.in_flight_bytes().load() == 0; }, std::chrono::seconds(2));
    EXPECT_EQ(server.in_flight_bytes().load(), 0);
    server.stop();
    EXPECT_FALSE(server.is_running());
}

TEST_F(RawIntake, FaultInAHandlerDropsOnlyItsConnectionAndGivesBackWhatItHeld) {
#ifdef __SANITIZE_ADDRESS__
    // This style runs the test program anew for the child process instead of relying on a fork
    // alone, which matters for a test that uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Checks that fail in the child are not counted in the parent, so the exit code carries the
    // result: 0 means that none failed.
    EXPECT_EXIT(
        {
            fault_rounds(*this);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
#else
    fault_rounds(*this);
#endif
}

TEST_F(RawIntake, ArchiveIsSkippedWhenTempIsUnset) {
    f.spooler.add_printer(L"Office");
    port = testing::free_port();
    AppConfig config = f.config_with({{L"Office", port, L"raw"}});
    // Saved before the server is built, because the environment hands over the path of the
    // configuration and not its values.
    save_app_config(f.dir.file(L"config.json"), config);
    ServerEnvironment env;
    env.config_path = f.dir.file(L"config.json");
    env.spooler = &f.spooler;
    env.log_location = LogLocation{f.dir.file(L"logs"), L""};
    env.temp_folder = [] { return std::optional<std::wstring>(); };  // TEMP unset
    env.io_timeout_ms = 1000;
    // Built by hand because the fixture's own environment provides a temp folder. As a local
    // object the server is destroyed before the fixture, whose log and spooler it uses.
    PrintServer server([&](const std::wstring& l) { f.log.add(l); }, env);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(testing::send_job(port, "data"));
    // A missing archive folder must not keep the job from printing.
    ASSERT_TRUE(f.log.wait_for(L"Sent 4 bytes to printer: Office"));
    EXPECT_FALSE(f.log.contains(L"archived"));
}

TEST_F(RawIntake, StopWaitsForAJobStillArriving) {
    PrintServer& server = start();
    net::Socket s;
    std::wstring error;
    ASSERT_TRUE(net::connect_tcp("127.0.0.1", port, 2000, s, error));
    ASSERT_EQ(s.send_all("first half ", 11).status, net::IoStatus::Ok);
    ASSERT_TRUE(f.log.wait_for(L"Client connected"));
    // stop() blocks until the job has ended, so it runs on a thread of its own while the test
    // sends the rest.
    std::thread stopper([&] { server.stop(); });
    // This line proves that the stop has begun before the second half goes out; otherwise the job
    // might be complete before the stop.
    ASSERT_TRUE(f.log.wait_for(L"Waiting for 1 active job(s) to finish before stopping."));
    ASSERT_EQ(s.send_all("second half", 11).status, net::IoStatus::Ok);
    // Completes the job, which lets stop() and with it the join return.
    s.shutdown_send();
    stopper.join();
    const auto docs = f.spooler.documents();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].bytes, "first half second half");
    EXPECT_EQ(f.log.lines().back(), L"Server stopped.");
}

TEST(RawSubmission, FailureAtEachStepIsLoggedAndClosesWhatWasOpened) {
    struct Case {
        testing::SpoolStep step;
        const wchar_t* line;
        // Whether the spooler lists a document after the failure: it does from StartPage on,
        // because the document was begun by the step before.
        bool document_started;
    } cases[] = {
        {testing::SpoolStep::Open, L"OpenPrinter failed for Office: boom", false},
        {testing::SpoolStep::StartDocument, L"StartDocPrinter failed for Office: boom", false},
        {testing::SpoolStep::StartPage, L"StartPagePrinter failed for Office: boom", true},
        {testing::SpoolStep::Write, L"WritePrinter failed or incomplete for Office: boom", true},
        {testing::SpoolStep::EndDocument, L"EndDocPrinter failed for Office: boom", true},
    };
    for (const auto& c : cases) {
        ServerFixture f;
        f.spooler.add_printer(L"Office");
        // The server is built but not started: submit_raw is called on it directly, and no port is
        // opened.
        PrintServer& server = f.make_server(f.config_with({}));
        f.spooler.fail_at(c.step, L"boom");
        std::wstring reason;
        EXPECT_FALSE(submit_raw(server, "payload", L"Office", &reason)) << wide_to_utf8(c.line);
        // The caller gets the bare text of the spooler, while the log line adds the failed step
        // and the printer.
        EXPECT_EQ(reason, L"boom");
        EXPECT_EQ(f.log.lines(), std::vector<std::wstring>{c.line});
        EXPECT_EQ(f.spooler.open_queues(), 0) << wide_to_utf8(c.line);
        const auto docs = f.spooler.documents();
        ASSERT_EQ(docs.size(), c.document_started ? 1u : 0u);
        // A document whose bytes did not all go out is cancelled, never ended.
        if (c.document_started) {
            // Of the three failures after the document was begun, the one at StartPage expects it
            // to be ended. A failed write and a failed end both leave it closed but not ended.
            EXPECT_EQ(docs[0].ended, c.step == testing::SpoolStep::StartPage);
        }
    }
}

TEST(RawSubmission, ShortWriteAndChineseMessages) {
    ServerFixture f;
    f.spooler.add_printer(L"Office");
    PrintServer& server = f.make_server(f.config_with({}));
    // The spooler takes three of the seven bytes and reports no error itself. The count alone has
    // to turn this into a failure.
    f.spooler.limit_write(3);
    EXPECT_FALSE(submit_raw(server, "payload", L"Office"));
    EXPECT_EQ(f.log.lines(), std::vector<std::wstring>{L"WritePrinter failed or incomplete for Office: 3 of 7 bytes written"});
    f.log.clear();
    // 0 lifts the limit, so the next job goes out whole.
    f.spooler.limit_write(0);
    AppConfig c = server.config_snapshot();
    c.language = L"tw";
    server.replace_config(c);
    EXPECT_TRUE(submit_raw(server, "payload", L"Office"));
    EXPECT_EQ(f.log.lines(), std::vector<std::wstring>{L"已傳送 7 位元組到印表機：Office"});
}

}  // namespace
}  // namespace sg

namespace sg {
namespace {

// Every job has a row that follows it: its bytes as they arrive, then its end. A cancel
// while it streams ends it at its next bytes with nothing printed; one after the spooler
// took it is refused.
TEST_F(RawIntake, TheJobTableFollowsEachJobAndACancelStopsOneStillArriving) {
    PrintServer& server = start();
    ASSERT_TRUE(testing::send_job(port, "whole job"));
    ASSERT_TRUE(f.log.wait_for(L"[job 1] Sent 9 bytes to printer: Office")) << f.log.dump();
    // The row is marked as completed after the Sent line, so it is polled. snapshot()[0] is the
    // newest row: job 1 here, job 2 further down.
    testing::wait_until([&] { return server.job_table().snapshot()[0].phase == JobPhase::Completed; },
                        std::chrono::seconds(2));
    JobRecord done = server.job_table().snapshot()[0];
    EXPECT_EQ(done.id, 1u);
    EXPECT_EQ(done.printer, L"Office");
    EXPECT_EQ(done.peer, L"127.0.0.1");
    EXPECT_EQ(done.bytes, 9u);
    EXPECT_EQ(done.phase, JobPhase::Completed);
    EXPECT_EQ(server.job_table().request_cancel(1, L"127.0.0.1"), CancelOutcome::TooLate);

    const std::string job = random_bytes(1 << 20);
    net::Socket s;
    std::wstring error;
    ASSERT_TRUE(net::connect_tcp("127.0.0.1", port, 2000, s, error));
    ASSERT_EQ(s.send_all(job.data(), job.size() / 2).status, net::IoStatus::Ok);
    // Waits until the table has counted exactly the 524288 bytes sent so far. The cancel then
    // falls in the middle of the stream, with nothing left on its way.
    ASSERT_TRUE(testing::wait_until([&] {
        const JobRecord row = server.job_table().snapshot()[0];
        return row.id == 2 && row.bytes == job.size() / 2;
    }, std::chrono::seconds(5)));
    EXPECT_EQ(server.job_table().snapshot()[0].phase, JobPhase::Processing);
    EXPECT_EQ(server.job_table().request_cancel(2, L"10.1.2.3"), CancelOutcome::Forbidden);
    ASSERT_EQ(server.job_table().request_cancel(2, L"127.0.0.1"), CancelOutcome::Canceled);
    // The server notices the cancel when more bytes arrive, so the second half is sent to bring
    // that about.
    s.send_all(job.data() + job.size() / 2, job.size() - job.size() / 2);  // the server may close first
    s.shutdown_send();
    ASSERT_TRUE(f.log.wait_for(L"[job 2] Job from 127.0.0.1 was canceled on request after"))
        << f.log.dump();
    testing::wait_until([&] { return server.job_table().snapshot()[0].phase == JobPhase::Canceled; },
                        std::chrono::seconds(2));
    EXPECT_EQ(server.job_table().snapshot()[0].phase, JobPhase::Canceled);
    EXPECT_LT(server.job_table().snapshot()[0].bytes, job.size()) << "the rest was still received";
    const auto docs = f.spooler.documents();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_FALSE(docs[1].ended) << "a canceled job reached the printer";
    EXPECT_TRUE(docs[1].closed);
    // The table test leaves two documents in the spooler, but just the first job counts as
    // printed.
    EXPECT_EQ(f.spooler.printed().size(), 1u);
    EXPECT_FALSE(f.log.contains(L"[job 2] Sent "));
}

}  // namespace
}  // namespace sg
