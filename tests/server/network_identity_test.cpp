#include <gtest/gtest.h>

#include "server/network_identity.h"

namespace sg {
namespace {

TEST(NetworkIdentity, LanAddressChoice) {
    using netinfo::Ipv4Adapter;
    const Ipv4Adapter loop{true, true, {L"127.0.0.1"}, {}, {}};
    const Ipv4Adapter down{false, false, {L"10.0.0.9"}, {}, {}};
    const Ipv4Adapter wired{true, false, {L"169.254.3.4", L"192.168.1.20"}, {}, {}};
    const Ipv4Adapter wifi{true, false, {L"10.1.1.1"}, {}, {}};

    EXPECT_EQ(choose_lan_ipv4(L"10.9.9.9", {loop, wired}), L"10.9.9.9");  // the route wins
    EXPECT_EQ(choose_lan_ipv4(L"", {loop, down, wired, wifi}), L"192.168.1.20");
    EXPECT_EQ(choose_lan_ipv4(L"", {Ipv4Adapter{true, false, {L"169.254.3.4", L"127.0.0.2"}, {}, {}}, wifi}), L"10.1.1.1");
    EXPECT_EQ(choose_lan_ipv4(L"", {loop, down}), L"127.0.0.1");
    EXPECT_EQ(choose_lan_ipv4(L"", {}), L"127.0.0.1");
}

// Who may get a unicast mDNS reply: a peer on our link, or this machine.
TEST(NetworkIdentity, PeerOnTheLink) {
    const struct {
        const char* peer;
        const char* own;
        int prefix;
        bool on_link;
    } cases[] = {
        {"192.168.1.77", "192.168.1.20", 24, true},
        {"192.168.2.77", "192.168.1.20", 24, false},
        {"192.168.2.77", "192.168.1.20", 16, true},
        {"10.0.0.1", "192.168.1.20", 24, false},
        {"192.168.1.20", "192.168.1.20", 32, true},
        {"192.168.1.21", "192.168.1.20", 32, false},
        {"127.0.0.1", "192.168.1.20", 24, true},
        {"8.8.8.8", "192.168.1.20", 0, true},  // the prefix not known: not held back
        {"not an address", "192.168.1.20", 24, false},
        {"192.168.1.300", "192.168.1.20", 24, false},
        {"::1", "192.168.1.20", 24, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ipv4_on_link(c.peer, c.own, c.prefix), c.on_link) << c.peer << " / " << c.own << "/" << c.prefix;
}

TEST(NetworkIdentity, SetupUrlAndMachineAnswers) {
    // Port 80 is the HTTP default, so it is left out.
    EXPECT_EQ(make_setup_url(L"127.0.0.1", 80), L"http://127.0.0.1");
    EXPECT_EQ(make_setup_url(L"192.168.1.20", 8080), L"http://192.168.1.20:8080");

    const std::wstring name = host_name();
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 15u);
    // Whatever the machine's network, the answer is a dotted IPv4 address.
    const std::wstring ip = lan_ipv4();
    int dots = 0;
    for (wchar_t c : ip) {
        if (c == L'.') {
            ++dots;
        } else {
            EXPECT_TRUE(c >= L'0' && c <= L'9') << "not dotted IPv4";
        }
    }
    EXPECT_EQ(dots, 3);
}

TEST(NetworkIdentity, LanAddressIsFoundAgainOnceItsAnswerIsOld) {
    using namespace std::chrono_literals;
    ExpiringAnswer answer(2s);
    int finds = 0;
    std::wstring network = L"192.168.1.20";
    // Captures by reference, so later changes to network show up in the next find.
    const auto find = [&] {
        ++finds;
        return network;
    };
    const ExpiringAnswer::Clock::time_point t0{100s};
    EXPECT_EQ(answer.get(t0, find), L"192.168.1.20");
    network = L"10.0.0.7";  // the machine moved to another network
    EXPECT_EQ(answer.get(t0 + 1999ms, find), L"192.168.1.20");
    EXPECT_EQ(finds, 1);
    // An age equal to the limit already counts as old.
    EXPECT_EQ(answer.get(t0 + 2s, find), L"10.0.0.7");
    EXPECT_EQ(finds, 2);
    // The last find was at t0 + 2s, so the age here is -1s; only the count reveals the new find.
    EXPECT_EQ(answer.get(t0 + 1s, find), L"10.0.0.7");  // a clock that went back finds again
    EXPECT_EQ(finds, 3);
    EXPECT_LE(kLanAddressMaxAge, 1s);  // the page and the mDNS rounds follow a move within it
}

}  // namespace
}  // namespace sg
