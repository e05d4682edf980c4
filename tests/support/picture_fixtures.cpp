/*
 * Builds small PNG, TIFF, BMP, GIF and JPEG files byte by byte as strings, so tests need no
 * picture files on disk. The be and le helpers write numbers in the byte order a format wants;
 * chunk and ihdr frame the PNG parts, and append_rows supplies the PNG samples. Apart from the
 * stored JPEG, the pixels are computed from their position, so the same arguments give the same
 * picture. Many literals contain zero bytes and therefore pass their length explicitly; without it
 * the string would end at the first zero.
 */
#include "support/picture_fixtures.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace sg::testing {
namespace {

// Keeps only the low 16 bits of v; the casts drop anything above them.
std::string be16(std::uint32_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be32(std::uint32_t v) {
    return be16(v >> 16) + be16(v & 0xFFFF);
}
std::string le16(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
}
std::string le32(std::uint32_t v) {
    return le16(v & 0xFFFF) + le16(v >> 16);
}

// The length field counts data alone, while the CRC covers type and data. An empty chunk such as
// IEND thus has length 0 but still a CRC over its four type letters.
std::string chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}

// Gives the 13 bytes PNG asks for: two sizes of 4 bytes, then depth, colour type, compression 0,
// filter 0 and the interlace flag.
std::string ihdr(std::uint32_t w, std::uint32_t h, int colour, int depth, bool interlaced) {
    return be32(w) + be32(h) + std::string{static_cast<char>(depth), static_cast<char>(colour), 0, 0,
                                           static_cast<char>(interlaced ? 1 : 0)};
}

int channels_of(int colour) {
    switch (colour) {
        case 2: return 3;
        case 4: return 2;
        case 6: return 4;
        default: return 1;
    }
}

// Rows of one pass: filter byte 0, then packed samples of a gradient.
void append_rows(std::string& raw, std::uint32_t w, std::uint32_t h, int colour, int depth) {
    // An Adam7 pass without pixels has no rows at all, not even filter bytes.
    if (w == 0 || h == 0) return;
    // Samples are packed without gaps and each row is rounded up to whole bytes: 10 grey pixels of
    // 1 bit take 10 bits, so 2 bytes. The 64-bit product keeps a large width from overflowing.
    const std::uint64_t bits_per_row = std::uint64_t{w} * channels_of(colour) * depth;
    const std::size_t row_bytes = static_cast<std::size_t>((bits_per_row + 7) / 8);
    for (std::uint32_t y = 0; y < h; ++y) {
        raw += '\0';
        // Palette pictures get bytes of 0 or 1 only, so at any depth up to 8 each index stays
        // within the two-entry PLTE. Other types wrap at 256: byte 40 of row 0 is 280 & 0xFF = 24.
        for (std::size_t i = 0; i < row_bytes; ++i)
            raw += static_cast<char>(colour == 3 ? (i + y) % 2 : (i * 7 + y * 3) & 0xFF);
    }
}

}  // namespace

// No pixels are made, so a test can declare a huge size at no cost. Colour type 3 gets no palette
// here.
std::string png_header(std::uint32_t width, std::uint32_t height, int colour, int depth) {
    return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr(width, height, colour, depth, false));
}

std::string make_png(std::uint32_t width, std::uint32_t height, int colour, int depth, bool interlaced,
                     std::uint64_t extra) {
    std::string raw;
    if (!interlaced) {
        append_rows(raw, width, height, colour, depth);
    } else {
        // The column and row where each of the seven Adam7 passes starts, then the steps between
        // its pixels.
        const int x0[] = {0, 4, 0, 2, 0, 1, 0}, y0[] = {0, 0, 4, 0, 2, 0, 1};
        const int dx[] = {8, 8, 4, 4, 2, 2, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
        // Each pass size is the remaining length divided by the step, rounded up: for width 5,
        // pass 0 has (5 - 0 + 7) / 8 = 1 column and pass 2 has (5 - 0 + 3) / 4 = 2. The comparison
        // comes first because the subtraction is unsigned and would wrap when the picture ends
        // before the pass starts.
        for (int p = 0; p < 7; ++p)
            append_rows(raw, width > static_cast<std::uint32_t>(x0[p]) ? (width - x0[p] + dx[p] - 1) / dx[p] : 0,
                        height > static_cast<std::uint32_t>(y0[p]) ? (height - y0[p] + dy[p] - 1) / dy[p] : 0,
                        colour, depth);
    }
    // Packed in pieces, so a bomb never needs its unpacked size here either.
    z_stream z{};
    deflateInit(&z, 9);
    std::string packed;
    std::vector<unsigned char> out(1 << 16);
    const std::string zeros(1 << 16, '\0');
    // Runs deflate until it leaves room in out. A completely filled buffer may mean more output is
    // waiting, so stopping there could lose packed bytes.
    auto feed = [&](const char* data, std::size_t n, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            packed.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    };
    feed(raw.data(), raw.size(), Z_NO_FLUSH);
    // An extra of 100000 goes in as 65536 and then 34464 zeros. IHDR still declares only the
    // picture's own size, so these bytes lie beyond its last row.
    for (std::uint64_t left = extra; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        feed(zeros.data(), n, Z_NO_FLUSH);
        left -= n;
    }
    // Writes out what deflate still holds and the stream's checksum; without it the zlib stream
    // would have no end.
    feed(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr(width, height, colour, depth, interlaced));
    // A palette picture needs its PLTE before IDAT. The two entries are black and white.
    if (colour == 3) png += chunk("PLTE", std::string("\x00\x00\x00\xFF\xFF\xFF", 6));
    return png + chunk("IDAT", packed) + chunk("IEND", "");
}

std::string make_tiff(std::uint32_t width, std::uint32_t height, bool big_endian) {
    auto u16 = [&](std::uint32_t v) { return big_endian ? be16(v) : le16(v); };
    auto u32 = [&](std::uint32_t v) { return big_endian ? be32(v) : le32(v); };
    // Computed in 32 bits, so width * height * 3 has to fit.
    const std::uint32_t strip = width * height * 3;
    const std::uint32_t entries = 10;
    const std::uint32_t ifd = 8;
    // The directory takes 2 + 10 * 12 + 4 = 126 bytes from offset 8, which puts the bit depths at
    // 134 and the pixels at 140. Adding a tag means raising entries too, or these offsets point to
    // the wrong place.
    const std::uint32_t bits_at = ifd + 2 + entries * 12 + 4;
    const std::uint32_t data_at = bits_at + 6;
    auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value) {
        std::string e = u16(tag) + u16(type) + u32(count);
        // A single 16-bit value sits in the first two bytes of the 4-byte field. In big endian a 1
        // must be 00 01 00 00; written as 32 bits it would read back as 0.
        return e + (type == 3 && count == 1 ? u16(value) + u16(0) : u32(value));
    };
    std::string t = std::string(big_endian ? "MM\0*" : "II*\0", 4) + u32(ifd) + u16(entries);
    // TIFF wants the entries in ascending tag order. The three bit depths need 6 bytes, too many
    // for the value field, so that entry holds their offset instead.
    t += entry(256, 4, 1, width) + entry(257, 4, 1, height) + entry(258, 3, 3, bits_at) + entry(259, 3, 1, 1) +
         entry(262, 3, 1, 2) + entry(273, 4, 1, data_at) + entry(277, 3, 1, 3) + entry(278, 4, 1, height) +
         entry(279, 4, 1, strip) + entry(284, 3, 1, 1);
    // The zero says that no further directory follows; the three depths then fill the 6 bytes up
    // to data_at.
    t += u32(0) + u16(8) + u16(8) + u16(8);
    for (std::uint32_t i = 0; i < strip; ++i) t += static_cast<char>(i * 13);
    return t;
}

std::string make_bmp(std::uint32_t width, std::uint32_t height) {
    // Rows are padded to a multiple of 4 bytes: width 5 gives (15 + 3) & ~3 = 16, so one byte of
    // padding.
    const std::uint32_t stride = (width * 3 + 3) & ~3u;
    std::string body;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::string row;
        // BMP stores blue, green, red. The positive height in the header makes y = 0 the bottom
        // row.
        for (std::uint32_t x = 0; x < width; ++x) row += {static_cast<char>(x), static_cast<char>(y), 0x40};
        row.resize(stride, '\0');
        body += row;
    }
    std::string out = "BM" + le32(static_cast<std::uint32_t>(54 + body.size())) + le32(0) + le32(54);
    out += le32(40) + le32(width) + le32(height) + le16(1) + le16(24) + le32(0) +
           le32(static_cast<std::uint32_t>(body.size())) + le32(0) + le32(0) + le32(0) + le32(0);
    return out + body;
}

std::string make_gif(std::uint16_t width, std::uint16_t height) {
    std::string g = "GIF89a";
    g += le16(width);
    g += le16(height);
    g.append("\x80\0\0", 3);  // a 2-colour table
    g.append("\0\0\0\xFF\xFF\xFF", 6);
    g += ',';
    g += le16(0) + le16(0) + le16(width) + le16(height);
    g += '\0';
    // Codes of 3 bits (minimum size 2): a clear code before every two pixels keeps the
    // table from growing, so every code stays a literal.
    std::string codes;
    std::uint32_t acc = 0;
    int bits = 0;
    // Packs codes from the lowest bit up. The first codes 4, 0, 1 make 4 + 0 + 64 = 0x44 in 9
    // bits: one byte goes out and one bit waits for the next code.
    auto put = [&](std::uint32_t code) {
        acc |= code << bits;
        bits += 3;
        while (bits >= 8) {
            codes += static_cast<char>(acc & 0xFF);
            acc >>= 8;
            bits -= 8;
        }
    };
    const std::uint64_t count = std::uint64_t{width} * height;
    for (std::uint64_t i = 0; i < count; ++i) {
        // With a minimum size of 2, code 4 clears the table and code 5 ends the data.
        if (i % 2 == 0) put(4);
        put(static_cast<std::uint32_t>((i / width + i % width) % 2));
    }
    put(5);
    // The last code may leave up to 7 bits, which go out in a byte filled up with zeros.
    if (bits > 0) codes += static_cast<char>(acc & 0xFF);
    g += std::string(1, '\x02');
    // GIF data travels in blocks with a one-byte length, so 300 bytes become blocks of 255 and 45.
    // The empty block added at the end closes the list.
    for (std::size_t at = 0; at < codes.size(); at += 255) {
        const std::string block = codes.substr(at, 255);
        g += static_cast<char>(block.size()) + block;
    }
    return g + std::string(1, '\0') + ";";
}

std::string small_jpeg() {
    // Written once by a baseline JPEG encoder at quality 90.
    static const char bytes[] =
        "\xFF\xD8\xFF\xE0\x00\x10\x4A\x46\x49\x46\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xDB\x00\x84"
        "\x00\x03\x02\x02\x03\x02\x02\x03\x03\x03\x03\x04\x03\x03\x04\x05\x08\x05\x05\x04\x04\x05\x0A\x07"
        "\x07\x06\x08\x0C\x0A\x0C\x0C\x0B\x0A\x0B\x0B\x0D\x0E\x12\x10\x0D\x0E\x11\x0E\x0B\x0B\x10\x16\x10"
        "\x11\x13\x14\x15\x15\x15\x0C\x0F\x17\x18\x16\x14\x18\x12\x14\x15\x14\x01\x03\x04\x04\x05\x04\x05"
        "\x09\x05\x05\x09\x14\x0D\x0B\x0D\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14"
        "\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14"
        "\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\xFF\xC0\x00\x11\x08\x00\x08\x00\x08\x03\x01\x22\x00\x02"
        "\x11\x01\x03\x11\x01\xFF\xC4\x01\xA2\x00\x00\x01\x05\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x10\x00\x02\x01\x03\x03\x02\x04\x03\x05"
        "\x05\x04\x04\x00\x00\x01\x7D\x01\x02\x03\x00\x04\x11\x05\x12\x21\x31\x41\x06\x13\x51\x61\x07\x22"
        "\x71\x14\x32\x81\x91\xA1\x08\x23\x42\xB1\xC1\x15\x52\xD1\xF0\x24\x33\x62\x72\x82\x09\x0A\x16\x17"
        "\x18\x19\x1A\x25\x26\x27\x28\x29\x2A\x34\x35\x36\x37\x38\x39\x3A\x43\x44\x45\x46\x47\x48\x49\x4A"
        "\x53\x54\x55\x56\x57\x58\x59\x5A\x63\x64\x65\x66\x67\x68\x69\x6A\x73\x74\x75\x76\x77\x78\x79\x7A"
        "\x83\x84\x85\x86\x87\x88\x89\x8A\x92\x93\x94\x95\x96\x97\x98\x99\x9A\xA2\xA3\xA4\xA5\xA6\xA7\xA8"
        "\xA9\xAA\xB2\xB3\xB4\xB5\xB6\xB7\xB8\xB9\xBA\xC2\xC3\xC4\xC5\xC6\xC7\xC8\xC9\xCA\xD2\xD3\xD4\xD5"
        "\xD6\xD7\xD8\xD9\xDA\xE1\xE2\xE3\xE4\xE5\xE6\xE7\xE8\xE9\xEA\xF1\xF2\xF3\xF4\xF5\xF6\xF7\xF8\xF9"
        "\xFA\x01\x00\x03\x01\x01\x01\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04\x05"
        "\x06\x07\x08\x09\x0A\x0B\x11\x00\x02\x01\x02\x04\x04\x03\x04\x07\x05\x04\x04\x00\x01\x02\x77\x00"
        "\x01\x02\x03\x11\x04\x05\x21\x31\x06\x12\x41\x51\x07\x61\x71\x13\x22\x32\x81\x08\x14\x42\x91\xA1"
        "\xB1\xC1\x09\x23\x33\x52\xF0\x15\x62\x72\xD1\x0A\x16\x24\x34\xE1\x25\xF1\x17\x18\x19\x1A\x26\x27"
        "\x28\x29\x2A\x35\x36\x37\x38\x39\x3A\x43\x44\x45\x46\x47\x48\x49\x4A\x53\x54\x55\x56\x57\x58\x59"
        "\x5A\x63\x64\x65\x66\x67\x68\x69\x6A\x73\x74\x75\x76\x77\x78\x79\x7A\x82\x83\x84\x85\x86\x87\x88"
        "\x89\x8A\x92\x93\x94\x95\x96\x97\x98\x99\x9A\xA2\xA3\xA4\xA5\xA6\xA7\xA8\xA9\xAA\xB2\xB3\xB4\xB5"
        "\xB6\xB7\xB8\xB9\xBA\xC2\xC3\xC4\xC5\xC6\xC7\xC8\xC9\xCA\xD2\xD3\xD4\xD5\xD6\xD7\xD8\xD9\xDA\xE2"
        "\xE3\xE4\xE5\xE6\xE7\xE8\xE9\xEA\xF2\xF3\xF4\xF5\xF6\xF7\xF8\xF9\xFA\xFF\xDA\x00\x0C\x03\x01\x00"
        "\x02\x11\x03\x11\x00\x3F\x00\xF9\x9F\xC7\x3F\xF2\xE5\xFF\x00\x03\xFF\x00\xD9\x6B\x95\xAE\xAB\xC7"
        "\x3F\xF2\xE5\xFF\x00\x03\xFF\x00\xD9\x6B\x95\xAF\xE8\xEF\x0D\xBF\xE4\x95\xC2\x7F\xDB\xFF\x00\xFA"
        "\x72\x67\xA5\xC7\xFF\x00\xF2\x52\xE2\xBF\xED\xCF\xFD\x37\x03\xFF\xD9";
    // The explicit size keeps the zero bytes inside the data and leaves out the literal's own
    // terminator.
    return std::string(bytes, sizeof bytes - 1);
}

std::string jpeg_header(std::uint16_t width, std::uint16_t height, int components, bool progressive) {
    std::string j("\xFF\xD8\xFF\xE0", 4);
    j += be16(16) + std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
    std::string frame = std::string(1, '\x08') + be16(height) + be16(width) + static_cast<char>(components);
    for (int c = 0; c < components; ++c) frame += {static_cast<char>(c + 1), 0x11, 0};
    // The segment length counts its own two bytes: three components give a frame of 6 + 9 = 15
    // bytes and a length of 17. No scan follows, so only the declared properties can be read.
    j += std::string(1, '\xFF') + static_cast<char>(progressive ? 0xC2 : 0xC0) + be16(static_cast<std::uint32_t>(frame.size() + 2)) + frame;
    return j;
}

}  // namespace sg::testing
