/*
 * Answers two questions about the local machine: its short host name and its network adapters that
 * have an IPv4 address. Both functions return false when the system call fails. The adapter list
 * is built in one pass over the addresses from getifaddrs and filtered at the end.
 */
#include "platform/netinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "common/text.h"

namespace sg::netinfo {

bool computer_name(std::size_t capacity, std::wstring& name) {
    char buf[HOST_NAME_MAX + 2] = {};
    // The size passed leaves the last byte of the zeroed buffer untouched, so the text is always
    // terminated.
    if (::gethostname(buf, sizeof buf - 1) != 0) return false;
    std::string host(buf);
    // The NetBIOS-style name is the first label of the host name.
    if (auto dot = host.find('.'); dot != std::string::npos) host.resize(dot);
    std::wstring wide = utf8_to_wide(host);
    // `capacity` counts the terminating zero too: a name of 15 characters needs 16. On failure
    // `name` is left unchanged.
    if (wide.empty() || wide.size() + 1 > capacity) return false;
    name = wide;
    return true;
}

bool ipv4_adapters(std::vector<Ipv4Adapter>& adapters) {
    adapters.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    // getifaddrs gives one entry per address; adapters are grouped by interface name in
    // the order they first appear.
    std::vector<std::string> names;
    for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
        if (p->ifa_name == nullptr) continue;
        std::size_t index = 0;
        while (index < names.size() && names[index] != p->ifa_name) ++index;
        if (index == names.size()) {
            names.emplace_back(p->ifa_name);
            Ipv4Adapter a;
            // The flags are taken from the interface's first entry; up needs both IFF_UP and
            // IFF_RUNNING.
            a.up = (p->ifa_flags & IFF_UP) != 0 && (p->ifa_flags & IFF_RUNNING) != 0;
            a.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
            adapters.push_back(a);
        }
        if (p->ifa_addr != nullptr && p->ifa_addr->sa_family == AF_INET6) {
            char text6[INET6_ADDRSTRLEN] = {};
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
            if (::inet_ntop(AF_INET6, &sin6->sin6_addr, text6, sizeof text6) != nullptr)
                adapters[index].ipv6.push_back(utf8_to_wide(text6));
            continue;
        }
        if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
        adapters[index].unicast.push_back(utf8_to_wide(text));
        int prefix = 0;
        if (p->ifa_netmask != nullptr && p->ifa_netmask->sa_family == AF_INET)
            prefix = __builtin_popcount(reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr);
        adapters[index].prefix_lengths.push_back(prefix);
    }
    ::freeifaddrs(list);
    // Interfaces without an IPv4 address are not IPv4 adapters.
    std::vector<Ipv4Adapter> v4;
    for (auto& a : adapters)
        if (!a.unicast.empty()) v4.push_back(std::move(a));
    adapters = std::move(v4);
    return true;
}

}  // namespace sg::netinfo
