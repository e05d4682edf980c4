// Where clients find this server: its name, one LAN IPv4 address and the setup page
// address. The name is read on every call; the address is kept for at most
// kLanAddressMaxAge, so that a change of network shows within that time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netinfo.h"

namespace sg {

// The computer's NetBIOS name (16-character buffer); "localhost" when it cannot be read.
std::wstring host_name();

// The local address of the default route, else the first usable adapter address,
// else "127.0.0.1". Found at most once per kLanAddressMaxAge: every setup page asks for it
// twice, and finding it costs a socket, a connect and, without a route, the adapter list.
std::wstring lan_ipv4();
inline constexpr std::chrono::milliseconds kLanAddressMaxAge{500};

// A value found again once it is older than `max_age`; safe for concurrent callers
// (one finds while the others wait for its answer).
class ExpiringAnswer {
public:
    using Clock = std::chrono::steady_clock;
    explicit ExpiringAnswer(Clock::duration max_age) : max_age_(max_age) {}
    std::wstring get(Clock::time_point now, const std::function<std::wstring()>& find);

private:
    std::mutex mutex_;
    Clock::duration max_age_;
    std::wstring value_;
    Clock::time_point found_at_{};
    bool found_ = false;
};

// The on-link prefix length of this machine's `address` (as lan_ipv4() gives it); 0 when no
// adapter holds it or the system does not say.
int ipv4_prefix_length(const std::wstring& address);

// The IPv6 addresses of the adapter that holds `address` (as lan_ipv4() gives it), loopback
// left out; empty when no adapter holds it or it has none.
std::vector<std::wstring> ipv6_beside(const std::wstring& address);
// Whether `peer` is on the link of `address`/`prefix` (any peer when `prefix` is 0), or is
// this machine's loopback.
bool ipv4_on_link(const std::string& peer, const std::string& address, int prefix);

// The choice lan_ipv4() makes, given what the route probe found (empty: the probe
// failed) and the adapter list.
std::wstring choose_lan_ipv4(const std::wstring& route_local, const std::vector<netinfo::Ipv4Adapter>& adapters);

// "http://<address>" on port 80, else "http://<address>:<port>"; no trailing slash.
std::wstring make_setup_url(const std::wstring& lan_ip, int web_port);

}  // namespace sg
