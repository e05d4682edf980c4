#include "platform/net.h"
#include "platform/poller.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32/win_util.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "platform/error.h"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace sg::net {

// Owns the handle and closes it when destroyed, so the early returns in the setup functions need
// no cleanup. The flag and the timeout are atomic because another thread may set them while one is
// waiting.
struct Socket::Impl {
    explicit Impl(SOCKET sock) : s(sock) {}
    ~Impl() {
        if (s != INVALID_SOCKET) ::closesocket(s);
    }
    SOCKET s = INVALID_SOCKET;
    std::atomic<bool> interrupted{false};
    std::atomic<int> receive_timeout_ms{0};  // 0: wait without limit
    sockaddr_storage peer{};
    // Zero means no peer was recorded, and peer_address then asks the system.
    int peer_len = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

// Blocking waits are cut into slices so that interrupt() from another thread is seen
// promptly; a closesocket under a blocked thread would let the handle value be reused.
constexpr int kSliceMs = 50;

// Winsock codes share the system's message table, so the general error text works for them.
std::wstring wsa_text(int code) { return error_text_for(static_cast<std::uint32_t>(code)); }

SOCKET new_socket(int family, int type, int protocol) {
    // Without the no-inherit flag, a child process started with inherited handles would keep the
    // port or connection open after this process closes it.
    SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
        // Windows 7 without SP1 lacks the no-inherit flag.
        s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return s;
}

bool set_blocking(SOCKET s, bool blocking) {
    u_long mode = blocking ? 0 : 1;
    return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

// Gives the address alone, without the port, and an empty string for a family other than IPv4 or
// IPv6.
std::wstring address_text(const sockaddr* sa, int len) {
    char buf[INET6_ADDRSTRLEN + 1] = {};
    if (sa == nullptr || len == 0) return {};
    if (sa->sa_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(sa);
        if (::inet_ntop(AF_INET, const_cast<in_addr*>(&a->sin_addr), buf, sizeof buf) == nullptr) return {};
    } else if (sa->sa_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
        if (::inet_ntop(AF_INET6, const_cast<in6_addr*>(&a->sin6_addr), buf, sizeof buf) == nullptr) return {};
    } else {
        return {};
    }
    return utf8_to_wide(buf);
}

// Tries IPv4 first and then IPv6, and never asks a name server. `len` gets the size of the
// structure that matches the family, which bind and connect expect. The port is cast to 16 bits,
// so callers must pass 0 to 65535.
bool numeric_address(const std::string& address, int port, sockaddr_storage& ss, int& len) {
    std::memset(&ss, 0, sizeof ss);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<u_short>(port));
        len = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<u_short>(port));
        len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Waits until `s` is readable, the deadline passes (0 returned) or the socket is
// interrupted (-1); -2 on a socket error. Without `limited` it waits without limit.
int wait_readable(const Socket::Impl& impl, Clock::time_point deadline, bool limited) {
    for (;;) {
        if (impl.interrupted.load()) return -1;
        int slice = kSliceMs;
        if (limited) {
            // Counted afresh in each round. With 120 ms left the waits are about 50, 50 and 20 ms;
            // less than a full millisecond left counts as expired.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return 0;
            if (left < slice) slice = static_cast<int>(left);
        }
        // select overwrites the sets with its result, so they are built again for each slice.
        fd_set rd;
        fd_set ex;
        FD_ZERO(&rd);
        FD_ZERO(&ex);
        FD_SET(impl.s, &rd);
        FD_SET(impl.s, &ex);
        timeval tv{};
        tv.tv_sec = slice / 1000;
        tv.tv_usec = (slice % 1000) * 1000;
        const int rc = ::select(0, &rd, nullptr, &ex, &tv);
        if (rc == SOCKET_ERROR) return -2;
        // interrupt() shuts the connection down, which also makes it readable. Checking the flag
        // again tells that apart from real data.
        if (rc > 0) return impl.interrupted.load() ? -1 : 1;
    }
}

// Waits within the receive time-out; false with `r` saying why (timed out, interrupted or
// failed) when nothing came.
bool wait_for_input(const Socket::Impl& impl, IoResult& r) {
    const int timeout = impl.receive_timeout_ms.load();
    const int w = wait_readable(impl, Clock::now() + std::chrono::milliseconds(timeout), timeout > 0);
    if (w == 0) r.status = IoStatus::TimedOut;
    if (w < 0) r.error = w == -1 ? WSAEINTR : static_cast<std::uint32_t>(::WSAGetLastError());
    return w > 0;
}

// Runs the steps of a listening socket and returns the one that failed, with its text in `error`.
// Closing `out` first frees a port it may still hold, and `out` stays closed unless every step
// succeeds.
ListenStep listen_at(const sockaddr_storage& ss, int len, Socket& out, std::wstring& error) {
    out.close();
    const int family = ss.ss_family;
    SOCKET s = new_socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        error = wsa_text(::WSAGetLastError());
        return ListenStep::Create;
    }
    auto holder = std::make_unique<Socket::Impl>(s);
    BOOL one = TRUE;
    // Keeps another socket from binding the same port alongside this one. It has to be set before
    // bind to count.
    if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
        // The code is read before `holder` goes out of scope, since closesocket may change it.
        error = wsa_text(::WSAGetLastError());
        return ListenStep::Bind;
    }
    if (family == AF_INET6) {
        // Keeps the IPv6 socket off IPv4 traffic, so that an IPv4 listener can use the same port
        // number next to it.
        DWORD v6only = 1;
        if (::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only) != 0) {
            error = wsa_text(::WSAGetLastError());
            return ListenStep::Bind;
        }
    }
    if (::bind(s, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        error = wsa_text(::WSAGetLastError());
        return ListenStep::Bind;
    }
    if (::listen(s, SOMAXCONN) != 0) {
        error = wsa_text(::WSAGetLastError());
        return ListenStep::Listen;
    }
    // Non-blocking so that a connection reset between the readiness wait and accept
    // cannot leave the accept thread stuck.
    if (!set_blocking(s, false)) {
        error = wsa_text(::WSAGetLastError());
        return ListenStep::Listen;
    }
    out = Socket(std::move(holder));
    return ListenStep::Done;
}

}  // namespace

// These are defined here because the unique_ptr needs the complete Impl to destroy it.
Socket::Socket() = default;
Socket::~Socket() = default;
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&&) noexcept = default;
Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool Socket::valid() const { return impl_ && impl_->s != INVALID_SOCKET; }

// Destroys the Impl, so no other thread may still be inside a call on this socket; interrupt() is
// the call for waking such a thread first.
void Socket::close() { impl_.reset(); }

void Socket::abort_close() {
    if (!valid()) return;
    // Linger on with zero seconds makes closesocket drop unsent data and reset the connection,
    // instead of the usual orderly end.
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    ::setsockopt(impl_->s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    impl_.reset();
}

void Socket::interrupt() {
    if (!valid()) return;
    // Set before the shutdown, so a thread that the shutdown wakes already finds the flag and
    // reports an interruption, not a close by the peer.
    impl_->interrupted.store(true);
    // Ends a send blocked on a full window too; fails harmlessly on a listener.
    ::shutdown(impl_->s, SD_BOTH);
}

bool Socket::interrupted() const { return impl_ && impl_->interrupted.load(); }

bool Socket::set_receive_timeout(int milliseconds) {
    if (!valid()) return false;
    if (milliseconds < 0) milliseconds = 0;
    if (impl_->receive_timeout_ms.load() == milliseconds) return true;
    const DWORD ms = static_cast<DWORD>(milliseconds);
    if (::setsockopt(impl_->s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
        return false;
    impl_->receive_timeout_ms.store(milliseconds);
    return true;
}

bool Socket::set_send_timeout(int milliseconds) {
    if (!valid()) return false;
    if (milliseconds < 0) milliseconds = 0;
    const DWORD ms = static_cast<DWORD>(milliseconds);
    return ::setsockopt(impl_->s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}

IoResult Socket::receive(void* buffer, std::size_t capacity) {
    IoResult r;
    if (!valid() || impl_->interrupted.load()) {
        r.error = WSAEINTR;
        return r;
    }
    // Data already queued needs no wait: skipping the select keeps a fast sender from
    // paying one readiness poll per chunk (costly under Wine).
    u_long queued = 0;
    if (::ioctlsocket(impl_->s, FIONREAD, &queued) != 0 || queued == 0) {
        if (!wait_for_input(*impl_, r)) return r;
    }
    const int want = capacity > 0x7fffffff ? 0x7fffffff : static_cast<int>(capacity);
    const int n = ::recv(impl_->s, static_cast<char*>(buffer), want, 0);
    if (n > 0) {
        r.status = IoStatus::Ok;
        r.bytes = static_cast<std::size_t>(n);
        return r;
    }
    if (n == 0) {
        if (impl_->interrupted.load()) {
            r.error = WSAEINTR;
        } else {
            r.status = IoStatus::Closed;
        }
        return r;
    }
    const int code = ::WSAGetLastError();
    if (code == WSAETIMEDOUT) {
        r.status = IoStatus::TimedOut;
        return r;
    }
    r.error = static_cast<std::uint32_t>(code);
    return r;
}

// Repeats send until all bytes are handed over; a size of 0 succeeds at once. It relies on the
// socket being blocking, since WSAEWOULDBLOCK would end it as an error. The send timeout applies
// to each send call, not to the whole transfer.
IoResult Socket::send_all(const void* data, std::size_t size) {
    IoResult r;
    if (!valid() || impl_->interrupted.load()) {
        r.error = WSAEINTR;
        return r;
    }
    const char* p = static_cast<const char*>(data);
    std::size_t sent = 0;
    while (sent < size) {
        const std::size_t rest = size - sent;
        // send takes an int length, so 2.5 GiB goes out in at least three pieces of up to 1 GiB.
        const int chunk = rest > 0x40000000 ? 0x40000000 : static_cast<int>(rest);
        const int n = ::send(impl_->s, p + sent, chunk, 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // Tells the caller how much the system had taken before the failure; those bytes may
        // already be on their way.
        r.bytes = sent;
        // The last error has meaning only when send returned a negative value.
        const int code = n < 0 ? ::WSAGetLastError() : 0;
        if (code == WSAETIMEDOUT) {
            r.status = IoStatus::TimedOut;
        } else {
            r.status = IoStatus::Error;
            r.error = static_cast<std::uint32_t>(code);
        }
        return r;
    }
    r.status = IoStatus::Ok;
    r.bytes = sent;
    return r;
}

void Socket::shutdown_send() {
    // Ends only the sending side: the peer reads an end of stream, while receive still works here.
    if (valid()) ::shutdown(impl_->s, SD_SEND);
}

std::wstring Socket::peer_address() const {
    if (!impl_) return {};
    // The address kept from connect or accept remains available after the connection is gone, when
    // getpeername would fail.
    if (impl_->peer_len != 0) return address_text(reinterpret_cast<const sockaddr*>(&impl_->peer), impl_->peer_len);
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (::getpeername(impl_->s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return address_text(reinterpret_cast<const sockaddr*>(&ss), len);
}

// Reads the port from the system, so a socket bound to port 0 reports the one it was given. 0
// stands for failure.
int Socket::local_port() const {
    if (!valid()) return 0;
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (::getsockname(impl_->s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

std::wstring Socket::local_address() const {
    if (!valid()) return {};
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (::getsockname(impl_->s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return address_text(reinterpret_cast<const sockaddr*>(&ss), len);
}

// Winsock counts these calls, so each success needs its own cleanup().
bool startup() {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void cleanup() { ::WSACleanup(); }

ListenStep listen_tcp_steps(Family family, int port, Socket& out, std::wstring& error) {
    sockaddr_storage ss{};
    int len = 0;
    if (family == Family::V4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(static_cast<u_short>(port));
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(static_cast<u_short>(port));
        len = sizeof(sockaddr_in6);
    }
    return listen_at(ss, len, out, error);
}

bool listen_tcp(Family family, int port, Socket& out, std::wstring& error) {
    return listen_tcp_steps(family, port, out, error) == ListenStep::Done;
}

bool listen_tcp_on(const std::string& address, int port, Socket& out, std::wstring& error) {
    sockaddr_storage ss{};
    int len = 0;
    if (!numeric_address(address, port, ss, len)) {
        error = L"not a numeric address: " + utf8_to_wide(address);
        // listen_at is not reached on this path, so `out` is closed here to keep the rule that a
        // failure leaves it closed.
        out.close();
        return false;
    }
    return listen_at(ss, len, out, error) == ListenStep::Done;
}

AcceptStatus accept_now(Socket& listener, Socket& client) {
    client.close();
    if (!listener.valid() || listener.impl()->interrupted.load()) return AcceptStatus::Failed;
    Socket::Impl& li = *listener.impl();
    for (;;) {
        sockaddr_storage ss{};
        int len = sizeof ss;
        SOCKET s = ::accept(li.s, reinterpret_cast<sockaddr*>(&ss), &len);
        if (s == INVALID_SOCKET) {
            const int code = ::WSAGetLastError();
            if (li.interrupted.load()) return AcceptStatus::Failed;
            if (code == WSAECONNRESET || code == WSAEINTR) continue;
            return code == WSAEWOULDBLOCK ? AcceptStatus::None : AcceptStatus::Failed;
        }
        auto impl = std::make_unique<Socket::Impl>(s);
        // An accepted socket inherits the listener's non-blocking mode and handle flags.
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        if (!set_blocking(s, true)) continue;  // closed with impl
        impl->peer = ss;
        impl->peer_len = len;
        if (li.interrupted.load()) return AcceptStatus::Failed;
        client = Socket(std::move(impl));
        if (const int ms = li.receive_timeout_ms.load()) client.set_receive_timeout(ms);
        return AcceptStatus::Accepted;
    }
}

bool accept(Socket& listener, Socket& client) {
    client.close();
    if (!listener.valid()) return false;
    for (;;) {
        if (wait_readable(*listener.impl(), Clock::time_point{}, false) != 1) return false;
        const AcceptStatus status = accept_now(listener, client);
        if (status != AcceptStatus::None) return status == AcceptStatus::Accepted;
    }
}

// A new socket of `type` for the numeric `address`, whose parsed form lands in `ss`/`len`.
static std::unique_ptr<Socket::Impl> socket_for(const std::string& address, int port, int type, int protocol,
                                                sockaddr_storage& ss, int& len, std::wstring& error) {
    if (!numeric_address(address, port, ss, len)) {
        error = L"not a numeric address: " + utf8_to_wide(address);
        return nullptr;
    }
    SOCKET s = new_socket(ss.ss_family, type, protocol);
    if (s == INVALID_SOCKET) {
        error = wsa_text(::WSAGetLastError());
        return nullptr;
    }
    return std::make_unique<Socket::Impl>(s);
}

// Connects in non-blocking mode so that select can limit the time, then switches back to blocking
// for send_all. On a failure or timeout `impl` closes the half-made connection and `out` stays
// closed.
bool connect_tcp(const std::string& address, int port, int timeout_ms, Socket& out, std::wstring& error) {
    out.close();
    sockaddr_storage ss{};
    int len = 0;
    auto impl = socket_for(address, port, SOCK_STREAM, IPPROTO_TCP, ss, len, error);
    if (!impl) return false;
    const SOCKET s = impl->s;
    if (!set_blocking(s, false)) {
        error = wsa_text(::WSAGetLastError());
        return false;
    }
    if (::connect(s, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        const int code = ::WSAGetLastError();
        // A non-blocking connect normally reports WSAEWOULDBLOCK, meaning it is under way; other
        // codes are final.
        if (code != WSAEWOULDBLOCK) {
            error = wsa_text(code);
            return false;
        }
        fd_set wr;
        fd_set ex;
        FD_ZERO(&wr);
        FD_ZERO(&ex);
        FD_SET(s, &wr);
        FD_SET(s, &ex);
        if (timeout_ms < 0) timeout_ms = 0;
        timeval tv{};
        // 1500 ms become 1 s and 500000 microseconds. A negative timeout has become 0, which
        // checks once without waiting.
        tv.tv_sec = timeout_ms / 1000;
        tv.tv_usec = (timeout_ms % 1000) * 1000;
        // Winsock reports a made connection as writable and a failed one in the exception set, so
        // both are watched.
        const int rc = ::select(0, nullptr, &wr, &ex, &tv);
        if (rc == 0) {
            error = wsa_text(WSAETIMEDOUT);
            return false;
        }
        if (rc == SOCKET_ERROR) {
            error = wsa_text(::WSAGetLastError());
            return false;
        }
        int so_error = 0;
        int so_len = sizeof so_error;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_len) != 0)
            so_error = ::WSAGetLastError();
        // A socket in the exception set has failed even if SO_ERROR gives no reason, so it must
        // not pass as connected.
        if (so_error == 0 && FD_ISSET(s, &ex)) so_error = WSAECONNREFUSED;
        if (so_error != 0) {
            error = wsa_text(so_error);
            return false;
        }
    }
    if (!set_blocking(s, true)) {
        error = wsa_text(::WSAGetLastError());
        return false;
    }
    impl->peer = ss;
    impl->peer_len = len;
    out = Socket(std::move(impl));
    return true;
}

bool connect_udp(const std::string& address, int port, Socket& out, std::wstring& error) {
    out.close();
    sockaddr_storage ss{};
    int len = 0;
    auto impl = socket_for(address, port, SOCK_DGRAM, IPPROTO_UDP, ss, len, error);
    if (!impl) return false;
    const SOCKET s = impl->s;
    // For UDP this sends nothing. It fixes the destination and limits what is received to that
    // peer, so success does not show that anyone is listening.
    if (::connect(s, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        error = wsa_text(::WSAGetLastError());
        return false;
    }
    impl->peer = ss;
    impl->peer_len = len;
    out = Socket(std::move(impl));
    return true;
}

ListenStep bind_udp(int port, bool shared, Socket& out, std::wstring& error) {
    out.close();
    SOCKET s = new_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        error = wsa_text(::WSAGetLastError());
        return ListenStep::Create;
    }
    auto impl = std::make_unique<Socket::Impl>(s);
    BOOL one = TRUE;
    // SO_REUSEADDR lets several sockets bind the same port, while the exclusive option keeps
    // others off it. Either must be set before bind.
    const int option = shared ? SO_REUSEADDR : SO_EXCLUSIVEADDRUSE;
    if (::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
        error = wsa_text(::WSAGetLastError());
        return ListenStep::Bind;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<u_short>(port));
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        error = wsa_text(::WSAGetLastError());
        return ListenStep::Bind;
    }
    out = Socket(std::move(impl));
    return ListenStep::Done;
}

void set_multicast_sending(Socket& socket, const std::string& interface_ipv4, int ttl) {
    if (!socket.valid()) return;
    const SOCKET s = socket.impl()->s;
    in_addr itf{};
    // Text that is not an IPv4 address, including an empty string, leaves the choice of interface
    // to the system.
    if (::inet_pton(AF_INET, interface_ipv4.c_str(), &itf) != 1) itf.s_addr = htonl(INADDR_ANY);
    ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&itf), sizeof itf);
    const DWORD hops = static_cast<DWORD>(ttl);
    ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&hops), sizeof hops);
}

bool join_multicast(Socket& socket, const std::string& group, const std::string& interface_ipv4) {
    ip_mreq m{};
    if (!socket.valid() || ::inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr) != 1) return false;
    if (::inet_pton(AF_INET, interface_ipv4.c_str(), &m.imr_interface) != 1) m.imr_interface.s_addr = htonl(INADDR_ANY);
    return ::setsockopt(socket.impl()->s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m),
                        sizeof m) == 0;
}

IoResult receive_datagram(Socket& socket, void* buffer, std::size_t capacity, std::string& from_address,
                          int& from_port) {
    IoResult r;
    from_address.clear();
    from_port = 0;
    Socket::Impl* impl = socket.impl();
    if (impl == nullptr || impl->s == INVALID_SOCKET || impl->interrupted.load()) {
        r.error = WSAEINTR;
        return r;
    }
    if (!wait_for_input(*impl, r)) return r;
    sockaddr_storage ss{};
    int len = sizeof ss;
    const int want = capacity > 0x7fffffff ? 0x7fffffff : static_cast<int>(capacity);
    const int n = ::recvfrom(impl->s, static_cast<char*>(buffer), want, 0, reinterpret_cast<sockaddr*>(&ss), &len);
    // A datagram longer than the buffer arrives cut, as on the other systems.
    if (n < 0 && ::WSAGetLastError() != WSAEMSGSIZE) {
        r.error = static_cast<std::uint32_t>(::WSAGetLastError());
        return r;
    }
    if (ss.ss_family == AF_INET) {
        from_address = wide_to_utf8(address_text(reinterpret_cast<const sockaddr*>(&ss), len));
        from_port = ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    }
    r.status = IoStatus::Ok;
    r.bytes = n < 0 ? static_cast<std::size_t>(want) : static_cast<std::size_t>(n);
    return r;
}

bool send_datagram(Socket& socket, const std::string& address, int port, const void* data, std::size_t size) {
    sockaddr_storage ss{};
    int len = 0;
    // The size limit keeps the cast to int below from changing the value.
    if (!socket.valid() || size > 0x7fffffff || !numeric_address(address, port, ss, len)) return false;
    return ::sendto(socket.impl()->s, static_cast<const char*>(data), static_cast<int>(size), 0,
                    reinterpret_cast<const sockaddr*>(&ss), len) == static_cast<int>(size);
}

// Makes two connected TCP sockets within the process. One thread is enough, because the system
// completes the connection from the listen queue before accept is called. Port 0 lets the system
// pick a free port, which local_port then reads back, and the listener closes on return.
bool loopback_pair(Socket& a, Socket& b, std::wstring& error) {
    Socket listener;
    if (!listen_tcp_on("127.0.0.1", 0, listener, error)) return false;
    if (!connect_tcp("127.0.0.1", listener.local_port(), 5000, a, error)) return false;
    if (!accept(listener, b)) {
        error = L"accept failed";
        // Closed so that a failure does not leave the caller with one end of a pair.
        a.close();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Poller: WSAPoll over the watched listeners and a UDP socket on 127.0.0.1 connected to
// itself, which wake() sends one byte to.

struct Poller::Impl {
    std::mutex mutex;
    std::vector<std::pair<SOCKET, std::uint64_t>> watched;
    Socket wake;

    // Made at the first use, not with the poller: a poller may be built before the socket
    // library is started (a member of the object that starts it).
    bool ready() {
        std::lock_guard<std::mutex> lock(mutex);
        if (wake.valid()) return true;
        SOCKET s = new_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (s == INVALID_SOCKET) return false;
        auto holder = std::make_unique<Socket::Impl>(s);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof self;
        if (::bind(s, reinterpret_cast<const sockaddr*>(&self), len) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
            ::connect(s, reinterpret_cast<const sockaddr*>(&self), len) != 0 || !set_blocking(s, false))
            return false;
        wake = Socket(std::move(holder));
        return true;
    }
};

Poller::Poller() : impl_(std::make_unique<Impl>()) {}

Poller::~Poller() = default;

bool Poller::valid() const { return impl_->ready(); }

bool Poller::add(Socket& listener, std::uint64_t key) {
    if (!valid() || !listener.valid()) return false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->watched.emplace_back(listener.impl()->s, key);
    }
    wake();  // a wait under way polls the set it copied
    return true;
}

void Poller::remove(Socket& listener) {
    if (!listener.valid()) return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::erase_if(impl_->watched, [&](const auto& w) { return w.first == listener.impl()->s; });
}

bool Poller::wait(int timeout_ms, std::vector<std::uint64_t>& ready) {
    ready.clear();
    if (!valid()) return false;
    std::vector<WSAPOLLFD> fds;
    std::vector<std::uint64_t> keys;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        fds.reserve(impl_->watched.size() + 1);
        fds.push_back({impl_->wake.impl()->s, POLLRDNORM, 0});
        for (const auto& [s, key] : impl_->watched) {
            fds.push_back({s, POLLRDNORM, 0});
            keys.push_back(key);
        }
    }
    const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms < 0 ? -1 : timeout_ms);
    if (n == SOCKET_ERROR) return false;
    if (fds[0].revents != 0) {
        char drain[64];
        while (::recv(fds[0].fd, drain, sizeof drain, 0) > 0) {
        }
    }
    // An error or hang-up is reported too: the accept that follows says what it was.
    for (std::size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents != 0) ready.push_back(keys[i - 1]);
    return true;
}

void Poller::wake() {
    if (!valid()) return;
    const char one = 1;
    ::send(impl_->wake.impl()->s, &one, 1, 0);  // a full buffer already holds a wake
}

}  // namespace sg::net
