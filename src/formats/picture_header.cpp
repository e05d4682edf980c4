/*
 * Recognises a picture by its first bytes and reads its size and sample layout from the header,
 * without decoding pixels. The checks build on each other: read_picture_header picks the reader
 * for the format, read_picture_size adds the size limit, and check_picture also unpacks a PNG's
 * data to compare its length with what the header allows. Each of them works on a local header and
 * writes the caller's only on success. Error texts are optional and go through fail.
 */
#include "formats/picture_header.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "common/text.h"

namespace sg {
namespace {

using namespace std::string_view_literals;

// The largest signed 32-bit value, so an accepted side also fits an int.
constexpr std::uint32_t kMaxSide = 0x7FFFFFFF;

// The byte readers check no bounds; callers make sure the bytes exist. The casts through unsigned
// char matter where char is signed: 0xFF would otherwise widen to a negative number. Bytes 01 2C
// give 300 here and 11265 in le16.
std::uint32_t be16(std::string_view b, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(b[at])} << 8) | static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) {
    return (be16(b, at) << 16) | be16(b, at + 2);
}
std::uint32_t le16(std::string_view b, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 8) | static_cast<unsigned char>(b[at]);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
    return (le16(b, at + 2) << 16) | le16(b, at);
}

bool sides_ok(const PictureHeader& h) {
    return h.width > 0 && h.height > 0 && h.width <= kMaxSide && h.height <= kMaxSide;
}

// PNG chunks: 4-byte length, 4-byte type, data, 4-byte CRC. An Apple "CgBI" chunk may come
// before IHDR; its image data is then a bare deflate stream.
struct PngChunk {
    // Both views point into the payload and hold only as long as it does.
    std::string_view type;
    std::string_view data;
};

// Reads the chunk at `at` and moves `at` to the next one; on failure `at` stays put. The CRC is
// stepped over, not compared.
bool next_png_chunk(std::string_view b, std::size_t& at, PngChunk& c) {
    if (at > b.size() || b.size() - at < 12) return false;
    const std::uint32_t length = be32(b, at);
    // Subtracting from the size, rather than adding to the length, cannot overflow. With 100 bytes
    // and `at` at 33, a chunk may hold at most 55 bytes of data.
    if (length > b.size() - at - 12) return false;
    c.type = b.substr(at + 4, 4);
    c.data = b.substr(at + 8, length);
    at += 12 + static_cast<std::size_t>(length);
    return true;
}

// May leave `h` half filled when it fails. The two optional results tell check_png_stream how the
// image data is packed and where to look for it.
bool read_png(std::string_view b, PictureHeader& h, bool* bare_deflate = nullptr, std::size_t* after_ihdr = nullptr) {
    if (!b.starts_with("\x89PNG\r\n\x1A\n"sv)) return false;  // the whole signature, not only its name
    std::size_t at = 8;
    PngChunk c;
    if (!next_png_chunk(b, at, c)) return false;
    const bool cgbi = c.type == "CgBI"sv;
    if (cgbi && !next_png_chunk(b, at, c)) return false;
    if (c.type != "IHDR"sv || c.data.size() < 13) return false;
    h.format = PictureFormat::Png;
    h.width = be32(c.data, 0);
    h.height = be32(c.data, 4);
    h.bits = static_cast<unsigned char>(c.data[8]);
    const int colour = static_cast<unsigned char>(c.data[9]);
    h.interlaced = c.data[12] != 0;
    h.indexed = colour == 3;
    // Samples per pixel by colour type: grey, RGB, palette index, grey with alpha, RGBA.
    switch (colour) {
        case 0: h.channels = 1; break;
        case 2: h.channels = 3; break;
        case 3: h.channels = 1; break;
        case 4: h.channels = 2; break;
        case 6: h.channels = 4; break;
        default: return false;
    }
    // Depths 8 and 16 pass here for each colour type, the smaller ones only for grey and palette
    // pictures; the next line takes 16 away from palettes.
    const bool depth_ok = h.bits == 8 || h.bits == 16 || (colour == 0 && (h.bits == 1 || h.bits == 2 || h.bits == 4)) ||
                          (colour == 3 && (h.bits == 1 || h.bits == 2 || h.bits == 4));
    if (!depth_ok || (colour == 3 && h.bits == 16)) return false;
    if (bare_deflate) *bare_deflate = cgbi;
    if (after_ihdr) *after_ihdr = at;
    return sides_ok(h);
}

// Walks the marker segments up to the first frame header, which holds the size. Starts at 2
// because picture_format_of has already matched the FF D8 in front.
bool read_jpeg(std::string_view b, PictureHeader& h) {
    std::size_t at = 2;
    while (at + 4 <= b.size()) {
        if (static_cast<unsigned char>(b[at]) != 0xFF) return false;
        const unsigned marker = static_cast<unsigned char>(b[at + 1]);
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        // These markers stand alone; reading a length behind them would misplace every later
        // segment.
        if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return false;  // the image ended or began before its frame
        const std::uint32_t length = be16(b, at + 2);
        // The length counts its own two bytes but not the marker, hence the 2 added here and when
        // stepping on.
        if (length < 2 || at + 2 + length > b.size()) return false;
        // C4, C8 and CC lie in the frame range but do not start a frame: C4 holds Huffman tables,
        // CC arithmetic coding settings, and C8 is reserved.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Length, precision, height, width and component count take 8 bytes, so the read at
            // `at + 9` below stays inside the segment.
            if (length < 8) return false;
            h.format = PictureFormat::Jpeg;
            h.bits = static_cast<unsigned char>(b[at + 4]);
            h.height = be16(b, at + 5);
            h.width = be16(b, at + 7);
            h.channels = static_cast<unsigned char>(b[at + 9]);
            h.interlaced = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            // A height of 0, which JPEG allows when a later marker supplies it, is refused by
            // sides_ok.
            return h.channels >= 1 && h.channels <= 4 && sides_ok(h);
        }
        at += 2 + length;
    }
    return false;
}

bool read_bmp(std::string_view b, PictureHeader& h) {
    // 14 bytes of file header plus the 12 of the smallest info header. The info header starts with
    // its own size, which tells the two layouts apart.
    if (b.size() < 26) return false;
    const std::uint32_t info = le32(b, 14);
    h.format = PictureFormat::Bmp;
    std::uint32_t bpp = 0;
    if (info == 12) {
        h.width = le16(b, 18);
        h.height = le16(b, 20);
        bpp = le16(b, 24);
    } else if (info >= 40 && b.size() >= 30) {
        const auto w = static_cast<std::int32_t>(le32(b, 18));
        const auto rows = static_cast<std::int32_t>(le32(b, 22));
        // INT32_MIN has no positive counterpart, so negating it below would overflow.
        if (w <= 0 || rows == 0 || rows == INT32_MIN) return false;
        h.width = static_cast<std::uint32_t>(w);
        h.height = static_cast<std::uint32_t>(rows < 0 ? -rows : rows);  // negative: rows top-down
        bpp = le16(b, 28);
    } else {
        return false;
    }
    if (bpp == 0 || bpp > 32) return false;
    h.indexed = bpp <= 8;
    // Up to 8 bits a pixel is a palette index and keeps its depth; deeper pixels are reported as
    // 8-bit channels, so 16 and 24 bits both give three and 32 gives four.
    h.bits = h.indexed ? static_cast<int>(bpp) : 8;
    h.channels = h.indexed ? 1 : (bpp == 32 ? 4 : 3);
    return sides_ok(h);
}

bool read_gif(std::string_view b, PictureHeader& h) {
    // Stricter than picture_format_of, which is content with "GIF8". Ten bytes reach to the end of
    // the screen height.
    if (b.size() < 10 || (b.substr(0, 6) != "GIF87a"sv && b.substr(0, 6) != "GIF89a"sv)) return false;
    // The logical screen: what decoders allocate, whatever the frames inside it declare.
    h.format = PictureFormat::Gif;
    h.width = le16(b, 6);
    h.height = le16(b, 8);
    h.bits = 8;
    h.channels = 1;
    h.indexed = true;
    return sides_ok(h);
}

// Classic TIFF, first image: its size, samples and the largest block decoded at once.
bool read_tiff(std::string_view b, PictureHeader& h) {
    if (b.size() < 8) return false;
    // picture_format_of has let through only "II" and "MM", so whatever is not 'I' is big-endian.
    const bool little = b[0] == 'I';
    auto u16 = [&](std::size_t at) { return little ? le16(b, at) : be16(b, at); };
    auto u32 = [&](std::size_t at) { return little ? le32(b, at) : be32(b, at); };
    const std::uint32_t ifd = u32(4);
    // The directory cannot overlap the 8-byte header, and its two-byte entry count must fit. The
    // size is at least 8 here, so the subtraction cannot wrap.
    if (ifd < 8 || ifd > b.size() - 2) return false;
    const std::uint32_t count = u16(ifd);
    // Dividing the room left avoids multiplying an unchecked count. In 200 bytes with the
    // directory at 8, 190 bytes remain, enough for 15 entries of 12.
    if ((b.size() - ifd - 2) / 12 < count) return false;
    // Starting values for tags the file leaves out: one sample of one bit, samples stored
    // together. Zero marks a strip or tile size as not given.
    std::uint32_t rows_per_strip = 0, tile_w = 0, tile_h = 0, planar = 1, bits = 1, samples = 1;
    bool have_w = false, have_h = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t e = ifd + 2 + std::size_t{i} * 12;
        const std::uint32_t tag = u16(e), type = u16(e + 2), n = u32(e + 4);
        if (n == 0) continue;
        // SHORT or LONG; a list longer than the entry's four bytes lies elsewhere.
        std::uint32_t value = 0;
        if (type == 3) {
            std::size_t where = e + 8;
            if (n > 2) {
                where = u32(e + 8);
                // Only the first value of a list is read, so room for one is enough: bit depths of
                // 8, 8, 8 give 8.
                if (where > b.size() - 2) return false;
            }
            value = u16(where);
        } else if (type == 4) {
            std::size_t where = e + 8;
            if (n > 1) {
                where = u32(e + 8);
                if (where > b.size() - 4) return false;
            }
            value = u32(where);
        } else {
            // An entry of another type is passed over and the starting value stays.
            continue;
        }
        switch (tag) {
            case 256: h.width = value; have_w = true; break;
            case 257: h.height = value; have_h = true; break;
            case 258: bits = value; break;
            case 277: samples = value; break;
            case 278: rows_per_strip = value; break;
            case 284: planar = value; break;
            case 322: tile_w = value; break;
            case 323: tile_h = value; break;
            default: break;
        }
    }
    if (!have_w || !have_h || bits == 0 || bits > 64 || samples == 0 || samples > 64) return false;
    h.format = PictureFormat::Tiff;
    h.bits = static_cast<int>(bits);
    h.channels = static_cast<int>(samples);
    if (!sides_ok(h)) return false;
    // With planar layout 2 each sample has its own blocks, so a block holds one sample per pixel.
    const std::uint64_t per_block_samples = planar == 2 ? 1 : samples;
    if (tile_w > 0 && tile_h > 0) {
        h.block_bytes = (std::uint64_t{tile_w} * per_block_samples * bits + 7) / 8 * tile_h;
    } else {
        // Without a strip height the whole picture is one strip, and a height beyond the picture
        // is cut to it. A picture 1000 wide with three 8-bit samples and 16 rows a strip gives
        // 3000 * 16 = 48000 bytes.
        const std::uint64_t rows = rows_per_strip == 0 ? h.height : std::min(rows_per_strip, h.height);
        h.block_bytes = (std::uint64_t{h.width} * per_block_samples * bits + 7) / 8 * rows;
    }
    return true;
}

// Returns false so that a caller can set the text and leave in one statement; `error` may be null.
bool fail(std::wstring* error, const std::wstring& text) {
    if (error) *error = text;
    return false;
}

std::wstring damaged_text() {
    return L"The picture's compressed data is damaged; it was not decoded.";
}

// Unpacks the image data into a scratch buffer, counting: decoders grow their buffer with
// whatever the stream yields, so a stream yielding more than the header allows is refused.
bool check_png_stream(std::string_view b, const PictureHeader& h, bool bare, std::size_t at, std::wstring* error) {
    const std::uint64_t allowed = png_unpacked_bytes(h);
    z_stream z{};
    // Negative window bits make zlib expect bare deflate data. That suits CgBI files directly; for
    // ordinary PNGs the two-byte zlib header is taken off by hand below.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail(error, L"Out of memory while decoding the picture.");
    // Releases zlib's state on each return below; it is set up only after the initialisation
    // succeeded.
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&z};
    // Overwritten on each round, so memory use does not grow with the output; only the count is
    // kept.
    std::vector<unsigned char> scratch(64 * 1024);
    std::uint64_t produced = 0;
    // Counts the zlib header bytes still to come. It outlives a single chunk because a file may
    // split the header, or even put one byte in each of two IDAT chunks.
    std::size_t header_left = bare ? 0 : 2;
    unsigned char zlib_header[2] = {0, 0};
    bool seen_data = false, ended = false;
    PngChunk c;
    while (!ended && next_png_chunk(b, at, c)) {
        if (c.type == "IEND"sv) break;
        if (c.type != "IDAT"sv) continue;
        seen_data = true;
        std::string_view data = c.data;
        while (header_left > 0 && !data.empty()) {
            zlib_header[2 - header_left] = static_cast<unsigned char>(data[0]);
            data.remove_prefix(1);
            if (--header_left == 0) {
                // The common header 78 9C passes: the low four bits of 78 are 8, bit 0x20 of 9C is
                // clear, and 0x789C = 30876 = 31 * 996.
                const unsigned cmf = zlib_header[0], flg = zlib_header[1];
                // Deflate, no preset dictionary, the check bits right.
                if ((cmf & 0x0F) != 8 || (flg & 0x20) != 0 || ((cmf << 8) | flg) % 31 != 0)
                    return fail(error, damaged_text());
            }
        }
        // The cast only satisfies zlib's non-const pointer; inflate does not write to its input.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        // Until this chunk is used up and nothing it decoded is still pending.
        do {
            z.next_out = scratch.data();
            z.avail_out = static_cast<uInt>(scratch.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            produced += scratch.size() - z.avail_out;
            // Tested after each round, so an oversized stream is stopped at most one scratch
            // buffer past the limit.
            if (produced > allowed)
                return fail(error, format_message(L"The picture's compressed data unpacks to more than its %u x %u "
                                                  L"pixels need; it was not decoded.",
                                                  static_cast<unsigned>(h.width), static_cast<unsigned>(h.height)));
            // Z_BUF_ERROR only means that no progress was possible. With the input used up, the
            // next IDAT chunk continues the stream; with both input and room left, the data is
            // damaged.
            if (rc == Z_STREAM_END) ended = true;
            else if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(error, damaged_text());
            else if (rc == Z_BUF_ERROR && z.avail_in > 0 && z.avail_out > 0) return fail(error, damaged_text());
        } while (!ended && (z.avail_in > 0 || z.avail_out == 0));
    }
    // A stream cut short is damaged, and decoders that read past its end see endless zeros.
    if (!seen_data || !ended) return fail(error, damaged_text());
    return true;
}

}  // namespace

// The sv suffix keeps the zero bytes inside the signatures. A match says nothing about the rest:
// four bytes are enough for PNG here, while read_png wants all eight.
std::optional<PictureFormat> picture_format_of(std::string_view b) {
    if (b.starts_with("\x89PNG"sv)) return PictureFormat::Png;
    if (b.starts_with("\xFF\xD8\xFF"sv)) return PictureFormat::Jpeg;
    if (b.starts_with("GIF8"sv)) return PictureFormat::Gif;
    if (b.starts_with("BM"sv)) return PictureFormat::Bmp;
    if (b.starts_with("II*\0"sv) || b.starts_with("MM\0*"sv)) return PictureFormat::Tiff;
    if (b.starts_with("\x01\0\0\0"sv)) return PictureFormat::Emf;       // its header record
    if (b.starts_with("\xD7\xCD\xC6\x9A"sv)) return PictureFormat::Wmf;  // placeable
    return std::nullopt;
}

// Metafiles are left out because read_picture_header has no reader for them.
bool is_sized_picture(std::string_view b) {
    const auto format = picture_format_of(b);
    return format && *format != PictureFormat::Emf && *format != PictureFormat::Wmf;
}

bool read_picture_header(std::string_view b, PictureHeader& out) {
    const auto format = picture_format_of(b);
    if (!format) return false;
    PictureHeader h;
    bool ok = false;
    switch (*format) {
        case PictureFormat::Png: ok = read_png(b, h); break;
        case PictureFormat::Jpeg: ok = read_jpeg(b, h); break;
        case PictureFormat::Bmp: ok = read_bmp(b, h); break;
        case PictureFormat::Gif: ok = read_gif(b, h); break;
        case PictureFormat::Tiff: ok = read_tiff(b, h); break;
        case PictureFormat::Emf:
        case PictureFormat::Wmf: break;
    }
    // Readers may fail with some fields already set, so the caller's header is replaced only now.
    if (ok) out = h;
    return ok;
}

// Bytes the image data unpacks to, with the filter byte PNG puts before each row. Rows are rounded
// up to whole bytes: ten 1-bit grey pixels take 2 bytes plus the filter byte.
std::uint64_t png_unpacked_bytes(const PictureHeader& png) {
    auto pass = [&](std::uint64_t w, std::uint64_t h) {
        // An empty pass has no rows, so it must not add filter bytes either.
        if (w == 0 || h == 0) return std::uint64_t{0};
        return h * (1 + (w * static_cast<std::uint64_t>(png.channels) * static_cast<std::uint64_t>(png.bits) + 7) / 8);
    };
    const std::uint64_t w = png.width, h = png.height;
    if (!png.interlaced) return pass(w, h);
    // First column and row of each of the seven Adam7 passes, then the steps between them.
    static constexpr int x0[] = {0, 4, 0, 2, 0, 1, 0}, y0[] = {0, 0, 4, 0, 2, 0, 1};
    static constexpr int dx[] = {8, 8, 4, 4, 2, 2, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
    std::uint64_t total = 0;
    // Each pass is a small picture with filter bytes of its own. For 5 x 5 pixels of 8-bit grey
    // the passes take 2, 2, 3, 4, 4, 9 and 12 bytes, 36 in total against 30 without interlacing.
    // The comparisons keep the unsigned subtraction from wrapping when a pass starts beyond the
    // picture.
    for (int p = 0; p < 7; ++p)
        total += pass(w > static_cast<std::uint64_t>(x0[p]) ? (w - x0[p] + dx[p] - 1) / dx[p] : 0,
                      h > static_cast<std::uint64_t>(y0[p]) ? (h - y0[p] + dy[p] - 1) / dy[p] : 0);
    return total;
}

bool read_picture_size(std::string_view bytes, PictureHeader& out, std::wstring* error) {
    if (bytes.empty()) return fail(error, L"The picture payload is empty.");
    PictureHeader h;
    if (!read_picture_header(bytes, h))
        return fail(error, L"The picture could not be decoded (unreadable header).");
    // The pixel count alone does not limit a TIFF, since a small picture can declare a much larger
    // tile. Its block may take four bytes for each pixel allowed.
    if (h.pixels() > kMaxPicturePixels || (h.format == PictureFormat::Tiff && h.block_bytes > kMaxPicturePixels * 4))
        return fail(error, format_message(L"The picture is %u x %u pixels, more than the 64 million pixels a picture "
                                          L"may have; it was not decoded.",
                                          static_cast<unsigned>(h.width), static_cast<unsigned>(h.height)));
    out = h;
    return true;
}

bool check_picture(std::string_view bytes, PictureHeader& out, std::wstring* error) {
    PictureHeader h;
    if (!read_picture_size(bytes, h, error)) return false;
    // Only PNG data is unpacked here; the other formats are accepted on their header and size.
    if (h.format == PictureFormat::Png) {
        bool bare = false;
        std::size_t after_ihdr = 0;
        // Reads the header again for the two values read_picture_header does not pass on. The
        // result needs no test, as the same bytes were just read successfully.
        read_png(bytes, h, &bare, &after_ihdr);
        if (!check_png_stream(bytes, h, bare, after_ihdr, error)) return false;
    }
    out = h;
    return true;
}

}  // namespace sg
