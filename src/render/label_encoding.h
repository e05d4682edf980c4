// Thermal label and receipt printers: which queues speak ZPL or ESC/POS, and each page
// turned into one 1-bit graphic wrapped in that language's commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "render/render_engines.h"

namespace sg {

struct RenderPage;

struct LabelSize {
    int width = 0;
    int height = 0;
};

// Source pixels at 300 dpi to printer dots; a positive `max_width` caps the width and
// scales the height with it.
LabelSize label_target_size(int source_width, int source_height, int dots_per_mm, int max_width);

// The picture of a picture page drawn at `width` x `height` (its own size when either is
// 0 or less) over opaque white: 4 bytes a pixel, B G R A, rows top-down.
bool render_picture_for_label(const RenderPage& page, int width, int height, std::string& pixels,
                              std::wstring* error = nullptr);

// Box-filtered luminance below 128 becomes a set (black) bit, leftmost dot in the most
// significant bit. Returns the bytes per row; `bits` holds target_height rows.
int pack_label_bits(std::string_view source, int source_width, int source_height, int target_width, int target_height,
                    std::vector<std::uint8_t>& bits);

// GS v 0 raster bands of at most 1024 rows.
void append_escpos_raster(const std::vector<std::uint8_t>& bits, int bytes_per_row, int height, std::string& out);

}  // namespace sg
