// Label pictures and the raster budget's sizing on Linux, on top of the picture decoder.
#include <stb_image_resize.h>

#include <algorithm>
#include <cstdint>

#include "common/text.h"
#include "formats/picture_header.h"
#include "render/backend/label_picture.h"
#include "render/backend/posix/picture_decoder.h"

namespace sg {
namespace {

bool fail(std::wstring* error, const std::wstring& text) {
    if (error) *error = text;
    return false;
}

// What the picture decoder holds. stb_image's peak for a PNG asked for four channels: the
// gathered image data beside the unpacked stream (whose buffer starts at stb's guess and
// doubles), then the unpacked stream beside the unfiltered picture at its own sample size,
// then the conversions to 8-bit RGBA, each beside its source.
std::uint64_t stb_png_peak(const PictureHeader& h, std::uint64_t file_bytes) {
    const std::uint64_t px = h.pixels();
    const std::uint64_t sample_bytes = h.bits == 16 ? 2 : 1;
    const std::uint64_t guess =
        (std::uint64_t{h.width} * h.bits + 7) / 8 * h.height * static_cast<std::uint64_t>(h.channels) + h.height;
    std::uint64_t stream = std::max<std::uint64_t>(guess, 1);
    const std::uint64_t unpacked = png_unpacked_bytes(h);
    bool grown = false;
    while (stream < unpacked) {
        stream *= 2;
        grown = true;
    }
    const std::uint64_t gathering = 2 * file_bytes + stream + (grown ? stream / 2 : 0);
    const std::uint64_t out_channels = std::min<std::uint64_t>(static_cast<std::uint64_t>(h.channels) + 1, 4);
    const std::uint64_t unfiltered = px * out_channels * sample_bytes;
    std::uint64_t unfiltering = stream + unfiltered * (h.interlaced ? 2 : 1);
    if (h.indexed) unfiltering = std::max(unfiltering, stream + px + px * 4);  // palette expanded beside indices
    std::uint64_t converting = unfiltered + px * 4 * sample_bytes;
    if (sample_bytes == 2) converting = std::max(converting, px * 8 + px * 4);
    return std::max({gathering, unfiltering, converting});
}

// The decoder's own peak, with its four-channel result.
std::uint64_t decoder_peak(const PictureHeader& h, std::uint64_t file_bytes) {
    const std::uint64_t px = h.pixels();
    switch (h.format) {
        case PictureFormat::Png: return stb_png_peak(h, file_bytes);
        case PictureFormat::Jpeg: {
            // Every component at full size padded to whole blocks; progressive ones keep
            // their coefficients too.
            const std::uint64_t padded = (std::uint64_t{h.width} + 32) * (std::uint64_t{h.height} + 32);
            return static_cast<std::uint64_t>(h.channels) * padded * (h.interlaced ? 3 : 1) + px * 4;
        }
        case PictureFormat::Bmp: return px * 4;
        case PictureFormat::Gif: return px * 9;  // frame, background and history
        case PictureFormat::Tiff: return file_bytes + h.block_bytes + px * 8;  // libtiff's raster and our copy
        case PictureFormat::Emf:
        case PictureFormat::Wmf: break;  // never read here
    }
    return px * 4;
}

}  // namespace

bool picture_decode_bytes(std::string_view bytes, std::uint64_t& need, std::wstring* error) {
    need = 0;
    PictureHeader h;
    if (!read_picture_header(bytes, h)) return true;  // left to the decoder, which cannot read it either
    if (!check_picture(bytes, h, error)) return false;
    // Printing holds the decoded picture, its copy drawn onto white and the PDF surface's
    // own copy of it at once (measured: 12 bytes a pixel), and the document's packed copy
    // of it, as large as the RGB samples for a picture that does not pack.
    need = std::max(decoder_peak(h, bytes.size()), h.pixels() * 16);
    return true;
}

bool label_picture_size(std::string_view bytes, int& width, int& height, std::wstring* error) {
    PictureHeader h;
    if (!read_picture_size(bytes, h, error)) return false;
    width = static_cast<int>(h.width);
    height = static_cast<int>(h.height);
    return true;
}

bool draw_label_picture(std::string_view bytes, int& width, int& height, std::string& pixels, std::wstring* error) {
    DecodedPicture picture;
    std::wstring why;
    bool refused = false;
    if (!decode_picture(bytes, picture, why, refused)) return fail(error, why);
    const int own_width = picture.width;
    const int own_height = picture.height;
    unsigned char* const rgba = picture.rgba.get();
    if (width <= 0 || height <= 0) {
        width = own_width;
        height = own_height;
    }
    // Over white first, so transparent parts print as paper.
    const std::size_t count = static_cast<std::size_t>(own_width) * static_cast<std::size_t>(own_height);
    unsigned char* p = rgba;
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        const unsigned a = p[3];
        for (int c = 0; c < 3; ++c) p[c] = static_cast<unsigned char>((p[c] * a + 255u * (255u - a) + 127u) / 255u);
        p[3] = 255;
    }
    std::string scaled(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, '\0');
    auto* out = reinterpret_cast<unsigned char*>(scaled.data());
    if (width == own_width && height == own_height) {
        std::copy(rgba, rgba + count * 4, out);
    } else if (stbir_resize_uint8(rgba, own_width, own_height, 0, out, width, height, 0, 4) == 0) {
        return fail(error, L"The picture could not be drawn onto the label bitmap.");
    }
    for (std::size_t i = 0; i + 3 < scaled.size(); i += 4) std::swap(scaled[i], scaled[i + 2]);  // RGBA to BGRA
    pixels = std::move(scaled);
    return true;
}

}  // namespace sg
