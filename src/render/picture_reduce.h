// Shrinking a decoded picture to the pixels it covers on the page, by area averaging, onto
// white paper.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sg {

struct PixelSource {
    const std::uint8_t* pixels = nullptr;  // rows top-down, B G R (A) order
    int width = 0, height = 0;
    std::ptrdiff_t stride = 0;  // bytes from one row to the next
    int bytes_per_pixel = 3;    // 3 (BGR) or 4 (BGRX / BGRA)
    bool alpha = false;         // the 4th byte is straight alpha, composited over white
};

// Fills `out` (`out_width` x `out_height` 24-bit BGR pixels, rows `out_stride` bytes apart)
// with the source reduced by averaging every source pixel into the output pixel it falls
// in. Meant for out_width <= width and out_height <= height; false for sizes below 1.
bool reduce_picture(const PixelSource& source, std::uint8_t* out, int out_width, int out_height,
                    std::ptrdiff_t out_stride);

// The grey level of a colour, Rec. 601 luma: what a monochrome page shows for it.
constexpr std::uint8_t luma601(unsigned r, unsigned g, unsigned b) {
    return static_cast<std::uint8_t>((r * 299u + g * 587u + b * 114u) / 1000u);
}

}  // namespace sg
