#include "formats/payload_scan.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sg::detail {
namespace {

constexpr std::string_view kContentTypes = "[Content_Types].xml";
constexpr std::string_view kFixedDocumentSequence = "FixedDocumentSequence.fdseq";
constexpr std::size_t kA = kContentTypes.size();
constexpr std::size_t kB = kFixedDocumentSequence.size();
static_assert(kB >= kA);

// Finds `needle` at a start position >= `from`. memchr jumps between candidates for the
// first byte and every candidate costs at most one bounded compare, so the work stays
// linear in the buffer size whatever the content.
bool contains_from(const unsigned char* data, std::size_t size, std::size_t from, std::string_view needle) {
    const std::size_t m = needle.size();
    if (size < m) return false;
    const std::size_t last_start = size - m;
    const auto first = static_cast<unsigned char>(needle.front());
    const auto last = static_cast<unsigned char>(needle.back());
    std::size_t p = from;
    while (p <= last_start) {
        const void* hit = std::memchr(data + p, first, last_start - p + 1);
        if (!hit) return false;
        p = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
        if (data[p + m - 1] == last && std::memcmp(data + p, needle.data(), m) == 0) return true;
        ++p;
    }
    return false;
}

typedef unsigned char Bytes16 __attribute__((vector_size(16)));
typedef std::uint64_t Words16 __attribute__((vector_size(16)));
typedef unsigned char Bytes32 __attribute__((vector_size(32)));
typedef std::uint64_t Words32 __attribute__((vector_size(32)));

// `needle` at `at`, compared in overlapping 8-byte words: inlined, it costs a few loads
// per candidate, which matters on input crafted to be full of near misses.
[[gnu::always_inline]] inline bool matches(const unsigned char* at, std::string_view needle) {
    const std::size_t m = needle.size();
    std::uint64_t x, y;
    for (std::size_t k = 0;; k += 8) {
        if (k + 8 > m) k = m - 8;
        std::memcpy(&x, at + k, 8);
        std::memcpy(&y, needle.data() + k, 8);
        if (x != y) return false;
        if (k + 8 == m) return true;
    }
}

// Compares `needle` at the start positions whose lane in `candidates` is set.
template <typename Mask>
[[gnu::always_inline]] inline bool confirm(const Mask& candidates, const unsigned char* at, std::string_view needle) {
    constexpr std::size_t kWidth = sizeof(Mask);
    std::uint64_t groups[kWidth / 8];
    std::memcpy(groups, &candidates, kWidth);
    for (std::size_t g = 0; g < kWidth / 8; ++g) {
        if constexpr (std::endian::native == std::endian::little) {
            // Lane i of the group is byte i of the word; a set lane is 0xFF.
            for (std::uint64_t bits = groups[g]; bits != 0;) {
                const int bit = std::countr_zero(bits);
                if (matches(at + g * 8 + static_cast<std::size_t>(bit / 8), needle)) return true;
                bits &= ~(std::uint64_t{0xFF} << (bit & ~7));
            }
        } else {
            for (std::size_t i = g * 8; groups[g] != 0 && i < g * 8 + 8; ++i) {
                if (candidates[i] != 0 && matches(at + i, needle)) return true;
            }
        }
    }
    return false;
}

// Both names in one pass: a job may be 256 MiB, and scanning it twice (or with a quadratic
// search) would cost more than receiving it. Each block of 4 vectors tests the first and
// last byte of both names at every start position; the common block (no position where
// both agree) costs one branch, so the scan runs close to memory speed. Blocks with
// candidates compare each candidate once in full.
// Advances `p` past the blocks scanned; start positions from `p` on are untested.
template <typename Bytes, typename Words>
[[gnu::always_inline]] inline bool scan_blocks(const unsigned char* data, std::size_t size, std::size_t& p,
                                               bool& have_a, bool& have_b) {
    constexpr std::size_t kWidth = sizeof(Bytes);
    constexpr std::size_t kBlock = 4 * kWidth;
    const Bytes a_first = Bytes{} + static_cast<unsigned char>(kContentTypes.front());
    const Bytes a_last = Bytes{} + static_cast<unsigned char>(kContentTypes.back());
    const Bytes b_first = Bytes{} + static_cast<unsigned char>(kFixedDocumentSequence.front());
    const Bytes b_last = Bytes{} + static_cast<unsigned char>(kFixedDocumentSequence.back());
    // The farthest byte a block reads is data[p + kBlock - 1 + kB - 1].
    for (; p + kBlock + kB - 1 <= size; p += kBlock) {
        decltype(a_first == a_first) any{};
        for (std::size_t q = p; q < p + kBlock; q += kWidth) {
            Bytes head, a_tail, b_tail;
            std::memcpy(&head, data + q, kWidth);
            std::memcpy(&a_tail, data + q + kA - 1, kWidth);
            std::memcpy(&b_tail, data + q + kB - 1, kWidth);
            any |= ((head == a_first) & (a_tail == a_last)) | ((head == b_first) & (b_tail == b_last));
        }
        const Words words = reinterpret_cast<Words>(any);
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < kWidth / 8; ++i) bits |= words[i];
        if (bits == 0) continue;
        for (std::size_t q = p; q < p + kBlock; q += kWidth) {
            Bytes head, a_tail, b_tail;
            std::memcpy(&head, data + q, kWidth);
            std::memcpy(&a_tail, data + q + kA - 1, kWidth);
            std::memcpy(&b_tail, data + q + kB - 1, kWidth);
            if (!have_a) have_a = confirm((head == a_first) & (a_tail == a_last), data + q, kContentTypes);
            if (!have_b) have_b = confirm((head == b_first) & (b_tail == b_last), data + q, kFixedDocumentSequence);
        }
        if (have_a && have_b) return true;
    }
    return false;
}

bool scan16(const unsigned char* data, std::size_t size, std::size_t& p, bool& have_a, bool& have_b) {
    return scan_blocks<Bytes16, Words16>(data, size, p, have_a, have_b);
}

#if defined(__x86_64__) || defined(__i386__)
#define SG_HAVE_AVX2_SCAN 1
[[gnu::target("avx2")]] bool scan32(const unsigned char* data, std::size_t size, std::size_t& p, bool& have_a,
                                    bool& have_b) {
    return scan_blocks<Bytes32, Words32>(data, size, p, have_a, have_b);
}
#endif

bool cpu_has_avx2() {
#if defined(SG_HAVE_AVX2_SCAN)
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
#else
    return false;
#endif
}

}  // namespace

bool vector_width_supported(int vector_bytes) {
    return vector_bytes == 16 || (vector_bytes == 32 && cpu_has_avx2());
}

bool has_xps_part_names(std::string_view bytes, int vector_bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    if (vector_bytes == 0) vector_bytes = cpu_has_avx2() ? 32 : 16;
    bool have_a = false;
    bool have_b = false;
    std::size_t p = 0;
#if defined(SG_HAVE_AVX2_SCAN)
    if (vector_bytes == 32 && cpu_has_avx2()) {
        if (scan32(data, size, p, have_a, have_b)) return true;
    } else
#endif
    if (scan16(data, size, p, have_a, have_b)) {
        return true;
    }
    if (!have_a && !contains_from(data, size, p, kContentTypes)) return false;
    return have_b || contains_from(data, size, p, kFixedDocumentSequence);
}

}  // namespace sg::detail
