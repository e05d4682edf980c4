// What the machine says about its own name and network adapters.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sg::netinfo {

// The computer's (NetBIOS) name read into a buffer of `capacity` characters including
// the terminator; false when it cannot be read or does not fit.
bool computer_name(std::size_t capacity, std::wstring& name);

struct Ipv4Adapter {
    bool up = false;         // operational state up
    bool loopback = false;
    std::vector<std::wstring> unicast;  // dotted IPv4 addresses in the system's order
    std::vector<int> prefix_lengths;    // the on-link prefix of each, 0 when not known
    // The adapter's IPv6 unicast addresses, textual, without a zone ("fe80::1"): what the
    // host name's AAAA records carry. Windows leaves out those still checked for duplicates.
    std::vector<std::wstring> ipv6;
};

// IPv4 adapters in the order the system lists them (DNS server, multicast and anycast
// entries left out). False when the list cannot be read.
bool ipv4_adapters(std::vector<Ipv4Adapter>& adapters);

}  // namespace sg::netinfo
