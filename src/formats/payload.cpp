/*
 * Puts several independent questions to one buffer and stores the answers side by side, so they
 * can overlap: an XPS job is a ZipPackage with xps set as well. classify_job_payload asks them in
 * turn, while describe_payload walks its own list of signatures, where the first match wins. No
 * state is kept between calls. Only the XPS search can read the whole buffer; the other tests stop
 * at the first bytes or at a window of 4096 or 8192 bytes.
 */
#include "formats/payload.h"

#include <algorithm>
#include <cstddef>

#include "formats/payload_scan.h"

namespace sg {
namespace {

constexpr std::size_t kShortestXps = 27;  // "FixedDocumentSequence.fdseq" has to fit

constexpr std::size_t kMarkerWindow = 4096;  // PCLm and ZJS hints sit in the header
constexpr std::size_t kTextWindow = 8192;
constexpr char kEsc = '\x1B';

// Plain char may be signed, and 0xFF would then compare as -1. The index is not checked here, so
// callers bound it first.
unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

bool starts_with_bytes(std::string_view payload, std::string_view signature) {
    return payload.size() >= signature.size() && payload.substr(0, signature.size()) == signature;
}

// A needle that straddles the end of the window is not found.
bool window_contains(std::string_view payload, std::size_t window, std::string_view needle) {
    return payload.substr(0, std::min(payload.size(), window)).find(needle) != std::string_view::npos;
}

// Tab, line feed, form feed and carriage return count as text. The parameter is wider than a byte
// so that UTF-16 code units fit too.
bool is_control(unsigned c) {
    return (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0C && c != 0x0D) || c == 0x7F;
}

// UTF-16 text behind its byte-order mark, judged by its code units: byte by byte, every
// other byte of Latin text is a zero.
bool is_utf16_text(std::string_view payload) {
    if (payload.size() < 2) return false;
    const unsigned b0 = byte_at(payload, 0), b1 = byte_at(payload, 1);
    const bool little = b0 == 0xFF && b1 == 0xFE;
    if (!little && !(b0 == 0xFE && b1 == 0xFF)) return false;
    const std::size_t window = std::min(payload.size(), kTextWindow);
    std::size_t units = 0, control = 0;
    // Starts behind the byte-order mark; an odd last byte is left out because it forms no unit.
    for (std::size_t i = 2; i + 1 < window; i += 2, ++units) {
        const unsigned a = byte_at(payload, i), b = byte_at(payload, i + 1);
        if (is_control(little ? (b << 8 | a) : (a << 8 | b))) ++control;
    }
    // Up to 2% control units pass, in integers: of 100 units, 2 give 200 <= 200 and pass, 3 give
    // 300 and fail. A lone byte-order mark has no units and passes.
    return control * 100 <= units * 2;
}

bool is_text(std::string_view payload) {
    const std::size_t window = std::min(payload.size(), kTextWindow);
    std::size_t control = 0;
    for (std::size_t i = 0; i < window; ++i) {
        if (is_control(byte_at(payload, i))) ++control;
    }
    // The same 2% limit, so one control byte needs at least 50 bytes around it. UTF-16 is tried
    // second, since its zero bytes fail the byte count.
    return control * 100 <= window * 2 || is_utf16_text(payload);
}

const char* picture_label(PictureFormat format) {
    switch (format) {
        case PictureFormat::Png: return "PNG picture";
        case PictureFormat::Jpeg: return "JPEG picture";
        case PictureFormat::Bmp: return "BMP picture";
        case PictureFormat::Gif: return "GIF picture";
        case PictureFormat::Tiff: return "TIFF picture";
        case PictureFormat::Emf: return "EMF picture";
        case PictureFormat::Wmf: return "WMF picture";
    }
    return "Unknown/other RAW data";
}

}  // namespace

bool looks_like_xps(std::string_view payload) {
    // Besides ruling out short input, this makes the two index reads below valid and keeps the
    // linear search for buffers that start with PK.
    if (payload.size() < kShortestXps) return false;
    if (payload[0] != 'P' || payload[1] != 'K') return false;
    return detail::has_xps_part_names(payload);
}

std::string describe_payload(std::string_view payload) { return describe_payload(payload, looks_like_xps(payload)); }

// The order of the tests matters: the empty check must precede the reads of payload[0], and the
// specific ESC forms must precede the general one.
std::string describe_payload(std::string_view payload, bool is_xps) {
    if (payload.empty()) return "empty";
    if (is_xps) return "XPS/OpenXPS (ZIP/OPC heuristic)";
    if (starts_with_bytes(payload, std::string_view("UNIRAST\0", 8))) return "URF/Apple Raster (signature match)";
    if (starts_with_bytes(payload, "RaS2")) return "PWG Raster (RaS2 signature match)";
    if (starts_with_bytes(payload, "%PDF")) {
        return window_contains(payload, kMarkerWindow, "PCLm") ? "PCLm (PDF header marker heuristic)"
                                                               : "PDF (PCLm not confirmed)";
    }
    if (starts_with_bytes(payload, "%!PS")) return "PostScript";
    if (starts_with_bytes(payload, "^XA")) return "ZPL (Zebra label)";
    // Needs a third byte: ESC @ alone falls through to the general ESC label.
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
    if (const auto picture = picture_format_of(payload)) return picture_label(*picture);
    return "Unknown/other RAW data";
}

// Wider than the labels of describe_payload: a leading '^' is enough here, where the ZPL label
// wants "^XA".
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
    if (payload.empty()) return PayloadKind::Other;
    // Signatures come before the byte statistics, because a PDF made mostly of readable characters
    // would otherwise pass as text.
    if (picture_format_of(payload)) return PayloadKind::Image;
    if (payload.size() >= 4) {
        const std::string_view head = payload.substr(0, 4);
        if (head == "%PDF"sv) return PayloadKind::Pdf;
        if (head.substr(0, 2) == "PK"sv) return PayloadKind::ZipPackage;
    }
    return is_text(payload) ? PayloadKind::Text : PayloadKind::Other;
}

PayloadClass classify_job_payload(std::string_view payload) {
    PayloadClass c;
    c.kind = classify_payload(payload);
    c.printer_language = is_printer_language(payload);
    c.xps = looks_like_xps(payload);
    if (c.kind == PayloadKind::Image) c.picture = picture_format_of(payload);
    // Left empty when there is no raster signature; set independently of kind.
    if (RasterStreamFormat raster; raster_stream_format_of(payload, raster)) c.raster = raster;
    c.description = describe_payload(payload, c.xps);
    return c;
}

}  // namespace sg
