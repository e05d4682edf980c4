#include "platform/netinfo.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "platform/win32/win_util.h"

#include <vector>

#include "common/text.h"

namespace sg::netinfo {

bool computer_name(std::size_t capacity, std::wstring& name) {
    if (capacity == 0) return false;
    std::vector<wchar_t> buf(capacity, L'\0');
    // On input this is the buffer size in characters, on success the name's length without its
    // NUL, so the assign below copies just the name.
    DWORD size = static_cast<DWORD>(capacity);
    if (!::GetComputerNameW(buf.data(), &size)) return false;
    name.assign(buf.data(), size);
    return !name.empty();
}

bool ipv4_adapters(std::vector<Ipv4Adapter>& adapters) {
    adapters.clear();
    const ULONG flags = GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_ANYCAST;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.assign(size, 0);
        rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                    &size);
    }
    if (rc == ERROR_NO_DATA) return true;
    if (rc != NO_ERROR) return false;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
        Ipv4Adapter out;
        out.up = a->OperStatus == IfOperStatusUp;
        out.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (sa != nullptr && sa->sa_family == AF_INET6) {
                if (u->DadState != IpDadStatePreferred) continue;
                char text6[INET6_ADDRSTRLEN] = {};
                auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
                if (::inet_ntop(AF_INET6, const_cast<in6_addr*>(&sin6->sin6_addr), text6, sizeof text6) != nullptr)
                    out.ipv6.push_back(utf8_to_wide(text6));
                continue;
            }
            if (sa == nullptr || sa->sa_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN] = {};
            auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
            if (::inet_ntop(AF_INET, const_cast<in_addr*>(&sin->sin_addr), text, sizeof text) == nullptr) continue;
            out.unicast.push_back(utf8_to_wide(text));
            out.prefix_lengths.push_back(u->OnLinkPrefixLength <= 32 ? u->OnLinkPrefixLength : 0);
        }
        // Adapters with IPv6 alone are not IPv4 adapters.
        if (!out.unicast.empty()) adapters.push_back(std::move(out));
    }
    return true;
}

}  // namespace sg::netinfo
