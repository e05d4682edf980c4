#include "platform/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace sg {
namespace {

// Released buffers are kept for the next jobs, up to kSpareBytes of touched pages in all.
// Their pages are marked free for the kernel, which may take them back under memory
// pressure; until it does, the next job reuses them without the cost of fresh zeroed
// pages, which dominates receiving a big job.
struct Spare {
    char* base = nullptr;
    std::size_t max = 0;
    std::size_t touched = 0;
};

constexpr std::size_t kSpareBytes = 256u << 20;
constexpr std::size_t kMaxSpares = 16;

std::mutex spare_mutex;
std::vector<Spare> spares;
std::size_t spare_touched = 0;

std::size_t mapping_size(std::size_t max_bytes) { return max_bytes == 0 ? 1 : max_bytes; }

constexpr std::size_t kGrowStep = 1u << 20;

// A live buffer is about to touch `bytes` of fresh pages: give idle spares back first, so
// spares never add to what a burst of jobs holds at its peak.
void release_spares_for(std::size_t bytes) {
    std::vector<Spare> released;
    {
        std::lock_guard<std::mutex> lock(spare_mutex);
        std::size_t freed = 0;
        while (freed < bytes && !spares.empty()) {
            auto smallest = std::min_element(spares.begin(), spares.end(),
                                             [](const Spare& a, const Spare& b) { return a.touched < b.touched; });
            freed += smallest->touched;
            spare_touched -= smallest->touched;
            released.push_back(*smallest);
            spares.erase(smallest);
        }
    }
    for (const Spare& s : released) ::munmap(s.base, mapping_size(s.max));
}

}  // namespace

GrowableBuffer::GrowableBuffer(std::size_t max_bytes) : max_(max_bytes) {
    {
        std::lock_guard<std::mutex> lock(spare_mutex);
        // The spare with the most touched pages saves the most.
        auto best = spares.end();
        for (auto it = spares.begin(); it != spares.end(); ++it)
            if (it->max == max_bytes && (best == spares.end() || it->touched > best->touched)) best = it;
        if (best != spares.end()) {
            base_ = best->base;
            committed_ = best->touched;
            spare_touched -= best->touched;
            spares.erase(best);
            return;
        }
    }
    // Anonymous pages are only backed once touched, so the reservation itself is free.
    void* p = ::mmap(nullptr, mapping_size(max_bytes), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<char*>(p);
#ifdef MADV_HUGEPAGE
    // Fewer page faults for big jobs; a hint the kernel may ignore.
    ::madvise(p, max_bytes, MADV_HUGEPAGE);
#endif
}

GrowableBuffer::~GrowableBuffer() {
    if (base_ == nullptr) return;
    // `committed_` tracks how far pages were touched, over this and earlier owners.
    const std::size_t touched = std::min(max_, std::max(committed_, size_));
    {
        std::lock_guard<std::mutex> lock(spare_mutex);
        if (spares.size() < kMaxSpares && spare_touched + touched <= kSpareBytes) {
#ifdef MADV_FREE
            if (touched > 0) ::madvise(base_, touched, MADV_FREE);
#else
            if (touched > 0) ::madvise(base_, touched, MADV_DONTNEED);
#endif
            spares.push_back(Spare{base_, max_, touched});
            spare_touched += touched;
            return;
        }
    }
    ::munmap(base_, mapping_size(max_));
}

char* GrowableBuffer::tail(std::size_t n) {
    if (n > max_ - size_) return nullptr;
    if (size_ + n > committed_) {
        // Pages past `committed_` are fresh: account for them a step at a time.
        const std::size_t step = std::max(kGrowStep, size_ + n - committed_);
        release_spares_for(step);
        committed_ = std::min(max_, committed_ + step);
    }
    return base_ + size_;
}

}  // namespace sg
