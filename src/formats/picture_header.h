// A picture's size and sample layout read from its header, before anything is decoded: the
// one reader behind the raster budget's sizing and every picture decoder, so a picture the
// budget cannot size is never handed to a decoder either.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sg {

// The raster formats whose headers are read here, then the metafiles, which are drawn
// rather than decoded into pixels and have no header read here.
enum class PictureFormat { Png, Jpeg, Bmp, Gif, Tiff, Emf, Wmf };

struct PictureHeader {
    PictureFormat format = PictureFormat::Png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bits = 8;             // per sample as stored (the index size for a palette picture)
    int channels = 0;         // samples per pixel as stored (1 for a palette picture)
    bool indexed = false;     // palette picture
    bool interlaced = false;  // PNG Adam7 or progressive JPEG: decoded whole, not row by row
    // TIFF: the bytes of the largest strip or tile libraries decode at once.
    std::uint64_t block_bytes = 0;

    std::uint64_t pixels() const { return std::uint64_t{width} * height; }
};

// Larger pictures are refused before decoding: 256 MiB as 8-bit RGBA.
inline constexpr std::uint64_t kMaxPicturePixels = 64ull * 1024 * 1024;

// The picture format the bytes start like, by their first bytes alone. The one table of
// picture signatures: the payload classification and the header reader both ask it, so a
// job taken for a picture is sized by the same rule that named it.
std::optional<PictureFormat> picture_format_of(std::string_view bytes);

// Whether the bytes start like one of the raster formats read here (not a metafile).
bool is_sized_picture(std::string_view bytes);

// The header alone; false when the bytes are none of the formats or the header is cut short
// or invalid.
bool read_picture_header(std::string_view bytes, PictureHeader& out);

// The header read and its size checked: false with `error` set when it cannot be read or
// the picture has more than kMaxPicturePixels pixels (or a TIFF strip or tile larger than
// such a picture decoded).
bool read_picture_size(std::string_view bytes, PictureHeader& out, std::wstring* error);

// The header read and checked: false with `error` set when it cannot be read, when the
// picture has more than kMaxPicturePixels pixels (or a TIFF strip or tile larger), or
// when a PNG's compressed data is damaged or unpacks to more than its declared size needs
// (found by unpacking it into a small scratch buffer, never into memory of its own size).
bool check_picture(std::string_view bytes, PictureHeader& out, std::wstring* error);

// The unpacked size of a PNG's image data: filter byte and packed samples of every row of
// every interlace pass.
std::uint64_t png_unpacked_bytes(const PictureHeader& png);

}  // namespace sg
