#include "render/engine_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace sg {
namespace {

using namespace std::chrono_literals;

// Two engines, one a printer: a printer's second job waits while another printer's job runs
// at once, the waiting job goes once a place of its printer is free, and a stop ends a wait.
TEST(EngineSlots, BoundedWithRoomForOtherPrintersAndAStopEndsTheWait) {
    EngineSlots slots(2, 1);
    EngineSlot a1;
    ASSERT_TRUE(slots.acquire(L"A", a1));

    std::atomic<bool> a2_got{false};
    std::atomic<int> a2_waits{0};
    EngineSlot a2;
    std::thread second([&] {
        a2_got = slots.acquire(L"A", a2, {}, [&](const EngineSlots::WaitInfo& w) {
            EXPECT_EQ(w.running, 1u);
            EXPECT_EQ(w.for_printer, 1u);
            ++a2_waits;
        });
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(a2_got.load());
    EXPECT_EQ(a2_waits.load(), 1);

    // Printer B is not held back by A's waiting job.
    EngineSlot b1;
    ASSERT_TRUE(slots.acquire(L"B", b1));
    EXPECT_EQ(slots.running(), 2u);

    // All places taken: a third printer waits until the stop.
    std::atomic<bool> stop{false};
    EngineSlot c1;
    std::thread third([&] { EXPECT_FALSE(slots.acquire(L"C", c1, [&] { return stop.load(); })); });
    a1.release();  // A's waiting job takes it (it asked first and now fits)
    second.join();
    EXPECT_TRUE(a2_got.load());
    stop = true;
    third.join();
    EXPECT_FALSE(c1.held());
    a2.release();
    b1.release();
    EXPECT_EQ(slots.running(), 0u);
}

}  // namespace
}  // namespace sg
