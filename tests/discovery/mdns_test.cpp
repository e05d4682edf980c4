/*
 * Tests printer discovery over multicast DNS at three levels: building and reading packets,
 * answering queries from a zone of records, and running the responder. Zone turns one printer into
 * records, while query and summary make a question and flatten the replies, so the answer tests
 * need no socket. For the responder, Receiver is a loopback socket whose settings() direct an
 * MdnsAdvertiser to it. Those tests read probes, announcements, answers and goodbyes in the order
 * the datagrams arrive, and they depend on real time-outs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/text.h"
#include "discovery/mdns.h"
#include "discovery/mdns_packet.h"
#include "server/network_identity.h"
#include "support/server_fixture.h"

namespace sg {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool contains(const std::string& datagram, const std::string& part) { return datagram.find(part) != std::string::npos; }
// One length byte and the bytes: a DNS label or a TXT string.
std::string counted(const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; }

TEST(MdnsResponse, HeaderAndAddressRecord) {
    const MdnsPrinter p{L"Office Laser", 9100, L"raw", 0, {}};
    const std::string with = build_mdns_response(p, L"PRINTSRV", "192.168.1.20", kPdlDatastreamService, 9100,
                                                 "9100/Office Laser");
    // The lengths are given because the literals hold NUL bytes. This header reads id 0, flags
    // 0x8400 (an authoritative response), no questions and 4 answers, of which the address record
    // is the last.
    EXPECT_EQ(with.substr(0, 12), std::string("\0\0\x84\0\0\0\0\x04\0\0\0\0", 12));
    // The A record closes the datagram: name, type 1, class with cache-flush, TTL 120, 4 bytes.
    EXPECT_EQ(with.substr(with.size() - 30),
              std::string("\x08PRINTSRV\x05local\0\0\x01\x80\x01\0\0\0\x78\0\x04\xC0\xA8\x01\x14", 30));
    // Text that is not a plain dotted IPv4 address drops the address record while the rest is
    // still built, so the low byte of the answer count, at offset 7, falls from 4 to 3.
    for (const char* bad : {"", "localhost", "1.2.3", "256.1.1.1", "1.2.3.4.5", "1.2.3.4 ", "1..3.4", "::1"}) {
        const std::string without = build_mdns_response(p, L"PRINTSRV", bad, kPdlDatastreamService, 9100, "x");
        EXPECT_EQ(static_cast<int>(without[7]), 3) << bad;
        // The 18 bytes are the 16-byte host name and type 1. With the type included, the host name
        // inside another record does not match.
        EXPECT_FALSE(contains(without, std::string("\x08PRINTSRV\x05local\0\0\x01", 18))) << bad;
    }
}

// Instance labels fit one DNS label with the host kept, and stay distinct within the server.
TEST(MdnsResponse, InstanceLabelsAreCutAndMadeUnique) {
    const std::wstring long_a = std::wstring(60, L'A') + L" one";
    const std::wstring long_b = std::wstring(60, L'A') + L" two";
    const std::wstring chinese(30, L'\u6253');  // 90 bytes of three-byte characters
    // A label holds 63 bytes and " @ PRINTSRV" takes 11 of them, leaving 52 for the printer name.
    // The " (2)" takes four more, so the second long name is cut to 48. Three-byte characters fit
    // 17 times, since an 18th would need 54 bytes.
    const auto labels = mdns_instance_labels({long_a, long_b, L"Office", L"OFFICE", L"Office", chinese}, L"PRINTSRV");
    ASSERT_EQ(labels.size(), 6u);
    const std::string as = std::string(52, 'A');
    EXPECT_EQ(labels[0], as + " @ PRINTSRV");
    EXPECT_EQ(labels[1], std::string(48, 'A') + " (2) @ PRINTSRV");
    EXPECT_EQ(labels[2], "Office @ PRINTSRV");
    EXPECT_EQ(labels[3], "OFFICE (2) @ PRINTSRV");  // DNS names ignore ASCII case
    // The counter runs across spellings: OFFICE has already taken (2), so the next Office gets
    // (3).
    EXPECT_EQ(labels[4], "Office (3) @ PRINTSRV");
    EXPECT_EQ(labels[5], wide_to_utf8(std::wstring(17, L'\u6253')) + " @ PRINTSRV");  // 51 bytes, whole characters
    for (const auto& l : labels) EXPECT_LE(l.size(), 63u) << l;

    // A host name longer than a label keeps at most half of it.
    const auto host_cut = mdns_instance_labels({L"P"}, std::wstring(80, L'h'));
    // The " @ " and 28 characters make 31 bytes, half of 63 rounded down, which leaves 32 for the
    // printer name.
    EXPECT_EQ(host_cut[0], "P @ " + std::string(28, 'h'));

    // On the wire: one length byte and the label, then the service labels.
    const MdnsPrinter p{long_b, 9100, L"raw", 0, {}};
    const std::string d = build_mdns_response(p, L"PRINTSRV", "", kPdlDatastreamService, 9100, "x", labels[1]);
    EXPECT_TRUE(contains(d, counted(labels[1]) + counted("_pdl-datastream")));
}

// --- the packet reader -------------------------------------------------------------

std::string header(unsigned qd, unsigned an, unsigned ns = 0, unsigned ar = 0, unsigned flags = 0) {
    std::string h;
    // Six 16-bit fields, high byte first, in wire order. The offsets used in the packets below
    // rely on the 12 bytes this gives.
    for (unsigned v : {0x1234u, flags, qd, an, ns, ar}) {
        h.push_back(static_cast<char>(v >> 8));
        h.push_back(static_cast<char>(v & 0xFF));
    }
    return h;
}
const std::string kIn("\0\x01", 2);

TEST(MdnsPacket, HostilePacketsAreRefusedWhole) {
    const std::string q = dns_name("_ipp._tcp.local") + std::string("\0\x0c", 2) + kIn;
    // Pointers count from the start of the packet, so the first name is at 12 (0x0C). In the
    // looping case the first question takes 6 bytes, a pointer, type and class, which puts the
    // second at 18 (0x12), and each points to the other. The PTR case declares 3 bytes of data for
    // a name that needs 9.
    struct Case {
        const char* what;
        std::string packet;
    } cases[] = {
        {"short header", header(0, 0).substr(0, 11)},
        {"a question count the bytes cannot hold", header(1000, 0) + q},
        {"a record count the bytes cannot hold", header(0, 60000) + std::string(40, '\0')},
        {"a label past the end", header(1, 0) + "\x3f" + "abc"},
        {"a pointer to itself", header(1, 0) + std::string("\xC0\x0C", 2) + std::string("\0\x0c", 2) + kIn},
        {"a pointer forward", header(1, 0) + std::string("\xC0\x20", 2) + std::string("\0\x0c", 2) + kIn +
                                  std::string(30, '\0')},
        {"two pointers that loop", header(2, 0) + std::string("\xC0\x12", 2) + std::string("\0\x01", 2) + kIn +
                                       std::string("\xC0\x0C", 2) + std::string("\0\x01", 2) + kIn},
        {"a reserved label type", header(1, 0) + std::string("\x41" "a", 2) + std::string(5, '\0')},
        {"a name over 255 bytes", header(1, 0) + [] {
             std::string n;
             // Five labels of 61 bytes and the closing zero make 306 bytes, although each label
             // alone is within the limit of 63.
             for (int i = 0; i < 5; ++i) n += counted(std::string(60, 'x'));
             return n + std::string(1, '\0') + std::string("\0\x0c", 2) + kIn;
         }()},
        {"record data past the end", header(0, 1) + dns_name("a.local") + std::string("\0\x10", 2) + kIn +
                                         std::string("\0\0\0\x78\0\x20", 6) + "abc"},
        {"a PTR target running out of its data", header(0, 1) + dns_name("a.local") + std::string("\0\x0c", 2) + kIn +
                                                     std::string("\0\0\0\x78\0\x03", 6) + dns_name("b.local")},
        {"over 9000 bytes", header(1, 0) + q + std::string(9000, '\0')},
    };
    for (const auto& c : cases) {
        MdnsMessage m;
        EXPECT_FALSE(parse_mdns_message(c.packet, m)) << c.what;
    }

    // A well-formed response with compression: names and the PTR target come back expanded.
    std::string ok = header(1, 1, 0, 0, 0x8400) + q;  // the question's name is at offset 12
    // The record's name is a pointer to offset 12. Then come type PTR, class IN, TTL 0x1194 = 4500
    // and a data length of 5: the label Ab with its length byte, and another pointer.
    ok += std::string("\xC0\x0C", 2) + std::string("\0\x0c", 2) + kIn + std::string("\0\0\x11\x94\0\x05", 6);
    // The literal is split after \x02 because A and b are hex digits and would otherwise be read
    // as part of the escape.
    ok += std::string("\x02" "Ab\xC0\x0C", 5);
    MdnsMessage m;
    ASSERT_TRUE(parse_mdns_message(ok, m));
    EXPECT_TRUE(m.is_response());
    ASSERT_EQ(m.answers.size(), 1u);
    EXPECT_EQ(m.answers[0].name, dns_name("_ipp._tcp.local"));
    EXPECT_EQ(m.answers[0].ttl, 4500u);
    EXPECT_EQ(m.answers[0].rdata, dns_name("Ab._ipp._tcp.local"));
}

// --- the answers ---------------------------------------------------------------------

MdnsIpp office_ipp() {
    // Sets color and leaves duplex at its default, which the TXT test expects as Color=T and
    // Duplex=F. That test repeats these values literally, so a change here has to be made there
    // too.
    MdnsIpp ipp;
    ipp.port = 631;
    ipp.resource_path = "ipp/print/Office%20Laser";
    ipp.make_and_model = "Acme Laser 5";
    ipp.pdl = "application/pdf,image/urf";
    ipp.urf = "W8,SRGB24,RS300";
    ipp.uuid = "6a0d5f30-1d2c-4a80-9b7e-0c1f2d3e4f50";
    ipp.adminurl = "http://10.0.0.7:8080/";
    ipp.note = "Room 2";
    ipp.color = true;
    return ipp;
}

// One printer offered over three services: raw printing on 9100, LPD on 515 and IPP on 631. The
// records expected in the answer tests follow from that; with an LPD port of 0 the _printer
// service would be missing.
struct Zone {
    MdnsZone zone;
    Zone() {
        MdnsPrinter p{L"Office Laser", 9100, L"raw", 515, office_ipp()};
        zone = build_mdns_zone({mdns_services_of(p)}, {"Office Laser @ PRINTSRV"}, "PRINTSRV", "10.0.0.7");
    }
    const std::vector<MdnsRecord>& records() const { return zone.records; }
};

MdnsMessage query(const std::string& dotted, std::uint16_t type, bool qu = false) {
    MdnsMessage m;
    // The legacy test checks that this id comes back. The flags keep their default, which makes
    // the message a question and not a response.
    m.id = 0x1234;
    m.questions.push_back({dns_name(dotted), type, kDnsClassIn, qu});
    return m;
}

// Each record of the replies' datagrams as "section type name".
std::vector<std::string> summary(const std::vector<std::string>& datagrams) {
    std::vector<std::string> out;
    for (const auto& d : datagrams) {
        MdnsMessage m;
        // A datagram the reader refuses is reported here, so each test that uses summary also
        // checks that the replies can be parsed.
        EXPECT_TRUE(parse_mdns_message(d, m));
        for (const auto& r : m.answers) out.push_back("an " + std::to_string(r.type) + " " + dns_dotted(r.name));
        for (const auto& r : m.additional) out.push_back("ad " + std::to_string(r.type) + " " + dns_dotted(r.name));
    }
    return out;
}

// A PTR answer brings the instance's SRV and TXT records and the host address as additional
// records, an SRV answer brings only the address, and a TXT answer brings nothing. Names match in
// any ASCII case, but the reply carries the zone's own spelling. An unknown name, or a type the
// name does not have, yields no records.
TEST(MdnsAnswers, EachQuestionGetsItsRecordsAndWhatComesNext) {
    const Zone z;
    const std::string ipp = "Office Laser @ PRINTSRV._ipp._tcp.local.";
    struct Case {
        std::string name;
        std::uint16_t type;
        std::vector<std::string> expected;
    } cases[] = {
        {"_ipp._tcp.local", kDnsTypePtr, {"an 12 _ipp._tcp.local.", "ad 33 " + ipp, "ad 16 " + ipp, "ad 1 PRINTSRV.local."}},
        {"_print._sub._ipp._tcp.local", kDnsTypePtr,
         {"an 12 _print._sub._ipp._tcp.local.", "ad 33 " + ipp, "ad 16 " + ipp, "ad 1 PRINTSRV.local."}},
        {"_universal._sub._ipp._tcp.local", kDnsTypePtr,
         {"an 12 _universal._sub._ipp._tcp.local.", "ad 33 " + ipp, "ad 16 " + ipp, "ad 1 PRINTSRV.local."}},
        {"_services._dns-sd._udp.local", kDnsTypePtr,
         {"an 12 _services._dns-sd._udp.local.", "an 12 _services._dns-sd._udp.local.",
          "an 12 _services._dns-sd._udp.local."}},
        {"office laser @ printsrv._IPP._tcp.local", kDnsTypeSrv, {"an 33 " + ipp, "ad 1 PRINTSRV.local."}},
        {"Office Laser @ PRINTSRV._ipp._tcp.local", kDnsTypeAny,
         {"an 33 " + ipp, "an 16 " + ipp, "ad 1 PRINTSRV.local."}},
        {"Office Laser @ PRINTSRV._ipp._tcp.local", kDnsTypeTxt, {"an 16 " + ipp}},
        {"printsrv.local", kDnsTypeA, {"an 1 PRINTSRV.local."}},
        {"printsrv.local", kDnsTypeAaaa, {}},  // no IPv6 address is held
        {"Other @ PRINTSRV._ipp._tcp.local", kDnsTypeAny, {}},
    };
    for (const auto& c : cases) {
        // A query sent from the mDNS port is an ordinary one, so its answer goes to the group and
        // nothing goes out by unicast.
        const MdnsReplies r = answer_mdns_query(query(c.name, c.type), kMdnsPort, z.records(), {});
        EXPECT_EQ(summary(r.multicast), c.expected) << c.name;
        EXPECT_TRUE(r.unicast.empty()) << c.name;
    }
    // The enumeration lists each service type once.
    MdnsMessage m;
    ASSERT_TRUE(parse_mdns_message(
        answer_mdns_query(query(kServiceTypeEnumeration, kDnsTypePtr), kMdnsPort, z.records(), {}).multicast[0], m));
    std::vector<std::string> types;
    for (const auto& r : m.answers) types.push_back(dns_dotted(r.rdata));
    EXPECT_EQ(types, (std::vector<std::string>{"_pdl-datastream._tcp.local.", "_printer._tcp.local.", "_ipp._tcp.local."}));
    // A response is not a question.
    MdnsMessage response = query("_ipp._tcp.local", kDnsTypePtr);
    // 0x8400 includes the response bit, so the question that was answered above now gets nothing;
    // without this rule responders would answer one another.
    response.flags = 0x8400;
    EXPECT_TRUE(answer_mdns_query(response, kMdnsPort, z.records(), {}).multicast.empty());
}

TEST(MdnsAnswers, Ipv6AddressesAreAaaaRecordsBesideTheARecord) {
    struct Text {
        const char* text;
        const char* hex;  // empty: refused
    } texts[] = {
        {"fe80::1", "fe800000000000000000000000000001"},
        {"2001:db8::192.0.2.1", "20010db80000000000000000c0000201"},
        {"fe80::a%eth0", "fe80000000000000000000000000000a"},
        {"::", "00000000000000000000000000000000"},
        {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
        {"1:2:3:4:5:6:7::", "00010002000300040005000600070000"},
        {"1::2::3", ""}, {"1:2:3:4:5:6:7:8:9", ""}, {"12345::", ""}, {"1:2", ""}, {"fe80:", ""}, {"g::1", ""},
        {"10.0.0.7", ""}, {"::1.2.3", ""},
    };
    for (const auto& t : texts) {
        std::string bytes, hex;
        const bool ok = parse_ipv6_text(t.text, bytes);
        for (unsigned char c : bytes) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
        EXPECT_EQ(ok, *t.hex != 0) << t.text;
        if (ok) {
            EXPECT_EQ(hex, t.hex) << t.text;
        }
    }

    MdnsPrinter p{L"Office Laser", 9100, L"raw", 0, office_ipp()};
    // The middle text is not an address and is skipped without spoiling the others, so the zone
    // holds two AAAA records beside the A record.
    const MdnsZone zone = build_mdns_zone({mdns_services_of(p)}, {"Office Laser @ PRINTSRV"}, "PRINTSRV", "10.0.0.7",
                                          {"fe80::1", "not an address", "2001:db8::7"});
    const std::string ipp = "Office Laser @ PRINTSRV._ipp._tcp.local.", host = "PRINTSRV.local.";
    struct Case {
        std::string name;
        std::uint16_t type;
        std::vector<std::string> expected;
    } cases[] = {
        {"printsrv.local", kDnsTypeAaaa, {"an 28 " + host, "an 28 " + host, "ad 1 " + host}},
        {"printsrv.local", kDnsTypeA, {"an 1 " + host, "ad 28 " + host, "ad 28 " + host}},
        {"Office Laser @ PRINTSRV._ipp._tcp.local", kDnsTypeSrv,
         {"an 33 " + ipp, "ad 1 " + host, "ad 28 " + host, "ad 28 " + host}},
    };
    // Asking for one address family brings the other along as additional records, and an SRV
    // answer brings both, so a client needs no second query.
    for (const auto& c : cases)
        EXPECT_EQ(summary(answer_mdns_query(query(c.name, c.type), kMdnsPort, zone.records, {}).multicast), c.expected)
            << c.name << " " << c.type;
    for (const auto& r : zone.records)
        if (r.type == kDnsTypeAaaa) {
            EXPECT_TRUE(r.cache_flush && r.ttl == kHostRecordTtl && r.rdata.size() == 16);
        }
}

TEST(MdnsAnswers, IppInstanceCarriesTheIppKeysInOrder) {
    const Zone z;
    const std::string name = dns_name_under("Office Laser @ PRINTSRV", kIppService);
    std::string txt;
    // The zone has one TXT record for each of the three services, so it takes the full instance
    // name to pick out the IPP one.
    for (const auto& r : z.records())
        if (r.type == kDnsTypeTxt && r.name == name) txt = r.rdata;
    // The whole data is compared, length bytes included, so a key that is moved, added or left out
    // makes the test fail.
    std::string expected;
    for (const char* s : {"txtvers=1", "qtotal=1", "rp=ipp/print/Office%20Laser", "ty=Acme Laser 5",
                          "product=(Acme Laser 5)", "pdl=application/pdf,image/urf", "URF=W8,SRGB24,RS300", "Color=T",
                          "Duplex=F", "UUID=6a0d5f30-1d2c-4a80-9b7e-0c1f2d3e4f50", "adminurl=http://10.0.0.7:8080/",
                          "note=Room 2", "kind=document", "priority=50"})
        expected += counted(s);
    EXPECT_EQ(txt, expected);
}

// The querier lists what it has cached. The PTR record's full TTL is 4500, so 2250 is exactly half
// and still suppresses the answer, while 2249 does not. Without the PTR its additional records are
// not sent either; with it all 4 records go out. The record name and the target inside the data
// are both matched without regard to case.
TEST(MdnsAnswers, KnownAnswersWithHalfTheirLifeLeftAreNotRepeated) {
    const Zone z;
    MdnsMessage q = query("_ipp._tcp.local", kDnsTypePtr);
    MdnsRecord known;
    known.name = dns_name("_IPP._tcp.local");
    known.type = kDnsTypePtr;
    known.klass = kDnsClassIn;
    known.rdata = dns_name("office laser @ printsrv._ipp._tcp.local");
    for (std::uint32_t ttl : {4500u, 2250u}) {
        known.ttl = ttl;
        q.answers = {known};
        EXPECT_TRUE(answer_mdns_query(q, kMdnsPort, z.records(), {}).multicast.empty()) << ttl;
    }
    known.ttl = 2249;  // less than half left: the querier is told again
    q.answers = {known};
    EXPECT_EQ(summary(answer_mdns_query(q, kMdnsPort, z.records(), {}).multicast).size(), 4u);
    // Known additional records are left out too.
    known.ttl = 4500;
    MdnsRecord srv;
    // Copies the record as the zone holds it, TTL included, so it counts as known with its full
    // life left.
    for (const auto& r : z.records())
        if (r.type == kDnsTypeSrv && dns_dotted(r.name).find("_ipp") != std::string::npos) srv = r;
    q.answers = {srv};
    const auto got = summary(answer_mdns_query(q, kMdnsPort, z.records(), {}).multicast);
    // Leaving out the known SRV leaves out the address record as well; only the TXT record still
    // follows the PTR.
    EXPECT_EQ(got, (std::vector<std::string>{"an 12 _ipp._tcp.local.", "ad 16 Office Laser @ PRINTSRV._ipp._tcp.local."}));
}

TEST(MdnsAnswers, UnicastForQuAndLegacyQueries) {
    const Zone z;
    // One flag for each zone record, at the same index. The empty vector means that no flag is
    // set.
    const std::vector<bool> all_fresh(z.records().size(), true), none_fresh;
    // QU: unicast for what the group heard lately, else multicast so every cache learns it.
    MdnsReplies r = answer_mdns_query(query("printsrv.local", kDnsTypeA, true), kMdnsPort, z.records(), all_fresh);
    EXPECT_TRUE(r.multicast.empty());
    EXPECT_EQ(summary(r.unicast), (std::vector<std::string>{"an 1 PRINTSRV.local."}));
    r = answer_mdns_query(query("printsrv.local", kDnsTypeA, true), kMdnsPort, z.records(), none_fresh);
    EXPECT_TRUE(r.unicast.empty());
    EXPECT_EQ(summary(r.multicast), (std::vector<std::string>{"an 1 PRINTSRV.local."}));
    // What went to the group less than a second ago is not multicast again.
    r = answer_mdns_query(query("printsrv.local", kDnsTypeA), kMdnsPort, z.records(), all_fresh, all_fresh);
    EXPECT_TRUE(r.multicast.empty() && r.unicast.empty());

    // From another port: one datagram back with the id and question, TTL 10, no cache-flush bit.
    r = answer_mdns_query(query("Office Laser @ PRINTSRV._pdl-datastream._tcp.local", kDnsTypeSrv), 40000, z.records(),
                          none_fresh);
    EXPECT_TRUE(r.multicast.empty());
    ASSERT_EQ(r.unicast.size(), 1u);
    MdnsMessage m;
    ASSERT_TRUE(parse_mdns_message(r.unicast[0], m));
    EXPECT_EQ(m.id, 0x1234);
    EXPECT_EQ(m.flags, 0x8400);
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(dns_dotted(m.questions[0].name), "Office Laser @ PRINTSRV._pdl-datastream._tcp.local.");
    // The SRV record asked for and the address of its target host.
    ASSERT_EQ(m.answers.size() + m.additional.size(), 2u);
    for (const auto* section : {&m.answers, &m.additional})
        for (const auto& rec : *section) {
            EXPECT_EQ(rec.ttl, 10u);
            EXPECT_FALSE(rec.cache_flush);
        }
    EXPECT_EQ(m.answers[0].rdata.substr(0, 6), std::string("\0\0\0\0\x23\x8c", 6));  // port 9100

    // A legacy query whose own questions, repeated in the answer, fill a datagram gets none
    // (no reader would take it), not one past the packet limit.
    MdnsMessage crowded = query("printsrv.local", kDnsTypeA);
    // Each question takes up to 197 bytes, three labels of 61 among them, so 60 of them come to
    // some 11,800 bytes, against the 9000 the reader accepts. The number next to local differs
    // each time, so the long labels share no suffix that name compression could shorten.
    const std::string label(60, 'q');
    for (int i = 0; i < 60; ++i)
        crowded.questions.push_back({dns_name(label + "." + label + "." + label + "." + std::to_string(i) + ".local"),
                                     kDnsTypeA, kDnsClassIn, false});
    r = answer_mdns_query(crowded, 40000, z.records(), none_fresh);
    EXPECT_TRUE(r.unicast.empty());
}

TEST(MdnsAnswers, ManyPrintersSpreadOverDatagramsAndGoodbyesHaveTtlZero) {
    std::vector<std::vector<MdnsService>> services;
    std::vector<std::string> labels;
    for (int i = 0; i < 40; ++i) {
        // An LPD port of 0 leaves each printer with two services, raw and IPP, so 40 printers give
        // 80 instances to spread out.
        services.push_back(mdns_services_of({L"P" + std::to_wstring(i), 9100 + i, L"raw", 0, office_ipp()}));
        labels.push_back("P" + std::to_string(i) + " @ PRINTSRV");
    }
    const MdnsZone zone = build_mdns_zone(services, labels, "PRINTSRV", "10.0.0.7");
    for (bool goodbye : {false, true}) {
        const auto datagrams = mdns_announcement(zone.records, goodbye);
        std::size_t records = 0;
        for (const auto& d : datagrams) {
            EXPECT_LE(d.size(), kMdnsDatagramTarget);
            MdnsMessage m;
            // Each datagram has to parse on its own, so no name may point into an earlier one.
            ASSERT_TRUE(parse_mdns_message(d, m));
            for (const auto& r : m.answers) EXPECT_EQ(r.ttl == 0, goodbye);
            records += m.answers.size();
        }
        // The sum over all datagrams equals the zone, so no record is dropped or doubled where one
        // datagram ends and the next begins. This holds for goodbyes too: mdns_announcement itself
        // leaves out nothing, not even the address.
        EXPECT_EQ(records, zone.records.size());
        EXPECT_GT(datagrams.size(), 10u);
    }
}

TEST(MdnsAnswers, ConflictsFromResponsesAndSimultaneousProbes) {
    const Zone z;
    const std::string name = dns_name_under("Office Laser @ PRINTSRV", kPdlDatastreamService);
    // Points into the zone's own records, so z has to outlive it and stay unchanged.
    const MdnsRecord* ours = nullptr;
    for (const auto& r : z.records())
        if (r.type == kDnsTypeSrv && r.name == name) ours = &r;
    ASSERT_NE(ours, nullptr);

    MdnsMessage response;
    response.flags = 0x8400;
    response.answers = {*ours};
    EXPECT_FALSE(mdns_conflicts(response, name, z.records()));  // our own record echoed
    MdnsRecord theirs = *ours;
    theirs.name = dns_fold(name);  // same name in another case
    // The port is bytes 4 and 5 of the SRV data, so 0x238C (9100) becomes 0x2301 (8961).
    theirs.rdata[5] = 0x01;        // another port
    response.answers = {theirs};
    EXPECT_TRUE(mdns_conflicts(response, name, z.records()));
    response.answers.clear();
    response.additional = {theirs};
    EXPECT_TRUE(mdns_conflicts(response, name, z.records()));
    theirs.ttl = 0;  // a goodbye holds nothing
    response.additional = {theirs};
    EXPECT_FALSE(mdns_conflicts(response, name, z.records()));

    // A probe for the same name: the greater proposed data wins the tie (the records sorted
    // by class, type and data, the first difference decides).
    MdnsMessage probe;
    // A probe asks for any type under the name and lists the records it wants to claim in its
    // authority section. Without those it is a plain question and no conflict, as the last check
    // shows.
    probe.questions.push_back({name, kDnsTypeAny, kDnsClassIn, true});
    std::vector<MdnsRecord> same;
    for (const auto& r : z.records())
        if (r.name == name) same.push_back(r);
    ASSERT_EQ(same.size(), 2u);  // SRV and TXT
    // The high byte of our port is 0x23, so 0xFF makes the other side's data greater and 0x00
    // makes it smaller; true means that we lose the name. 0xFF wins only if bytes are compared as
    // unsigned, since as a signed char it would be -1.
    for (auto [port_high, wins] : {std::pair{0xFF, true}, std::pair{0x00, false}}) {
        probe.authority = same;
        for (auto& r : probe.authority)
            if (r.type == kDnsTypeSrv) r.rdata[4] = static_cast<char>(port_high);
        EXPECT_EQ(mdns_conflicts(probe, name, z.records()), wins) << port_high;
    }
    probe.authority = same;  // the same data: no one loses
    EXPECT_FALSE(mdns_conflicts(probe, name, z.records()));
    probe.authority.clear();
    EXPECT_FALSE(mdns_conflicts(probe, name, z.records()));
}

// --- the responder on loopback -------------------------------------------------------

// A loopback socket standing in for the multicast group.
struct Receiver {
    net::Socket socket;
    Receiver() {
        net::startup();
        std::wstring error;
        // Port 0 lets the system choose a free port, which settings() then reads back. The bind
        // has to come after net::startup().
        EXPECT_EQ(net::bind_udp(0, false, socket, error), net::ListenStep::Done) << wide_to_utf8(error);
        socket.set_receive_timeout(3000);
    }
    ~Receiver() {
        // Closed by hand because members are destroyed only after this body has run, which would
        // be after net::cleanup().
        socket.close();
        net::cleanup();
    }
    MdnsSettings settings() const {
        MdnsSettings s;
        // What would go to the multicast group goes to this socket instead. A bind_port of 0 gives
        // the responder a free port, which tests learn from mdns.port(), and a delay of 0 removes
        // the wait before the first probe.
        s.group = "127.0.0.1";
        s.group_port = socket.local_port();
        s.bind_port = 0;
        s.probe_delay_ms = 0;
        s.host = L"PRINTSRV";
        return s;
    }
    // The next datagram; empty when none came within the time-out.
    std::string next() {
        // Larger than a UDP payload can be, so no datagram is cut short. An empty datagram would
        // look the same as a time-out.
        std::string buf(65536, '\0');
        const net::IoResult r = socket.receive(buf.data(), buf.size());
        return r.status == net::IoStatus::Ok ? buf.substr(0, r.bytes) : std::string();
    }
    // On a time-out the empty string does not parse, which is recorded as a failure, but the
    // caller still gets a default message and carries on. Loops around this call therefore need a
    // bound of their own.
    MdnsMessage next_message() {
        MdnsMessage m;
        const std::string d = next();
        EXPECT_TRUE(parse_mdns_message(d, m)) << d.size();
        return m;
    }
    // Sent from the receiving socket, so that replies come back through next(). Its port is not
    // the mDNS port, which makes a query sent this way a legacy one.
    void send(const std::string& d, int port) { net::send_datagram(socket, "127.0.0.1", port, d.data(), d.size()); }
};

// The steps share one queue of datagrams, so their order matters: each reads on from where the one
// before it stopped.
TEST(MdnsResponder, ProbesThreeTimesAnnouncesAnswersAndSaysGoodbye) {
    Receiver rx;
    MdnsAdvertiser mdns;
    std::wstring message;
    const std::vector<MdnsPrinter> printers{{L"Office Laser", 9100, L"auto", 515, office_ipp()},
                                            {L"Lab.Printer", 9101, L"raw", 0, {}}};
    ASSERT_TRUE(mdns.start(printers, message, rx.settings()));
    EXPECT_EQ(message, L"mDNS advertisement started for 2 printer(s).");

    Clock::time_point at[3];
    for (int i = 0; i < 3; ++i) {
        const MdnsMessage probe = rx.next_message();
        at[i] = Clock::now();
        EXPECT_FALSE(probe.is_response());
        ASSERT_EQ(probe.questions.size(), 4u) << i;  // three instances of one printer, one of the other
        for (const auto& q : probe.questions) EXPECT_TRUE(q.type == kDnsTypeAny && q.unicast);
        EXPECT_EQ(dns_dotted(probe.questions[3].name), "Lab.Printer @ PRINTSRV._pdl-datastream._tcp.local.");
        EXPECT_EQ(probe.authority.size(), 8u);  // each instance's SRV and TXT
    }
    // The times are taken on receipt. The mDNS standard puts 250 ms between probes, and a bound of
    // 200 leaves room for uneven delivery.
    EXPECT_GE(at[1] - at[0], 200ms);
    EXPECT_GE(at[2] - at[1], 200ms);

    const MdnsMessage announcement = rx.next_message();
    EXPECT_TRUE(announcement.is_response());
    EXPECT_FALSE(announcement.answers.empty());
    EXPECT_EQ(dns_dotted(announcement.answers[0].name), "_services._dns-sd._udp.local.");
    // Every datagram of the first announcement, then the second one a second later.
    for (int i = 0; i < 100 && !mdns.announced(); ++i) std::this_thread::sleep_for(10ms);
    // The query below is sent only after the announcements, so it does not fall into the probing
    // phase, when the names are not yet ours.
    ASSERT_TRUE(mdns.announced());

    // A legacy query gets its answer back at its own port.
    MdnsMessage q;
    // dns_name_under keeps the instance in one label, whereas dns_name would split Lab.Printer at
    // its dot.
    q.questions.push_back({dns_name_under("Lab.Printer @ PRINTSRV", kPdlDatastreamService), kDnsTypeTxt, kDnsClassIn, false});
    q.id = 0x4242;
    rx.send(write_mdns_message(q), mdns.port());
    MdnsMessage answer;
    // Announcements arrive on the same socket, so up to 20 datagrams are read until one carries
    // the id of the query.
    for (int i = 0; i < 20 && answer.id != 0x4242; ++i) answer = rx.next_message();
    ASSERT_EQ(answer.id, 0x4242);
    ASSERT_EQ(answer.answers.size(), 1u);
    EXPECT_EQ(answer.answers[0].rdata, counted("txtvers=1") + counted("rp=9101/Lab.Printer") +
                                           counted("ty=Lab.Printer") + counted("mode=raw") + counted("product=Spoolgate"));
    EXPECT_EQ(answer.answers[0].ttl, 10u);

    // Garbage is dropped and the responder goes on.
    rx.send(std::string("\0\0\0\0\xff\xff\0\0\0\0\0\0", 12), mdns.port());
    rx.send(std::string(20, '\xC0'), mdns.port());
    q.id = 0x4343;
    rx.send(write_mdns_message(q), mdns.port());
    for (int i = 0; i < 20 && answer.id != 0x4343; ++i) answer = rx.next_message();
    EXPECT_EQ(answer.id, 0x4343);

    mdns.stop();
    // Drain to the goodbyes: the last datagrams carry every record but the address at TTL 0.
    std::vector<MdnsMessage> tail;
    rx.socket.set_receive_timeout(1500);
    // An empty string ends the drain. After the first datagram the time-out drops to 300 ms, so
    // the loop ends soon after the last one.
    for (std::string d = rx.next(); !d.empty(); d = rx.next()) {
        MdnsMessage m;
        ASSERT_TRUE(parse_mdns_message(d, m));
        tail.push_back(m);
        rx.socket.set_receive_timeout(300);
    }
    std::size_t goodbyes = 0;
    for (const auto& m : tail)
        for (const auto& r : m.answers)
            if (r.ttl == 0) {
                ++goodbyes;
                EXPECT_NE(r.type, kDnsTypeA);
            }
    // In order: 3 service types, listed once for both printers; 4 instance PTRs; SRV and TXT for
    // the first printer's three services; SRV and TXT for the second printer; and the _print and
    // _universal subtypes. That makes 17.
    EXPECT_EQ(goodbyes, 3u + 4u + 3u * 2 + 2u + 2u);  // type PTRs, instance and subtype PTRs, SRV and TXT
    EXPECT_EQ(mdns.port(), 0);
}

TEST(MdnsResponder, ANameHeldElsewhereIsRenamedAndProbedAgain) {
    Receiver rx;
    MdnsAdvertiser mdns;
    std::wstring message;
    MdnsSettings s = rx.settings();
    // Gives the conflicting response below time to arrive before the first probe. The test also
    // holds if a probe or two for the old name gets out first.
    s.probe_delay_ms = 100;
    ASSERT_TRUE(mdns.start({{L"Office Laser", 9100, L"raw", 0, {}}}, message, s));
    // Another host answers for the name with its own SRV record.
    const std::string held = dns_name_under("Office Laser @ PRINTSRV", kPdlDatastreamService);
    MdnsMessage response;
    response.flags = 0x8400;
    MdnsRecord srv;
    srv.name = held;
    srv.type = kDnsTypeSrv;
    srv.klass = kDnsClassIn;
    srv.cache_flush = true;
    srv.ttl = 120;
    // Port 0x0202 = 514 and the target OTHER.local differ from our own data, which makes this a
    // conflict and not an echo.
    srv.rdata = std::string("\0\0\0\0\x02\x02", 6) + dns_name("OTHER.local");
    response.answers = {srv};
    rx.send(write_mdns_message(response), mdns.port());

    std::vector<std::string> probed;
    // Room for a few probes with the old name before the three with the new one; the first
    // announcement ends the loop early.
    for (int i = 0; i < 6; ++i) {
        const MdnsMessage m = rx.next_message();
        if (m.is_response()) break;
        probed.push_back(dns_dotted(m.questions.at(0).name));
    }
    ASSERT_GE(probed.size(), 3u);
    // The last three probes ask for the new name: the rename starts probing over.
    for (std::size_t i = probed.size() - 3; i < probed.size(); ++i)
        EXPECT_EQ(probed[i], "Office Laser (2) @ PRINTSRV._pdl-datastream._tcp.local.") << i;
    EXPECT_EQ(mdns.labels(), (std::vector<std::string>{"Office Laser (2) @ PRINTSRV"}));

    // Later, someone claims the new name: it is probed again, and renamed when defended.
    for (int i = 0; i < 300 && !mdns.announced(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(mdns.announced());
    // Once the name is announced, one conflicting response only sends the responder back to
    // probing; it gives the name up when the claim is repeated during that probing.
    response.answers[0].name = dns_name_under("Office Laser (2) @ PRINTSRV", kPdlDatastreamService);
    rx.send(write_mdns_message(response), mdns.port());
    bool probed_again = false;
    // Announcements still in the queue may come first, so up to 10 messages are searched. The
    // second response has to wait until the new probe has been seen, or it would not count as a
    // defence against it.
    for (int i = 0; i < 10 && !probed_again; ++i) {
        const MdnsMessage m = rx.next_message();
        probed_again = !m.is_response() && !m.questions.empty() &&
                       dns_dotted(m.questions[0].name) == "Office Laser (2) @ PRINTSRV._pdl-datastream._tcp.local.";
    }
    ASSERT_TRUE(probed_again);
    rx.send(write_mdns_message(response), mdns.port());
    // The rename happens in the background after the response is received, so it is polled for, up
    // to about a second.
    for (int i = 0; i < 100 && mdns.labels()[0] != "Office Laser (3) @ PRINTSRV"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(mdns.labels(), (std::vector<std::string>{"Office Laser (3) @ PRINTSRV"}));
    mdns.stop();
}

TEST(MdnsAdvertiser, PortHeldExclusivelyDisablesIt) {
    Receiver rx;
    net::Socket holder;
    std::wstring error;
    // Keeps the port taken for the rest of the test, so holder has to stay in scope until the end.
    ASSERT_EQ(net::bind_udp(0, false, holder, error), net::ListenStep::Done);
    MdnsSettings s = rx.settings();
    s.bind_port = holder.local_port();
    MdnsAdvertiser mdns;
    std::wstring message;
    EXPECT_FALSE(mdns.start({{L"A", 9100, L"raw", 0, {}}}, message, s));
    // start() returns false but still fills in the message. Its text names 5353 although the port
    // tried here is the holder's.
    EXPECT_EQ(message, L"mDNS port 5353 is already in use; discovery advertisement is disabled.");
    rx.socket.set_receive_timeout(400);
    // A failed start must not send even one probe; 400 ms of silence stand for that.
    EXPECT_EQ(rx.next(), "");
    mdns.stop();
}

TEST(MdnsAdvertiser, ServerStartAdvertisesEveryPrinterWithTheLpdPort) {
    // Declared before the server fixture and so destroyed after it, which keeps the socket open
    // for as long as the server can send.
    Receiver rx;
    testing::ServerFixture f;
    f.spooler.add_printer(L"A");
    f.mdns = rx.settings();
    AppConfig c = f.config_with({{L"A", testing::free_port(), L"RAW"}});
    c.enable_mdns = true;
    c.enable_lpd = true;
    c.lpd_port = testing::free_port();
    ASSERT_TRUE(f.make_server(c).start()) << f.log.dump();
    EXPECT_TRUE(f.log.contains(L"mDNS discovery advertisement is active for 1 printer(s).")) << f.log.dump();
    // The printer was configured as RAW in capitals and appears in lower case on the wire. The
    // text is found in the first probe, which already proposes the TXT records.
    EXPECT_TRUE(contains(rx.next(), counted("mode=raw")));
    std::string srv_port;
    // The port as two bytes, high byte first, the way an SRV record stores it.
    srv_port.push_back(static_cast<char>(c.lpd_port >> 8));
    srv_port.push_back(static_cast<char>(c.lpd_port & 0xFF));
    // Reads the second probe, which repeats the proposed records of the first. Finding the LPD
    // port there shows that it travels from the server's configuration into the _printer service.
    EXPECT_TRUE(contains(rx.next(), std::string("\0\0\0\0", 4) + srv_port));  // SRV priority, weight, port
    f.server->stop();
    // Stopped while probing: no announcement, so no goodbye either.
    rx.socket.set_receive_timeout(300);
    for (std::string d = rx.next(); !d.empty(); d = rx.next()) {
        MdnsMessage m;
        ASSERT_TRUE(parse_mdns_message(d, m));
        EXPECT_FALSE(m.is_response());
    }

    // Held port: the disabled line, and the server still prints.
    net::Socket holder;
    std::wstring error;
    ASSERT_EQ(net::bind_udp(0, false, holder, error), net::ListenStep::Done);
    f.mdns.bind_port = holder.local_port();
    // Emptied so that the lines checked below cannot come from the first server's run.
    f.log.clear();
    c.enable_lpd = false;
    PrintServer& server = f.make_server(c);
    // Losing discovery does not make the start fail: start() still returns true and the port
    // problem shows only in the log.
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(f.log.contains(L"mDNS port 5353 is already in use; discovery advertisement is disabled."));
    EXPECT_TRUE(f.log.contains(L"Server started."));
    ASSERT_TRUE(testing::send_job(c.printers[0].port, "job"));
    // The job may still be in progress when send_job returns, so the line is waited for and not
    // just looked up.
    EXPECT_TRUE(f.log.wait_for(L"Sent 3 bytes to printer: A")) << f.log.dump();
}

}  // namespace
}  // namespace sg
