#include "support/picture_fixtures.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace sg::testing {
namespace {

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

std::string chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}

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
    if (w == 0 || h == 0) return;
    const std::uint64_t bits_per_row = std::uint64_t{w} * channels_of(colour) * depth;
    const std::size_t row_bytes = static_cast<std::size_t>((bits_per_row + 7) / 8);
    for (std::uint32_t y = 0; y < h; ++y) {
        raw += '\0';
        for (std::size_t i = 0; i < row_bytes; ++i)
            raw += static_cast<char>(colour == 3 ? (i + y) % 2 : (i * 7 + y * 3) & 0xFF);
    }
}

}  // namespace

std::string png_header(std::uint32_t width, std::uint32_t height, int colour, int depth) {
    return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr(width, height, colour, depth, false));
}

std::string make_png(std::uint32_t width, std::uint32_t height, int colour, int depth, bool interlaced,
                     std::uint64_t extra) {
    std::string raw;
    if (!interlaced) {
        append_rows(raw, width, height, colour, depth);
    } else {
        const int x0[] = {0, 4, 0, 2, 0, 1, 0}, y0[] = {0, 0, 4, 0, 2, 0, 1};
        const int dx[] = {8, 8, 4, 4, 2, 2, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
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
    for (std::uint64_t left = extra; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        feed(zeros.data(), n, Z_NO_FLUSH);
        left -= n;
    }
    feed(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr(width, height, colour, depth, interlaced));
    if (colour == 3) png += chunk("PLTE", std::string("\x00\x00\x00\xFF\xFF\xFF", 6));
    return png + chunk("IDAT", packed) + chunk("IEND", "");
}

std::string make_tiff(std::uint32_t width, std::uint32_t height, bool big_endian) {
    auto u16 = [&](std::uint32_t v) { return big_endian ? be16(v) : le16(v); };
    auto u32 = [&](std::uint32_t v) { return big_endian ? be32(v) : le32(v); };
    const std::uint32_t strip = width * height * 3;
    const std::uint32_t entries = 10;
    const std::uint32_t ifd = 8;
    const std::uint32_t bits_at = ifd + 2 + entries * 12 + 4;
    const std::uint32_t data_at = bits_at + 6;
    auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value) {
        std::string e = u16(tag) + u16(type) + u32(count);
        return e + (type == 3 && count == 1 ? u16(value) + u16(0) : u32(value));
    };
    std::string t = std::string(big_endian ? "MM\0*" : "II*\0", 4) + u32(ifd) + u16(entries);
    t += entry(256, 4, 1, width) + entry(257, 4, 1, height) + entry(258, 3, 3, bits_at) + entry(259, 3, 1, 1) +
         entry(262, 3, 1, 2) + entry(273, 4, 1, data_at) + entry(277, 3, 1, 3) + entry(278, 4, 1, height) +
         entry(279, 4, 1, strip) + entry(284, 3, 1, 1);
    t += u32(0) + u16(8) + u16(8) + u16(8);
    for (std::uint32_t i = 0; i < strip; ++i) t += static_cast<char>(i * 13);
    return t;
}

std::string make_bmp(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t stride = (width * 3 + 3) & ~3u;
    std::string body;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::string row;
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
        if (i % 2 == 0) put(4);
        put(static_cast<std::uint32_t>((i / width + i % width) % 2));
    }
    put(5);
    if (bits > 0) codes += static_cast<char>(acc & 0xFF);
    g += std::string(1, '\x02');
    for (std::size_t at = 0; at < codes.size(); at += 255) {
        const std::string block = codes.substr(at, 255);
        g += static_cast<char>(block.size()) + block;
    }
    return g + std::string(1, '\0') + ";";
}

std::string jpeg_header(std::uint16_t width, std::uint16_t height, int components, bool progressive) {
    std::string j("\xFF\xD8\xFF\xE0", 4);
    j += be16(16) + std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
    std::string frame = std::string(1, '\x08') + be16(height) + be16(width) + static_cast<char>(components);
    for (int c = 0; c < components; ++c) frame += {static_cast<char>(c + 1), 0x11, 0};
    j += std::string(1, '\xFF') + static_cast<char>(progressive ? 0xC2 : 0xC0) + be16(static_cast<std::uint32_t>(frame.size() + 2)) + frame;
    return j;
}

}  // namespace sg::testing
