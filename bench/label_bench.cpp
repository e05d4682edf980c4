// Label encoding of one US Letter raster at 300 dpi (2550 x 3300, B G R A) to ZPL and to
// ESC/POS at 8 dots/mm, against one memcpy of the same raster in the same run. Median of
// 7 rounds each; prints the times and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "render/label_encoding.h"
#include "formats/render_document.h"

namespace {

template <typename F>
double median_ms(F&& f) {
    std::vector<double> times;
    for (int i = 0; i < 7; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[3];
}

}  // namespace

int main() {
    sg::RenderPage page;
    page.is_image = page.is_raster = true;
    page.width = 2550;
    page.height = 3300;
    page.pixels.resize(std::size_t{2550} * 3300 * 4);
    for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<char>((i * 2654435761u) >> 24);
    std::string copy(page.pixels.size(), '\0');
    std::string out;
    std::size_t sink = 0;
    const double memcpy_ms = median_ms([&] {
        std::memcpy(copy.data(), page.pixels.data(), page.pixels.size());
        sink += static_cast<unsigned char>(copy[copy.size() / 2]);
    });
    const double zpl_ms = median_ms([&] {
        sg::encode_label_page(sg::LabelLanguage::Zpl, page, 8, 576, out, nullptr);
        sink += out.size();
    });
    const std::size_t zpl_bytes = out.size();
    const double escpos_ms = median_ms([&] {
        sg::encode_label_page(sg::LabelLanguage::EscPos, page, 8, 576, out, nullptr);
        sink += out.size();
    });
    std::printf("raster 2550x3300 (%zu bytes): memcpy %.2f ms\n", page.pixels.size(), memcpy_ms);
    std::printf("ZPL     1727x2235: %.2f ms, %zu bytes, ratio %.2f (target <= 6)\n", zpl_ms, zpl_bytes, zpl_ms / memcpy_ms);
    std::printf("ESC/POS  576x745 : %.2f ms, %zu bytes, ratio %.2f (target <= 3)\n", escpos_ms, out.size(),
                escpos_ms / memcpy_ms);
    return sink == 0;
}
