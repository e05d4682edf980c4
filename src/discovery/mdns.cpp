/*
 * Encodes DNS responses by hand and multicasts them from one background thread. Starting stops the
 * previous run, binds the socket, works out the instance labels once and launches the thread. Each
 * round then looks up the LAN address again and sends one datagram per printer for the raw
 * service, plus a second where an LPD port is set. The thread reads the socket, printers, labels,
 * host and settings without a lock, so they may change only while no thread runs; the mutex covers
 * just the running flag.
 */
#include "discovery/mdns.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/text.h"
#include "platform/env.h"
#include "platform/net.h"
#include "server/network_identity.h"

namespace sg {
namespace {

// Seconds a listener may keep a record. At the default period of 30 s that spans four rounds, so a
// lost datagram or two does not make a printer vanish.
constexpr std::uint32_t kRecordTtl = 120;
constexpr int kMulticastTtl = 255;
constexpr int kDefaultPeriodMs = 30000;
constexpr std::size_t kLabelLimit = 63;     // a longer DNS label is not a label
// Each TXT string is preceded by a single length byte, which can count no further than 255.
constexpr std::size_t kTxtStringLimit = 255;

// At most `limit` bytes of `text`, cut before a UTF-8 continuation byte.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // Steps back while the first byte left out is a continuation byte. With limit 63 and a
    // two-byte character at offsets 62 and 63, n drops to 62 and the whole character is left out.
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// High byte first, the network order DNS uses; bits above the low 16 are dropped.
void put16(std::string& out, unsigned v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}

// Labels split at every dot, empty pieces skipped, no compression. A piece longer than a
// DNS label may be is cut (at a character boundary) so the datagram stays well-formed.
void put_name(std::string& out, std::string_view name) {
    std::size_t start = 0;
    // An empty piece must not be written, because a zero length byte would end the name early. For
    // "a.b" the pieces start at 0 and 2, then start becomes 4 and the loop ends.
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        const std::string_view label = utf8_prefix(name.substr(start, dot - start), kLabelLimit);
        if (!label.empty()) {
            out.push_back(static_cast<char>(label.size()));
            out.append(label);
        }
        start = dot + 1;
    }
    out.push_back('\0');
}

// A name whose first label is `label` whole (a printer name may hold dots), then `rest`.
std::string instance_name(std::string_view label, std::string_view rest) {
    // The label goes out behind a single length byte, bypassing the dot splitting of put_name,
    // which then adds the rest and the closing zero. The label must not be empty, or its zero
    // length would end the name.
    std::string out;
    const std::string_view cut = utf8_prefix(label, kLabelLimit);
    out.push_back(static_cast<char>(cut.size()));
    out.append(cut);
    put_name(out, rest);
    return out;
}

std::string plain_name(std::string_view name) {
    std::string out;
    put_name(out, name);
    return out;
}

// `name` is already in its wire form.
void put_record(std::string& out, const std::string& name, unsigned type, bool cache_flush, const std::string& data) {
    // The data must be complete before this call, since its length is written ahead of it. The top
    // bit of the class word is the mDNS cache-flush flag; the low bit is class IN.
    out += name;
    put16(out, type);
    put16(out, cache_flush ? 0x8001 : 0x0001);
    put32(out, kRecordTtl);
    put16(out, static_cast<unsigned>(data.size()));
    out += data;
}

// A dotted IPv4 address "a.b.c.d" with decimal parts 0 to 255.
bool parse_ipv4(const std::string& text, unsigned char bytes[4]) {
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        // Stopping at four digits keeps the value from overflowing, and the fourth digit makes the
        // check below refuse the part: "1234" fails on its digit count.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        bytes[i] = static_cast<unsigned char>(value);
    }
    return pos == text.size();
}

int default_period_ms() {
    const auto v = env::get(L"SPOOLGATE_MDNS_PERIOD_MS");
    if (!v) return kDefaultPeriodMs;
    const std::string digits = wide_to_utf8(*v);
    // At most five digits reach std::stoi, so it can neither throw nor overflow.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return kDefaultPeriodMs;
    const int ms = std::stoi(digits);
    // A value out of range falls back to the default and is not clamped: 99 gives 30000, not 100.
    return ms >= 100 && ms <= kDefaultPeriodMs ? ms : kDefaultPeriodMs;
}

void send_response(net::Socket& socket, const MdnsSettings& settings, const std::string& datagram) {
    if (datagram.empty() || datagram.size() > kMdnsDatagramLimit) return;
    net::send_datagram(socket, settings.group, settings.group_port, datagram.data(), datagram.size());
}

}  // namespace

// The host suffix takes at most 31 bytes: 3 for " @ " and 28 for the host. That leaves at least 32
// bytes for the printer name and its counter.
std::vector<std::string> mdns_instance_labels(const std::vector<std::wstring>& names, const std::wstring& host) {
    // The host keeps at most half the label, so a long host name still leaves the printer's.
    const std::string at_host = " @ " + std::string(utf8_prefix(wide_to_utf8(host), kLabelLimit / 2 - 3));
    std::vector<std::string> labels;
    std::vector<std::string> taken;  // lower-cased
    for (const auto& name : names) {
        const std::string utf8 = wide_to_utf8(name);
        std::string label;
        // Names "Laser" and "laser" on host PC become "Laser @ PC" and "laser (2) @ PC". The name
        // is cut again on each try to make room for the counter, so long names that share a
        // beginning still end up different.
        for (unsigned n = 1;; ++n) {
            const std::string counter = n == 1 ? std::string() : " (" + std::to_string(n) + ")";
            label = std::string(utf8_prefix(utf8, kLabelLimit - at_host.size() - counter.size())) + counter + at_host;
            if (std::find(taken.begin(), taken.end(), to_lower_ascii(label)) == taken.end()) break;
        }
        taken.push_back(to_lower_ascii(label));
        labels.push_back(std::move(label));
    }
    return labels;
}

std::vector<MdnsPrinter> mdns_printers_for(const std::vector<Printer>& printers, int lpd_port) {
    std::vector<MdnsPrinter> out;
    // Filled by position in the field order of MdnsPrinter. The two ports are both int, so
    // reordering that struct could swap them without a compile error.
    for (const auto& p : printers) out.push_back({p.name(), p.raw_port(), normalize_mode(p.entry.mode), lpd_port});
    return out;
}

std::string build_mdns_response(const MdnsPrinter& printer, const std::wstring& host, const std::string& address,
                                const std::string& service_type, int srv_port, const std::string& rp,
                                const std::string& instance_label) {
    const std::string printer_name = wide_to_utf8(printer.printer_name);
    const std::string host_name = wide_to_utf8(host) + ".local";
    // The fallback sees one name only, so it cannot keep two printers apart; the announcer passes
    // labels made from the whole list.
    const std::string label =
        instance_label.empty() ? mdns_instance_labels({printer.printer_name}, host).front() : instance_label;
    const std::string instance = instance_name(label, service_type);
    unsigned char ip[4];
    const bool with_address = parse_ipv4(address, ip);

    std::string out;
    put16(out, 0);       // ID
    put16(out, 0x8400);  // response, authoritative answer
    put16(out, 0);       // questions
    // The answer count has to match the records appended below: PTR, SRV and TXT, plus A when the
    // address parsed.
    put16(out, with_address ? 4 : 3);
    put16(out, 0);
    put16(out, 0);

    // No cache flush here: other printers and hosts answer under the same service name, and a
    // flush would tell listeners to drop their entries. The records under the instance and host
    // names do set it.
    put_record(out, plain_name(service_type), 12, false, instance);

    // SRV data is priority, weight, port and target; the target must be the same host name the A
    // record carries.
    std::string srv;
    put16(srv, 0);
    put16(srv, 0);
    put16(srv, static_cast<unsigned>(srv_port));
    put_name(srv, host_name);
    put_record(out, instance, 33, true, srv);

    std::string txt;
    auto put_txt = [&txt](const std::string& s) {
        const std::string_view v = utf8_prefix(s, kTxtStringLimit);
        txt.push_back(static_cast<char>(v.size()));
        txt.append(v);
    };
    put_txt("txtvers=1");
    put_txt("rp=" + rp);
    put_txt("ty=" + printer_name);
    if (service_type == kPdlDatastreamService) put_txt("mode=" + wide_to_utf8(printer.mode));
    put_txt("product=Spoolgate");
    put_record(out, instance, 16, true, txt);

    if (with_address) put_record(out, plain_name(host_name), 1, true, std::string(reinterpret_cast<const char*>(ip), 4));
    return out;
}

// The thread holds a reference to this object, so it must be joined before the object is
// destroyed.
struct MdnsAdvertiser::State {
    // Guards `running`; the announcer waits on `wake` between rounds, so a stop ends the wait.
    std::mutex mutex;
    std::condition_variable wake;
    bool running = false;
    // Set before the announcer starts and left alone until it is joined.
    net::Socket socket;
    std::vector<MdnsPrinter> printers;
    std::vector<std::string> labels;  // the instance label of each printer
    std::wstring host;
    MdnsSettings settings;
    std::thread thread;

    void announce(std::string interface_address) {
        const int period = settings.period_ms > 0 ? settings.period_ms : default_period_ms();
        std::unique_lock<std::mutex> lock(mutex);
        while (running) {
            // The lock is released for the lookups and sends, so stop can clear the flag without
            // waiting for a round to finish.
            lock.unlock();
            if (socket.valid()) {
                // Read each round: after a network change the next round carries the new address,
                // and goes out from it (the address chosen at start may be gone).
                const std::string address = wide_to_utf8(lan_ipv4());
                if (address != interface_address) {
                    net::set_multicast_sending(socket, address, kMulticastTtl);
                    interface_address = address;
                }
                for (std::size_t i = 0; i < printers.size(); ++i) {
                    const MdnsPrinter& p = printers[i];
                    const std::string& label = labels[i];
                    const std::string name = wide_to_utf8(p.printer_name);
                    send_response(socket, settings,
                                  build_mdns_response(p, host, address, kPdlDatastreamService, p.port,
                                                      std::to_string(p.port) + "/" + name, label));
                    if (p.lpd_port > 0)
                        send_response(socket, settings,
                                      build_mdns_response(p, host, address, kLpdPrinterService, p.lpd_port, name,
                                                          label));
                }
            }
            lock.lock();
            // The flag is tested under the lock before waiting, so a stop that arrives during a
            // round is not missed. A spurious wake-up resumes the wait and does not send early.
            wake.wait_for(lock, std::chrono::milliseconds(period), [this] { return !running; });
        }
    }
};

MdnsAdvertiser::MdnsAdvertiser() : state_(std::make_unique<State>()) {}

// Destroying a std::thread that is still joinable would terminate the process.
MdnsAdvertiser::~MdnsAdvertiser() { stop(); }

void MdnsAdvertiser::stop() {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.running = false;
    }
    s.wake.notify_all();
    // The join comes before the socket is closed and the lists are cleared, because the thread may
    // still be in a round using them. When no thread was started there is nothing to join and the
    // rest still runs.
    if (s.thread.joinable()) s.thread.join();
    s.socket.close();
    s.printers.clear();
    s.labels.clear();
}

bool MdnsAdvertiser::start(const std::vector<MdnsPrinter>& printers, std::wstring& message,
                           const MdnsSettings& settings) {
    // Comes first so that no thread reads the fields filled below and the earlier socket is closed
    // before the new bind.
    stop();
    // An empty list counts as success, with no socket bound and no thread started.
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
    const std::string interface_address = wide_to_utf8(lan_ipv4());
    net::set_multicast_sending(s.socket, interface_address, kMulticastTtl);
    s.printers = printers;
    s.host = host_name();
    std::vector<std::wstring> names;
    for (const auto& p : printers) names.push_back(p.printer_name);
    s.labels = mdns_instance_labels(names, s.host);
    s.settings = settings;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Set before the thread exists; otherwise the announcer could find it false and leave
        // without sending anything.
        s.running = true;
    }
    try {
        s.thread = std::thread([&s, interface_address] { s.announce(interface_address); });
    } catch (...) {
        // Undoes the steps above: clears the flag, closes the bound socket and empties the lists.
        stop();
        message = L"mDNS advertisement could not start its thread.";
        return false;
    }
    message = format_message(L"mDNS advertisement started for %u printer(s).", static_cast<unsigned>(printers.size()));
    return true;
}

}  // namespace sg
