#include "server/network_identity.h"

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

}  // namespace sg
