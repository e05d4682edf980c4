#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace sg {
namespace {

// Every mapping call here works on a range this code mapped itself and still owns: the
// kernel hands a range that was given back to whichever thread maps next (a stack, the
// allocator), so nothing is ever mapped at a fixed address.

// Memory is committed in steps of one huge page, so a big job's pages can be huge pages.
constexpr std::size_t kCommitStep = 2u << 20;

// Released buffers are kept whole, with their committed pages, for the next jobs: a job
// that lands in a kept buffer writes into pages the kernel need not zero first, which is
// most of the cost of receiving a big job. Bounded by a little over one largest job (its
// buffer commits past the 256 MiB limit by up to one step); the pages are marked free, so
// the kernel may still take them back under memory pressure.
constexpr std::size_t kSpareBytes = 272u << 20;
constexpr std::size_t kMaxSpares = 16;

struct Spare {
    char* base = nullptr;
    std::size_t max = 0;
    std::size_t committed = 0;
};

std::mutex spare_mutex;
std::vector<Spare> spares;
std::size_t spare_committed = 0;  // includes spares being handed in

std::size_t page_size() {
    static const std::size_t size = [] {
        const long s = ::sysconf(_SC_PAGESIZE);
        return s > 0 ? static_cast<std::size_t>(s) : std::size_t{4096};
    }();
    return size;
}

std::size_t round_up(std::size_t n, std::size_t step) { return (n + step - 1) / step * step; }

std::size_t mapping_size(std::size_t max_bytes) { return round_up(max_bytes == 0 ? 1 : max_bytes, page_size()); }

// An inaccessible reservation aligned to kCommitStep. Its pages count against the system's
// commit limit only once committed (made writable), as on Windows.
char* reserve(std::size_t max_bytes) {
    const std::size_t size = mapping_size(max_bytes);
    const std::size_t over = size + kCommitStep;
    void* p = ::mmap(nullptr, over, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Trim the over-reservation to an aligned range; both trimmed ends are ours to give back.
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = round_up(start, kCommitStep);
    if (aligned > start) ::munmap(p, aligned - start);
    const std::uintptr_t end = start + over;
    if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    char* base = reinterpret_cast<char*>(aligned);
#ifdef MADV_HUGEPAGE
    // Fewer page faults for big jobs; a hint the kernel may ignore.
    ::madvise(base, size, MADV_HUGEPAGE);
#endif
    return base;
}

// Gives `bytes` committed pages at `at` (inside an owned reservation) back to the system
// and makes them inaccessible again.
void decommit(char* at, std::size_t bytes) {
    if (bytes == 0) return;
    ::madvise(at, bytes, MADV_DONTNEED);
    ::mprotect(at, bytes, PROT_NONE);
}

// Keeps a released buffer for the next job while the spares stay within their bounds;
// false when the caller should unmap it.
bool keep_as_spare(char* base, std::size_t max, std::size_t committed) {
    std::size_t keep = 0;
    {
        std::lock_guard<std::mutex> lock(spare_mutex);
        if (spares.size() >= kMaxSpares || spare_committed >= kSpareBytes) return false;
        keep = std::min(committed, (kSpareBytes - spare_committed) / kCommitStep * kCommitStep);
        if (keep == 0) return false;
        spare_committed += keep;
    }
    // The buffer is still this thread's alone: trim and mark it outside the lock.
    decommit(base + keep, committed - keep);
#ifdef MADV_FREE
    if (::madvise(base, keep, MADV_FREE) != 0) ::madvise(base, keep, MADV_DONTNEED);
#else
    ::madvise(base, keep, MADV_DONTNEED);
#endif
    std::lock_guard<std::mutex> lock(spare_mutex);
    spares.push_back(Spare{base, max, keep});
    return true;
}

}  // namespace

GrowableBuffer::GrowableBuffer(std::size_t max_bytes) : max_(max_bytes) {
    {
        // The warmest kept buffer of this size: a job's size is unknown when it starts.
        std::lock_guard<std::mutex> lock(spare_mutex);
        auto best = spares.end();
        for (auto it = spares.begin(); it != spares.end(); ++it)
            if (it->max == max_bytes && (best == spares.end() || it->committed > best->committed)) best = it;
        if (best != spares.end()) {
            base_ = best->base;
            committed_ = best->committed;
            spare_committed -= best->committed;
            spares.erase(best);
            return;
        }
    }
    base_ = reserve(max_bytes);
}

GrowableBuffer::~GrowableBuffer() {
    if (base_ == nullptr) return;
    if (keep_as_spare(base_, max_, committed_)) return;
    ::munmap(base_, mapping_size(max_));
}

char* GrowableBuffer::tail(std::size_t n) {
    if (n > max_ - size_) return nullptr;
    if (size_ + n > committed_) {
        const std::size_t grow = std::min(round_up(size_ + n - committed_, kCommitStep), max_ - committed_);
        if (::mprotect(base_ + committed_, grow, PROT_READ | PROT_WRITE) != 0) return nullptr;
        committed_ += grow;
    }
    return base_ + size_;
}

SystemPages::SystemPages(std::size_t bytes) : size_(bytes) {
    void* p = ::mmap(nullptr, mapping_size(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<char*>(p);
}

SystemPages::~SystemPages() { ::munmap(base_, mapping_size(size_)); }

}  // namespace sg
