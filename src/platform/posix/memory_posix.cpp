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

// A little over one largest job (its buffer commits in 1 MiB steps past the 256 MiB limit).
constexpr std::size_t kSpareBytes = 272u << 20;
constexpr std::size_t kMaxSpares = 16;

std::mutex spare_mutex;
std::vector<Spare> spares;
std::size_t spare_touched = 0;

std::size_t mapping_size(std::size_t max_bytes) { return max_bytes == 0 ? 1 : max_bytes; }

constexpr std::size_t kGrowStep = 1u << 20;

// A live buffer is about to touch `bytes` of fresh pages at `at`. Pages of idle spares are
// moved there instead (the kernel remaps them; nothing is copied or zeroed), so spares
// never add to what a burst of jobs holds at its peak and a burst after a big job still
// runs on warm pages. Returns how many bytes at `at` now hold moved pages.
std::size_t adopt_spare_pages(char* at, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(spare_mutex);
    std::size_t done = 0;
    while (done < bytes && spare_touched > 0) {
        auto warmest = std::max_element(spares.begin(), spares.end(),
                                        [](const Spare& a, const Spare& b) { return a.touched < b.touched; });
        Spare& s = *warmest;
        const std::size_t chunk = std::min(bytes - done, s.touched);
        char* from = s.base + (s.touched - chunk);
        if (::mremap(from, chunk, chunk, MREMAP_MAYMOVE | MREMAP_FIXED, at + done) == MAP_FAILED) break;
        // The spare's reservation must stay whole for its next owner: refill the hole.
        if (::mmap(from, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1,
                   0) == MAP_FAILED) {
            // Without the refill the spare cannot be handed out again; unmapping a range
            // with the moved hole in it is fine.
            ::munmap(s.base, mapping_size(s.max));
            spare_touched -= s.touched;
            spares.erase(warmest);
            done += chunk;
            continue;
        }
        s.touched -= chunk;
        spare_touched -= chunk;
        done += chunk;
    }
    return done;
}

// Keeps a released buffer while the spares stay within their bounds.
bool keep_as_spare(char* base, std::size_t max, std::size_t touched) {
    std::lock_guard<std::mutex> lock(spare_mutex);
    if (spare_touched + touched > kSpareBytes) return false;
    if (spares.size() >= kMaxSpares) {
        // Warm pages are worth more than an empty reservation.
        auto empty = std::find_if(spares.begin(), spares.end(), [](const Spare& x) { return x.touched == 0; });
        if (empty == spares.end()) return false;
        ::munmap(empty->base, mapping_size(empty->max));
        spares.erase(empty);
    }
#ifdef MADV_FREE
    if (touched > 0) ::madvise(base, touched, MADV_FREE);
#else
    if (touched > 0) ::madvise(base, touched, MADV_DONTNEED);
#endif
    spares.push_back(Spare{base, max, touched});
    spare_touched += touched;
    return true;
}

}  // namespace

GrowableBuffer::GrowableBuffer(std::size_t max_bytes) : max_(max_bytes) {
    {
        // A new buffer takes a spare only as an address range whose pages went to other
        // buffers already; warm pages are shared out page by page as buffers grow (tail()),
        // so one big spare serves a whole burst of smaller jobs.
        std::lock_guard<std::mutex> lock(spare_mutex);
        for (auto it = spares.begin(); it != spares.end(); ++it)
            if (it->max == max_bytes && it->touched == 0) {
                base_ = it->base;
                spares.erase(it);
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
    // `committed_` covers every page this buffer touched or took from spares.
    const std::size_t touched = std::min(max_, std::max(committed_, size_));
    if (keep_as_spare(base_, max_, touched)) return;
    ::munmap(base_, mapping_size(max_));
}

char* GrowableBuffer::tail(std::size_t n) {
    if (n > max_ - size_) return nullptr;
    if (size_ + n > committed_) {
        // Pages past `committed_` would be fresh: fill them from spares a step at a time.
        std::size_t step = std::max(kGrowStep, size_ + n - committed_);
        step = std::min(step, max_ - committed_);
        adopt_spare_pages(base_ + committed_, step);
        committed_ += step;
    }
    return base_ + size_;
}

}  // namespace sg
