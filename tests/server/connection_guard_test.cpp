#include "server/connection_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace sg {
namespace {

using namespace std::chrono_literals;

std::wstring peer(int n) {
    return L"192.0.2." + std::to_wstring(n);
}

// An admit that blocks is run on a thread; `ready` tells whether it returned within `wait`.
struct PendingAdmit {
    std::future<Admission> result;
    bool ready(std::chrono::milliseconds wait = 300ms) { return result.wait_for(wait) == std::future_status::ready; }
};

PendingAdmit admit_async(ConnectionSlots& slots, ConnectionKind kind, std::wstring from, std::atomic<bool>& stop) {
    return {std::async(std::launch::async, [&slots, kind, from, &stop] { return slots.admit(kind, from, stop); })};
}

TEST(ConnectionSlots, WebAndRawEachHoldOnlyTheirShareOfTheSixteen) {
    std::atomic<bool> stop{false};
    ConnectionSlots slots;
    // Web connections from many addresses fill the web share only ...
    for (int i = 0; i < kMaxWebSlots; ++i) ASSERT_EQ(slots.admit(ConnectionKind::Web, peer(i), stop), Admission::Run);
    PendingAdmit web = admit_async(slots, ConnectionKind::Web, peer(50), stop);
    EXPECT_FALSE(web.ready()) << "a web connection past the web share waits";
    // ... and raw jobs still get every other slot while browsers hold all web ones.
    for (int i = 0; i < kMaxConnections - kMaxWebSlots; ++i)
        ASSERT_EQ(slots.admit(ConnectionKind::Raw, peer(100 + i), stop), Admission::Run) << i;
    EXPECT_EQ(slots.running(), kMaxConnections);
    // A freed raw slot does not let the web past its share; the next raw job takes it.
    slots.release(ConnectionKind::Raw, peer(100));
    EXPECT_FALSE(web.ready());
    EXPECT_EQ(slots.admit(ConnectionKind::Raw, peer(200), stop), Admission::Run);
    PendingAdmit raw = admit_async(slots, ConnectionKind::Raw, peer(201), stop);
    EXPECT_FALSE(raw.ready()) << "sixteen in all";
    // A freed web slot goes to a web or a raw connection, whichever comes first.
    slots.release(ConnectionKind::Web, peer(0));
    ASSERT_TRUE(raw.ready(2000ms) || web.ready(2000ms));
    EXPECT_EQ(slots.running(), kMaxConnections);
    stop = true;
    slots.wake_all();
    ASSERT_TRUE(raw.ready(2000ms) && web.ready(2000ms));
    EXPECT_NE(raw.result.get() == Admission::Run, web.result.get() == Admission::Run) << "exactly one got it";
}

TEST(ConnectionSlots, RawJobsLeaveRoomForTheSetupPage) {
    std::atomic<bool> stop{false};
    ConnectionSlots slots;
    for (int i = 0; i < kMaxRawSlots; ++i) ASSERT_EQ(slots.admit(ConnectionKind::Raw, peer(i), stop), Admission::Run);
    PendingAdmit raw = admit_async(slots, ConnectionKind::Raw, peer(60), stop);
    EXPECT_FALSE(raw.ready());
    for (int i = 0; i < kMaxConnections - kMaxRawSlots; ++i)
        EXPECT_EQ(slots.admit(ConnectionKind::Web, peer(70 + i), stop), Admission::Run) << i;
    stop = true;
    slots.wake_all();
    ASSERT_TRUE(raw.ready(2000ms));
    EXPECT_EQ(raw.result.get(), Admission::Stop) << "stopping ends a blocked admit";
}

TEST(ConnectionSlots, OnePeerWaitsBeyondItsShareWithoutHoldingBackOthers) {
    std::atomic<bool> stop{false};
    ConnectionSlots slots;
    const std::wstring greedy = peer(1);
    for (int i = 0; i < kMaxPeerRawSlots; ++i)
        ASSERT_EQ(slots.admit(ConnectionKind::Raw, greedy, stop), Admission::Run);
    // Past its share the peer's connections wait on their own threads (admit returns at once) ...
    for (int i = 0; i < kMaxPeerWaiting; ++i)
        EXPECT_EQ(slots.admit(ConnectionKind::Raw, greedy, stop), Admission::Wait);
    EXPECT_EQ(slots.waiting(), kMaxPeerWaiting);
    // ... up to a bound; beyond it they are refused, whichever listener they came to.
    EXPECT_EQ(slots.admit(ConnectionKind::Raw, greedy, stop), Admission::Refuse);
    EXPECT_EQ(slots.admit(ConnectionKind::Web, greedy, stop), Admission::Run) << "its web share is separate";
    for (int i = 0; i < kMaxPeerWebSlots - 1; ++i) slots.admit(ConnectionKind::Web, greedy, stop);
    EXPECT_EQ(slots.admit(ConnectionKind::Web, greedy, stop), Admission::RefuseQuietly)
        << "no waiting place left; refused again within a second, not logged again";
    // Another address is not held back.
    EXPECT_EQ(slots.admit(ConnectionKind::Raw, peer(2), stop), Admission::Run);

    auto waiter = std::async(std::launch::async, [&] { return slots.await(ConnectionKind::Raw, greedy, stop); });
    EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout) << "waits for one of the peer's own";
    slots.release(ConnectionKind::Raw, greedy);
    ASSERT_EQ(waiter.wait_for(2000ms), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(slots.waiting(), kMaxPeerWaiting - 1);

    // Stopping sends every waiting connection away and the count drains.
    stop = true;
    slots.wake_all();
    for (int i = 0; i < kMaxPeerWaiting - 1; ++i) EXPECT_FALSE(slots.await(ConnectionKind::Raw, greedy, stop));
    EXPECT_EQ(slots.waiting(), 0);
    EXPECT_FALSE(slots.wait_idle_until(std::chrono::steady_clock::now() + 50ms)) << "the running ones remain";
}

TEST(ConnectionSlots, ConnectionsWithoutAPeerAddressCountAgainstThePoolsOnly) {
    std::atomic<bool> stop{false};
    ConnectionSlots slots;
    for (int i = 0; i < kMaxRawSlots; ++i) ASSERT_EQ(slots.admit(ConnectionKind::Raw, L"", stop), Admission::Run);
    for (int i = 0; i < kMaxRawSlots; ++i) slots.release(ConnectionKind::Raw, L"");
    EXPECT_EQ(slots.running(), 0);
    EXPECT_TRUE(slots.wait_idle_until(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace sg
