/*
 * Turns the bytes of a picture file into R G B A rows with a size and a resolution. decode_picture
 * reads the header and runs the checks first, then sends TIFF to decode_tiff and the other formats
 * to stb_image. libtiff reads through the small callbacks here, which treat the caller's bytes as
 * a file, and it supplies the resolution itself. For the stb_image formats declared_resolution
 * parses the header separately, going through exif_resolution for a JPEG without a usable JFIF
 * density. The result is built in a local picture and moved to the caller once decoding has
 * succeeded.
 */
#include "render/backend/posix/picture_decoder.h"

#include <stb_image.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/text.h"
#include "formats/picture_header.h"

namespace sg {
namespace {

// XResolution and YResolution of an Exif block's first image directory (a TIFF structure).
Resolution exif_resolution(std::string_view t) {
    Resolution r;
    // The TIFF header takes 8 bytes: byte order, a fixed mark and the directory offset. The size
    // test also keeps the subtractions from t.size() below from wrapping.
    if (t.size() < 8 || (t.substr(0, 2) != "II" && t.substr(0, 2) != "MM")) return r;
    const bool little = t[0] == 'I';
    auto u8 = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(t[i])); };
    auto u16 = [&](std::size_t i) { return little ? u8(i) | u8(i + 1) << 8 : u8(i) << 8 | u8(i + 1); };
    auto u32 = [&](std::size_t i) { return little ? u16(i) | u16(i + 2) << 16 : u16(i) << 16 | u16(i + 2); };
    const std::size_t ifd = u32(4);
    if (ifd > t.size() - 2) return r;
    const std::size_t count = u16(ifd);
    // Inches are the unit when the block has no ResolutionUnit entry.
    double x = 0, y = 0, per_inch = 1.0;
    // Directory entries are 12 bytes each after a 2-byte count. The bound is checked per entry, so
    // a count larger than the block just ends the loop early.
    for (std::size_t i = 0; i < count && ifd + 2 + (i + 1) * 12 <= t.size(); ++i) {
        const std::size_t e = ifd + 2 + i * 12;
        const std::uint32_t tag = u16(e), type = u16(e + 2);
        if ((tag == 0x011A || tag == 0x011B) && type == 5) {  // RATIONAL, stored at an offset
            const std::size_t at = u32(e + 8);
            // Both 32-bit halves of the fraction must lie inside the block, and a zero denominator
            // leaves the axis undeclared.
            if (at > t.size() - 8 || u32(at + 4) == 0) continue;
            (tag == 0x011A ? x : y) = static_cast<double>(u32(at)) / u32(at + 4);
        } else if (tag == 0x0128 && type == 3) {
            // A SHORT is stored in the entry itself. Unit 3 is centimetres, so 118 becomes 299.72
            // per inch; a unit other than 2 or 3 gives 0, which means undeclared.
            const std::uint32_t unit = u16(e + 8);
            per_inch = unit == 3 ? 2.54 : (unit == 2 ? 1.0 : 0.0);
        }
    }
    // Scaled after the loop, because the unit entry may follow the two values it applies to.
    r.x = static_cast<float>(x * per_inch);
    r.y = static_cast<float>(y * per_inch);
    return r;
}

// A TIFF file read from memory by libtiff.
struct TiffSource {
    // Borrowed from the caller, so the bytes and this struct must outlive the TIFF handle.
    const char* data;
    toff_t size;
    toff_t at = 0;
};
tmsize_t tiff_read(thandle_t h, void* buffer, tmsize_t n) {
    auto* src = static_cast<TiffSource*>(h);
    // The position can lie beyond the end after a seek; such a read returns 0 instead of wrapping
    // the subtraction below.
    if (n <= 0 || src->at >= src->size) return 0;
    const toff_t take = std::min<toff_t>(static_cast<toff_t>(n), src->size - src->at);
    std::memcpy(buffer, src->data + src->at, take);
    src->at += take;
    return static_cast<tmsize_t>(take);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) {
    return 0;
}
// Moves the position without limiting it to the file size; -1 is returned when the sum would not
// fit in 64 bits.
toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
    auto* src = static_cast<TiffSource*>(h);
    const toff_t base = whence == SEEK_CUR ? src->at : (whence == SEEK_END ? src->size : 0);
    if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
    src->at = base + offset;
    return src->at;
}
// Nothing to release here, since the bytes belong to the caller.
int tiff_close(thandle_t) {
    return 0;
}
toff_t tiff_size(thandle_t h) {
    return static_cast<TiffSource*>(h)->size;
}

// The first image of a TIFF file as R G B A rows, and its resolution.
bool decode_tiff(std::string_view bytes, DecodedPicture& out) {
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        // libtiff writes its complaints to standard error; a bad file is reported by the result.
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    TiffSource source{bytes.data(), static_cast<toff_t>(bytes.size())};
    // The "m" in the mode turns memory mapping off, which is why the two mapping callbacks can be
    // null. `source` is declared before the handle so that it still exists when TIFFClose runs.
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(
        TIFFClientOpen("picture", "rm", &source, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, nullptr,
                       nullptr),
        TIFFClose);
    if (!tif) return false;
    std::uint32_t w = 0, h = 0;
    // The product is taken in 64 bits and held to kMaxPicturePixels before the allocation, so
    // count * 4 is bounded.
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h) ||
        w == 0 || h == 0 || std::uint64_t{w} * h > kMaxPicturePixels)
        return false;
    const std::size_t count = static_cast<std::size_t>(w) * h;
    std::unique_ptr<unsigned char, void (*)(void*)> pixels(static_cast<unsigned char*>(std::malloc(count * 4)),
                                                           std::free);
    if (!pixels) return false;
    // One buffer serves as libtiff's 32-bit raster and then as the byte rows, which avoids holding
    // the picture twice.
    auto* raster = reinterpret_cast<std::uint32_t*>(pixels.get());
    if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster, ORIENTATION_TOPLEFT, 0)) return false;
    // Each packed pixel becomes its R G B A bytes in its own place.
    for (std::size_t i = 0; i < count; ++i) {
        // The whole word is read before its four bytes are overwritten.
        const std::uint32_t px = raster[i];
        unsigned char* p = pixels.get() + i * 4;
        p[0] = static_cast<unsigned char>(TIFFGetR(px));
        p[1] = static_cast<unsigned char>(TIFFGetG(px));
        p[2] = static_cast<unsigned char>(TIFFGetB(px));
        p[3] = static_cast<unsigned char>(TIFFGetA(px));
    }
    float rx = 0, ry = 0;
    std::uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_RESOLUTIONUNIT, &unit);
    // Pixels per centimetre are scaled to inches; a file with no absolute unit gets 0 and so
    // counts as undeclared.
    const float per_inch = unit == RESUNIT_CENTIMETER ? 2.54f : (unit == RESUNIT_INCH ? 1.0f : 0.0f);
    if (TIFFGetField(tif.get(), TIFFTAG_XRESOLUTION, &rx) && rx > 0) out.resolution.x = rx * per_inch;
    if (TIFFGetField(tif.get(), TIFFTAG_YRESOLUTION, &ry) && ry > 0) out.resolution.y = ry * per_inch;
    out.rgba = std::move(pixels);
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    return true;
}

}  // namespace

Resolution declared_resolution(std::string_view f) {
    // Goes through unsigned char so that bytes above 0x7F are not sign-extended into the larger
    // values.
    auto u8 = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(f[i])); };
    auto be16 = [&](std::size_t i) { return u8(i) << 8 | u8(i + 1); };
    auto be32 = [&](std::size_t i) { return be16(i) << 16 | be16(i + 2); };
    auto le32 = [&](std::size_t i) { return u8(i) | u8(i + 1) << 8 | u8(i + 2) << 16 | u8(i + 3) << 24; };
    Resolution r;
    if (f.size() >= 8 && f.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
        // Chunks until the first image data; pHYs must come before it.
        for (std::size_t at = 8; at + 8 <= f.size();) {
            const std::size_t length = be32(at);
            const std::string_view type = f.substr(at + 4, 4);
            // The length is compared with what remains after the 8-byte chunk head, so the fields
            // read below lie inside the file and the step forward cannot run away.
            if (type == "IDAT" || type == "IEND" || length > f.size() - at - 8) break;
            // pHYs holds two 32-bit densities and a unit byte, where 1 means per metre. 11811 per
            // metre times 0.0254 is about 300 dpi.
            if (type == "pHYs" && length == 9 && u8(at + 16) == 1) {
                r.x = static_cast<float>(be32(at + 8) * 0.0254);
                r.y = static_cast<float>(be32(at + 12) * 0.0254);
                break;
            }
            // Length, type and checksum add 12 bytes to the chunk data.
            at += 12 + length;
        }
    } else if (f.size() >= 4 && u8(0) == 0xFF && u8(1) == 0xD8) {
        // Markers up to the first frame; JFIF's APP0 gives the density, else Exif's APP1.
        Resolution exif;
        for (std::size_t at = 2; at + 4 <= f.size() && u8(at) == 0xFF;) {
            const unsigned marker = u8(at + 1);
            const std::size_t length = be16(at + 2);
            // Stops at the scan or at a frame header. C4, C8 and CC fall in the same range but are
            // not frames, so the walk goes on past them.
            if (marker == 0xDA || (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                                   marker != 0xCC))
                break;
            // The segment length counts its own 2 bytes, so 14 reaches just past the density
            // fields, which end at offset 16 from the marker.
            if (marker == 0xE0 && length >= 14 && at + 2 + length <= f.size() &&
                f.substr(at + 4, 5) == std::string_view("JFIF\0", 5)) {
                const unsigned units = u8(at + 11);
                const float dx = static_cast<float>(be16(at + 12)), dy = static_cast<float>(be16(at + 14));
                if (units == 1) r = {dx, dy};
                else if (units == 2) r = {dx * 2.54f, dy * 2.54f};
                // Unit 0 gives only an aspect ratio, so the loop goes on to look for Exif.
                if (units == 1 || units == 2) break;
            }
            // 16 is the 2 length bytes, the 6-byte identifier and the 8-byte TIFF header that
            // exif_resolution needs.
            if (marker == 0xE1 && length >= 16 && at + 2 + length <= f.size() &&
                f.substr(at + 4, 6) == std::string_view("Exif\0\0", 6))
                exif = exif_resolution(f.substr(at + 10, length - 8));
            at += 2 + length;
        }
        if (r.x <= 0 && r.y <= 0) r = exif;
    } else if (f.size() >= 54 && f[0] == 'B' && f[1] == 'M' && le32(14) >= 40) {
        // Both fields are signed; zero or a negative value leaves the axis at 0. 2835 per metre
        // gives about 72 dpi.
        const auto ppm_x = static_cast<std::int32_t>(le32(38)), ppm_y = static_cast<std::int32_t>(le32(42));
        if (ppm_x > 0) r.x = static_cast<float>(ppm_x * 0.0254);
        if (ppm_y > 0) r.y = static_cast<float>(ppm_y * 0.0254);
    }
    return r;
}

bool decode_picture(std::string_view bytes, DecodedPicture& out, std::wstring& error, bool& refused) {
    refused = false;
    PictureHeader header;
    if (!read_picture_header(bytes, header)) {
        error = bytes.empty() ? L"The picture payload is empty."
                              : L"The picture could not be decoded (unreadable header).";
        return false;
    }
    // Has to come before either decoder, since they allocate for the size the header claims.
    if (!check_picture(bytes, header, &error)) {
        refused = true;
        return false;
    }
    DecodedPicture decoded;
    if (header.format == PictureFormat::Tiff) {
        if (!decode_tiff(bytes, decoded)) {
            error = L"The picture could not be decoded (corrupt TIFF).";
            return false;
        }
    } else {
        // stb_image takes the length as an int, so a larger file cannot be passed to it.
        if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            error = L"Out of memory while decoding the picture.";
            return false;
        }
        int channels = 0;
        // The final 4 asks for R G B A whatever the file holds. The deleter is replaced together
        // with the pointer, so the pixels go back to stb_image's own free.
        decoded.rgba = {stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                              static_cast<int>(bytes.size()), &decoded.width, &decoded.height,
                                              &channels, 4),
                        stbi_image_free};
        if (!decoded.rgba) {
            error = L"The picture could not be decoded (" + utf8_to_wide(stbi_failure_reason()) + L").";
            return false;
        }
        decoded.resolution = declared_resolution(bytes);
    }
    out = std::move(decoded);
    return true;
}

}  // namespace sg
