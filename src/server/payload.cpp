/*
 * Judges what kind of print data a buffer holds from its bytes alone, and keeps no state between
 * calls. Three independent answers come out: a readable description, a yes or no on whether the
 * data opens like a printer language, and a coarse kind. Each is a chain of prefix tests where the
 * first match wins, so the order of the tests is part of the result. Most tests look only at the
 * first bytes or a bounded window; the XPS test may read the whole buffer, but only once the data
 * has opened with "PK".
 */
#include "server/payload.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sg {
namespace {

// ZIP stores entry names uncompressed, so both names can be found in the raw bytes without
// unpacking anything.
constexpr std::string_view kContentTypes = "[Content_Types].xml";
constexpr std::string_view kFixedDocumentSequence = "FixedDocumentSequence.fdseq";

constexpr std::size_t kMarkerWindow = 4096;  // PCLm and ZJS hints sit in the header
constexpr std::size_t kTextWindow = 8192;
constexpr char kEsc = '\x1B';

// Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and pass as
// control characters in is_text.
unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

bool starts_with_bytes(std::string_view payload, std::string_view signature) {
    return payload.size() >= signature.size() && payload.substr(0, signature.size()) == signature;
}

// The needle must lie wholly inside the window; one that straddles its end is not found.
bool window_contains(std::string_view payload, std::size_t window, std::string_view needle) {
    return payload.substr(0, std::min(payload.size(), window)).find(needle) != std::string_view::npos;
}

// Finds `needle` at a start position >= `from`. memchr jumps between candidates for the
// first byte and every candidate costs at most one bounded compare, so the work stays
// linear in the buffer size whatever the content.
bool contains_from(const unsigned char* data, std::size_t size, std::size_t from, std::string_view needle) {
    const std::size_t m = needle.size();
    // Without this test the unsigned subtraction below would wrap and the search would run past
    // the buffer.
    if (size < m) return false;
    const std::size_t last_start = size - m;
    const auto first = static_cast<unsigned char>(needle.front());
    const auto last = static_cast<unsigned char>(needle.back());
    std::size_t p = from;
    while (p <= last_start) {
        // The count covers start positions only, so the whole needle always fits behind a hit:
        // with 30 bytes and a 19-byte needle, last_start is 11 and 12 positions are searched from
        // 0.
        const void* hit = std::memchr(data + p, first, last_start - p + 1);
        if (!hit) return false;
        p = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
        if (data[p + m - 1] == last && std::memcmp(data + p, needle.data(), m) == 0) return true;
        ++p;
    }
    return false;
}

// Both XPS markers in one pass: a job may be 256 MiB, and scanning it twice (or with a
// quadratic search) would cost more than receiving it. Each 16-byte block tests the first
// and last byte of both needles at 16 start positions at once; only positions where both
// agree are compared in full.
bool contains_both_markers(std::string_view payload) {
    const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
    const std::size_t size = payload.size();
    bool have_a = false;
    bool have_b = false;
    std::size_t p = 0;
#if defined(__SSE2__)
    constexpr std::size_t kA = kContentTypes.size();
    constexpr std::size_t kB = kFixedDocumentSequence.size();
    // The loop bound below allows only for the longer needle, kB; this keeps the reads for the
    // shorter one within it too.
    static_assert(kB >= kA);
    const __m128i a_first = _mm_set1_epi8(kContentTypes.front());
    const __m128i a_last = _mm_set1_epi8(kContentTypes.back());
    const __m128i b_first = _mm_set1_epi8(kFixedDocumentSequence.front());
    const __m128i b_last = _mm_set1_epi8(kFixedDocumentSequence.back());
    auto load = [data](std::size_t at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    };
    // The farthest byte a block reads is data[p + 15 + kB - 1].
    for (; p + 16 + kB - 1 <= size; p += 16) {
        const __m128i head = load(p);
        unsigned mask_a = 0;
        unsigned mask_b = 0;
        if (!have_a) {
            mask_a = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(head, a_first), _mm_cmpeq_epi8(load(p + kA - 1), a_last))));
        }
        if (!have_b) {
            mask_b = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(head, b_first), _mm_cmpeq_epi8(load(p + kB - 1), b_last))));
        }
        if ((mask_a | mask_b) == 0) continue;
        // Bit i stands for start position p + i, and mask & (mask - 1) drops the lowest set bit:
        // mask 0b10100 compares at p + 2, then at p + 4.
        for (; mask_a != 0; mask_a &= mask_a - 1) {
            if (std::memcmp(data + p + std::countr_zero(mask_a), kContentTypes.data(), kA) == 0) {
                have_a = true;
                break;
            }
        }
        for (; mask_b != 0; mask_b &= mask_b - 1) {
            if (std::memcmp(data + p + std::countr_zero(mask_b), kFixedDocumentSequence.data(), kB) == 0) {
                have_b = true;
                break;
            }
        }
        if (have_a && have_b) return true;
    }
#endif
    // Start positions from p on have not been tested for either needle.
    if (!have_a && !contains_from(data, size, p, kContentTypes)) return false;
    return have_b || contains_from(data, size, p, kFixedDocumentSequence);
}

// Passes when at most 2% of the window is control characters other than tab, LF, FF and CR. A full
// window of 8192 bytes tolerates 163 (16300 <= 16384) but not 164; below 50 bytes a single one
// fails. Bytes from 0x80 up count as text, so UTF-8 and code page text pass.
bool is_text(std::string_view payload) {
    const std::size_t window = std::min(payload.size(), kTextWindow);
    std::size_t control = 0;
    for (std::size_t i = 0; i < window; ++i) {
        const unsigned char c = byte_at(payload, i);
        if ((c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0C && c != 0x0D) || c == 0x7F) ++control;
    }
    return control * 100 <= window * 2;
}

}  // namespace

bool looks_like_xps(std::string_view payload) {
    // Also guarantees that the two index reads below stay inside the buffer.
    if (payload.size() < kFixedDocumentSequence.size()) return false;
    if (payload[0] != 'P' || payload[1] != 'K') return false;
    return contains_both_markers(payload);
}

std::string describe_payload(std::string_view payload) {
    if (payload.empty()) return "empty";
    if (looks_like_xps(payload)) return "XPS/OpenXPS (ZIP/OPC heuristic)";
    // The explicit length 8 keeps the zero byte in the signature; built from the bare literal, the
    // view would end before it.
    if (starts_with_bytes(payload, std::string_view("UNIRAST\0", 8))) return "URF/Apple Raster (signature match)";
    if (starts_with_bytes(payload, "RaS2")) return "PWG Raster (RaS2 signature match)";
    if (starts_with_bytes(payload, "%PDF")) {
        return window_contains(payload, kMarkerWindow, "PCLm") ? "PCLm (PDF header marker heuristic)"
                                                               : "PDF (PCLm not confirmed)";
    }
    if (starts_with_bytes(payload, "%!PS")) return "PostScript";
    if (starts_with_bytes(payload, "^XA")) return "ZPL (Zebra label)";
    // Needs a third byte, so a lone ESC @ falls through to the "format unknown" answer.
    if (payload.size() >= 3 && payload[0] == kEsc && (payload[1] == '@' || payload[1] == '\x1D')) {
        return "ESC/POS (receipt/label)";
    }
    if (payload.size() >= 2 && payload[0] == kEsc && payload[1] == '%') {
        return window_contains(payload, kMarkerWindow, "LANGUAGEHINT=ZJS") ||
                       window_contains(payload, kMarkerWindow, "JZJZ")
                   ? "ZjStream (ZJS) host-based raster"
                   : "PCL/PJL (ESC%-prefix heuristic)";
    }
    if (payload[0] == kEsc) return "ESC-prefixed data (format unknown)";
    return "Unknown/other RAW data";
}

// Looks at three bytes at most and knows fewer openings than describe_payload: ESC @ gets a
// description there but is false here, as is "%PDF".
bool is_printer_language(std::string_view payload) {
    if (payload.size() < 2) return false;
    const char c0 = payload[0];
    const char c1 = payload[1];
    if (c0 == '^') return true;
    if (c0 == kEsc) return std::string_view("!%&()*Ecrst").find(c1) != std::string_view::npos;
    if (c0 == '%' && c1 == '!') return payload.size() >= 3 && (payload[2] == 'P' || payload[2] == 'A');
    return false;
}

PayloadKind classify_payload(std::string_view payload) {
    using namespace std::string_view_literals;
    // An empty payload would otherwise count as text, since is_text finds 0 <= 0.
    if (payload.empty()) return PayloadKind::Other;
    // The sv suffix takes the length from the literal, so signatures with zero bytes inside, such
    // as those below, compare in full.
    if (starts_with_bytes(payload, "\x89PNG"sv) || starts_with_bytes(payload, "\xFF\xD8\xFF"sv) ||
        starts_with_bytes(payload, "GIF8"sv) || starts_with_bytes(payload, "BM"sv)) {
        return PayloadKind::Image;
    }
    if (payload.size() >= 4) {
        const std::string_view head = payload.substr(0, 4);
        if (head == "II*\0"sv || head == "MM\0*"sv || head == "\x01\0\0\0"sv || head == "\xD7\xCD\xC6\x9A"sv) {
            return PayloadKind::Image;
        }
        if (head == "%PDF"sv) return PayloadKind::Pdf;
        // Any ZIP opening lands here, XPS or not; the package's contents are not examined.
        if (head.substr(0, 2) == "PK"sv) return PayloadKind::ZipPackage;
    }
    return is_text(payload) ? PayloadKind::Text : PayloadKind::Other;
}

}  // namespace sg
