// Where clients find this server: its name, one LAN IPv4 address and the setup page
// address. Computed on every call so that a change of network shows at the next use.
#pragma once

#include <string>
#include <vector>

#include "platform/netinfo.h"

namespace sg {

// The computer's NetBIOS name (16-character buffer); "localhost" when it cannot be read.
std::wstring host_name();

// The local address of the default route, else the first usable adapter address,
// else "127.0.0.1".
std::wstring lan_ipv4();

// The choice lan_ipv4() makes, given what the route probe found (empty: the probe
// failed) and the adapter list.
std::wstring choose_lan_ipv4(const std::wstring& route_local, const std::vector<netinfo::Ipv4Adapter>& adapters);

// "http://<address>" on port 80, else "http://<address>:<port>"; no trailing slash.
std::wstring make_setup_url(const std::wstring& lan_ip, int web_port);

}  // namespace sg
