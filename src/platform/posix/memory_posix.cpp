#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "platform/memory.h"

namespace sg {
namespace {

// Every mapping call here works on ranges this code mapped itself and still owns: the
// kernel hands a range that was given back to whichever thread maps next (a stack, the
// allocator), so nothing is ever mapped into a range after it was given back, even for an
// instant.

// Memory is committed in steps of one huge page, so a big job's pages can be huge pages.
constexpr std::size_t kCommitStep = 2u << 20;

// Released buffers are kept whole for the next jobs, with their pages: a job that lands in
// a kept buffer writes into pages the kernel need not zero first, which is most of the cost
// of receiving a big job. And when a live buffer grows past its own pages, the pages of idle
// kept buffers move into it (one mremap per step from one owned range into another; the
// kept buffer keeps its mapping, now empty), so the kept pages never add to what a burst
// holds at its peak, and a big job after a burst of small ones still finds warm pages.
// Bounded by a little over one largest job (its buffer commits past the 256 MiB limit by up
// to one step); the kept pages are marked free, so the kernel may take them back under
// memory pressure.
constexpr std::size_t kSpareBytes = 272u << 20;
constexpr std::size_t kMaxSpares = 16;

struct Spare {
    char* base = nullptr;
    std::size_t max = 0;
    std::size_t committed = 0;  // writable from the start
    std::size_t warm = 0;       // of those, the leading bytes that may still hold pages
};

std::mutex spare_mutex;
std::vector<Spare> spares;
std::size_t spare_warm = 0;  // includes spares being handed in

std::size_t page_size() {
    static const std::size_t size = [] {
        const long s = ::sysconf(_SC_PAGESIZE);
        return s > 0 ? static_cast<std::size_t>(s) : std::size_t{4096};
    }();
    return size;
}

std::size_t round_up(std::size_t n, std::size_t step) {
    return (n + step - 1) / step * step;
}

std::size_t mapping_size(std::size_t max_bytes) {
    return round_up(max_bytes == 0 ? 1 : max_bytes, page_size());
}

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
        if (spares.size() >= kMaxSpares || spare_warm >= kSpareBytes) return false;
        // Whole pages: the warm range must start and end on page boundaries for moving.
        keep = std::min(committed / page_size() * page_size(), (kSpareBytes - spare_warm) / kCommitStep * kCommitStep);
        if (keep == 0) return false;
        spare_warm += keep;
    }
    // The buffer is still this thread's alone: trim and mark it outside the lock.
    decommit(base + keep, committed - keep);
    // The first step stays as it is: a small job then costs no madvise (and no TLB shootdown
    // on every core), and at most kMaxSpares steps stay resident for them.
    if (keep > kCommitStep) {
        char* const from = base + kCommitStep;
        const std::size_t bytes = keep - kCommitStep;
#ifdef MADV_FREE
        if (::madvise(from, bytes, MADV_FREE) != 0) ::madvise(from, bytes, MADV_DONTNEED);
#else
        ::madvise(from, bytes, MADV_DONTNEED);
#endif
    }
    std::lock_guard<std::mutex> lock(spare_mutex);
    spares.push_back(Spare{base, max, keep, keep});
    return true;
}

#ifdef MREMAP_DONTUNMAP
// Cleared when the kernel cannot move pages this way (before Linux 5.7).
std::atomic<bool> page_moving{true};
#endif

// A live buffer has just committed `bytes` of fresh range at `at`: pages of idle spares move
// there instead of being faulted in and zeroed. Both ranges are owned: the target is part of
// the live buffer's reservation, and with MREMAP_DONTUNMAP the source stays mapped (empty)
// for its next owner, so no range is ever free for another mapping to land in.
void adopt_spare_pages(char* at, std::size_t bytes) {
#ifdef MREMAP_DONTUNMAP
    if (!page_moving.load()) return;
    std::lock_guard<std::mutex> lock(spare_mutex);
    for (std::size_t done = 0; done < bytes && spare_warm > 0;) {
        auto warmest = std::max_element(spares.begin(), spares.end(),
                                        [](const Spare& a, const Spare& b) { return a.warm < b.warm; });
        if (warmest == spares.end() || warmest->warm == 0) return;
        Spare& s = *warmest;
        // Whole pages only: the end of a buffer whose maximum is not a page multiple stays.
        const std::size_t chunk = std::min(bytes - done, s.warm) / page_size() * page_size();
        if (chunk == 0) return;
        char* from = s.base + (s.warm - chunk);
        if (::mremap(from, chunk, chunk, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, at + done) == MAP_FAILED) {
            if (errno == EINVAL) page_moving.store(false);
            return;
        }
        s.warm -= chunk;
        spare_warm -= chunk;
        done += chunk;
    }
#else
    (void)at;
    (void)bytes;
#endif
}

}  // namespace

GrowableBuffer::GrowableBuffer(std::size_t max_bytes) : max_(max_bytes) {
    {
        // The warmest kept buffer of this size: a job's size is unknown when it starts.
        std::lock_guard<std::mutex> lock(spare_mutex);
        auto best = spares.end();
        for (auto it = spares.begin(); it != spares.end(); ++it)
            if (it->max == max_bytes && (best == spares.end() || it->warm > best->warm)) best = it;
        if (best != spares.end()) {
            base_ = best->base;
            // Past `warm` its pages went to other buffers: growing there takes pages from
            // spares again (mprotect of the writable rest changes nothing).
            committed_ = best->warm;
            spare_warm -= best->warm;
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
        adopt_spare_pages(base_ + committed_, grow);
        committed_ += grow;
    }
    return base_ + size_;
}

SystemPages::SystemPages(std::size_t bytes) : size_(bytes) {
    void* p = ::mmap(nullptr, mapping_size(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<char*>(p);
}

SystemPages::~SystemPages() {
    ::munmap(base_, mapping_size(size_));
}

void return_large_blocks_to_system() {
    // A fixed threshold also stops the allocator from raising it as large blocks are freed.
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); });
}

std::uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace sg
