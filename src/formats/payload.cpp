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

unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

bool starts_with_bytes(std::string_view payload, std::string_view signature) {
    return payload.size() >= signature.size() && payload.substr(0, signature.size()) == signature;
}

bool window_contains(std::string_view payload, std::size_t window, std::string_view needle) {
    return payload.substr(0, std::min(payload.size(), window)).find(needle) != std::string_view::npos;
}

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
    if (payload.size() < kShortestXps) return false;
    if (payload[0] != 'P' || payload[1] != 'K') return false;
    return detail::has_xps_part_names(payload);
}

std::string describe_payload(std::string_view payload) { return describe_payload(payload, looks_like_xps(payload)); }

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
        if (head.substr(0, 2) == "PK"sv) return PayloadKind::ZipPackage;
    }
    return is_text(payload) ? PayloadKind::Text : PayloadKind::Other;
}

}  // namespace sg
