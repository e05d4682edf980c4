#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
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

TEST(GrowableBuffer, BurstAfterABigJobKeepsEveryBuffersOwnBytes) {
    constexpr std::size_t kMax = 32u << 20;
    {
        GrowableBuffer big(kMax);
        fill(big, 24u << 20, 1);
        ASSERT_TRUE(holds(big, 24u << 20, 1));
    }
    // Eight live buffers grow at once, one of them in the released big one; each must keep
    // its own bytes.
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

// One job of the stress test below: a buffer filled the way the raw intake fills it, in
// 8 KiB receives, each chunk a byte value of its own; false when any byte came back wrong.
bool run_job(std::size_t max_bytes, std::size_t bytes, unsigned seed) {
    GrowableBuffer b(max_bytes);
    std::size_t chunks = 0;
    for (std::size_t done = 0; done < bytes; ++chunks) {
        const std::size_t n = std::min<std::size_t>(8192, bytes - done);
        char* t = b.tail(n);
        if (t == nullptr) return false;
        std::memset(t, static_cast<int>((seed + chunks) & 0xFF), n);
        b.commit(n);
        done += n;
    }
    const auto v = b.view();
    if (v.size() != bytes) return false;
    for (std::size_t i = 0; i < bytes; ++i)
        if (static_cast<unsigned char>(v[i]) != ((seed + i / 8192) & 0xFF)) return false;
    return true;
}

// Sixteen job threads (a fresh thread per job, as the server runs connections) fill, check
// and release buffers while four other threads map, stamp, check and unmap pages of their
// own, as thread stacks and the allocator do. A buffer scheme that maps into address ranges
// it gave back, even for an instant, loses job bytes or overwrites those pages (or faults).
TEST(GrowableBuffer, LiveBuffersAndForeignMappingsNeverOverwriteEachOther) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    std::atomic<bool> failed{false};
    std::atomic<long> jobs{0}, mappings{0};
    std::mutex what_mutex;
    std::string what;
    auto fail = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(what_mutex);
        if (what.empty()) what = text;
        failed = true;
    };

    std::vector<std::thread> threads;
    for (unsigned j = 0; j < 16; ++j)
        threads.emplace_back([&, j] {
            std::mt19937 rng(j);
            while (!failed && Clock::now() < deadline) {
                // Mostly small jobs, now and then one of several MiB.
                const std::size_t bytes = rng() % 4 == 0 ? rng() % (6u << 20) : rng() % (256u << 10);
                const unsigned seed = rng();
                bool ok = false;
                std::thread job([&] { ok = run_job((8u << 20) + 8192, bytes, seed); });
                job.join();
                if (!ok) fail("job of " + std::to_string(bytes) + " bytes came back altered");
                ++jobs;
            }
        });
    for (unsigned m = 0; m < 4; ++m)
        threads.emplace_back([&, m] {
            std::mt19937 rng(100 + m);
            constexpr std::size_t kPage = 4096;
            while (!failed && Clock::now() < deadline) {
                const std::size_t bytes = (1 + rng() % 64) * 16384;  // 16 KiB to 1 MiB
                const std::uint64_t stamp = (std::uint64_t{m} << 56) ^ rng();
                SystemPages pages(bytes);
                for (std::size_t at = 0; at < bytes; at += kPage) std::memcpy(pages.data() + at, &stamp, sizeof stamp);
                std::this_thread::yield();
                for (std::size_t at = 0; at < bytes; at += kPage) {
                    std::uint64_t seen = 0;
                    std::memcpy(&seen, pages.data() + at, sizeof seen);
                    if (seen != stamp) {
                        fail("a foreign mapping was overwritten at page " + std::to_string(at / kPage));
                        break;
                    }
                }
                ++mappings;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed.load()) << what;
    EXPECT_GT(jobs.load(), 16) << "the jobs ran";
    EXPECT_GT(mappings.load(), 4) << "the foreign mappings ran";
}

}  // namespace
}  // namespace sg
