/*
 * Runs whole PrintServer objects inside a ServerFixture, which supplies the spooler, the log and
 * free ports, while jobs and page requests travel over real loopback sockets. Most results are
 * read from the log, the one place where the server's threads report what they did. Those threads
 * log on their own time, so the tests wait for a line before relying on it and clear the log
 * before a phase whose lines they count or search. Starts, stops and restarts come first, then IPP
 * job expiry, log language and the stored configuration, and last two servers side by side.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "common/text.h"
#include "app/print_server.h"
#include "platform/locale.h"
#include "render/engine_slots.h"
#include "render/raster_budget.h"
#include "server/ipp_jobs.h"
#include "server/job.h"
#include "support/server_fixture.h"
#include "web/loopback.h"

namespace sg {
namespace {

using testing::ServerFixture;

// A refused start must leave nothing behind: no listener, no running flag and nothing for a later
// stop to report. Each case gets a new fixture with printers A and B in its spooler, so the
// configuration is the sole reason for the refusal.
TEST(PrintServerStart, ValidationFailuresLogTheirLineAndListenNowhere) {
    struct Case {
        const char* what;
        std::vector<PrinterEntry> printers;
        int web_port;  // 0: a free port
        bool lpd;
        int lpd_port;
        const wchar_t* line;
    };
    const int p1 = testing::free_port();
    // The second port only has to be valid and different from the first. At 65535 the neighbour
    // below is taken, because adding one would leave the port range.
    const int p2 = p1 + 1 > 65535 ? p1 - 1 : p1 + 1;
    // In the second case each entry is unusable for its own reason: a blank name, port 0 and port
    // 70000. With all three dropped the list counts as empty and gives the same line as the first
    // case.
    const Case cases[] = {
        {"no entries", {}, 0, false, 515, L"No configured printer entries."},
        {"only unusable entries", {{L"  \t", p1, L"raw"}, {L"A", 0, L"raw"}, {L"B", 70000, L"raw"}}, 0, false, 515,
         L"No configured printer entries."},
        {"duplicate ports", {{L"A", p1, L"raw"}, {L"B", p1, L"auto"}}, 0, false, 515,
         L"Duplicate RAW ports found in configuration."},
        {"web port on a printer port", {{L"A", p1, L"raw"}}, p1, false, 515,
         L"Web port conflicts with a printer RAW port."},
        {"lpd port on a printer port", {{L"A", p1, L"raw"}, {L"B", p2, L"raw"}}, 0, true, p2,
         L"The LPD port conflicts with a printer RAW port."},
    };
    for (const auto& c : cases) {
        ServerFixture f;
        f.spooler.add_printer(L"A");
        f.spooler.add_printer(L"B");
        AppConfig config = f.config_with(c.printers);
        // A web port of 0 in the table keeps the free one that config_with chose.
        if (c.web_port != 0) config.web_port = c.web_port;
        config.enable_lpd = c.lpd;
        config.lpd_port = c.lpd_port;
        PrintServer& server = f.make_server(f.config_with({}));
        server.replace_config(config);  // as the window would, without the loader's repairs
        EXPECT_FALSE(server.start()) << c.what;
        EXPECT_TRUE(f.log.contains(c.line)) << c.what << "\n" << f.log.dump();
        EXPECT_FALSE(server.is_running()) << c.what;
        EXPECT_FALSE(testing::send_job(p1, "x")) << "nothing listens after a failed start: " << c.what;
        // The line must not appear, so a passing case waits the full 300 milliseconds here.
        EXPECT_FALSE(f.log.wait_for(L"Client connected", std::chrono::milliseconds(300))) << c.what;
        // Clearing first means that any line found afterwards was written by stop().
        f.log.clear();
        server.stop();
        EXPECT_TRUE(f.log.lines().empty()) << "a failed start leaves nothing to stop: " << c.what;
    }
}

// A web port of 0 is read as 80, so it collides with a printer on RAW port 80. The conflict is
// found by comparing the settings, before any bind, so the test does not depend on being allowed
// to open port 80.
TEST(PrintServerStart, WebPortZeroMeansEightyAndConflictsWithPrinterOnEighty) {
    ServerFixture f;
    f.spooler.add_printer(L"A");
    AppConfig config = f.config_with({{L"A", 80, L"raw"}});
    config.web_port = 0;
    save_app_config(f.dir.file(L"config.json"), config);
    PrintServer& server = f.make_server(config);
    EXPECT_EQ(server.web_port(), 80);
    EXPECT_FALSE(server.start());
    EXPECT_TRUE(f.log.contains(L"Web port conflicts with a printer RAW port."));
}

// The first three lines have a fixed order: the driver profile, the firewall note, then the
// listener. The configured name has spaces around it, and the log shows it trimmed.
TEST(PrintServerStart, StartsListensLogsInOrderAndStartTwiceIsRefused) {
    ServerFixture f;
    f.spooler.add_printer(L"Laser", {{}, L"Acme Laser PCL 6", 1});
    const int port = testing::free_port();
    PrintServer& server = f.make_server(f.config_with({{L"  Laser ", port, L"raw"}}));
    ASSERT_TRUE(server.start()) << f.log.dump();
    EXPECT_TRUE(server.is_running());
    const auto lines = f.log.lines();
    // Stops the test here if lines are missing, since the checks below index into the list.
    ASSERT_GE(lines.size(), 5u) << f.log.dump();
    EXPECT_EQ(lines[0], L"[AUTO] Driver profile for Laser: PCL + EMF-compatible [Acme Laser PCL 6]");
    EXPECT_EQ(lines[1], L"Firewall rule setup skipped because administrator privileges are required.");
    // Either form is right, depending on whether the machine lets the port listen on IPv6 as well
    // as IPv4.
    const bool dual = lines[2] == format_message(L"Listening on RAW %d (IPv4+IPv6) for printer: Laser", port);
    const bool single = lines[2] == format_message(L"Listening on RAW %d for printer: Laser", port);
    EXPECT_TRUE(dual || single) << f.log.dump();
    EXPECT_TRUE(f.log.contains(L"Web setup page"));
    EXPECT_TRUE(f.log.contains(L"Server started."));
    EXPECT_TRUE(f.log.contains(L"mDNS discovery advertisement is disabled."));
    // The package thread logs on its own time; let it finish before counting lines.
    ASSERT_TRUE(f.log.wait_for(L"Driver package skipped for Laser")) << f.log.dump();

    f.log.clear();
    // The refusal leaves the running server as it was: one line is logged and is_running() stays
    // true.
    EXPECT_FALSE(server.start());
    EXPECT_EQ(f.log.lines(), std::vector<std::wstring>{L"Server is already running."});
    EXPECT_TRUE(server.is_running());

    f.log.clear();
    server.stop();
    EXPECT_EQ(f.log.lines(), std::vector<std::wstring>{L"Server stopped."});
    f.log.clear();
    // Stopping a stopped server does nothing and logs nothing.
    server.stop();
    EXPECT_TRUE(f.log.lines().empty());
    // After a stop the port is free again and a new start binds it.
    ASSERT_TRUE(server.start()) << f.log.dump();
}

// Two failures with different weight. The spooler does not know the printer, so the probe fails,
// but the start goes on with a default profile. Then the RAW port turns out to be taken, and that
// ends the start.
TEST(PrintServerStart, ProbeFailureStoresDefaultProfileAndPortInUseFailsTheBind) {
    ServerFixture f;
    const int port = testing::free_port();
    net::Socket blocker;
    std::wstring error;
    PrintServer& server = f.make_server(f.config_with({{L"Missing", port, L"auto"}}));
    // The blocker holds the port through start(), so the IPv4 bind has to fail.
    ASSERT_TRUE(net::listen_tcp(net::Family::V4, port, blocker, error));
    EXPECT_FALSE(server.start());
    EXPECT_TRUE(f.log.contains(
        L"[AUTO] Driver probe failed for Missing: OpenPrinter failed for Missing (using conservative RENDER default)."))
        << f.log.dump();
    EXPECT_TRUE(f.log.contains(L"Failed to bind RAW port (IPv4)."));
    // The port and the system's reason, in the form the log view translates.
    const auto lines = f.log.lines();
    const std::wstring prefix = format_message(L"Failed to bind RAW port %d: ", port);
    const auto it =
        std::find_if(lines.begin(), lines.end(), [&](const std::wstring& l) { return starts_with(l, prefix); });
    ASSERT_NE(it, lines.end()) << f.log.dump();
    // More than three characters must follow the prefix, so an empty or stub reason fails. The
    // reason itself depends on the system and is not compared.
    EXPECT_GT(it->size(), prefix.size() + 3) << "no reason given: " << f.log.dump();
    EXPECT_EQ(server.driver_profile(L"Missing"), DriverProfile{});
}

// After traffic that the server ended first (a page with Connection: close, an idle RAW
// client dropped at its time-out) those connections sit in TIME_WAIT on the server's
// ports; the restart that follows every saved change must bind them all again.
TEST(PrintServerStart, RestartRightAfterTrafficBindsEveryPortAgain) {
    ServerFixture f(300);
    f.spooler.add_printer(L"Laser");
    const int port = testing::free_port();
    PrintServer& server = f.make_server(f.config_with({{L"Laser", port, L"raw"}}));
    ASSERT_TRUE(server.start()) << f.log.dump();
    // Noted before the first restart, so the loop can check that the server came back on the same
    // web port and did not move to another.
    const int web = server.web_port();
    std::wstring error;
    // The second round restarts a server whose ports were themselves bound again just after
    // traffic.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(testing::send_job(port, "job bytes"));
        net::Socket idle, page;
        ASSERT_TRUE(net::connect_tcp("127.0.0.1", port, 2000, idle, error));
        ASSERT_TRUE(net::connect_tcp("127.0.0.1", web, 2000, page, error));
        // In TCP the side that closes first keeps the connection in TIME_WAIT. This header makes
        // that side the server, which is the state the restart has to cope with.
        const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(page.send_all(get.data(), get.size()).status, net::IoStatus::Ok);
        EXPECT_EQ(testing::read_all(page).rfind("HTTP/1.1 200", 0), 0u) << round;
        char byte;
        // The idle client sends nothing and blocks here until the connection ends. Closed, and not
        // a time-out of its own, shows that the server ended it.
        EXPECT_EQ(idle.receive(&byte, 1).status, net::IoStatus::Closed) << "the server ends an idle client";
        ASSERT_TRUE(f.log.wait_for(L"Receive timeout after 0 bytes"));
        // "job bytes" is 9 bytes long. Waiting for the job to finish keeps its lines out of the
        // log that is cleared and searched after the restart.
        ASSERT_TRUE(f.log.wait_for(L"Sent 9 bytes to printer: Laser")) << f.log.dump();

        server.stop();
        f.log.clear();
        ASSERT_TRUE(server.start()) << "round " << round << "\n" << f.log.dump();
        EXPECT_TRUE(f.log.contains(L"Web setup page")) << f.log.dump();
        EXPECT_FALSE(f.log.contains(L"could not bind")) << f.log.dump();
        EXPECT_EQ(server.web_port(), web);
    }
    ASSERT_TRUE(testing::send_job(port, "job bytes"));
    EXPECT_TRUE(f.log.wait_for(L"Sent 9 bytes to printer: Laser"));
}

// A created IPP job whose document never comes is ended on the server's own time, with no
// IPP request to do it; one still within its time-out waits on.
TEST(PrintServerIpp, CreatedJobsPastTheirTimeOutEndWithoutARequest) {
    ServerFixture f;
    // A short period brings the server's own expiry check round within milliseconds. It is set
    // before the server is made.
    f.ipp_expiry_period = std::chrono::milliseconds(20);
    f.spooler.add_printer(L"Laser", {{}, L"Acme Laser PCL 6", 1});
    AppConfig config = f.config_with({{L"Laser", testing::free_port(), L"raw"}});
    config.enable_ipp = true;
    PrintServer& server = f.make_server(config);
    ASSERT_TRUE(server.start()) << f.log.dump();
    // Puts a job among the pending ones as if it had been created at the given time, with no IPP
    // request involved. The job is entered in the server's job table first, then ownership moves
    // to the pending list.
    auto add = [&](std::chrono::steady_clock::time_point created) {
        PendingIppJob pending;
        pending.job = std::make_unique<Job>(server.next_job_id(), L"Laser", L"127.0.0.1", L"raw");
        pending.job->track(server.job_table());
        pending.created = created;
        return server.ipp_jobs().add_pending(std::move(pending));
    };
    const auto now = std::chrono::steady_clock::now();
    // One reading of the clock serves both jobs. This one is a second past its time-out and must
    // be ended; the next has its whole time left.
    ASSERT_TRUE(add(now - kIppPendingTimeout - std::chrono::seconds(1)));
    ASSERT_TRUE(add(now));
    ASSERT_TRUE(f.log.wait_for(L"IPP job aborted: no document within")) << f.log.dump();
    // The aborted job has left the list, and the fresh one is still waiting for its document.
    EXPECT_EQ(server.ipp_jobs().pending_count(), 1u);
    server.stop();
}

// The language applies to each logged line, without a start. Codes are matched after trimming and
// without regard to case, so " ZH-TW " works like "tw", and an unknown code such as "fr" falls
// back to English. The job prefix is kept as it is, and only the text after it is translated.
TEST(PrintServerLanguage, LogLinesFollowTheConfiguredLanguage) {
    struct Case {
        const wchar_t* language;
        const wchar_t* expected;
    } cases[] = {
        {L"en", L"Server started."},
        {L"tw", L"伺服器已啟動。"},
        {L" ZH-TW ", L"伺服器已啟動。"},
        {L"zh-hans", L"伺服器已启动。"},
        {L"zh-cn", L"伺服器已启动。"},
        {L"fr", L"Server started."},
    };
    for (const auto& c : cases) {
        ServerFixture f;
        PrintServer& server = f.make_server(f.config_with({}));
        // Starting from the server's own snapshot changes the language and nothing else.
        AppConfig config = server.config_snapshot();
        config.language = c.language;
        server.replace_config(config);
        std::wstring expected = c.expected;
#ifdef _WIN32
        // The system's mapping decides; Wine's leaves the text as it is.
        if (expected == L"伺服器已启动。") expected = locale::to_simplified_chinese(L"伺服器已啟動。");
#endif
        f.log.clear();
        server.log(L"[job 7] Server started.");
        EXPECT_EQ(f.log.lines(), std::vector<std::wstring>{L"[job 7] " + expected}) << c.language;
    }
}

// The snapshot is a copy, so edits to it reach the server only through replace_config, and the
// file only through save_config. Reading the file back must give an equal configuration, including
// the added printer and the token.
TEST(PrintServerConfig, AccessorsCopyAndSaveTheHeldConfiguration) {
    ServerFixture f;
    PrintServer& server = f.make_server(f.config_with({{L"A", 9100, L"raw"}}));
    AppConfig c = server.config_snapshot();
    ASSERT_EQ(c.printers.size(), 1u);
    c.printers.push_back({L"B", 9101, L"render"});
    c.print_api_token = L"secret";
    server.replace_config(c);
    EXPECT_EQ(server.config_snapshot(), c);
    ASSERT_TRUE(server.save_config());
    EXPECT_EQ(load_app_config(server.config_path()), c);
}

// A loopback port standing in for the mDNS group.
struct Announcements {
    net::Socket socket;
    // Port 0 lets the system choose a free one, which the test then hands to the server. EXPECT is
    // used because ASSERT macros cannot be used in a constructor.
    Announcements() {
        std::wstring error;
        EXPECT_EQ(net::bind_udp(0, false, socket, error), net::ListenStep::Done) << wide_to_utf8(error);
    }
    // Whether one announcement comes within `ms` (the announcers here send every 200 ms).
    bool arrives(int ms = 2000) {
        socket.set_receive_timeout(ms);
        char datagram[9000];
        return socket.receive(datagram, sizeof datagram).status == net::IoStatus::Ok;
    }
    // Throws away the datagrams that are already queued, so the next arrival is a new one. It ends
    // at the first 50 ms without a datagram; the wait has to stay shorter than the 200 ms between
    // announcements, or a live announcer could keep it going.
    void drain() {
        while (arrives(50)) {
        }
    }
};

// Two servers in one process (these tests run many) keep their own raster memory, engine
// places, render trace and mDNS announcer: one's jobs, start or stop never reach the other.
TEST(PrintServerIsolation, TwoServersInOneProcessShareNothing) {
    ServerFixture fa, fb;
    Announcements ma, mb;
    fa.spooler.add_printer(L"A");
    fb.spooler.add_printer(L"B");
    // Each server announces to its own socket, so a datagram shows which of the two sent it.
    fa.mdns.group_port = ma.socket.local_port();
    fb.mdns.group_port = mb.socket.local_port();
    fa.mdns.period_ms = fb.mdns.period_ms = 200;
    AppConfig ca = fa.config_with({{L"A", testing::free_port(), L"render"}});
    AppConfig cb = fb.config_with({{L"B", testing::free_port(), L"render"}});
    ca.enable_mdns = cb.enable_mdns = true;
    PrintServer& a = fa.make_server(ca);
    PrintServer& b = fb.make_server(cb);
    ASSERT_TRUE(a.start()) << fa.log.dump();
    ASSERT_TRUE(b.start()) << fb.log.dump();

    // B's start left A announcing.
    ma.drain();
    // The queue was emptied just before, so this announcement was sent after B had started.
    EXPECT_TRUE(ma.arrives());
    EXPECT_TRUE(mb.arrives());

    // All of A's raster memory and engines taken: B's jobs get theirs at once.
    RasterReservation all_of_a;
    // Takes A's entire budget. If the two servers shared one, nothing would be left for B's
    // request below.
    ASSERT_EQ(a.raster_budget().reserve(a.raster_budget().total(), all_of_a), RasterBudget::Outcome::Granted);
    RasterReservation of_b;
    // The callback returns true from the start, so the request is not meant to sit and wait for
    // memory. Granted means that B had its own.
    EXPECT_EQ(b.raster_budget().reserve(1, of_b, [] { return true; }), RasterBudget::Outcome::Granted);
    std::vector<std::unique_ptr<EngineSlot>> engines_of_a;
    // Fills every engine place of A, each under its own printer name. The slots are held through
    // pointers, so they stay at the same address while the vector grows.
    for (unsigned i = 0; i < a.engine_slots().total(); ++i) {
        engines_of_a.push_back(std::make_unique<EngineSlot>());
        ASSERT_TRUE(a.engine_slots().acquire(L"P" + std::to_wstring(i), *engines_of_a.back()));
    }
    EngineSlot engine_of_b;
    EXPECT_TRUE(b.engine_slots().acquire(L"B", engine_of_b, [] { return true; }));
    // A's memory and engine places must be given back here, because the job sent to A below needs
    // both.
    all_of_a.release();
    engines_of_a.clear();

#ifndef _WIN32
    // A's job traces into A's log only (Windows' page printer needs a real printer to trace).
    ASSERT_TRUE(testing::send_job(ca.printers[0].port, "plain text\n"));
    // Waiting until A's job is done makes the check on B's log meaningful, since the trace lines
    // have been written by then.
    ASSERT_TRUE(fa.log.wait_for(L"Rendered 1 page(s) through the printer driver to A.")) << fa.log.dump();
    EXPECT_TRUE(fa.log.contains(L"[render-trace] printer opened")) << fa.log.dump();
    EXPECT_FALSE(fb.log.contains(L"[render-trace]")) << fb.log.dump();
#endif

    // B's stop leaves A announcing.
    b.stop();
    ma.drain();
    EXPECT_TRUE(ma.arrives());
    mb.drain();
    // 400 ms covers two announcement periods, and the queue was drained first, so silence means
    // that B's announcer has stopped.
    EXPECT_FALSE(mb.arrives(400));
}

}  // namespace
}  // namespace sg
