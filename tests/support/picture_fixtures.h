// Small picture files made in the test: real, decodable ones and bare headers that only
// declare a size.
#pragma once

#include <cstdint>
#include <string>

namespace sg::testing {

// A PNG of a gradient: colour type 0, 2, 3, 4 or 6, bit depth 1 to 16, Adam7 when asked.
// `extra` more zero bytes are packed after the image data (a decompression bomb when many).
std::string make_png(std::uint32_t width, std::uint32_t height, int colour, int depth, bool interlaced = false,
                     std::uint64_t extra = 0);
// The signature and IHDR of a PNG alone.
std::string png_header(std::uint32_t width, std::uint32_t height, int colour = 6, int depth = 8);
// An uncompressed 8-bit RGB TIFF in one strip, little or big endian.
std::string make_tiff(std::uint32_t width, std::uint32_t height, bool big_endian = false);
// A 24-bit bottom-up BMP.
std::string make_bmp(std::uint32_t width, std::uint32_t height);
// A GIF of two alternating colours.
std::string make_gif(std::uint16_t width, std::uint16_t height);
// A real 8 x 8 baseline JPEG: its left half red (200, 40, 30), its right half blue
// (30, 40, 200).
std::string small_jpeg();
// The start of a JPEG up to its frame header: `components` samples of 8 bits.
std::string jpeg_header(std::uint16_t width, std::uint16_t height, int components = 3, bool progressive = false);

}  // namespace sg::testing
