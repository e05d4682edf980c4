/*
 * Wraps Linux TCP and UDP sockets, plus an epoll set for watching many listeners, behind the
 * platform-neutral Socket and Poller types. The functions that listen, connect or bind build a
 * Socket::Impl that owns the descriptor from the start, and move it into the caller's Socket only
 * when all steps have worked, so a failure leaves the output closed. Reads and writes then report
 * through IoResult, with timeouts kept apart from errors. A thread blocked on a socket is stopped
 * with interrupt(), which sets a flag and shuts the connection down but leaves the descriptor
 * open; close() comes after that thread is done. Listeners are non-blocking, so one thread can
 * wait in a Poller and then take connections with accept_now(), while accept() adds its own wait.
 */
#include "platform/net.h"
#include "platform/poller.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "common/text.h"
#include "platform/error.h"

namespace sg::net {

// Owns one descriptor and closes it on destruction, so dropping the unique_ptr on an error path is
// all the cleanup needed. The atomics are the parts that other threads may touch while a call is
// in progress.
struct Socket::Impl {
    explicit Impl(int f) : fd(f) {}
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
    // Set by interrupt(); every later call fails without touching the descriptor's state.
    std::atomic<bool> interrupted{false};
    // Filled by accept and connect; a `peer_len` of 0 means the address was not recorded and
    // peer_address() has to ask the kernel.
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    // The SO_RCVTIMEO last set, so setting the same one again costs no system call.
    std::atomic<int> receive_timeout_ms{0};
};

namespace {

// Gives -1 for a Socket that is empty or was moved from, so callers need just one test.
int fd_of(const Socket& s) { return s.impl() ? s.impl()->fd : -1; }

std::wstring errno_text(int code) { return error_text_for(static_cast<std::uint32_t>(code)); }

// Gives the address without its port, and empty text for an unknown family or a missing address.
// An IPv6 scope is not included: fe80::1 on interface 2 comes out as plain fe80::1.
std::wstring address_text(const sockaddr* sa, socklen_t len) {
    char buf[INET6_ADDRSTRLEN + 1] = {};
    if (sa == nullptr || len == 0) return {};
    if (sa->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
        if (::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf) == nullptr) return {};
    } else if (sa->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
        if (::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf) == nullptr) return {};
    } else {
        return {};
    }
    return utf8_to_wide(buf);
}

// Parses a numeric IPv4 or IPv6 address; false for anything else (no name lookup).
bool numeric_address(const std::string& address, int port, sockaddr_storage& ss, socklen_t& len) {
    std::memset(&ss, 0, sizeof ss);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    // IPv4 is tried first, then IPv6; the two notations never overlap, so the order does not
    // change the result. The family stored in `ss` later decides what kind of socket is created.
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Converts milliseconds to the timeval the kernel wants: 1500 becomes 1 second and 500000
// microseconds. Zero, and any negative value since it is raised to zero, means no timeout, so
// calls wait without limit.
bool set_timeout(int fd, int option, int milliseconds) {
    if (fd < 0) return false;
    if (milliseconds < 0) milliseconds = 0;
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Binds and listens. SO_REUSEADDR lets a restarted server take its port back while
// connections it closed first still sit in TIME_WAIT; Linux still refuses a second
// listener on the port, so a port held by anyone else fails as with the exclusive
// address use of the Windows build. `error` is the system's reason alone.
ListenStep listen_at(const sockaddr_storage& ss, socklen_t len, Socket& out, std::wstring& error) {
    out.close();
    const int family = ss.ss_family;
    // Non-blocking, so that one thread can accept for many listeners without waiting on
    // one of them; accept() waits for readiness itself.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
        error = errno_text(errno);
        return ListenStep::Create;
    }
    // From here each early return closes the descriptor through the holder. The error text is
    // built before returning, because that close could change errno.
    auto holder = std::make_unique<Socket::Impl>(fd);
    int reuse = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        error = errno_text(errno);
        return ListenStep::Bind;
    }
    // Keeps the IPv6 listener off IPv4 traffic, so an IPv4 listener can hold the same port number
    // beside it. It has to be set before bind.
    if (family == AF_INET6) {
        int one = 1;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
            error = errno_text(errno);
            return ListenStep::Bind;
        }
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        error = errno_text(errno);
        return ListenStep::Bind;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        error = errno_text(errno);
        return ListenStep::Listen;
    }
    out = Socket(std::move(holder));
    return ListenStep::Done;
}

}  // namespace

Socket::Socket() = default;
// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
Socket::~Socket() = default;
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&&) noexcept = default;
Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool Socket::valid() const { return impl_ && impl_->fd >= 0; }

// Destroys the Impl, not just the descriptor, so no other thread may still be inside a call on
// this Socket. Use interrupt() to get such a thread out first.
void Socket::close() { impl_.reset(); }

// Lingering switched on with a time of zero makes the close drop unsent data and reset a TCP
// connection instead of ending it in the normal way. The option must be set before the reset of
// `impl_` closes the descriptor.
void Socket::abort_close() {
    if (!valid()) return;
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    ::setsockopt(impl_->fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    impl_.reset();
}

void Socket::interrupt() {
    if (!valid()) return;
    // The flag is stored before the shutdown, so a thread woken by the shutdown already sees it
    // and does not take the wake-up for an ordinary close by the peer.
    impl_->interrupted.store(true);
    // shutdown wakes accept (EINVAL) and recv (0) in other threads while the descriptor
    // stays open, so its number cannot be handed to a new socket under them.
    ::shutdown(impl_->fd, SHUT_RDWR);
}

bool Socket::interrupted() const { return impl_ && impl_->interrupted.load(); }

// The cached value starts at 0, which matches a new socket's setting of no timeout, and is updated
// only after the kernel took the new one. A failed call is therefore tried again next time.
bool Socket::set_receive_timeout(int milliseconds) {
    if (!valid()) return false;
    if (milliseconds < 0) milliseconds = 0;
    if (impl_->receive_timeout_ms.load() == milliseconds) return true;
    if (!set_timeout(impl_->fd, SO_RCVTIMEO, milliseconds)) return false;
    impl_->receive_timeout_ms.store(milliseconds);
    return true;
}

bool Socket::set_send_timeout(int milliseconds) { return set_timeout(fd_of(*this), SO_SNDTIMEO, milliseconds); }

// Returns after the first bytes that arrive, which may be fewer than `capacity`. `capacity` needs
// to be above zero, because a 0 from recv is read as the end of the stream.
IoResult Socket::receive(void* buffer, std::size_t capacity) {
    IoResult r;
    if (!valid() || impl_->interrupted.load()) {
        r.error = ECANCELED;
        return r;
    }
    for (;;) {
        const ssize_t n = ::recv(impl_->fd, buffer, capacity, 0);
        if (n > 0) {
            r.status = IoStatus::Ok;
            r.bytes = static_cast<std::size_t>(n);
            return r;
        }
        if (n == 0) {
            // recv gives 0 both when the peer has finished sending and after our own shutdown; the
            // flag tells the two apart, so an interrupted read is not mistaken for a complete
            // transfer.
            r.status = impl_->interrupted.load() ? IoStatus::Error : IoStatus::Closed;
            if (r.status == IoStatus::Error) r.error = ECANCELED;
            return r;
        }
        // A signal alone restarts the read, but not once the socket was interrupted; then EINTR is
        // returned as the error.
        if (errno == EINTR && !impl_->interrupted.load()) continue;
        // On a blocking socket this is how an expired SO_RCVTIMEO shows up.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            r.status = IoStatus::TimedOut;
            return r;
        }
        r.error = static_cast<std::uint32_t>(errno);
        return r;
    }
}

// Repeats send until everything is handed to the kernel: if 4000 of 10000 bytes go first, the next
// call starts at offset 4000 with 6000 left. A send timeout applies to each send call, not to the
// whole transfer. A size of 0 succeeds without a system call.
IoResult Socket::send_all(const void* data, std::size_t size) {
    IoResult r;
    if (!valid() || impl_->interrupted.load()) {
        r.error = ECANCELED;
        return r;
    }
    const char* p = static_cast<const char*>(data);
    std::size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL: a peer that went away must give EPIPE, not kill the process.
        const ssize_t n = ::send(impl_->fd, p + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR && !impl_->interrupted.load()) continue;
        // On a timeout or error the count still says how much the kernel accepted, so the caller
        // knows the data went out in part.
        r.bytes = sent;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            r.status = IoStatus::TimedOut;
        } else {
            r.status = IoStatus::Error;
            r.error = n < 0 ? static_cast<std::uint32_t>(errno) : 0;
        }
        return r;
    }
    r.status = IoStatus::Ok;
    r.bytes = sent;
    return r;
}

// Ends only the sending direction: the peer reads an end of stream, while this side can go on
// receiving its answer.
void Socket::shutdown_send() {
    if (valid()) ::shutdown(impl_->fd, SHUT_WR);
}

std::wstring Socket::peer_address() const {
    if (!impl_) return {};
    // The recorded address is preferred because it remains available after the peer has
    // disconnected, when getpeername would fail.
    if (impl_->peer_len != 0) return address_text(reinterpret_cast<const sockaddr*>(&impl_->peer), impl_->peer_len);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(impl_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return address_text(reinterpret_cast<const sockaddr*>(&ss), len);
}

// Reads the port from the kernel, so it also gives the real number after binding to port 0.
// Returns 0 when there is no socket or the lookup fails.
int Socket::local_port() const {
    if (!valid()) return 0;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

std::wstring Socket::local_address() const {
    if (!valid()) return {};
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return address_text(reinterpret_cast<const sockaddr*>(&ss), len);
}

bool startup() { return true; }
void cleanup() {}

// Listens on all local addresses of one family. The returned step tells the caller how far it got:
// creating, binding (which includes setting the options) or listening.
ListenStep listen_tcp_steps(Family family, int port, Socket& out, std::wstring& error) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == Family::V4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof(sockaddr_in6);
    }
    return listen_at(ss, len, out, error);
}

bool listen_tcp(Family family, int port, Socket& out, std::wstring& error) {
    return listen_tcp_steps(family, port, out, error) == ListenStep::Done;
}

bool listen_tcp_on(const std::string& address, int port, Socket& out, std::wstring& error) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!numeric_address(address, port, ss, len)) {
        // listen_at() is not reached on this path, so `out` has to be closed here to keep the rule
        // that a failure leaves it empty.
        error = L"not a numeric address: " + utf8_to_wide(address);
        out.close();
        return false;
    }
    return listen_at(ss, len, out, error) == ListenStep::Done;
}

// Takes one queued connection. With the non-blocking listeners made here it returns None at once
// when the queue is empty, and the caller can go on to other listeners. `client` is closed first
// and stays so unless the result is Accepted.
AcceptStatus accept_now(Socket& listener, Socket& client) {
    client.close();
    if (!listener.valid() || listener.impl()->interrupted.load()) return AcceptStatus::Failed;
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // accept4 does not pass on the listener's non-blocking mode, so the accepted socket blocks
        // and its receive and send timeouts take effect.
        const int fd = ::accept4(listener.impl()->fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
        if (fd >= 0) {
            auto impl = std::make_unique<Socket::Impl>(fd);
            // Keeps the address that came with the connection, so peer_address() needs no further
            // system call.
            impl->peer = ss;
            impl->peer_len = len;
            if (listener.impl()->interrupted.load()) return AcceptStatus::Failed;  // impl closes the new one
            client = Socket(std::move(impl));
            // Linux copies the listener's SO_RCVTIMEO into the accepted socket.
            client.impl()->receive_timeout_ms.store(listener.impl()->receive_timeout_ms.load());
            return AcceptStatus::Accepted;
        }
        if (listener.impl()->interrupted.load()) return AcceptStatus::Failed;
        if (errno == EINTR) continue;
        // Connections reset while queued are not a listener failure.
        if (errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return AcceptStatus::None;
        return AcceptStatus::Failed;
    }
}

// Tries first and polls only when nothing is queued. The loop is needed because a connection can
// vanish between poll and accept; that gives None again and the wait goes on. An interrupted
// listener makes accept_now() return Failed, which ends the loop.
bool accept(Socket& listener, Socket& client) {
    for (;;) {
        const AcceptStatus status = accept_now(listener, client);
        if (status != AcceptStatus::None) return status == AcceptStatus::Accepted;
        // interrupt()'s shutdown ends this wait too (the listener reports a hang-up).
        pollfd p{listener.impl()->fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    }
}

// A new socket of `type` for the numeric `address`, whose parsed form lands in `ss`/`len`.
static std::unique_ptr<Socket::Impl> socket_for(const std::string& address, int port, int type, int protocol,
                                                sockaddr_storage& ss, socklen_t& len, std::wstring& error) {
    if (!numeric_address(address, port, ss, len)) {
        error = L"not a numeric address: " + utf8_to_wide(address);
        return nullptr;
    }
    const int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        error = errno_text(errno);
        return nullptr;
    }
    return std::make_unique<Socket::Impl>(fd);
}

// Connects without blocking so that the wait can be bounded by `timeout_ms`, then puts the socket
// back into blocking mode for receive() and send_all(). A negative timeout counts as 0.
bool connect_tcp(const std::string& address, int port, int timeout_ms, Socket& out, std::wstring& error) {
    out.close();
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto impl = socket_for(address, port, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP, ss, len, error);
    if (!impl) return false;
    const int fd = impl->fd;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        if (errno != EINPROGRESS) {
            error = errno_text(errno);
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        // A fixed deadline keeps signals from stretching the wait: with 5000 ms allowed and a
        // signal after 2000 ms, the next poll gets about 3000 ms.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            const int rc = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
            if (rc > 0) break;
            if (rc == 0) {
                error = errno_text(ETIMEDOUT);
                return false;
            }
            if (errno != EINTR) {
                error = errno_text(errno);
                return false;
            }
        }
        // poll also reports the socket when the connection attempt failed, so only SO_ERROR tells
        // whether it was established.
        int so_error = 0;
        socklen_t so_len = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) so_error = errno;
        if (so_error != 0) {
            error = errno_text(so_error);
            return false;
        }
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = errno_text(errno);
        return false;
    }
    impl->peer = ss;
    impl->peer_len = len;
    out = Socket(std::move(impl));
    return true;
}

// Connecting a UDP socket sends nothing; it fixes the destination and makes the kernel deliver
// only datagrams from that address and port. Success does not mean that anyone is listening there.
bool connect_udp(const std::string& address, int port, Socket& out, std::wstring& error) {
    out.close();
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto impl = socket_for(address, port, SOCK_DGRAM, IPPROTO_UDP, ss, len, error);
    if (!impl) return false;
    if (::connect(impl->fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        error = errno_text(errno);
        return false;
    }
    impl->peer = ss;
    impl->peer_len = len;
    out = Socket(std::move(impl));
    return true;
}

// Binds an IPv4 socket on all interfaces. With `shared`, SO_REUSEADDR allows several sockets on
// the same UDP port, provided each of them sets it; it must come before bind.
ListenStep bind_udp(int port, bool shared, Socket& out, std::wstring& error) {
    out.close();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        error = errno_text(errno);
        return ListenStep::Create;
    }
    auto impl = std::make_unique<Socket::Impl>(fd);
    int one = 1;
    if (shared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        error = errno_text(errno);
        return ListenStep::Bind;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        error = errno_text(errno);
        return ListenStep::Bind;
    }
    out = Socket(std::move(impl));
    return ListenStep::Done;
}

void set_multicast_sending(Socket& socket, const std::string& interface_ipv4, int ttl) {
    const int fd = fd_of(socket);
    if (fd < 0) return;
    in_addr itf{};
    // Text that is not an IPv4 address falls back to INADDR_ANY, which leaves the choice of
    // interface to the system. join_multicast() does the same.
    if (::inet_pton(AF_INET, interface_ipv4.c_str(), &itf) != 1) itf.s_addr = htonl(INADDR_ANY);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf);
    // The hop limit is passed as a single byte; a limit of 1 keeps datagrams on the local network.
    const unsigned char hops = static_cast<unsigned char>(ttl);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops);
}

// Joins an IPv4 group on one interface. A group that does not parse is a failure, unlike an
// interface that does not parse.
bool join_multicast(Socket& socket, const std::string& group, const std::string& interface_ipv4) {
    const int fd = fd_of(socket);
    ip_mreq m{};
    if (fd < 0 || ::inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr) != 1) return false;
    if (::inet_pton(AF_INET, interface_ipv4.c_str(), &m.imr_interface) != 1) m.imr_interface.s_addr = htonl(INADDR_ANY);
    return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

// Reads one datagram and reports its sender. Anything longer than `capacity` is cut off, and the
// sender stays empty with port 0 unless it is an IPv4 address.
IoResult receive_datagram(Socket& socket, void* buffer, std::size_t capacity, std::string& from_address,
                          int& from_port) {
    IoResult r;
    from_address.clear();
    from_port = 0;
    const int fd = fd_of(socket);
    if (fd < 0 || socket.interrupted()) {
        r.error = ECANCELED;
        return r;
    }
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const ssize_t n = ::recvfrom(fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&ss), &len);
        // Zero counts as success here, unlike in receive(): an empty datagram is valid and says
        // nothing about a connection ending.
        if (n >= 0) {
            if (ss.ss_family == AF_INET) {
                const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
                char text[INET_ADDRSTRLEN] = {};
                if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) != nullptr) from_address = text;
                from_port = ntohs(a->sin_port);
            }
            r.status = IoStatus::Ok;
            r.bytes = static_cast<std::size_t>(n);
            return r;
        }
        if (errno == EINTR && !socket.interrupted()) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            r.status = IoStatus::TimedOut;
            return r;
        }
        r.error = static_cast<std::uint32_t>(errno);
        return r;
    }
}

// The address must be numeric and of the socket's own family. True means the kernel took the whole
// datagram, not that it arrived.
bool send_datagram(Socket& socket, const std::string& address, int port, const void* data, std::size_t size) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (fd_of(socket) < 0 || !numeric_address(address, port, ss, len)) return false;
    return ::sendto(fd_of(socket), data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&ss), len) ==
           static_cast<ssize_t>(size);
}

// Makes two connected TCP sockets within the process. Port 0 lets the system choose a free port,
// which local_port() then reads back. One thread can do both ends, because the kernel completes
// the connection in the listen queue before accept() is called.
bool loopback_pair(Socket& a, Socket& b, std::wstring& error) {
    Socket listener;
    if (!listen_tcp_on("127.0.0.1", 0, listener, error)) return false;
    if (!connect_tcp("127.0.0.1", listener.local_port(), 5000, a, error)) return false;
    if (!accept(listener, b)) {
        error = L"accept failed";
        a.close();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Poller: epoll, level-triggered, with an eventfd for wake().

namespace {
// Marks the wake-up event among the results of epoll; add() refuses this key so that no listener
// can be confused with it.
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};
}  // namespace

struct Poller::Impl {
    int epoll = -1;
    int wake = -1;
    ~Impl() {
        if (wake >= 0) ::close(wake);
        if (epoll >= 0) ::close(epoll);
    }
};

// Registers the eventfd beside the listeners, so one epoll_wait covers both. Construction does not
// report failure itself; callers have to check valid().
Poller::Poller() : impl_(std::make_unique<Impl>()) {
    impl_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->epoll < 0 || impl_->wake < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, impl_->wake, &ev) != 0) {
        ::close(impl_->epoll);
        // Makes valid() false and keeps the destructor from closing the same descriptor number a
        // second time.
        impl_->epoll = -1;
    }
}

Poller::~Poller() = default;

bool Poller::valid() const { return impl_->epoll >= 0 && impl_->wake >= 0; }

// `key` is handed back by wait() as it is, so the caller chooses keys it can map to its listeners.
bool Poller::add(Socket& listener, std::uint64_t key) {
    if (!valid() || !listener.valid() || key == kWakeKey) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    return ::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, listener.impl()->fd, &ev) == 0;
}

// Call this before closing the listener: once the Socket is closed there is no descriptor left to
// name, and the call does nothing.
void Poller::remove(Socket& listener) {
    if (!valid() || !listener.valid()) return;
    ::epoll_ctl(impl_->epoll, EPOLL_CTL_DEL, listener.impl()->fd, nullptr);
}

// Fills `ready` with the keys of listeners that have something to take. True with an empty list is
// normal: it follows a timeout, a signal or a wake(). At most 64 events come back per call; since
// polling is level-triggered, the others are reported by later calls.
bool Poller::wait(int timeout_ms, std::vector<std::uint64_t>& ready) {
    ready.clear();
    if (!valid()) return false;
    epoll_event events[64];
    const int n = ::epoll_wait(impl_->epoll, events, 64, timeout_ms < 0 ? -1 : timeout_ms);
    if (n < 0) return errno == EINTR;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeKey) {
            // Reading resets the eventfd counter; otherwise each later wait would return at once.
            // Three wake() calls before one wait leave a count of 3, which this single read
            // clears.
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = ::read(impl_->wake, &count, sizeof count);
        } else {
            ready.push_back(events[i].data.u64);
        }
    }
    return true;
}

// Ends a wait() in another thread, or the next one if none is running, because the counter stays
// set until it is read.
void Poller::wake() {
    if (impl_->wake < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = ::write(impl_->wake, &one, sizeof one);
}

}  // namespace sg::net
