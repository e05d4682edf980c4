/*
 * Checks the bytes of mDNS responses and the loop that sends them again every period. The response
 * tests call build_mdns_response and mdns_instance_labels directly and compare raw bytes without a
 * network. The advertiser tests point MdnsAdvertiser at a loopback UDP socket, the Receiver, and
 * read the datagrams back in the order they were sent. Receiver also starts the network layer, so
 * each of those tests declares it first: locals are destroyed in reverse order, and net::cleanup()
 * then runs after the advertiser, the fixture and the extra sockets are gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/text.h"
#include "discovery/mdns.h"
#include "server/network_identity.h"
#include "support/server_fixture.h"

namespace sg {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Searches by length, not up to a zero byte, so a part with embedded zeros has to be built with an
// explicit size.
bool contains(const std::string& datagram, const std::string& part) { return datagram.find(part) != std::string::npos; }
// One length byte and the bytes: a DNS label or a TXT string.
std::string counted(const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; }

TEST(MdnsResponse, HeaderAndAddressRecord) {
    const MdnsPrinter p{L"Office Laser", 9100, L"raw", 0};
    const std::string with = build_mdns_response(p, L"PRINTSRV", "192.168.1.20", kPdlDatastreamService, 9100,
                                                 "9100/Office Laser");
    // Header words: id 0, flags 0x8400 (an authoritative response), no questions, 4 answers, and
    // no authority or additional records.
    EXPECT_EQ(with.substr(0, 12), std::string("\0\0\x84\0\0\0\0\x04\0\0\0\0", 12));
    // The A record closes the datagram: name, type 1, class with cache-flush, TTL 120, 4 bytes.
    EXPECT_EQ(with.substr(with.size() - 30),
              std::string("\x08PRINTSRV\x05local\0\0\x01\x80\x01\0\0\0\x78\0\x04\xC0\xA8\x01\x14", 30));
    // None of these is four decimal parts from 0 to 255. The builder must drop the A record and
    // still answer, so byte 7, the low byte of the answer count, goes from 4 to 3.
    for (const char* bad : {"", "localhost", "1.2.3", "256.1.1.1", "1.2.3.4.5", "1.2.3.4 ", "1..3.4", "::1"}) {
        const std::string without = build_mdns_response(p, L"PRINTSRV", bad, kPdlDatastreamService, 9100, "x");
        EXPECT_EQ(static_cast<int>(without[7]), 3) << bad;
        // 16 bytes of host name plus the two bytes of type 1; the type is included so that the
        // host name alone does not match.
        EXPECT_FALSE(contains(without, std::string("\x08PRINTSRV\x05local\0\0\x01", 18))) << bad;
    }
}

// Instance labels fit one DNS label with the host kept, and stay distinct within the server.
TEST(MdnsResponse, InstanceLabelsAreCutAndMadeUnique) {
    // Both names are 64 characters and differ only after the cut, so they collide once shortened.
    const std::wstring long_a = std::wstring(60, L'A') + L" one";
    const std::wstring long_b = std::wstring(60, L'A') + L" two";
    const std::wstring chinese(30, L'\u6253');  // 90 bytes of three-byte characters
    const auto labels = mdns_instance_labels({long_a, long_b, L"Office", L"OFFICE", L"Office", chinese}, L"PRINTSRV");
    ASSERT_EQ(labels.size(), 6u);
    // " @ PRINTSRV" takes 11 of the 63 bytes a DNS label may have, which leaves 52 for the printer
    // name.
    const std::string as = std::string(52, 'A');
    EXPECT_EQ(labels[0], as + " @ PRINTSRV");
    // The 4 bytes of " (2)" come out of the name's share: 52 - 4 = 48, and the label is again
    // exactly 63 bytes.
    EXPECT_EQ(labels[1], std::string(48, 'A') + " (2) @ PRINTSRV");
    EXPECT_EQ(labels[2], "Office @ PRINTSRV");
    EXPECT_EQ(labels[3], "OFFICE (2) @ PRINTSRV");  // DNS names ignore ASCII case
    EXPECT_EQ(labels[4], "Office (3) @ PRINTSRV");
    // 17 characters are 51 bytes; an eighteenth would need 54, more than the 52 available.
    EXPECT_EQ(labels[5], wide_to_utf8(std::wstring(17, L'\u6253')) + " @ PRINTSRV");  // 51 bytes, whole characters
    for (const auto& l : labels) EXPECT_LE(l.size(), 63u) << l;

    // A host name longer than a label keeps at most half of it.
    const auto host_cut = mdns_instance_labels({L"P"}, std::wstring(80, L'h'));
    // " @ " and 28 host bytes make 31, half of 63 rounded down.
    EXPECT_EQ(host_cut[0], "P @ " + std::string(28, 'h'));

    // On the wire: one length byte and the label, then the service labels.
    const MdnsPrinter p{long_b, 9100, L"raw", 0};
    // Uses the label made unique above; it replaces the one that would follow from the printer
    // name alone.
    const std::string d = build_mdns_response(p, L"PRINTSRV", "", kPdlDatastreamService, 9100, "x", labels[1]);
    EXPECT_TRUE(contains(d, counted(labels[1]) + counted("_pdl-datastream")));
}

// A loopback receiver standing in for the multicast group.
struct Receiver {
    net::Socket socket;
    // Startup has to come before the bind. The check is an EXPECT because a fatal ASSERT cannot be
    // used in a constructor.
    Receiver() {
        net::startup();
        std::wstring error;
        EXPECT_EQ(net::bind_udp(0, false, socket, error), net::ListenStep::Done) << wide_to_utf8(error);
        socket.set_receive_timeout(3000);
    }
    // Closes the socket while the network layer is still up; cleanup must come last.
    ~Receiver() {
        socket.close();
        net::cleanup();
    }
    // Sends to this socket instead of the real group. A bind port of 0 lets the system choose, so
    // the tests do not depend on port 5353 being free.
    MdnsSettings settings(int period_ms) const {
        MdnsSettings s;
        s.group = "127.0.0.1";
        s.group_port = socket.local_port();
        s.bind_port = 0;
        s.period_ms = period_ms;
        return s;
    }
    // The next datagram; empty when none came within the time-out.
    std::string next() {
        // Larger than any UDP payload, so no datagram is cut.
        std::string buf(65536, '\0');
        const net::IoResult r = socket.receive(buf.data(), buf.size());
        return r.status == net::IoStatus::Ok ? buf.substr(0, r.bytes) : std::string();
    }
};

TEST(MdnsAdvertiser, AnnouncesEachPrinterAndServiceEveryPeriodAndStopsAtOnce) {
    Receiver rx;
    MdnsAdvertiser mdns;
    std::wstring message;
    const std::vector<MdnsPrinter> printers{{L"Office Laser", 9100, L"auto", 515}, {L"Lab.Printer", 9101, L"raw", 515}};
    ASSERT_TRUE(mdns.start(printers, message, rx.settings(400)));
    EXPECT_EQ(message, L"mDNS advertisement started for 2 printer(s).");

    const std::string host = wide_to_utf8(host_name());
    const std::string pdl = counted("_pdl-datastream") + counted("_tcp") + counted("local");
    const std::string lpr = counted("_printer") + counted("_tcp") + counted("local");
    Clock::time_point round_start[2];
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> got;
        // Two printers with two services each make 4 datagrams a round. A missing one is stored as
        // an empty string and fails the content checks below.
        for (int i = 0; i < 4; ++i) got.push_back(rx.next());
        round_start[round] = Clock::now();
        ASSERT_EQ(got.size(), 4u);
        // Per printer in order: the raw-port service, then the LPD service.
        EXPECT_TRUE(contains(got[0], counted("Office Laser @ " + host) + pdl)) << round;
        EXPECT_TRUE(contains(got[0], counted("rp=9100/Office Laser")) && contains(got[0], counted("mode=auto")));
        EXPECT_TRUE(contains(got[1], counted("Office Laser @ " + host) + lpr));
        // The LPD queue is the bare printer name, while the raw service puts the port in front of
        // it; the mode is announced for the raw service only.
        EXPECT_TRUE(contains(got[1], counted("rp=Office Laser")) && !contains(got[1], "mode="));
        // A dot in a printer name stays inside the instance label.
        EXPECT_TRUE(contains(got[2], counted("Lab.Printer @ " + host) + pdl));
        EXPECT_TRUE(contains(got[3], lpr) && contains(got[3], counted("rp=Lab.Printer")));
    }
    // The second round came one period after the first (not in the same burst).
    EXPECT_GE(round_start[1] - round_start[0], 200ms);

    const auto t0 = Clock::now();
    mdns.stop();
    EXPECT_LT(Clock::now() - t0, 1s);  // the 400 ms wait is cut short
    // Longer than one 400 ms period, so a round sent after stop() would be seen.
    rx.socket.set_receive_timeout(700);
    EXPECT_EQ(rx.next(), "");
}

TEST(MdnsAdvertiser, WithoutLpdOnlyTheRawPortServiceIsSent) {
    Receiver rx;
    MdnsAdvertiser mdns;
    std::wstring message;
    ASSERT_TRUE(mdns.start({{L"A", 9100, L"xps", 0}, {L"B", 9101, L"render", 0}}, message, rx.settings(200)));
    // An LPD port of 0 leaves one datagram per printer, so the third is printer A again, from the
    // second round.
    for (const char* mode : {"mode=xps", "mode=render", "mode=xps"}) {
        const std::string d = rx.next();
        EXPECT_TRUE(contains(d, "_pdl-datastream") && contains(d, counted(mode))) << mode;
    }
    mdns.stop();
}

TEST(MdnsAdvertiser, PrintersWhoseNamesShareTheirStartAnnounceDistinctInstances) {
    Receiver rx;
    MdnsAdvertiser mdns;
    std::wstring message;
    const std::wstring stem(70, L'P');
    // With a 30 s period only the first round falls within the test. The 70 shared characters
    // exceed a whole label, so the differing last digit is lost in the cut.
    ASSERT_TRUE(mdns.start({{stem + L"1", 9100, L"raw", 0}, {stem + L"2", 9101, L"raw", 0}}, message, rx.settings(30000)));
    const std::string first = rx.next(), second = rx.next();
    mdns.stop();
    // The advertiser must use the same labels, in printer order, as this direct call with the same
    // host name.
    const auto labels = mdns_instance_labels({stem + L"1", stem + L"2"}, host_name());
    ASSERT_NE(labels[0], labels[1]);
    EXPECT_TRUE(contains(first, counted(labels[0]) + counted("_pdl-datastream")));
    EXPECT_TRUE(contains(second, counted(labels[1]) + counted("_pdl-datastream")));
}

TEST(MdnsAdvertiser, PortHeldExclusivelyDisablesIt) {
    Receiver rx;
    net::Socket holder;
    std::wstring error;
    ASSERT_EQ(net::bind_udp(0, false, holder, error), net::ListenStep::Done);
    MdnsSettings s = rx.settings(200);
    // The holder keeps this port bound, so the advertiser's own bind must fail; start() then
    // returns false and sends nothing.
    s.bind_port = holder.local_port();
    MdnsAdvertiser mdns;
    std::wstring message;
    EXPECT_FALSE(mdns.start({{L"A", 9100, L"raw", 0}}, message, s));
    EXPECT_EQ(message, L"mDNS port 5353 is already in use; discovery advertisement is disabled.");
    // Two periods of 200 ms.
    rx.socket.set_receive_timeout(400);
    EXPECT_EQ(rx.next(), "");
    mdns.stop();
}

TEST(MdnsAdvertiser, ServerStartAdvertisesEveryPrinterWithTheLpdPort) {
    Receiver rx;
    testing::ServerFixture f;
    f.spooler.add_printer(L"A");
    f.mdns = rx.settings(30000);
    AppConfig c = f.config_with({{L"A", testing::free_port(), L"RAW"}});
    c.enable_mdns = true;
    c.enable_lpd = true;
    c.lpd_port = testing::free_port();
    ASSERT_TRUE(f.make_server(c).start()) << f.log.dump();
    EXPECT_TRUE(f.log.contains(L"mDNS discovery advertisement is active for 1 printer(s).")) << f.log.dump();
    // The mode is configured as RAW and must be announced in lower case.
    EXPECT_TRUE(contains(rx.next(), counted("mode=raw")));
    std::string srv_port;
    // High byte first, as DNS sends it: port 515 (0x0203) would give the bytes 02 03.
    srv_port.push_back(static_cast<char>(c.lpd_port >> 8));
    srv_port.push_back(static_cast<char>(c.lpd_port & 0xFF));
    EXPECT_TRUE(contains(rx.next(), std::string("\0\0\0\0", 4) + srv_port));  // SRV priority, weight, port
    f.server->stop();
    rx.socket.set_receive_timeout(300);
    EXPECT_EQ(rx.next(), "");

    // Held port: the disabled line, and the server still prints.
    net::Socket holder;
    std::wstring error;
    ASSERT_EQ(net::bind_udp(0, false, holder, error), net::ListenStep::Done);
    f.mdns.bind_port = holder.local_port();
    // Without this, lines from the first server could satisfy the checks on the second.
    f.log.clear();
    c.enable_lpd = false;
    PrintServer& server = f.make_server(c);
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(f.log.contains(L"mDNS port 5353 is already in use; discovery advertisement is disabled."));
    EXPECT_TRUE(f.log.contains(L"Server started."));
    ASSERT_TRUE(testing::send_job(c.printers[0].port, "job"));
    // Waits for the line, since the job may still be printing when send_job returns.
    EXPECT_TRUE(f.log.wait_for(L"Sent 3 bytes to printer: A")) << f.log.dump();
}

}  // namespace
}  // namespace sg
