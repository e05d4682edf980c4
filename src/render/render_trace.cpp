/*
 * Logs pixel statistics for raster pages and saves one of them as a picture file. A page first has
 * to pass the size checks; its pixels are then counted and logged, and an atomic flag shared by
 * the printing threads picks the one page whose dump is written. The BMP is built in memory by the
 * two little-endian helpers and handed to the file system in one piece.
 */
#include "render/render_trace.h"

#include <cstdint>

#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace sg {
namespace {

// Low byte first, as BMP requires, whatever the byte order of the machine: 0x1234 is stored as 34
// 12.
void put_u16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put_u32(std::string& out, std::uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}

}  // namespace

// The pixels start at byte 54, after a 14-byte file header and a 40-byte info header. Rows of
// 32-bit pixels are already multiples of four bytes, so they need no padding.
std::string render_dump_bmp(const RenderPage& page) {
    const std::uint32_t bytes = static_cast<std::uint32_t>(page.width) * static_cast<std::uint32_t>(page.height) * 4u;
    std::string out;
    out.reserve(54 + bytes);
    out += "BM";
    put_u32(out, 54 + bytes);
    put_u32(out, 0);
    put_u32(out, 54);
    put_u32(out, 40);
    put_u32(out, static_cast<std::uint32_t>(page.width));
    // A negative height marks the rows as top-down, so the pixels can be appended without
    // flipping: 3300 is stored as 0xFFFFF31C.
    put_u32(out, static_cast<std::uint32_t>(-page.height));
    put_u16(out, 1);
    put_u16(out, 32);
    for (int i = 0; i < 6; ++i) put_u32(out, 0);  // compression, image size, resolutions, colours
    out.append(page.pixels, 0, bytes);
    return out;
}

void RenderTrace::diag(const RenderPage& page, const PageGeometry& g) {
    if (page.width <= 0 || page.height <= 0) return;
    const std::size_t total = static_cast<std::size_t>(page.width) * static_cast<std::size_t>(page.height);
    if (page.pixels.size() < total * 4) return;
    unsigned non_white = 0, opaque = 0;
    // Read as unsigned, since a signed char would turn 255 into -1 and make white pixels count as
    // non-white.
    const auto* p = reinterpret_cast<const unsigned char*>(page.pixels.data());
    const std::size_t pixels = page.pixels.size() / 4;
    for (std::size_t i = 0; i < pixels; ++i, p += 4) {
        if (p[0] < 255 || p[1] < 255 || p[2] < 255) ++non_white;
        if (p[3] != 0) ++opaque;
    }
    const auto all = static_cast<unsigned>(pixels);
    line(format_message(L"[render-diag] raster %ux%u nonWhite=%u/%u opaque=%u/%u",
                                static_cast<unsigned>(page.width), static_cast<unsigned>(page.height), non_white, all,
                                opaque, all));
    // The exchange returns the old value, so of two threads arriving together just one sees false.
    // The flag stays set even when the dump is then skipped.
    const bool first = !dump_taken_.exchange(true);
    // Later pages go on only when entirely white, and then log the geometry without a dump.
    if (!first && non_white != 0) return;
    line(format_message(L"[render-diag] geometry dpi=%.0fx%.0f origin=%.0f,%.0f size=%.0fx%.0f phys=%.0fx%.0f",
                                g.dpi_x, g.dpi_y, g.offset_x, g.offset_y, g.printable_width, g.printable_height,
                                g.physical_width, g.physical_height));
    if (!first) return;
    const std::optional<std::wstring> temp = env::get(L"TEMP");
    if (!temp || temp->empty() || temp->size() > 259) return;
    // The name is fixed, so whatever stands there (a planted link too) is removed, not
    // written through; one put back in between makes the new file fail and the dump is skipped.
    const std::wstring path = path_join(*temp, kRenderDumpName);
    fs::remove_file(path);
    if (fs::write_new_file(path, render_dump_bmp(page)))
        line(format_message(L"[render-diag] raster dump saved: %s", path.c_str()));
}

}  // namespace sg
