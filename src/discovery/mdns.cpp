/*
 * Runs the thread that probes for, announces, answers for and withdraws the network names of a
 * list of printers. start() binds the socket, turns the printers into services, labels and a
 * record zone, and only then starts the thread; State::run() then alternates timed sends with
 * short receives and treats each parsed datagram according to its phase. Flags and labels are
 * shared under one mutex, while the rest belongs to the owner before the thread starts and after
 * it is joined. Record indices tie the zone to the multicast times, so rebuild() replaces both
 * together.
 */
#include "discovery/mdns.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>

#include "common/text.h"
#include "platform/env.h"
#include "platform/net.h"
#include "server/network_identity.h"

namespace sg {
namespace {

constexpr std::uint32_t kRecordTtl = 120;
constexpr int kMulticastTtl = 255;
constexpr int kDefaultCheckMs = 1000;
constexpr int kSliceMs = 50;           // the longest a receive waits, so a stop is seen at once
constexpr int kProbeCount = 3;
constexpr int kProbeGapMs = 250;
constexpr int kAnnounceCount = 2;      // RFC 6762 8.3: at least two, a second apart
constexpr int kAnnounceGapMs = 1000;
constexpr unsigned kRenameLimit = 999;
constexpr std::size_t kLabelLimit = 63;  // a longer DNS label is not a label

// The length test keeps std::stoi within range, so it cannot throw. A value outside 100 to 30000
// is not clamped but replaced by the default: "250" gives 250, while "50", "-500" and "1s" all
// give 1000.
int default_check_ms() {
    const auto v = env::get(L"SPOOLGATE_MDNS_PERIOD_MS");
    if (!v) return kDefaultCheckMs;
    const std::string digits = wide_to_utf8(*v);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return kDefaultCheckMs;
    const int ms = std::stoi(digits);
    return ms >= 100 && ms <= 30000 ? ms : kDefaultCheckMs;
}

// The caller passes `rp` because its form depends on the service: port and name for the raw port,
// the bare name for LPD.
std::vector<std::string> base_txt(const MdnsPrinter& printer, const std::string& service_type, const std::string& rp) {
    std::vector<std::string> txt = {"txtvers=1", "rp=" + rp, "ty=" + wide_to_utf8(printer.printer_name)};
    if (service_type == kPdlDatastreamService) txt.push_back("mode=" + wide_to_utf8(printer.mode));
    txt.push_back("product=Spoolgate");
    return txt;
}

}  // namespace

// The host part is at most 28 bytes plus the 3 of " @ ", so name and counter share at least 32 of
// the 63 bytes and the subtraction below cannot wrap, even with a ten-digit counter. "Office" and
// "office" on host "pc" become "Office @ pc" and "office (2) @ pc".
std::vector<std::string> mdns_instance_labels(const std::vector<std::wstring>& names, const std::wstring& host,
                                              const std::vector<unsigned>& counters) {
    // The host keeps at most half the label, so a long host name still leaves the printer's.
    const std::string at_host = " @ " + std::string(dns_utf8_cut(wide_to_utf8(host), kLabelLimit / 2 - 3));
    std::vector<std::string> labels;
    std::vector<std::string> taken;  // lower-cased
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string utf8 = wide_to_utf8(names[i]);
        std::string label;
        // A missing or zero counter starts at 1, which writes no suffix. The loop ends because
        // each further n gives this name a new text and `taken` is finite.
        for (unsigned n = i < counters.size() && counters[i] > 1 ? counters[i] : 1;; ++n) {
            const std::string counter = n == 1 ? std::string() : " (" + std::to_string(n) + ")";
            // The room for the name is worked out again for each n, since " (10)" is a byte longer
            // than " (9)"; the name is cut, never the counter or the host.
            label = std::string(dns_utf8_cut(utf8, kLabelLimit - at_host.size() - counter.size())) + counter + at_host;
            if (std::find(taken.begin(), taken.end(), to_lower_ascii(label)) == taken.end()) break;
        }
        taken.push_back(to_lower_ascii(label));
        labels.push_back(std::move(label));
    }
    return labels;
}

std::vector<std::string> mdns_instance_labels(const std::vector<std::wstring>& names, const std::wstring& host) {
    return mdns_instance_labels(names, host, {});
}

// The IPP part is left at its defaults here.
std::vector<MdnsPrinter> mdns_printers_for(const std::vector<Printer>& printers, int lpd_port) {
    std::vector<MdnsPrinter> out;
    for (const auto& p : printers) out.push_back({p.name(), p.raw_port(), normalize_mode(p.entry.mode), lpd_port, {}});
    return out;
}

// The order of the services is also the order of the printer's entries in
// MdnsZone::instance_names. A raw port 9100 gives "rp=9100/Office" for a printer named "Office".
std::vector<MdnsService> mdns_services_of(const MdnsPrinter& p) {
    const std::string name = wide_to_utf8(p.printer_name);
    std::vector<MdnsService> out;
    out.push_back({kPdlDatastreamService, {}, p.port,
                   base_txt(p, kPdlDatastreamService, std::to_string(p.port) + "/" + name)});
    if (p.lpd_port > 0) out.push_back({kLpdPrinterService, {}, p.lpd_port, base_txt(p, kLpdPrinterService, name)});
    if (p.ipp.port > 0) out.push_back({kIppService, {"_universal", "_print"}, p.ipp.port, mdns_ipp_txt(p.ipp)});
    return out;
}

// Builds a zone for this one service and writes it as a single message, without the splitting that
// pack() does. A label made here from the name alone carries no counter, so a renamed printer
// needs its current label passed in.
std::string build_mdns_response(const MdnsPrinter& printer, const std::wstring& host, const std::string& address,
                                const std::string& service_type, int srv_port, const std::string& rp,
                                const std::string& instance_label) {
    const std::string label =
        instance_label.empty() ? mdns_instance_labels({printer.printer_name}, host).front() : instance_label;
    MdnsService service{service_type, {}, srv_port, base_txt(printer, service_type, rp)};
    MdnsZone zone = build_mdns_zone({{service}}, {label}, wide_to_utf8(host), address);
    // One service's PTR, SRV, TXT and A, all with the same TTL: the service type's
    // enumeration record is left to the responder.
    MdnsMessage m;
    m.flags = 0x8400;
    for (auto& r : zone.records) {
        if (dns_fold(r.name) == dns_fold(dns_name(kServiceTypeEnumeration))) continue;
        r.ttl = kRecordTtl;
        m.answers.push_back(std::move(r));
    }
    return write_mdns_message(m);
}

// The fields fall into three groups by owner. start() and stop() write the second and third only
// while no thread runs, which is why those need no lock.
struct MdnsAdvertiser::State {
    // Guards `running`, `labels` and `announced` (read by other threads).
    mutable std::mutex mutex;
    // The only stop signal: run() looks at it once per pass, so stop() waits for the current pass
    // and the goodbyes.
    bool running = false;
    // Set with the first announcement and kept through later probing, so a stop at any point after
    // it still sends goodbyes.
    bool announced = false;
    std::vector<std::string> labels;  // the instance label of each printer
    // Set before the thread starts and left alone until it is joined.
    net::Socket socket;
    std::vector<MdnsPrinter> printers;
    std::vector<std::vector<MdnsService>> services;
    std::wstring host;
    MdnsSettings settings;
    std::thread thread;

    // The thread's own.
    using Clock = std::chrono::steady_clock;
    // One per printer, in the order of `printers`. They only grow until the next start(), so a
    // name once lost is not tried again.
    std::vector<unsigned> counters;
    MdnsZone zone;
    std::vector<Clock::time_point> multicast_at;  // per zone record; epoch: never
    std::string address;
    int prefix = 0;  // of address; 0: not known, every sender taken for on-link
    std::vector<std::string> ipv6;  // of the adapter holding address: the AAAA records

    bool is_running() {
        std::lock_guard<std::mutex> lock(mutex);
        return running;
    }

    // Needed after any change of counters or addresses. Labels, zone and multicast times are
    // replaced together because the times are indexed by record; the cleared times make each
    // record count as never sent, so new data is not held back as a recent repeat. The services
    // carry no label and stay as they are.
    void rebuild() {
        std::vector<std::wstring> names;
        for (const auto& p : printers) names.push_back(p.printer_name);
        const auto l = mdns_instance_labels(names, host, counters);
        {
            std::lock_guard<std::mutex> lock(mutex);
            labels = l;
        }
        zone = build_mdns_zone(services, l, wide_to_utf8(host), address, ipv6);
        multicast_at.assign(zone.records.size(), Clock::time_point{});
    }

    // An oversized datagram is dropped without a report. For a probe, which does not pass through
    // pack(), this is the only size check.
    void send(const std::string& datagram, const std::string& to, int port) {
        if (!datagram.empty() && datagram.size() <= kMdnsPacketLimit)
            net::send_datagram(socket, to, port, datagram.data(), datagram.size());
    }

    void multicast(const std::vector<std::string>& datagrams) {
        for (const auto& d : datagrams) send(d, settings.group, settings.group_port);
    }

    void mark_multicast(const std::vector<std::size_t>& records, Clock::time_point now) {
        for (std::size_t i : records)
            if (i < multicast_at.size()) multicast_at[i] = now;
    }

    std::vector<std::string> all_instance_names() const {
        std::vector<std::string> names;
        for (const auto& list : zone.instance_names) names.insert(names.end(), list.begin(), list.end());
        return names;
    }

    // True when the host's addresses changed (the IPv4 one, or the IPv6 ones beside it).
    bool follow_address() {
        const std::wstring now_wide = lan_ipv4();
        const std::string now_address = wide_to_utf8(now_wide);
        std::vector<std::string> now_ipv6;
        for (const auto& v6 : ipv6_beside(now_wide)) now_ipv6.push_back(wide_to_utf8(v6));
        const bool moved = now_address != address;
        const bool changed = moved || now_ipv6 != ipv6;
        ipv6 = std::move(now_ipv6);
        // The socket's multicast setup depends on the IPv4 address alone, so a change of only the
        // IPv6 list needs new records but no new membership.
        if (!moved) return changed;
        address = now_address;
        prefix = ipv4_prefix_length(now_wide);
        net::set_multicast_sending(socket, address, kMulticastTtl);
        net::join_multicast(socket, settings.group, address);
        return true;
    }

    void run();
};

// With no conflict and a first delay of d ms, probes go out at about d, d+250 and d+500, the
// announcements at d+750 and d+1750, and then the phase is Steady. Sends may be late by up to one
// receive slice, since the timers are looked at between receives.
void MdnsAdvertiser::State::run() {
    enum class Phase { Probing, Announcing, Steady } phase = Phase::Probing;
    int step = 0;  // probes or announcements sent in this phase
    int first_delay = settings.probe_delay_ms;
    if (first_delay < 0) first_delay = static_cast<int>(std::random_device{}() % kProbeGapMs);
    Clock::time_point next = Clock::now() + std::chrono::milliseconds(first_delay);
    const int check_ms = settings.period_ms > 0 ? settings.period_ms : default_check_ms();
    Clock::time_point next_check = Clock::now() + std::chrono::milliseconds(check_ms);
    // The extra byte lets a datagram over the limit show itself by its size, so it is dropped
    // below instead of being parsed as if it were whole.
    std::string buffer(kMdnsPacketLimit + 1, '\0');
    socket.set_receive_timeout(kSliceMs);

    while (is_running()) {
        const Clock::time_point now = Clock::now();
        if (phase == Phase::Probing && now >= next) {
            if (step < kProbeCount) {
                send(mdns_probe(all_instance_names(), zone.records), settings.group, settings.group_port);
                ++step;
                next = now + std::chrono::milliseconds(kProbeGapMs);
            } else {
                phase = Phase::Announcing;
                step = 0;
                // Due at once, so the first announcement goes out in this same pass.
                next = now;
            }
        }
        if (phase == Phase::Announcing && Clock::now() >= next) {
            multicast(mdns_announcement(zone.records, false));
            std::vector<std::size_t> all(zone.records.size());
            for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
            // Every record has just gone to the group, so for the next second a plain multicast
            // question gets no repeat.
            mark_multicast(all, Clock::now());
            next = Clock::now() + std::chrono::milliseconds(kAnnounceGapMs);
            if (++step == kAnnounceCount) phase = Phase::Steady;
            std::lock_guard<std::mutex> lock(mutex);
            announced = true;
        }
        // Not done while probing; the check then stays due and runs in the first pass after it.
        if (phase != Phase::Probing && Clock::now() >= next_check) {
            // A new address is news for every cache: announce again with the new A or AAAA records.
            if (follow_address()) {
                rebuild();
                // The labels come from names, host and counters, none of which changed, so the
                // names are not probed again.
                phase = Phase::Announcing;
                step = 0;
                next = Clock::now();
            }
            next_check = Clock::now() + std::chrono::milliseconds(check_ms);
        }

        std::string from;
        int from_port = 0;
        const net::IoResult r = net::receive_datagram(socket, buffer.data(), buffer.size(), from, from_port);
        // A receive that timed out also ends here, which brings the loop back to the timers and
        // the stop flag.
        if (r.status != net::IoStatus::Ok || r.bytes > kMdnsPacketLimit) continue;
        if (from_port == socket.local_port() && from == address) continue;  // our own, looped back
        MdnsMessage message;
        if (!parse_mdns_message(std::string_view(buffer.data(), r.bytes), message)) continue;

        if (phase == Phase::Probing) {
            bool lost = false;
            // A printer's services share one label, so losing any of their names renames them all.
            // The break keeps it to one step per message: a counter of 1 becomes 2 and "Office @
            // pc" becomes "Office (2) @ pc". At 999 a conflict no longer renames and probing runs
            // on.
            for (std::size_t i = 0; i < zone.instance_names.size(); ++i)
                for (const auto& name : zone.instance_names[i])
                    if (mdns_conflicts(message, name, zone.records) && counters[i] < kRenameLimit) {
                        counters[i] = std::max(counters[i], 1u) + 1;
                        lost = true;
                        break;
                    }
            if (lost) {
                // New names are probed from the start (RFC 6762 9).
                rebuild();
                step = 0;
                next = Clock::now() + std::chrono::milliseconds(kProbeGapMs);
            }
            continue;  // names still being probed are not answered for
        }
        if (message.is_response()) {
            // Someone else claims a name we hold: probe for it again (RFC 6762 9); a host
            // that really holds it defends it, and then ours is renamed.
            bool claimed = false;
            for (const auto& names : zone.instance_names)
                for (const auto& name : names) claimed = claimed || mdns_conflicts(message, name, zone.records);
            if (claimed) {
                // Counters and zone stay as they are, so the same name is probed; only a conflict
                // seen in the Probing phase changes it.
                phase = Phase::Probing;
                step = 0;
                next = Clock::now();
            }
            continue;
        }
        std::vector<bool> fresh(zone.records.size()), just(zone.records.size());
        const Clock::time_point t = Clock::now();
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            // The epoch test is needed because a steady clock may count from boot: shortly after
            // that, a record never sent would otherwise look recent.
            const bool ever = multicast_at[i] != Clock::time_point{};
            // A quarter of the lifetime: a record with a TTL of 120 counts as fresh for 30 seconds
            // after its last multicast.
            fresh[i] = ever && t - multicast_at[i] < std::chrono::seconds(zone.records[i].ttl / 4);
            just[i] = ever && t - multicast_at[i] < std::chrono::seconds(1);
        }
        const MdnsReplies replies = answer_mdns_query(message, from_port, zone.records, fresh, just);
        multicast(replies.multicast);
        // Only the answers are marked. Records that went along as additional ones keep their older
        // time and can still be multicast when asked for.
        mark_multicast(replies.multicast_records, t);
        // Unicast replies only to this link: a spoofed query from elsewhere must not make us
        // send to a third party (multicast answers stay on the link by themselves).
        if (ipv4_on_link(from, address, prefix))
            for (const auto& d : replies.unicast) send(d, from, from_port);
    }
    // A stop before the first announcement has nothing to withdraw.
    bool said = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        said = announced;
    }
    // Goodbyes for what caches may hold: every record but the host's addresses, which are the
    // machine's and not only ours.
    if (said) {
        std::vector<MdnsRecord> leaving;
        for (const auto& rec : zone.records)
            if (rec.type != kDnsTypeA && rec.type != kDnsTypeAaaa) leaving.push_back(rec);
        multicast(mdns_announcement(leaving, true));
    }
}

MdnsAdvertiser::MdnsAdvertiser() : state_(std::make_unique<State>()) {}

// Destroying a std::thread that is still joinable ends the program, so the join in stop() has to
// come first.
MdnsAdvertiser::~MdnsAdvertiser() { stop(); }

// Can be repeated, and does no harm before the first start(): the thread is then not joinable and
// the lists are empty.
void MdnsAdvertiser::stop() {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.running = false;
    }
    // The join comes after the lock is released, because the thread needs the mutex to see the
    // flag, and before the socket closes, because the thread sends its goodbyes through it on the
    // way out.
    if (s.thread.joinable()) s.thread.join();
    s.socket.close();
    s.printers.clear();
    s.services.clear();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.labels.clear();
    s.announced = false;
}

// Reads the socket without the mutex, so it belongs on the owner's thread, the one that binds and
// closes it.
int MdnsAdvertiser::port() const { return state_->socket.valid() ? state_->socket.local_port() : 0; }

std::vector<std::string> MdnsAdvertiser::labels() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->labels;
}

bool MdnsAdvertiser::announced() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->announced;
}

bool MdnsAdvertiser::start(const std::vector<MdnsPrinter>& printers, std::wstring& message,
                           const MdnsSettings& settings) {
    // Withdraws the previous printers and joins their thread, which leaves the fields below free
    // to be written without a lock.
    stop();
    // No printers is a success with neither socket nor thread, so port() then gives 0.
    if (printers.empty()) {
        message = L"mDNS advertisement started for 0 printer(s).";
        return true;
    }
    State& s = *state_;
    std::wstring error;
    switch (net::bind_udp(settings.bind_port, true, s.socket, error)) {
        case net::ListenStep::Done:
            break;
        case net::ListenStep::Create:
            s.socket.close();
            message = L"mDNS socket could not be created: " + error;
            return false;
        default:
            s.socket.close();
            message = L"mDNS port 5353 is already in use; discovery advertisement is disabled.";
            return false;
    }
    // The order matters from here on: follow_address() joins the group named in the settings, and
    // rebuild() needs the address, host, services and one counter per printer.
    s.settings = settings;
    s.address.clear();
    s.ipv6.clear();
    // The address was just cleared, so whatever is found counts as a move and sets up the socket.
    // If none is found yet, the periodic check in run() picks it up later.
    s.follow_address();
    s.printers = printers;
    s.host = settings.host.empty() ? host_name() : settings.host;
    s.services.clear();
    for (const auto& p : printers) s.services.push_back(mdns_services_of(p));
    s.counters.assign(printers.size(), 1);
    s.rebuild();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Set before the thread exists; otherwise its first look at the flag could end it at once.
        s.running = true;
    }
    try {
        s.thread = std::thread([&s] { s.run(); });
    } catch (...) {
        // Also clears the labels that rebuild() has already made visible and closes the bound
        // socket.
        stop();
        message = L"mDNS advertisement could not start its thread.";
        return false;
    }
    message = format_message(L"mDNS advertisement started for %u printer(s).", static_cast<unsigned>(printers.size()));
    return true;
}

}  // namespace sg
