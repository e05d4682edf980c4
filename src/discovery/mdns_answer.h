// What the mDNS responder owns and says: the record set of its printers, the answers a
// query gets, its probes and announcements. No sockets here; the responder in mdns.cpp
// sends what these return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/mdns_packet.h"

namespace sg {

inline constexpr const char* kIppService = "_ipp._tcp.local";
inline constexpr const char* kServiceTypeEnumeration = "_services._dns-sd._udp.local";
inline constexpr int kMdnsPort = 5353;
// Records of one datagram past this many bytes go into the next one: an Ethernet frame's
// payload, so a multicast answer needs no IP fragments.
inline constexpr std::size_t kMdnsDatagramTarget = 1400;
inline constexpr std::uint32_t kHostRecordTtl = 120;     // SRV and A: they name the host
inline constexpr std::uint32_t kOtherRecordTtl = 4500;   // PTR and TXT
inline constexpr std::uint32_t kLegacyTtlLimit = 10;

// What the IPP server says of one printer, for its `_ipp._tcp` service; port 0: none.
struct MdnsIpp {
    int port = 0;
    std::string resource_path;  // "ipp/print/<name>", as text (not percent-encoded)
    std::string make_and_model; // the TXT `ty`, and `product` in parentheses
    std::string pdl;            // the document formats, comma-separated
    std::string urf;            // "none" when the printer takes no URF
    std::string uuid;           // printer-uuid without "urn:uuid:"
    std::string adminurl;
    std::string note;           // printer-location
    std::string kind = "document";
    bool color = false;
    bool duplex = false;
    int priority = 50;
};

// One service instance of a printer: its service type, port and TXT strings.
struct MdnsService {
    std::string type;            // "_pdl-datastream._tcp.local"
    std::vector<std::string> subtypes;  // "_print": "_print._sub.<type>"
    int port = 0;
    std::vector<std::string> txt;
};

// The records of a set of printers. `instance_names[i]` holds the wire names of printer i's
// service instances: what its probes ask about.
struct MdnsZone {
    std::vector<MdnsRecord> records;  // cache_flush set on the unique ones
    std::vector<std::vector<std::string>> instance_names;
};

// The zone of `services[i]` under `labels[i]` (one label per printer), the host name
// `<host>.local` with an A record for `ipv4` when it is a dotted IPv4 address and an AAAA
// record for each textual IPv6 address of `ipv6` (others skipped).
MdnsZone build_mdns_zone(const std::vector<std::vector<MdnsService>>& services, const std::vector<std::string>& labels,
                         const std::string& host, const std::string& ipv4, const std::vector<std::string>& ipv6 = {});

// The TXT strings of an `_ipp._tcp` instance (each cut to 255 bytes), in this order: txtvers,
// qtotal, rp, ty, product, pdl, URF, Color, Duplex, UUID, adminurl, note, kind, priority.
std::vector<std::string> mdns_ipp_txt(const MdnsIpp& ipp);

// A query's answers. `recently_multicast[i]` says that zone record i went to the group within
// a quarter of its TTL: a QU question gets those unicast, the others multicast (so every
// cache learns them). From a port other than 5353 (a legacy resolver) the answer goes back
// to the sender alone, with the query's id and questions, no cache-flush bit and TTLs of at
// most 10 s. Answers the query already lists with at least half our TTL are left out, and
// so is a multicast of a record that `just_multicast[i]` says went out less than a second
// ago (RFC 6762 6: a stream of queries does not become a stream of answers).
struct MdnsReplies {
    std::vector<std::string> multicast;
    std::vector<std::string> unicast;          // to the sender's address and port
    std::vector<std::size_t> multicast_records;  // zone records in `multicast`
};
MdnsReplies answer_mdns_query(const MdnsMessage& query, int source_port, const std::vector<MdnsRecord>& zone,
                              const std::vector<bool>& recently_multicast, const std::vector<bool>& just_multicast = {});

// Unsolicited responses carrying `records` (all of the zone, or a goodbye: TTL 0), split into
// datagrams of about kMdnsDatagramTarget bytes.
std::vector<std::string> mdns_announcement(const std::vector<MdnsRecord>& records, bool goodbye);

// One probe query: an ANY question (QU) per name in `names` and, in the authority section,
// the zone's records of those names, so that a simultaneous prober can break the tie.
std::string mdns_probe(const std::vector<std::string>& names, const std::vector<MdnsRecord>& zone);

// True when `incoming` (not our own) shows that someone else holds `name` (wire form): a
// response with a record of that name unlike ours, or a probe for it whose proposed records
// sort after ours (RFC 6762's tie-break: the greater data wins).
bool mdns_conflicts(const MdnsMessage& incoming, const std::string& name, const std::vector<MdnsRecord>& zone);

}  // namespace sg
