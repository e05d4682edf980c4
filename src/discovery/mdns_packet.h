// mDNS messages on the wire: a bounded reader for whatever arrives on port 5353 and the
// writer of the responder's own queries and responses. Names are kept in their wire form
// (length-prefixed labels, uncompressed), which compares byte for byte once lower-cased.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sg {

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypePtr = 12;
inline constexpr std::uint16_t kDnsTypeTxt = 16;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;
inline constexpr std::uint16_t kDnsTypeSrv = 33;
inline constexpr std::uint16_t kDnsTypeAny = 255;
inline constexpr std::uint16_t kDnsClassIn = 1;
inline constexpr std::size_t kMdnsPacketLimit = 9000;  // the largest mDNS message there may be

struct MdnsQuestion {
    std::string name;  // wire form
    std::uint16_t type = 0;
    std::uint16_t klass = 0;    // without the top bit
    bool unicast = false;       // the QU bit (top bit of the class)
};

struct MdnsRecord {
    std::string name;  // wire form
    std::uint16_t type = 0;
    std::uint16_t klass = 0;    // without the top bit
    bool cache_flush = false;   // the top bit of the class
    std::uint32_t ttl = 0;
    // PTR: the target name in wire form; SRV: priority, weight, port, then the target in wire
    // form; other types as they came.
    std::string rdata;
};

struct MdnsMessage {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<MdnsQuestion> questions;
    std::vector<MdnsRecord> answers;
    std::vector<MdnsRecord> authority;
    std::vector<MdnsRecord> additional;
    bool is_response() const { return (flags & 0x8000) != 0; }
    unsigned opcode() const { return (flags >> 11) & 0xF; }
};

// Reads one message: false for anything that does not parse whole within its own bytes
// (a packet over kMdnsPacketLimit, counts the bytes cannot hold, a name over 255 bytes, a
// compression pointer that does not point back, a label or record past the end).
bool parse_mdns_message(std::string_view packet, MdnsMessage& out);

// `dotted` ("_ipp._tcp.local") in wire form, split at every dot; empty pieces skipped.
std::string dns_name(std::string_view dotted);
// `label` as one label (dots and all, cut to 63 bytes at a character boundary), then `rest`.
std::string dns_name_under(std::string_view label, std::string_view rest_dotted);
// ASCII letters lower-cased: the form in which two wire names compare.
std::string dns_fold(std::string_view wire);
// "a.b.local." of a wire name, for logs and tests.
std::string dns_dotted(std::string_view wire);

// At most `limit` bytes of UTF-8 `text`, cut before a continuation byte.
std::string_view dns_utf8_cut(std::string_view text, std::size_t limit);
// The 4 bytes of a dotted IPv4 address "a.b.c.d" (decimal parts 0 to 255); false otherwise.
bool parse_dotted_ipv4(const std::string& text, std::string& bytes);
// The 16 octets of a textual IPv6 address ("fe80::1", "2001:db8::192.0.2.1"); a zone
// ("%eth0") is ignored. False for anything else.
bool parse_ipv6_text(const std::string& text, std::string& bytes);

// A DNS message with no compression: header, questions and the three record sections.
std::string write_mdns_message(const MdnsMessage& message);

}  // namespace sg
