// TCP and UDP sockets in the program's own terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sg::net {

enum class Family { V4, V6 };

enum class IoStatus { Ok, Closed, TimedOut, Error };

struct IoResult {
    IoStatus status = IoStatus::Error;
    std::size_t bytes = 0;       // bytes moved when status is Ok
    std::uint32_t error = 0;     // system error code when status is Error
};

// Owner of one socket; closes it on destruction.
class Socket {
public:
    Socket();
    ~Socket();
    Socket(Socket&&) noexcept;
    Socket& operator=(Socket&&) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool valid() const;
    void close();
    // Closes with a reset instead of an orderly end of stream.
    void abort_close();
    // Wakes a thread blocked in accept or receive on this socket; later calls fail.
    // The socket stays owned and is closed by close() or the destructor.
    void interrupt();
    // True once interrupt() was called.
    bool interrupted() const;

    // On a listener, the time-out is also the one the connections it accepts start with.
    // Setting the time-out a socket already has makes no system call.
    bool set_receive_timeout(int milliseconds);
    bool set_send_timeout(int milliseconds);
    // One receive of at most `capacity` bytes. Closed when the peer ended the stream.
    IoResult receive(void* buffer, std::size_t capacity);
    // Sends everything or fails.
    IoResult send_all(const void* data, std::size_t size);
    // Sends an orderly end of the outgoing stream.
    void shutdown_send();

    // "a.b.c.d" or the IPv6 text of the peer; empty when unknown.
    std::wstring peer_address() const;
    int local_port() const;
    // Text of the socket's own address (as chosen by bind or connect); empty when unknown.
    std::wstring local_address() const;

    struct Impl;
    explicit Socket(std::unique_ptr<Impl> impl);
    Impl* impl() const { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

// Process-wide socket library start and stop (Winsock 2.2 on Windows).
bool startup();
void cleanup();

// A listening TCP socket on the wildcard address: a port another listener holds is refused
// (Windows: exclusive address use; Linux: SO_REUSEADDR, which still refuses a second
// listener but takes a port whose closed connections sit in TIME_WAIT), IPv6-only for V6,
// the system's maximum backlog. `port` 0 picks a free port (see local_port()). `error` is
// the system's reason alone.
bool listen_tcp(Family family, int port, Socket& out, std::wstring& error);
// listen_tcp that says which step failed; `error` is then the system's text alone.
// Setting the address options counts as part of the bind.
enum class ListenStep { Done, Create, Bind, Listen };
ListenStep listen_tcp_steps(Family family, int port, Socket& out, std::wstring& error);
// Waits for a connection; false when the listener was closed or interrupted.
bool accept(Socket& listener, Socket& client);
// Connects to a numeric address ("127.0.0.1", "::1") within `timeout_ms`.
bool connect_tcp(const std::string& address, int port, int timeout_ms, Socket& out, std::wstring& error);

// listen_tcp on one numeric address ("127.0.0.1", "::1") instead of the wildcard.
bool listen_tcp_on(const std::string& address, int port, Socket& out, std::wstring& error);
// A UDP socket connected to a numeric address. Nothing is sent: connecting only makes the
// system pick the route and the local address (see Socket::local_address()).
bool connect_udp(const std::string& address, int port, Socket& out, std::wstring& error);
// A UDP socket bound to the IPv4 wildcard address at `port` (0: a free one). With `shared`
// other sockets that ask the same may bind the port too (SO_REUSEADDR); without it the
// port is held exclusively (exclusive address use on Windows). Create or Bind on failure.
ListenStep bind_udp(int port, bool shared, Socket& out, std::wstring& error);
// Multicast sending of a UDP socket: the outgoing interface (a numeric IPv4 address; any
// other text leaves the choice to the system) and the hop limit.
void set_multicast_sending(Socket& socket, const std::string& interface_ipv4, int ttl);
// Joins an IPv4 multicast group (numeric) on the interface that holds `interface_ipv4`; any
// other text leaves the interface to the system. False when the system refused it (joining
// a group the socket is already in counts as refused).
bool join_multicast(Socket& socket, const std::string& group, const std::string& interface_ipv4);
// One datagram of at most `capacity` bytes (a longer one is cut) and its sender's numeric
// address and port; waits as receive() does, so a receive time-out bounds the wait.
IoResult receive_datagram(Socket& socket, void* buffer, std::size_t capacity, std::string& from_address,
                          int& from_port);
// One datagram to a numeric address; false when the system refused it.
bool send_datagram(Socket& socket, const std::string& address, int port, const void* data, std::size_t size);
// Two connected TCP stream ends over 127.0.0.1, for in-process peers.
bool loopback_pair(Socket& a, Socket& b, std::wstring& error);

}  // namespace sg::net
