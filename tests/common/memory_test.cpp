#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/memory.h"

namespace sg {
namespace {

void fill(GrowableBuffer& b, std::size_t bytes, char seed) {
    for (std::size_t done = 0; done < bytes;) {
        const std::size_t n = std::min<std::size_t>(8192, bytes - done);
        char* t = b.tail(n);
        ASSERT_NE(t, nullptr);
        for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<char>(seed + (done + i) % 251);
        b.commit(n);
        done += n;
    }
}

bool holds(const GrowableBuffer& b, std::size_t bytes, char seed) {
    if (b.size() != bytes) return false;
    const auto v = b.view();
    for (std::size_t i = 0; i < bytes; ++i)
        if (v[i] != static_cast<char>(seed + i % 251)) return false;
    return true;
}

TEST(GrowableBuffer, GrowsInPlaceUpToItsMaximumOnly) {
    constexpr std::size_t kMax = (3u << 20) + 100;
    GrowableBuffer b(kMax);
    EXPECT_TRUE(b.empty());
    const char* first = b.tail(1);
    fill(b, 3u << 20, 7);
    EXPECT_EQ(b.view().data(), first) << "the buffer never moves";
    EXPECT_TRUE(holds(b, 3u << 20, 7));
    EXPECT_NE(b.tail(100), nullptr);
    EXPECT_EQ(b.tail(101), nullptr) << "no room past the maximum";
}

TEST(GrowableBuffer, ReleasedBuffersServeLaterJobsWithTheirOwnBytes) {
    // Rounds of parallel buffers of two sizes, as a mix of jobs would use them.
    for (int round = 0; round < 4; ++round) {
        std::vector<std::thread> jobs;
        std::vector<int> ok(6, 0);
        for (int j = 0; j < 6; ++j)
            jobs.emplace_back([&, j] {
                const std::size_t bytes = (j % 2 == 0 ? 2u : 5u) << 20;
                GrowableBuffer b(8u << 20);
                fill(b, bytes, static_cast<char>(round * 16 + j));
                ok[j] = holds(b, bytes, static_cast<char>(round * 16 + j));
            });
        for (auto& t : jobs) t.join();
        for (int j = 0; j < 6; ++j) EXPECT_TRUE(ok[j]) << "round " << round << " job " << j;
    }
}

TEST(GrowableBuffer, BurstAfterABigJobSharesItsPagesWithoutAliasing) {
    constexpr std::size_t kMax = 32u << 20;
    {
        GrowableBuffer big(kMax);
        fill(big, 24u << 20, 1);
        ASSERT_TRUE(holds(big, 24u << 20, 1));
    }
    // Eight live buffers grow at once from the released pages; each must keep its own bytes.
    std::vector<std::thread> jobs;
    std::vector<int> ok(8, 0);
    for (int j = 0; j < 8; ++j)
        jobs.emplace_back([&, j] {
            GrowableBuffer b(kMax);
            fill(b, 3u << 20, static_cast<char>(40 + j));
            ok[j] = holds(b, 3u << 20, static_cast<char>(40 + j));
        });
    for (auto& t : jobs) t.join();
    for (int j = 0; j < 8; ++j) EXPECT_TRUE(ok[j]) << "job " << j;
    GrowableBuffer again(kMax);
    fill(again, kMax, 9);
    EXPECT_TRUE(holds(again, kMax, 9)) << "a reused reservation is whole again";
}

}  // namespace
}  // namespace sg
