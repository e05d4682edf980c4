/*
 * Finds the one IPv4 address under which clients reach this server, and answers questions about
 * the adapter that holds it. A UDP route probe is asked first and the adapter list second, and
 * concurrent callers share the answer through one short-lived cache. The prefix and IPv6 lookups
 * read the adapter list afresh on each call, so they come back empty-handed if the address has
 * left its adapter since it was cached.
 */
#include "server/network_identity.h"

#include <algorithm>

#include <cstdint>
#include <cstdio>

#include "common/text.h"
#include "platform/net.h"

namespace sg {

namespace {

// Connecting a UDP socket sends nothing; it only makes the system pick the outgoing
// interface, and for an address with no route of its own that is the default route's.
// 192.0.2.1 is reserved for documentation (TEST-NET-1), so the product names no one's
// real service and no packet could ever reach anybody.
constexpr const char* kRouteProbeAddress = "192.0.2.1";
constexpr int kRouteProbePort = 80;

std::wstring route_probe() {
    net::Socket s;
    std::wstring error;
    if (!net::connect_udp(kRouteProbeAddress, kRouteProbePort, s, error)) return {};
    return s.local_address();
}

}  // namespace

std::wstring host_name() {
    std::wstring name;
    if (!netinfo::computer_name(16, name) || name.empty()) return L"localhost";
    return name;
}

std::wstring choose_lan_ipv4(const std::wstring& route_local, const std::vector<netinfo::Ipv4Adapter>& adapters) {
    if (!route_local.empty()) return route_local;
    for (const auto& a : adapters) {
        if (!a.up || a.loopback) continue;
        for (const auto& ip : a.unicast) {
            // 169.254.x.x is what an adapter gives itself when no address was assigned, so it is
            // passed over even on an adapter that is up.
            if (starts_with(ip, L"169.254.") || starts_with(ip, L"127.")) continue;
            return ip;
        }
    }
    return L"127.0.0.1";
}

std::wstring ExpiringAnswer::get(Clock::time_point now, const std::function<std::wstring()>& find) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A clock that went backwards (never for steady_clock, but cheap to rule out) refreshes too.
    if (!found_ || now < found_at_ || now - found_at_ >= max_age_) {
        // Runs under the lock, so `find` must not call get() on the same object. If it throws, the
        // old time stays and the next call tries again.
        value_ = find();
        found_at_ = now;
        found_ = true;
    }
    return value_;
}

std::wstring lan_ipv4() {
    static ExpiringAnswer cache(kLanAddressMaxAge);
    return cache.get(ExpiringAnswer::Clock::now(), [] {
        std::wstring probed = route_probe();
        if (!probed.empty()) return probed;
        std::vector<netinfo::Ipv4Adapter> adapters;
        if (!netinfo::ipv4_adapters(adapters)) adapters.clear();
        return choose_lan_ipv4(L"", adapters);
    });
}

std::wstring make_setup_url(const std::wstring& lan_ip, int web_port) {
    if (web_port == 80) return L"http://" + lan_ip;
    return L"http://" + lan_ip + L":" + to_wstring_int(web_port);
}

int ipv4_prefix_length(const std::wstring& address) {
    std::vector<netinfo::Ipv4Adapter> adapters;
    if (!netinfo::ipv4_adapters(adapters)) return 0;
    for (const auto& a : adapters)
        for (std::size_t i = 0; i < a.unicast.size() && i < a.prefix_lengths.size(); ++i)
            if (a.unicast[i] == address) return a.prefix_lengths[i];
    return 0;
}

std::vector<std::wstring> ipv6_beside(const std::wstring& address) {
    std::vector<netinfo::Ipv4Adapter> adapters;
    std::vector<std::wstring> out;
    if (!netinfo::ipv4_adapters(adapters)) return out;
    for (const auto& a : adapters) {
        if (a.loopback || std::find(a.unicast.begin(), a.unicast.end(), address) == a.unicast.end()) continue;
        for (const auto& v6 : a.ipv6)
            if (v6 != L"::1") out.push_back(v6);
        // Only the first adapter holding the address counts.
        break;
    }
    return out;
}

namespace {
bool parse_ipv4(const std::string& text, std::uint32_t& out) {
    unsigned parts[4] = {};
    char tail = 0;
    if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4)
        return false;
    out = 0;
    for (const unsigned p : parts) {
        if (p > 255) return false;
        out = out << 8 | p;
    }
    return true;
}
}  // namespace

bool ipv4_on_link(const std::string& peer, const std::string& address, int prefix) {
    std::uint32_t from = 0, own = 0;
    // An unreadable peer is refused here, before an unknown prefix lets the others through.
    if (!parse_ipv4(peer, from)) return false;
    if (from >> 24 == 127) return true;
    if (prefix <= 0) return true;
    if (!parse_ipv4(address, own)) return false;
    const std::uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
    return (from & mask) == (own & mask);
}

}  // namespace sg
