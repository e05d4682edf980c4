#include "render/raster_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/wait_until.h"

namespace sg {
namespace {

using namespace std::chrono_literals;
using Outcome = RasterBudget::Outcome;
// The budget offers no event for "a job now waits": the tests poll for it (bounded).

TEST(RasterBudgetTest, ServesInArrivalOrderAndHoldsNothingWhileWaiting) {
    RasterBudget budget(100, 60s);
    RasterReservation first;
    ASSERT_EQ(budget.reserve(60, first), Outcome::Granted);

    std::mutex order_mutex;
    std::vector<char> order;
    RasterReservation big, small;
    std::thread b([&] {
        EXPECT_EQ(budget.reserve(60, big), Outcome::Granted);
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back('B');
    });
    ASSERT_TRUE(testing::wait_until([&] { return budget.waiting() == 1; }));
    // 30 would fit beside the 60 held, but it asked after the waiting 60.
    std::thread c([&] {
        EXPECT_EQ(budget.reserve(30, small), Outcome::Granted);
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back('C');
    });
    ASSERT_TRUE(testing::wait_until([&] { return budget.waiting() == 2; }));
    EXPECT_EQ(budget.held(), 60u);  // no part of either request is taken while it waits
    {
        std::lock_guard<std::mutex> lock(order_mutex);
        EXPECT_TRUE(order.empty());
    }

    first.release();
    b.join();
    c.join();
    EXPECT_EQ(order.size(), 2u);  // both fit now, served in one go
    EXPECT_EQ(budget.held(), 90u);
    EXPECT_EQ(budget.waiting(), 0u);
}

TEST(RasterBudgetTest, ReservationsGoBackOnEveryWayOut) {
    RasterBudget budget(100, 60s);
    {
        RasterReservation r;
        ASSERT_EQ(budget.reserve(40, r), Outcome::Granted);
        RasterReservation moved = std::move(r);
        EXPECT_FALSE(r.held());
        EXPECT_EQ(moved.bytes(), 40u);
        EXPECT_EQ(budget.held(), 40u);
        RasterReservation other;
        ASSERT_EQ(budget.reserve(10, other), Outcome::Granted);
        other = std::move(moved);  // gives back the 10 it held
        EXPECT_EQ(budget.held(), 40u);
        other.shrink_to(50);  // never grows
        EXPECT_EQ(budget.held(), 40u);
        other.shrink_to(15);
        EXPECT_EQ(other.bytes(), 15u);
        EXPECT_EQ(budget.held(), 15u);
        other.release();
        other.release();
        EXPECT_EQ(budget.held(), 0u);
        ASSERT_EQ(budget.reserve(25, other), Outcome::Granted);
    }
    EXPECT_EQ(budget.held(), 0u);

    // A job's scope: asking again replaces what it held, and the scope's end gives it back,
    // also when the job left by an exception.
    try {
        RasterJobScope scope(budget, {}, {});
        std::wstring error;
        ASSERT_TRUE(scope.reserve(70, &error));
        ASSERT_TRUE(scope.reserve(90, &error));  // would not fit if the 70 were kept
        EXPECT_EQ(budget.held(), 90u);
        EXPECT_EQ(scope.held_bytes(), 90u);
        throw std::runtime_error("rendering failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(budget.held(), 0u);

    // Outside any job (tools, benches) nothing is counted.
    std::wstring error;
    EXPECT_TRUE(reserve_job_raster(nullptr, 1000, &error));
    EXPECT_EQ(budget.held(), 0u);
}

TEST(RasterBudgetTest, MoreThanTheWholeBudgetIsServedAloneInsteadOfWaitingForever) {
    RasterBudget budget(100, 60s);
    RasterReservation held;
    ASSERT_EQ(budget.reserve(10, held), Outcome::Granted);
    RasterReservation huge;
    std::thread t([&] { EXPECT_EQ(budget.reserve(5000, huge), Outcome::Granted); });
    ASSERT_TRUE(testing::wait_until([&] { return budget.waiting() == 1; }));
    held.release();
    t.join();
    EXPECT_EQ(huge.bytes(), 100u);
    EXPECT_EQ(budget.held(), 100u);
}

TEST(RasterBudgetTest, AWaitEndsAtItsLimitOrAtStopAndTheNextInLineMovesUp) {
    RasterBudget budget(100, 150ms);
    RasterReservation held;
    ASSERT_EQ(budget.reserve(100, held), Outcome::Granted);

    RasterBudget::WaitInfo told;
    int calls = 0;
    RasterReservation r;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(budget.reserve(30, r, {}, [&](const RasterBudget::WaitInfo& w) {
        told = w;
        ++calls;
    }),
              Outcome::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
    EXPECT_FALSE(r.held());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(told.need, 30u);
    EXPECT_EQ(told.held, 100u);
    EXPECT_EQ(told.total, 100u);
    EXPECT_EQ(told.ahead, 0u);
    EXPECT_EQ(budget.waiting(), 0u);

    // A stop ends a wait that would otherwise last minutes.
    RasterBudget patient(100, std::chrono::minutes(10));
    RasterReservation all;
    ASSERT_EQ(patient.reserve(100, all), Outcome::Granted);
    std::atomic<bool> stopping{false};
    RasterReservation waiting;
    std::thread t([&] { EXPECT_EQ(patient.reserve(1, waiting, [&] { return stopping.load(); }), Outcome::Stopped); });
    ASSERT_TRUE(testing::wait_until([&] { return patient.waiting() == 1; }));
    stopping = true;
    t.join();
    EXPECT_FALSE(waiting.held());

    // Whoever gave up left the line: the next request is served as soon as there is room.
    all.release();
    EXPECT_EQ(patient.reserve(100, all), Outcome::Granted);
    held.release();
    EXPECT_EQ(budget.reserve(100, r), Outcome::Granted);
}

TEST(RasterBudgetTest, AJobThatCannotReserveIsToldWhyAndMarkedRefused) {
    RasterBudget budget(100 * 1024 * 1024, 150ms);
    RasterReservation other;
    ASSERT_EQ(budget.reserve(budget.total(), other), Outcome::Granted);
    {
        RasterJobScope scope(budget, {}, {});
        std::wstring error;
        EXPECT_FALSE(scope.reserve(40 * 1024 * 1024, &error));
        EXPECT_EQ(error,
                  L"The server is busy rasterising other large jobs: this job needs 40 MiB of raster memory, which "
                  L"did not come free within 1 second. Nothing of it was printed; send it again later.");
        EXPECT_TRUE(scope.refused());
    }
    {
        RasterJobScope scope(budget, [] { return true; }, {});
        std::wstring error;
        EXPECT_FALSE(scope.reserve(1, &error));
        EXPECT_EQ(error, L"The server is stopping; the job was not rasterised and nothing of it was printed.");
        EXPECT_TRUE(scope.refused());
    }
    EXPECT_EQ(budget.held(), budget.total());
}

}  // namespace
}  // namespace sg
