// Pictures for the label encoder and the raster budget's sizing of them, on the system's
// one picture decoder (GDI+ on Windows; stb_image and libtiff on Linux).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sg {

// What decoding and printing the picture holds at its peak on this system, in bytes, told
// from its header alone so the raster budget can reserve it first. False with `error` set
// for a picture that must not be decoded (unreadable header, too many pixels, a compressed
// stream larger than its size needs). 0 for a picture drawn without a pixel buffer of its
// own size (a metafile on Windows).
bool picture_decode_bytes(std::string_view bytes, std::uint64_t& need, std::wstring* error);

// The picture's own size in pixels, from its header.
bool label_picture_size(std::string_view bytes, int& width, int& height, std::wstring* error);

// The picture scaled to `width` x `height` (its own size when either is 0 or less; both
// are updated then) and composited over opaque white: B G R A, rows top-down.
bool draw_label_picture(std::string_view bytes, int& width, int& height, std::string& pixels, std::wstring* error);

}  // namespace sg
