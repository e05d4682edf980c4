#include "web/ipp_icons.h"

#include <array>
#include <cstdint>
#include <zlib.h>

namespace sg {
namespace {

constexpr const char* kIconPrefix = "/ipp/icons/printer-";

struct Rgba {
    unsigned char r, g, b, a;
};

// A box of the 48-unit drawing grid, its fill and (when outline > 0) its border.
struct Box {
    double x0, y0, x1, y1;
    Rgba fill;
    Rgba border;
    double outline;
};

// A printer seen from the front: a sheet going in at the top, the body with its paper slot
// and a ready light, and a printed sheet coming out below.
constexpr Rgba kBody{0x44, 0x4e, 0x5a, 0xff}, kEdge{0x2b, 0x31, 0x38, 0xff}, kPaper{0xff, 0xff, 0xff, 0xff},
    kPaperEdge{0x8a, 0x94, 0x9e, 0xff}, kSlot{0x1a, 0x1d, 0x21, 0xff}, kLight{0x3c, 0xc8, 0x5a, 0xff},
    kInk{0x5b, 0x8d, 0xd6, 0xff};
constexpr Box kShapes[] = {
    {14, 3, 34, 20, kPaper, kPaperEdge, 1},     // sheet going in
    {3, 16, 45, 36, kBody, kEdge, 1.5},         // body
    {9, 27, 39, 30, kSlot, kSlot, 0},           // paper slot
    {36, 20, 40, 23, kLight, kLight, 0},        // ready light
    {12, 29, 36, 45, kPaper, kPaperEdge, 1},    // printed sheet
    {15, 33, 33, 35, kInk, kInk, 0},            // its lines
    {15, 37, 29, 39, kInk, kInk, 0},
    {15, 41, 31, 43, kInk, kInk, 0},
};

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// The icon's rows as PNG image data: a filter byte (none) and R G B A per pixel.
std::string draw_rows(int size) {
    const std::size_t row = static_cast<std::size_t>(size) * 4 + 1;
    std::string rows(row * static_cast<std::size_t>(size), '\0');  // transparent
    const double unit = size / 48.0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // The pixel's centre on the grid; later shapes lie over earlier ones.
            const double gx = (x + 0.5) / unit, gy = (y + 0.5) / unit;
            const Rgba* colour = nullptr;
            for (const Box& b : kShapes) {
                if (gx < b.x0 || gx >= b.x1 || gy < b.y0 || gy >= b.y1) continue;
                const bool edge = b.outline > 0 && (gx < b.x0 + b.outline || gx >= b.x1 - b.outline ||
                                                    gy < b.y0 + b.outline || gy >= b.y1 - b.outline);
                colour = edge ? &b.border : &b.fill;
            }
            if (colour == nullptr) continue;
            char* p = rows.data() + row * static_cast<std::size_t>(y) + 1 + static_cast<std::size_t>(x) * 4;
            p[0] = static_cast<char>(colour->r);
            p[1] = static_cast<char>(colour->g);
            p[2] = static_cast<char>(colour->b);
            p[3] = static_cast<char>(colour->a);
        }
    }
    return rows;
}

std::string make_png(int size) {
    const std::string rows = draw_rows(size);
    uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
                  static_cast<uLong>(rows.size()), Z_BEST_COMPRESSION) != Z_OK)
        return {};
    packed.resize(packed_size);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put_u32(header, static_cast<std::uint32_t>(size));
    put_u32(header, static_cast<std::uint32_t>(size));
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", {});
    return png;
}

// The size a path names; 0 for none offered.
int size_of(const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    const std::string prefix = kIconPrefix;
    if (path.compare(0, prefix.size(), prefix) != 0) return 0;
    for (const int size : kIppIconSizes)
        if (path == ipp_icon_path(size)) return size;
    return 0;
}

}  // namespace

std::string ipp_icon_path(int size) { return kIconPrefix + std::to_string(size) + ".png"; }

bool is_ipp_icon_target(const std::string& target) { return target.rfind(kIconPrefix, 0) == 0; }

const std::string& ipp_icon_png(int size) {
    // Made on first use: a few kilobytes each, the same on every request.
    static const std::array<std::string, std::size(kIppIconSizes)> icons = [] {
        std::array<std::string, std::size(kIppIconSizes)> made;
        for (std::size_t i = 0; i < made.size(); ++i) made[i] = make_png(kIppIconSizes[i]);
        return made;
    }();
    static const std::string none;
    for (std::size_t i = 0; i < icons.size(); ++i)
        if (kIppIconSizes[i] == size) return icons[i];
    return none;
}

void serve_ipp_icon(net::Socket& socket, const HttpRequest& request) {
    const bool head_only = request.method == "HEAD";
    if (request.method != "GET" && !head_only) {
        send_http_response(socket, 405, "Method Not Allowed", "text/plain; charset=utf-8", "Only GET is supported",
                           {{"Allow", "GET, HEAD"}});
        return;
    }
    const int size = size_of(request.target);
    const std::string& png = ipp_icon_png(size);
    if (png.empty()) {
        send_http_response(socket, 404, "Not Found", "text/plain; charset=utf-8", "Not found", {}, head_only);
        return;
    }
    send_http_response(socket, 200, "OK", "image/png", png, {{"Cache-Control", "max-age=86400"}}, head_only);
}

}  // namespace sg
