// The mDNS packet reader and the answers given to what it read: a message that parses
// writes back to one that parses the same, and every answer stays a valid message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/mdns.h"
#include "discovery/mdns_answer.h"
#include "discovery/mdns_packet.h"
#include "fuzz_check.h"

using namespace sg;

namespace {

const MdnsZone& zone() {
    static const MdnsZone z = [] {
        MdnsIpp ipp;
        ipp.port = 631;
        ipp.resource_path = "ipp/print/Office%20Laser";
        MdnsPrinter p{L"Office Laser", 9100, L"raw", 515, ipp};
        return build_mdns_zone({mdns_services_of(p)}, {"Office Laser @ PRINTSRV"}, "PRINTSRV", "10.0.0.7");
    }();
    return z;
}

bool same(const MdnsRecord& a, const MdnsRecord& b) {
    return a.name == b.name && a.type == b.type && a.klass == b.klass && a.cache_flush == b.cache_flush &&
           a.ttl == b.ttl && a.rdata == b.rdata;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view packet(reinterpret_cast<const char*>(data), size);
    MdnsMessage m;
    if (!parse_mdns_message(packet, m)) return 0;
    FUZZ_CHECK(size <= kMdnsPacketLimit);
    for (const auto& q : m.questions) FUZZ_CHECK(q.name.size() <= 255);

    // Written out without compression it may grow past the limit; when it does not, it reads back the same.
    const std::string again = write_mdns_message(m);
    MdnsMessage back;
    if (again.size() <= kMdnsPacketLimit) {
        FUZZ_CHECK(parse_mdns_message(again, back));
        FUZZ_CHECK(back.questions.size() == m.questions.size() && back.answers.size() == m.answers.size());
        for (std::size_t i = 0; i < m.answers.size(); ++i) FUZZ_CHECK(same(m.answers[i], back.answers[i]));
    }

    for (int port : {kMdnsPort, 40000}) {
        const std::vector<bool> fresh(zone().records.size(), port == kMdnsPort);
        const MdnsReplies r = answer_mdns_query(m, port, zone().records, fresh);
        for (const auto* list : {&r.multicast, &r.unicast})
            for (const auto& d : *list) {
                MdnsMessage reply;
                FUZZ_CHECK(parse_mdns_message(d, reply) && reply.is_response());
                if (port != kMdnsPort) FUZZ_CHECK(reply.id == m.id);
            }
    }
    for (const auto& names : zone().instance_names)
        for (const auto& name : names) (void)mdns_conflicts(m, name, zone().records);
    return 0;
}
