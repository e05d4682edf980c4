// Big job buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sg {

// The machine's physical memory; 0 when the system does not say.
std::uint64_t physical_memory_bytes();

// Makes the allocator give large freed blocks (1 MiB and more) straight back to the system,
// so memory counted as given back is given back: by default Linux's allocator keeps freed
// blocks of up to 32 MiB in each thread's arena, and sixteen rendering threads then hold
// their last job's buffers while others render. Windows' heap does this on its own.
void return_large_blocks_to_system();

// A contiguous byte buffer that grows up to a fixed maximum without ever moving: the
// address range is reserved up front and owned for the buffer's whole life, memory is
// committed as bytes arrive, and it goes back to the system with the buffer. On Linux a
// bounded number of released buffers are kept for the next jobs, and a growing buffer takes
// their pages before fresh ones, so most jobs write into pages that need no zeroing (the
// kernel may reclaim kept pages at will). A 256 MiB job then costs no copies while it
// grows, and a burst of large jobs leaves no memory behind in the allocator.
class GrowableBuffer {
public:
    // Throws std::bad_alloc when the address range cannot be reserved.
    explicit GrowableBuffer(std::size_t max_bytes);
    ~GrowableBuffer();
    GrowableBuffer(const GrowableBuffer&) = delete;
    GrowableBuffer& operator=(const GrowableBuffer&) = delete;

    // Room for `n` more bytes at the end, or nullptr when that would pass the maximum or
    // the system has no memory for it. Write there, then commit what was written.
    char* tail(std::size_t n);
    void commit(std::size_t n) { size_ += n; }
    // Empties the buffer and keeps its memory, for a buffer refilled again and again.
    void clear() { size_ = 0; }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {base_, size_}; }

private:
    char* base_ = nullptr;
    std::size_t max_ = 0;
    std::size_t size_ = 0;
    std::size_t committed_ = 0;  // bytes at the start that are committed (writable)
};

// Pages mapped straight from the system and given back with the object, outside the job
// buffers' bookkeeping: what thread stacks and the allocator do beside them. Tests map and
// unmap these next to live buffers.
class SystemPages {
public:
    // Throws std::bad_alloc when the system has no room.
    explicit SystemPages(std::size_t bytes);
    ~SystemPages();
    SystemPages(const SystemPages&) = delete;
    SystemPages& operator=(const SystemPages&) = delete;

    char* data() const { return base_; }
    std::size_t size() const { return size_; }

private:
    char* base_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace sg
