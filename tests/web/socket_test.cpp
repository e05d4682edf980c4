#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/net.h"
#include "web/loopback.h"

namespace sg {
namespace {

using testing::ensure_net;
using testing::make_pair;

TEST(Socket, ListenerOnPortZeroAcceptsAndCarriesBytesBothWays) {
    ensure_net();
    net::Socket listener;
    std::wstring error;
    ASSERT_TRUE(net::listen_tcp_on("127.0.0.1", 0, listener, error)) << wide_to_utf8(error);
    const int port = listener.local_port();
    ASSERT_GT(port, 0);

    net::Socket client, accepted;
    // Connecting before accepting works on a single thread because the system completes the
    // handshake and queues the connection on the listener.
    ASSERT_TRUE(net::connect_tcp("127.0.0.1", port, 2000, client, error)) << wide_to_utf8(error);
    ASSERT_TRUE(net::accept(listener, accepted));
    EXPECT_EQ(accepted.peer_address(), L"127.0.0.1");
    EXPECT_EQ(accepted.local_port(), port);

    ASSERT_EQ(client.send_all("ping", 4).status, net::IoStatus::Ok);
    // Closes only the sending direction: the other side reads "ping" and then Closed, yet the
    // client can still receive "pong" afterwards.
    client.shutdown_send();
    char buf[16];
    net::IoResult r = accepted.receive(buf, sizeof buf);
    ASSERT_EQ(r.status, net::IoStatus::Ok);
    EXPECT_EQ(std::string(buf, r.bytes), "ping");
    EXPECT_EQ(accepted.receive(buf, sizeof buf).status, net::IoStatus::Closed);

    ASSERT_EQ(accepted.send_all("pong", 4).status, net::IoStatus::Ok);
    r = client.receive(buf, sizeof buf);
    ASSERT_EQ(r.status, net::IoStatus::Ok);
    EXPECT_EQ(std::string(buf, r.bytes), "pong");
}

TEST(Socket, PortInUseIsRefused) {
    ensure_net();
    net::Socket first, second, third;
    std::wstring error;
    ASSERT_TRUE(net::listen_tcp_on("127.0.0.1", 0, first, error));
    EXPECT_FALSE(net::listen_tcp_on("127.0.0.1", first.local_port(), second, error));
    EXPECT_FALSE(second.valid());
    EXPECT_FALSE(error.empty());
    // The port is also refused when no address is given, although the first listener holds it only
    // on 127.0.0.1.
    EXPECT_FALSE(net::listen_tcp(net::Family::V4, first.local_port(), third, error));
}

// The listener's side closes first, so its connections sit in TIME_WAIT on the port (as
// after a server answered and closed); a new listener must still get the port at once,
// while a second live one is refused.
TEST(Socket, PortIsFreeAgainRightAfterServerSideClosedConnections) {
    ensure_net();
    net::Socket listener;
    std::wstring error;
    ASSERT_TRUE(net::listen_tcp(net::Family::V4, 0, listener, error)) << wide_to_utf8(error);
    const int port = listener.local_port();
    for (int i = 0; i < 4; ++i) {
        net::Socket client, accepted;
        ASSERT_TRUE(net::connect_tcp("127.0.0.1", port, 2000, client, error)) << wide_to_utf8(error);
        ASSERT_TRUE(net::accept(listener, accepted));
        ASSERT_EQ(accepted.send_all("bye", 3).status, net::IoStatus::Ok);
        accepted.close();
        char buf[8];
        ASSERT_EQ(client.receive(buf, sizeof buf).status, net::IoStatus::Ok);
        // Reading up to Closed proves that the server's close arrived while the client was still
        // open. Otherwise the client might close first and TIME_WAIT would not be on the
        // listener's port.
        ASSERT_EQ(client.receive(buf, sizeof buf).status, net::IoStatus::Closed);
    }
    listener.close();
    net::Socket again, live_twin;
    ASSERT_TRUE(net::listen_tcp(net::Family::V4, port, again, error)) << wide_to_utf8(error);
    EXPECT_FALSE(net::listen_tcp(net::Family::V4, port, live_twin, error));
    EXPECT_FALSE(net::listen_tcp_on("127.0.0.1", port, live_twin, error));
    EXPECT_FALSE(error.empty());
}

TEST(Socket, InterruptWakesAcceptBlockedInAnotherThread) {
    ensure_net();
    net::Socket listener;
    std::wstring error;
    ASSERT_TRUE(net::listen_tcp_on("127.0.0.1", 0, listener, error));
    // Stays -1 until accept returns, then becomes 1 for a connection or 0 for failure.
    std::atomic<int> result{-1};
    std::thread t([&] {
        net::Socket client;
        result = net::accept(listener, client) ? 1 : 0;
    });
    // Gives the thread time to block in accept. Should it start late, accept still fails, as the
    // last check shows for a listener already interrupted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listener.interrupt();
    t.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(listener.valid());  // still owned until close()
    EXPECT_TRUE(listener.interrupted());
    net::Socket again;
    EXPECT_FALSE(net::accept(listener, again));
}

TEST(Socket, InterruptWakesReceiveBlockedInAnotherThread) {
    net::Socket client, server;
    make_pair(client, server);
    std::atomic<int> status{-1};
    std::thread t([&] {
        char buf[16];
        status = static_cast<int>(server.receive(buf, sizeof buf).status);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.interrupt();
    t.join();
    // An interrupt is reported as Error, which keeps it distinct from Closed, the result when the
    // peer ends the connection.
    EXPECT_EQ(status.load(), static_cast<int>(net::IoStatus::Error));
}

TEST(Socket, ReceiveTimesOutOnSilentPeer) {
    net::Socket client, server;
    make_pair(client, server);
    ASSERT_TRUE(server.set_receive_timeout(200));
    char buf[16];
    // A timeout leaves the connection usable, so a caller may simply receive again.
    EXPECT_EQ(server.receive(buf, sizeof buf).status, net::IoStatus::TimedOut);
    // A later byte is still received.
    ASSERT_EQ(client.send_all("x", 1).status, net::IoStatus::Ok);
    const net::IoResult r = server.receive(buf, sizeof buf);
    EXPECT_EQ(r.status, net::IoStatus::Ok);
    EXPECT_EQ(r.bytes, 1u);
}

TEST(Socket, ConnectToClosedPortFailsAndUdpConnectKnowsItsLocalAddress) {
    ensure_net();
    int port = 0;
    {
        // The inner scope closes the listener, leaving a port number that was just valid but has
        // no listener any more.
        net::Socket l;
        std::wstring error;
        ASSERT_TRUE(net::listen_tcp_on("127.0.0.1", 0, l, error));
        port = l.local_port();
    }
    net::Socket s;
    std::wstring error;
    EXPECT_FALSE(net::connect_tcp("127.0.0.1", port, 2000, s, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(net::connect_tcp("localhost", port, 2000, s, error));  // numeric only

    net::Socket udp;
    // Connecting a UDP socket sends nothing; it only fixes the peer and the route. The local
    // address is therefore known even if nobody listens on port 9.
    ASSERT_TRUE(net::connect_udp("127.0.0.1", 9, udp, error)) << wide_to_utf8(error);
    EXPECT_EQ(udp.local_address(), L"127.0.0.1");
}

TEST(Socket, SendToVanishedPeerFailsWithoutKillingTheProcess) {
    net::Socket client, server;
    make_pair(client, server);
    client.close();
    std::string big(1 << 20, 'x');
    net::IoResult r;
    // The first sends may succeed, because the system can buffer data before it learns that the
    // peer is gone. Hence up to 20 rounds of 1 MiB, stopping at the first Error. On POSIX systems
    // such a write can also raise SIGPIPE, which would end the process by default.
    for (int i = 0; i < 20 && r.status != net::IoStatus::Error; ++i) r = server.send_all(big.data(), big.size());
    EXPECT_EQ(r.status, net::IoStatus::Error);
}

}  // namespace
}  // namespace sg
