// The Linux picture decoder: PNG, JPEG, BMP and GIF by stb_image, TIFF by libtiff, each
// header read and checked before anything is allocated for the picture. Page printing and
// label pictures both decode through it, and the raster budget sizes what it holds.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace sg {

// The resolution a picture file declares, in dots per inch; 0 for each axis it does not
// declare.
struct Resolution {
    float x = 0, y = 0;
};

// The resolution of a PNG (pHYs), JPEG (JFIF density, else Exif) or BMP (pixels per
// metre) file, from its header.
Resolution declared_resolution(std::string_view file);

struct DecodedPicture {
    // R G B A rows, top-down, alpha not premultiplied; freed by the decoder's own free.
    std::unique_ptr<unsigned char, void (*)(void*)> rgba{nullptr, std::free};
    int width = 0, height = 0;
    Resolution resolution;
};

// False with `error` set when the picture is not decoded. `refused` tells a picture the
// checks turned away before decoding (too many pixels, a compressed stream larger than its
// size needs, damaged data) from one that could not be read.
bool decode_picture(std::string_view bytes, DecodedPicture& out, std::wstring& error, bool& refused);

}  // namespace sg
