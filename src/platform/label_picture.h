// Decoding a picture file for the label encoder: GDI+ on Windows, stb_image on Linux.
#pragma once

#include <string>
#include <string_view>

namespace sg {

// The picture's own size in pixels.
bool label_picture_size(std::string_view bytes, int& width, int& height, std::wstring* error);

// The picture scaled to `width` x `height` (its own size when either is 0 or less; both
// are updated then) and composited over opaque white: B G R A, rows top-down.
bool draw_label_picture(std::string_view bytes, int& width, int& height, std::string& pixels, std::wstring* error);

}  // namespace sg
