/*
 * Hands out page memory straight from VirtualAlloc, as a growable buffer that never moves or as
 * one fixed block, and reports the size of physical memory.
 */
#include "platform/memory.h"

#include <new>

#include "platform/win32/win_util.h"

namespace sg {
namespace {
constexpr std::size_t kCommitStep = 1 << 20;
}

GrowableBuffer::GrowableBuffer(std::size_t max_bytes) : max_(max_bytes) {
    // Only address space is taken here; tail commits memory within it, so pointers into the buffer
    // stay valid as it grows. Zero bytes cannot be reserved, hence 1.
    void* p = ::VirtualAlloc(nullptr, max_bytes == 0 ? 1 : max_bytes, MEM_RESERVE, PAGE_NOACCESS);
    if (p == nullptr) throw std::bad_alloc();
    base_ = static_cast<char*>(p);
}

GrowableBuffer::~GrowableBuffer() {
    if (base_ != nullptr) ::VirtualFree(base_, 0, MEM_RELEASE);
}

char* GrowableBuffer::tail(std::size_t n) {
    // Subtracting avoids the overflow that size_ + n could have.
    if (n > max_ - size_) return nullptr;
    const std::size_t need = size_ + n;
    if (need > committed_) {
        // Rounds up to whole steps of 1048576: 1500000 missing bytes commit 2097152, unless the
        // reserve ends sooner.
        std::size_t grow = ((need - committed_ + kCommitStep - 1) / kCommitStep) * kCommitStep;
        if (grow > max_ - committed_) grow = max_ - committed_;
        if (::VirtualAlloc(base_ + committed_, grow, MEM_COMMIT, PAGE_READWRITE) == nullptr) return nullptr;
        committed_ += grow;
    }
    return base_ + size_;
}

SystemPages::SystemPages(std::size_t bytes) : size_(bytes) {
    void* p = ::VirtualAlloc(nullptr, bytes == 0 ? 1 : bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p == nullptr) throw std::bad_alloc();
    base_ = static_cast<char*>(p);
}

SystemPages::~SystemPages() { ::VirtualFree(base_, 0, MEM_RELEASE); }

// Blocks above the heap's own threshold (under 1 MiB) are mapped and unmapped one by one.
void return_large_blocks_to_system() {}

std::uint64_t physical_memory_bytes() {
    MEMORYSTATUSEX status{};
    // The call fails unless the length is filled in first.
    status.dwLength = sizeof(status);
    if (!::GlobalMemoryStatusEx(&status)) return 0;
    return status.ullTotalPhys;
}

}  // namespace sg
