/*
 * Builds the DNS records that describe the printers' services and decides which of them go into
 * which datagram. Nothing here sends or keeps state between calls: build_mdns_zone() lays out one
 * flat record list, and the caller hands it back for probes, announcements, answers and conflict
 * checks. A query's answers are chosen by index into that list, with the caller's flags on recent
 * multicasts in the same order, and the indices sent to the group are returned so that the caller
 * can update its times. Answers, announcements and goodbyes are divided into datagrams by pack();
 * a probe is written whole.
 */
#include "discovery/mdns_answer.h"

#include <algorithm>
#include <string_view>

namespace sg {
namespace {

constexpr std::size_t kTxtStringLimit = 255;
constexpr std::uint16_t kFlagsResponse = 0x8400;  // response, authoritative
constexpr std::uint16_t kFlagsTruncated = 0x0200;

// High byte first, as DNS puts its numbers on the wire; bits above the sixteenth are dropped.
void put16(std::string& out, unsigned v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

// `unique` marks records that only this host may hold. Shared PTR records must not carry the flush
// bit, or caches would drop the other hosts' entries under the same service type.
MdnsRecord record(std::string name, std::uint16_t type, bool unique, std::uint32_t ttl, std::string rdata) {
    MdnsRecord r;
    r.name = std::move(name);
    r.type = type;
    r.klass = kDnsClassIn;
    r.cache_flush = unique;
    r.ttl = ttl;
    r.rdata = std::move(rdata);
    return r;
}

// Names and PTR targets compare without ASCII case; other data byte for byte.
bool same_data(const MdnsRecord& a, const MdnsRecord& b) {
    if (a.type != b.type) return false;
    if (a.type == kDnsTypePtr) return dns_fold(a.rdata) == dns_fold(b.rdata);
    // The first six bytes are priority, weight and port, and the rest is the target name. An SRV
    // from build_mdns_zone() has those six bytes and a name, so once the sizes match, both substr
    // calls stay in range.
    if (a.type == kDnsTypeSrv)
        return a.rdata.size() == b.rdata.size() && a.rdata.compare(0, 6, b.rdata, 0, 6) == 0 &&
               dns_fold(a.rdata.substr(6)) == dns_fold(b.rdata.substr(6));
    return a.rdata == b.rdata;
}

// TTL and flush bit are left out on purpose: a copy that has aged, or a goodbye, is still the same
// record.
bool same_record(const MdnsRecord& a, const MdnsRecord& b) {
    return a.klass == b.klass && dns_fold(a.name) == dns_fold(b.name) && same_data(a, b);
}

// RFC 6762 section 7.1: the querier already holds it with at least half its lifetime left.
bool known(const MdnsRecord& ours, const std::vector<MdnsRecord>& known_answers) {
    // For a record with a TTL of 120, a copy with 60 seconds left is known and one with 59 is not.
    return std::any_of(known_answers.begin(), known_answers.end(), [&](const MdnsRecord& k) {
        return k.ttl >= ours.ttl / 2 && same_record(k, ours);
    });
}

// The ten bytes are type (2), class (2), TTL (4) and data length (2).
std::size_t wire_size(const MdnsRecord& r) { return r.name.size() + 10 + r.rdata.size(); }

// Answers first, each datagram closed before it passes `target` (a record larger than that
// travels alone); the additional records fill what room the last one has left.
std::vector<std::string> pack(const MdnsMessage& head, const std::vector<MdnsRecord>& answers,
                              const std::vector<MdnsRecord>& additional, std::size_t target) {
    std::vector<std::string> out;
    MdnsMessage m = head;
    // Starts from the head as written, so the questions repeated in a legacy answer count against
    // the target too.
    std::size_t size = write_mdns_message(m).size();
    const std::size_t empty = size;
    auto flush = [&] {
        // No reader takes a datagram past the packet limit; a legacy query's own questions,
        // which its answer repeats, can fill one by themselves.
        if (!m.answers.empty())
            if (std::string datagram = write_mdns_message(m); datagram.size() <= kMdnsPacketLimit)
                out.push_back(std::move(datagram));
        m.answers.clear();
        m.additional.clear();
        size = empty;
    };
    for (const auto& r : answers) {
        // The first test keeps a record that is too large by itself from flushing an empty
        // message; it is added, and the next answer then starts a new datagram.
        if (size > empty && size + wire_size(r) > target) flush();
        m.answers.push_back(r);
        size += wire_size(r);
    }
    for (const auto& r : additional) {
        // Stops at the first record that does not fit, so earlier additional records take
        // precedence. They never open a datagram of their own.
        if (m.answers.empty() || size + wire_size(r) > target) break;
        m.additional.push_back(r);
        size += wire_size(r);
    }
    flush();
    return out;
}

// Two questions in one query can match the same record; it is sent once, at the place of its first
// match.
void add_unique(std::vector<std::size_t>& list, std::size_t i) {
    if (std::find(list.begin(), list.end(), i) == list.end()) list.push_back(i);
}

}  // namespace

// Values are not shortened here; build_mdns_zone() cuts each string to what its length byte can
// express.
std::vector<std::string> mdns_ipp_txt(const MdnsIpp& ipp) {
    std::vector<std::string> txt = {"txtvers=1",
                                    "qtotal=1",
                                    "rp=" + ipp.resource_path,
                                    "ty=" + ipp.make_and_model,
                                    "product=(" + ipp.make_and_model + ")",
                                    "pdl=" + ipp.pdl,
                                    "URF=" + (ipp.urf.empty() ? std::string("none") : ipp.urf),
                                    std::string("Color=") + (ipp.color ? "T" : "F"),
                                    std::string("Duplex=") + (ipp.duplex ? "T" : "F"),
                                    "UUID=" + ipp.uuid,
                                    "adminurl=" + ipp.adminurl,
                                    "note=" + ipp.note,
                                    "kind=" + ipp.kind,
                                    "priority=" + std::to_string(ipp.priority)};
    return txt;
}

// services[i] belongs to labels[i], and a surplus in either list is ignored. instance_names[i][j]
// is the full name of services[i][j], which lets the caller trace a conflict back to its printer.
// The address records come last and are shared by all the services.
MdnsZone build_mdns_zone(const std::vector<std::vector<MdnsService>>& services, const std::vector<std::string>& labels,
                         const std::string& host, const std::string& ipv4, const std::vector<std::string>& ipv6) {
    MdnsZone zone;
    const std::string host_name = dns_name(host + ".local");
    const std::string enumeration = dns_name(kServiceTypeEnumeration);
    std::vector<std::string> types;  // folded, each enumerated once
    for (std::size_t i = 0; i < services.size() && i < labels.size(); ++i) {
        zone.instance_names.emplace_back();
        for (const MdnsService& s : services[i]) {
            const std::string type = dns_name(s.type);
            // The label is passed separately so that a dot in it, as in "Room 2.1 @ pc", does not
            // split it.
            const std::string instance = dns_name_under(labels[i], s.type);
            zone.instance_names.back().push_back(instance);
            // Two printers with the same service type give one enumeration record but two PTR
            // records under the type itself.
            if (std::find(types.begin(), types.end(), dns_fold(type)) == types.end()) {
                types.push_back(dns_fold(type));
                zone.records.push_back(record(enumeration, kDnsTypePtr, false, kOtherRecordTtl, type));
            }
            zone.records.push_back(record(type, kDnsTypePtr, false, kOtherRecordTtl, instance));
            for (const auto& sub : s.subtypes)
                zone.records.push_back(
                    record(dns_name(sub + "._sub." + s.type), kDnsTypePtr, false, kOtherRecordTtl, instance));
            // SRV data is priority 0, weight 0, port and target: port 9100 becomes the bytes 23
            // 8C.
            std::string srv;
            put16(srv, 0);
            put16(srv, 0);
            put16(srv, static_cast<unsigned>(s.port));
            srv += host_name;
            zone.records.push_back(record(instance, kDnsTypeSrv, true, kHostRecordTtl, srv));
            std::string txt;
            for (const auto& t : s.txt) {
                // Each string follows a single length byte, hence the limit of 255; the cut falls
                // on a character boundary.
                const std::string_view v = dns_utf8_cut(t, kTxtStringLimit);
                txt.push_back(static_cast<char>(v.size()));
                txt.append(v);
            }
            if (txt.empty()) txt.push_back('\0');  // a TXT record holds at least one string
            zone.records.push_back(record(instance, kDnsTypeTxt, true, kOtherRecordTtl, txt));
        }
    }
    std::string address;
    // Text that does not parse adds no record, so without an address the services are still
    // listed, only with no A record to go with them.
    if (parse_dotted_ipv4(ipv4, address)) zone.records.push_back(record(host_name, kDnsTypeA, true, kHostRecordTtl, address));
    for (const auto& v6 : ipv6)
        if (parse_ipv6_text(v6, address)) zone.records.push_back(record(host_name, kDnsTypeAaaa, true, kHostRecordTtl, address));
    return zone;
}

// Sorts the matching records into those for the group and those for the sender, then packs each
// list with the records the asker is likely to need next. An empty result means that nothing is to
// be sent.
MdnsReplies answer_mdns_query(const MdnsMessage& query, int source_port, const std::vector<MdnsRecord>& zone,
                              const std::vector<bool>& recently_multicast, const std::vector<bool>& just_multicast) {
    MdnsReplies replies;
    if (query.is_response() || query.opcode() != 0) return replies;
    // A full mDNS querier sends from the mDNS port. Any other source port means a plain DNS
    // resolver, which waits for a direct reply.
    const bool legacy = source_port != kMdnsPort;
    std::vector<std::size_t> to_group, to_sender;
    for (const MdnsQuestion& q : query.questions) {
        // "Any" has the same number as a type and as a class, so the one constant serves for both.
        if (q.klass != kDnsClassIn && q.klass != kDnsTypeAny) continue;
        const std::string name = dns_fold(q.name);
        for (std::size_t i = 0; i < zone.size(); ++i) {
            const MdnsRecord& r = zone[i];
            if ((q.type != kDnsTypeAny && q.type != r.type) || dns_fold(r.name) != name) continue;
            if (known(r, query.answers)) continue;
            const bool fresh = i < recently_multicast.size() && recently_multicast[i];
            // Take a record with a TTL of 120. Multicast 10 seconds ago, it goes to the sender if
            // unicast was asked for and to the group otherwise; half a second ago, a plain
            // question gets nothing. If it is no longer fresh, even a unicast question is answered
            // to the group, which renews every cache. Differing questions can put one record in
            // both lists.
            if (legacy || (q.unicast && fresh))
                add_unique(to_sender, i);
            else if (i >= just_multicast.size() || !just_multicast[i])
                add_unique(to_group, i);
        }
    }
    // What a client asks next: a PTR's SRV and TXT, an SRV's address.
    auto additional_for = [&](const std::vector<std::size_t>& answers) {
        std::vector<MdnsRecord> extra;
        std::vector<std::size_t> picked;
        // Passes over records already among the answers, already picked, or known to the querier.
        // An enumeration PTR points at a service type, which has no SRV or TXT, so it adds
        // nothing.
        auto take = [&](const std::string& name, std::uint16_t type) {
            for (std::size_t i = 0; i < zone.size(); ++i)
                if (zone[i].type == type && dns_fold(zone[i].name) == name &&
                    std::find(answers.begin(), answers.end(), i) == answers.end() &&
                    std::find(picked.begin(), picked.end(), i) == picked.end() && !known(zone[i], query.answers))
                    picked.push_back(i);
        };
        for (std::size_t a : answers) {
            const MdnsRecord& r = zone[a];
            if (r.type == kDnsTypePtr) {
                take(dns_fold(r.rdata), kDnsTypeSrv);
                take(dns_fold(r.rdata), kDnsTypeTxt);
            }
        }
        // The SRV indices are collected before any address is looked up, because take() appends to
        // `picked` and would invalidate a loop running over it. A question for a service type thus
        // brings SRV and TXT, then A and AAAA.
        std::vector<std::size_t> srvs;
        const std::vector<std::size_t>& chosen = picked;
        for (const std::vector<std::size_t>* list : {&answers, &chosen})
            for (std::size_t i : *list)
                if (zone[i].type == kDnsTypeSrv && zone[i].rdata.size() > 6) srvs.push_back(i);
        for (std::size_t i : srvs) {
            const std::string target = dns_fold(zone[i].rdata.substr(6));
            take(target, kDnsTypeA);
            take(target, kDnsTypeAaaa);
        }
        // A host's other family is what an address question asks next (RFC 6762 6.2).
        for (std::size_t a : answers) {
            if (zone[a].type == kDnsTypeA) take(dns_fold(zone[a].name), kDnsTypeAaaa);
            if (zone[a].type == kDnsTypeAaaa) take(dns_fold(zone[a].name), kDnsTypeA);
        }
        for (std::size_t i : picked) extra.push_back(zone[i]);
        return extra;
    };
    auto records_of = [&](const std::vector<std::size_t>& list) {
        std::vector<MdnsRecord> out;
        for (std::size_t i : list) out.push_back(zone[i]);
        return out;
    };

    MdnsMessage head;
    head.flags = kFlagsResponse;
    if (!to_group.empty()) {
        replies.multicast = pack(head, records_of(to_group), additional_for(to_group), kMdnsDatagramTarget);
        replies.multicast_records = to_group;
    }
    if (to_sender.empty()) return replies;
    std::vector<MdnsRecord> answers = records_of(to_sender), extra = additional_for(to_sender);
    if (!legacy) {
        replies.unicast = pack(head, answers, extra, kMdnsDatagramTarget);
        return replies;
    }
    // A legacy resolver takes one datagram that names its question.
    head.id = query.id;
    head.questions = query.questions;
    // In plain DNS the unicast bit would be read as part of the class, and so would the flush bit
    // cleared below.
    for (auto& q : head.questions) q.unicast = false;
    for (auto* list : {&answers, &extra})
        for (auto& r : *list) {
            r.cache_flush = false;
            // A plain resolver hears neither later announcements nor goodbyes, so it must not keep
            // the data for long.
            r.ttl = std::min(r.ttl, kLegacyTtlLimit);
        }
    std::vector<std::string> packed = pack(head, answers, extra, kMdnsPacketLimit);
    // Byte 2 is the high half of the flags, after the two id bytes: 84 becomes 86. Only the first
    // datagram is sent, and the bit tells the resolver that answers were left out.
    if (packed.size() > 1) packed[0][2] = static_cast<char>(packed[0][2] | (kFlagsTruncated >> 8));
    if (!packed.empty()) replies.unicast.push_back(std::move(packed[0]));
    return replies;
}

// A goodbye is the same record with a TTL of 0, which tells caches to drop it. An empty list gives
// no datagram.
std::vector<std::string> mdns_announcement(const std::vector<MdnsRecord>& records, bool goodbye) {
    std::vector<MdnsRecord> list = records;
    if (goodbye)
        for (auto& r : list) r.ttl = 0;
    MdnsMessage head;
    head.flags = kFlagsResponse;
    return pack(head, list, {}, kMdnsDatagramTarget);
}

// Asks for any record under each name and puts our own SRV and TXT in the authority section, where
// another host probing at the same moment finds them for the tie-break in mdns_conflicts().
std::string mdns_probe(const std::vector<std::string>& names, const std::vector<MdnsRecord>& zone) {
    MdnsMessage m;
    for (const auto& n : names) {
        m.questions.push_back({n, kDnsTypeAny, kDnsClassIn, true});
        for (const auto& r : zone)
            if (dns_fold(r.name) == dns_fold(n)) m.authority.push_back(r);
    }
    return write_mdns_message(m);
}

// For a response, true means that another host holds the name with different data; for a query,
// that we lose the tie-break against its probe.
bool mdns_conflicts(const MdnsMessage& incoming, const std::string& name, const std::vector<MdnsRecord>& zone) {
    const std::string folded = dns_fold(name);
    std::vector<const MdnsRecord*> ours;
    for (const auto& r : zone)
        if (dns_fold(r.name) == folded) ours.push_back(&r);
    auto is_ours = [&](const MdnsRecord& r) {
        return std::any_of(ours.begin(), ours.end(), [&](const MdnsRecord* o) { return same_record(*o, r); });
    };
    if (incoming.is_response()) {
        // A record equal to ours is no conflict, so our own data heard back does not rename us. A
        // TTL of 0 gives a name up and claims nothing.
        for (const auto* section : {&incoming.answers, &incoming.additional})
            for (const auto& r : *section)
                if (dns_fold(r.name) == folded && r.ttl > 0 && !is_ours(r)) return true;
        return false;
    }
    // A simultaneous probe: compare the proposed records, sorted, as class, type, then data.
    std::vector<const MdnsRecord*> theirs;
    for (const auto& r : incoming.authority)
        if (dns_fold(r.name) == folded) theirs.push_back(&r);
    // A query that proposes nothing under this name is an ordinary question, not a competing
    // probe.
    if (theirs.empty()) return false;
    auto order = [](const MdnsRecord* a, const MdnsRecord* b) {
        if (a->klass != b->klass) return a->klass < b->klass;
        if (a->type != b->type) return a->type < b->type;
        // std::string compares its characters as unsigned bytes, so both hosts reach the same
        // order whatever the sign of char.
        return a->rdata < b->rdata;
    };
    std::sort(ours.begin(), ours.end(), order);
    std::sort(theirs.begin(), theirs.end(), order);
    // The smaller list loses. With equal TXT data, an SRV for port 515 (02 03) loses to one for
    // 631 (02 77). Equal lists give false, so a looped-back probe of our own does not count as a
    // loss; a list that is only the beginning of the other one is the smaller.
    return std::lexicographical_compare(ours.begin(), ours.end(), theirs.begin(), theirs.end(), order);
}

}  // namespace sg
