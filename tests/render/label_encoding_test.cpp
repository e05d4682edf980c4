/*
 * Checks label encoding by a round trip: synthetic pages go through the encoder, small decoders
 * turn the ZPL or ESC/POS bytes back into a one-bit picture, and that picture is compared with the
 * function that coloured the source. The decoders also check the framing around the dots, so a
 * wrong header, row length or trailer fails even when the dots are right. Pages come either as raw
 * pixels or as a PNG assembled in memory, so the tests need no image files. Other tests pin down
 * printer detection, size arithmetic, the black threshold, band splitting and the refusal
 * messages.
 */
#include "render/label_encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "formats/render_document.h"

namespace sg {
namespace {

// One-bit picture read back from printer bytes: `dots[y * width + x]` is true for black.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<bool> dots;
    // There is no range check, so x and y must lie within width and height. Rows are stored
    // without padding, unlike the printer bytes, where each row fills whole bytes.
    bool at(int x, int y) const { return dots[static_cast<std::size_t>(y) * width + x]; }
};

// Appends to `into.dots` rather than overwriting, which lets successive bands build one picture as
// long as they are passed from top to bottom. `data` must hold at least `at + bytes_per_row *
// rows` bytes.
void unpack_rows(const std::string& data, std::size_t at, int bytes_per_row, int rows, int width, Bitmap& into) {
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < width; ++x) {
            const auto byte = static_cast<std::uint8_t>(data[at + static_cast<std::size_t>(y) * bytes_per_row + x / 8]);
            // The leftmost dot is the top bit: x = 10 reads byte 1 shifted right by 5. Padding
            // bits past `width` in the last byte of a row are never looked at.
            into.dots.push_back((byte >> (7 - x % 8)) & 1);
        }
}

// Returns the text up to the next newline and moves `at` just past it, so consecutive calls walk
// through the label. A missing newline throws, which ends the test instead of letting the decoder
// run on with a bad position.
std::string take_line(const std::string& s, std::size_t& at) {
    const std::size_t end = s.find('\n', at);
    if (end == std::string::npos) throw std::runtime_error("unterminated line");
    std::string line = s.substr(at, end - at);
    at = end + 1;
    return line;
}

// Reads one ZPL label as written for a page: fixed header, one hexadecimal line per dot
// row, an empty line, then the print quantity and the end.
Bitmap decode_zpl(const std::string& zpl) {
    std::size_t at = 0;
    // The decoders use EXPECT rather than ASSERT because they return a value, and ASSERT needs a
    // void function. A mismatch is therefore recorded and decoding carries on.
    EXPECT_EQ(take_line(zpl, at), "^XA");
    EXPECT_EQ(take_line(zpl, at), "^CI28");
    Bitmap b;
    const std::string pw = take_line(zpl, at);
    const std::string ll = take_line(zpl, at);
    EXPECT_EQ(pw.substr(0, 3), "^PW");
    EXPECT_EQ(ll.substr(0, 3), "^LL");
    b.width = std::stoi(pw.substr(3));
    b.height = std::stoi(ll.substr(3));
    EXPECT_EQ(take_line(zpl, at), "^LH0,0");
    EXPECT_EQ(take_line(zpl, at), "^FO0,0");
    EXPECT_EQ(zpl.compare(at, 5, "^GFA,"), 0);
    at += 5;
    long long total = 0, total2 = 0;
    int bytes_per_row = 0;
    EXPECT_EQ(std::sscanf(zpl.c_str() + at, "%lld,%lld,%d,", &total, &total2, &bytes_per_row), 3);
    // Steps over the three commas after the numbers just scanned. The first dot row starts right
    // behind the third comma, on the same line, so take_line can read it like the other rows.
    at = zpl.find(',', zpl.find(',', zpl.find(',', at) + 1) + 1) + 1;
    EXPECT_EQ(total, total2);
    // Rounds up to whole bytes: 1727 dots need 216 bytes, which leaves one padding bit per row.
    EXPECT_EQ(bytes_per_row, (b.width + 7) / 8);
    EXPECT_EQ(total, static_cast<long long>(bytes_per_row) * b.height);
    std::string raw;
    for (int y = 0; y < b.height; ++y) {
        const std::string line = take_line(zpl, at);
        EXPECT_EQ(line.size(), static_cast<std::size_t>(bytes_per_row) * 2) << "row " << y;
        // Two digits make one byte, and only upper-case hexadecimal is accepted. The `i + 1` bound
        // keeps a line of odd length from being read past its end.
        for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(line[i])) && !std::islower(line[i]));
            raw += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        }
    }
    // Each row has already consumed its own newline, so the newline at the front of this text is
    // the empty line that closes the graphic data.
    EXPECT_EQ(zpl.substr(at), "\n^PQ1,0,0,Y\n^XZ\n");
    unpack_rows(raw, 0, bytes_per_row, b.height, b.width, b);
    return b;
}

// Low byte first, as the ESC/POS band header and the deflate block lengths need it: 745 is 0x02E9
// and becomes E9 02.
std::string le16(int v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

// Reads one ESC/POS receipt: initialise, GS v 0 bands of equal row width, feed and cut.
// `width` is the dot width (the bands give only bytes per row). Band heights go to `bands`.
Bitmap decode_escpos(const std::string& bytes, int width, std::vector<int>* bands = nullptr) {
    Bitmap b;
    b.width = width;
    EXPECT_EQ(bytes.substr(0, 2), "\x1B\x40");
    std::size_t at = 2;
    // The explicit length keeps the final zero byte, which a plain C string would drop. The same
    // applies to the band header compared in the loop.
    const std::string tail("\x1B\x64\x03\x1D\x56\x42\x00", 7);
    // Stops at the first bytes that are not a band header. Whatever is left must equal the tail
    // exactly, so a damaged header or stray data between bands shows up in the last check.
    while (at + 8 <= bytes.size() && bytes.compare(at, 4, std::string("\x1D\x76\x30\x00", 4)) == 0) {
        const int bpr = static_cast<std::uint8_t>(bytes[at + 4]) | static_cast<std::uint8_t>(bytes[at + 5]) << 8;
        const int rows = static_cast<std::uint8_t>(bytes[at + 6]) | static_cast<std::uint8_t>(bytes[at + 7]) << 8;
        EXPECT_EQ(bpr, (width + 7) / 8);
        at += 8;
        if (bands) bands->push_back(rows);
        unpack_rows(bytes, at, bpr, rows, width, b);
        // The height is known only as the sum of the bands, so it grows along with the dots.
        b.height += rows;
        at += static_cast<std::size_t>(bpr) * rows;
    }
    EXPECT_EQ(bytes.substr(at), tail);
    return b;
}

// A B G R A raster filled by `colour(x, y)` (returns 0xAARRGGBB).
RenderPage raster(int w, int h, const std::function<std::uint32_t(int, int)>& colour) {
    RenderPage page;
    // Raw pixel pages set both flags and fill `pixels`; the picture pages further down set only
    // `is_image` and carry encoded bytes in `image_bytes`.
    page.is_image = page.is_raster = true;
    page.width = w;
    page.height = h;
    page.pixels.resize(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint32_t c = colour(x, y);
            char* p = &page.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = static_cast<char>(c & 0xFF);
            p[1] = static_cast<char>((c >> 8) & 0xFF);
            p[2] = static_cast<char>((c >> 16) & 0xFF);
            p[3] = static_cast<char>(c >> 24);
        }
    return page;
}

// Cells of 64 source pixels in a few grey levels either side of the threshold.
std::uint32_t cells(int x, int y) {
    static const std::uint32_t greys[] = {0xFF000000, 0xFFFFFFFF, 0xFF7F7F7F, 0xFF808080, 0xFF202020, 0xFFE0E0E0};
    // The product term changes the sequence from one row of cells to the next. Pixel (64, 0) gives
    // 7 % 6 = 1, white; pixel (64, 64) gives 11 % 6 = 5, the light grey.
    return greys[(x / 64 * 7 + y / 64 * 3 + (x / 64) * (y / 64)) % 6];
}

bool source_black(std::uint32_t c) {
    const unsigned b = c & 0xFF, g = (c >> 8) & 0xFF, r = (c >> 16) & 0xFF;
    // Integer division truncates before the comparison, and alpha plays no part, so a colour with
    // transparency has to be composited before it is passed in.
    return (g * 587 + r * 299 + b * 114) / 1000 < 128;
}

// Compares every dot whose source neighbourhood (`margin` pixels around the point it
// comes from) is all on one side of the threshold; dots on cell edges are resampled and
// may go either way. Returns the dots compared.
long compare_with_source(const Bitmap& b, int sw, int sh, const std::function<std::uint32_t(int, int)>& colour,
                         int margin) {
    long compared = 0, wrong = 0;
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            // Maps the centre of the dot, not its corner, back to the source. With 2550 pixels on
            // 576 dots, dot 0 comes from pixel 2 (0.5 * 4.43 = 2.2).
            const int sx = static_cast<int>((x + 0.5) * sw / b.width);
            const int sy = static_cast<int>((y + 0.5) * sh / b.height);
            const bool black = source_black(colour(sx, sy));
            bool uniform = true;
            // Samples a 3 by 3 grid spaced `margin` apart, not every pixel in between. A margin of
            // 0 would give a step of 0 and loop forever, hence the fallback to 1.
            for (int dy = -margin; dy <= margin && uniform; dy += margin ? margin : 1)
                for (int dx = -margin; dx <= margin && uniform; dx += margin ? margin : 1) {
                    const int px = std::clamp(sx + dx, 0, sw - 1), py = std::clamp(sy + dy, 0, sh - 1);
                    uniform = source_black(colour(px, py)) == black;
                }
            if (!uniform) continue;
            ++compared;
            // Every wrong dot is counted, but only the first four are printed, so a completely
            // wrong picture does not flood the log.
            if (b.at(x, y) != black && ++wrong < 5) ADD_FAILURE() << "dot " << x << "," << y;
        }
    EXPECT_EQ(wrong, 0);
    return compared;
}

TEST(LabelDetection, NamesAndWidths) {
    struct Case {
        const wchar_t* printer;
        const wchar_t* driver;
        LabelLanguage language;
        int width;
    } cases[] = {
        {L"ZDesigner GK420d", L"", LabelLanguage::Zpl, 576},
        {L"POS-80C", L"Generic / Text Only", LabelLanguage::EscPos, 576},
        {L"Front desk", L"ZDesigner ZD420-203dpi ZPL", LabelLanguage::Zpl, 576},
        {L"POS-58", L"ZDesigner", LabelLanguage::Zpl, 384},  // ZPL wins over ESC/POS
        {L"EPSON TM-T20II Receipt", L"", LabelLanguage::EscPos, 576},
        {L"Kitchen", L"RP58 Series", LabelLanguage::EscPos, 384},  // 58 mm from the driver
        {L"佳博打印机", L"", LabelLanguage::EscPos, 576},
        {L"XP-58", L"Xprinter 58mm", LabelLanguage::EscPos, 384},
        // A generic "... Printer" name is a receipt printer only with a receipt hint.
        {L"POS Printer", L"", LabelLanguage::EscPos, 576},
        {L"Receipt Printer", L"", LabelLanguage::EscPos, 576},
        {L"Office Printer", L"HP Universal Printing PCL 6", LabelLanguage::None, 576},
        {L"Generic PostScript Printer", L"Microsoft PS Class Driver", LabelLanguage::None, 576},
        {L"Brother HL-L2350DW", L"Brother Laser Printer", LabelLanguage::None, 576},
        {L"", L"", LabelLanguage::None, 576},
    };
    // Language and width are checked separately for each pair of names: a printer with no label
    // language still reports 576 dots.
    for (const auto& c : cases) {
        EXPECT_EQ(detect_label_language(c.printer, c.driver), c.language) << wide_to_utf8(c.printer);
        EXPECT_EQ(label_width_dots(c.printer, c.driver), c.width) << wide_to_utf8(c.printer);
    }
}

// A source pixel is 1/300 inch, so 2550 pixels are 215.9 mm, or 1727.2 dots at 8 per mm, rounded
// to 1727. When the limit applies, the height shrinks in proportion: 3300 * 576 / 2550 = 745.4,
// giving 745. A `max` of 0 means no limit.
TEST(LabelTargetSize, DotsFromThreeHundredDpi) {
    struct Case {
        int w, h, dpmm, max;
        int tw, th;
    } cases[] = {
        {2550, 3300, 8, 0, 1727, 2235},  // US Letter, no limit (ZPL)
        {2550, 3300, 8, 576, 576, 745},  // 80 mm receipt
        {2550, 3300, 8, 384, 384, 497},  // 58 mm receipt
        {2550, 3300, 12, 0, 2591, 3353},
        {300, 150, 8, 576, 203, 102},  // under the limit: unchanged
        {1, 1, 8, 0, 1, 1},            // never below one dot
        {20000, 1, 8, 576, 576, 1},
    };
    for (const auto& c : cases) {
        const LabelSize s = label_target_size(c.w, c.h, c.dpmm, c.max);
        EXPECT_EQ(s.width, c.tw) << c.w << "x" << c.h << "@" << c.dpmm << " max " << c.max;
        EXPECT_EQ(s.height, c.th) << c.w << "x" << c.h << "@" << c.dpmm << " max " << c.max;
    }
}

TEST(LabelEncoding, LetterRasterAsZplDecodesToTheSource) {
    const RenderPage page = raster(2550, 3300, cells);
    std::string zpl;
    std::wstring error;
    // The 576 limit is passed here too, yet the label keeps its full 1727 dots: the limit does not
    // narrow ZPL output.
    ASSERT_TRUE(encode_label_page(LabelLanguage::Zpl, page, 8, 576, zpl, &error)) << wide_to_utf8(error);
    EXPECT_EQ(zpl.rfind("^XA\n^CI28\n^PW1727\n^LL2235\n^LH0,0\n^FO0,0\n^GFA,482760,482760,216,", 0), 0u);
    const Bitmap b = decode_zpl(zpl);
    ASSERT_EQ(b.width, 1727);
    ASSERT_EQ(b.height, 2235);
    // Requiring 80 % of the dots to be compared keeps the test from passing because nearly all of
    // them were skipped as edge dots.
    EXPECT_GT(compare_with_source(b, 2550, 3300, cells, 2), 1727L * 2235 * 8 / 10);
}

TEST(LabelEncoding, LetterRasterAsEscPosDecodesToTheSource) {
    const RenderPage page = raster(2550, 3300, cells);
    std::string bytes;
    std::wstring error;
    ASSERT_TRUE(encode_label_page(LabelLanguage::EscPos, page, 8, 576, bytes, &error)) << wide_to_utf8(error);
    EXPECT_EQ(bytes.substr(2, 8), std::string("\x1D\x76\x30\x00", 4) + le16(72) + le16(745));
    std::vector<int> bands;
    const Bitmap b = decode_escpos(bytes, 576, &bands);
    EXPECT_EQ(bands, std::vector<int>{745});
    ASSERT_EQ(b.height, 745);
    // One dot covers about 4.4 source pixels here against 1.5 in the ZPL test, so the margin is
    // wider, more dots fall near cell edges and the required share is lower.
    EXPECT_GT(compare_with_source(b, 2550, 3300, cells, 5), 576L * 745 * 7 / 10);
}

TEST(LabelEncoding, RowBytesBandsAndThreshold) {
    // Reused for all the packing calls below. The exact comparisons hold only if each call
    // replaces the previous contents instead of appending to them.
    std::vector<std::uint8_t> bits;
    const RenderPage black = raster(8, 8, [](int, int) { return 0xFF000000u; });
    EXPECT_EQ(pack_label_bits(black.pixels, 8, 8, 384, 2, bits), 48);
    EXPECT_EQ(bits, std::vector<std::uint8_t>(96, 0xFF));
    EXPECT_EQ(pack_label_bits(black.pixels, 8, 8, 577, 1, bits), 73);
    EXPECT_EQ(bits.back(), 0x80);  // the 577th dot alone, in the top bit
    EXPECT_EQ(bits[71], 0xFF);

    // Exactly 128 is white, 127 black; the per-pixel luminance truncates (127.886 -> 127).
    struct Grey {
        std::uint32_t colour;
        bool black;
    } greys[] = {{0xFF808080, false}, {0xFF7F7F7F, true},  {0xFF80807F, true}, {0x00000000, true},
                 {0x00FFFFFF, false}, {0xFFFF6400, false}, {0xFF0064FF, true}};  // red weighs more than blue
    for (const auto& g : greys) {
        const RenderPage p = raster(3, 3, [&](int, int) { return g.colour; });
        // Three dots per row fill the top three bits, so a black row is 0xE0 and the five padding
        // bits stay clear.
        pack_label_bits(p.pixels, 3, 3, 3, 3, bits);
        EXPECT_EQ(bits, std::vector<std::uint8_t>(3, g.black ? 0xE0 : 0x00)) << std::hex << g.colour;
    }

    // A 2100-row receipt goes out in bands of 1024, 1024 and 52 rows, rows in order.
    const int rows = label_target_size(300, 3100, 8, 576).height;
    ASSERT_EQ(rows, 2100);
    std::string bytes;
    ASSERT_TRUE(encode_label_page(LabelLanguage::EscPos,
                                  raster(300, 3100, [](int, int y) { return y < 1550 ? 0xFF000000u : 0xFFFFFFFFu; }), 8,
                                  576, bytes, nullptr));
    std::vector<int> bands;
    // 300 source pixels come to 203 dots, below the 576 limit. The width must be given because 26
    // bytes per row could hold up to 208 dots.
    const Bitmap b = decode_escpos(bytes, 203, &bands);
    EXPECT_EQ(bands, (std::vector<int>{1024, 1024, 52}));
    // Source row 1550 is the halfway point, so the colour changes between dot rows 1049 and 1050.
    // Both lie inside the second band, which shows that the bands join without a gap or an
    // overlap.
    EXPECT_TRUE(b.at(100, 1049) && !b.at(100, 1050) && b.at(0, 0) && !b.at(202, 2099));
    std::string none;
    append_escpos_raster(bits, 1, 0, none);
    EXPECT_TRUE(none.empty());
}

// A PNG of 8-bit RGBA pixels in stored (uncompressed) deflate blocks.
std::string png_rgba(int w, int h, const std::function<std::uint32_t(int, int)>& argb) {
    auto crc = [](const std::string& s) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (unsigned char ch : s) {
            c ^= ch;
            // The subtraction turns the low bit into a mask of all ones or all zeros, so the
            // polynomial is applied only when that bit is set.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        // The length counts the data alone, while the checksum covers the type and the data.
        return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc(type + data));
    };
    std::string raw;
    for (int y = 0; y < h; ++y) {
        // Each PNG row starts with a filter byte; 0 means the bytes that follow are unfiltered.
        raw += '\0';
        for (int x = 0; x < w; ++x) {
            const std::uint32_t c = argb(x, y);
            raw += {static_cast<char>(c >> 16), static_cast<char>(c >> 8), static_cast<char>(c),
                    static_cast<char>(c >> 24)};
        }
    }
    std::string z = "\x78\x01";
    // A stored block holds at most 65535 bytes. A 300 by 150 picture has 150 * 1201 = 180150 raw
    // bytes and takes three blocks, the last with 49080 bytes and the final flag set. The `at ==
    // 0` test still writes one block for empty input.
    for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        z += static_cast<char>(at + n >= raw.size() ? 1 : 0);
        z += le16(static_cast<int>(n)) + le16(static_cast<int>(~n & 0xFFFF));
        z += raw.substr(at, n);
    }
    // Adler-32 over the uncompressed bytes, as the zlib trailer requires; the sum `a` starts at 1,
    // and `b` goes into the high half.
    std::uint32_t a = 1, b = 0;
    for (unsigned char ch : raw) {
        a = (a + ch) % 65521;
        b = (b + a) % 65521;
    }
    z += be32(b << 16 | a);
    const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

TEST(LabelEncoding, RefusalsLeaveNoOutput) {
    RenderPage text;
    text.text = L"hello";
    RenderPage truncated = raster(10, 10, [](int, int) { return 0xFF000000u; });
    // Ten by ten pixels need 400 bytes, so this page is exactly one byte short.
    truncated.pixels.resize(399);
    RenderPage empty_picture;
    empty_picture.is_image = true;
    RenderPage bad_picture;
    bad_picture.is_image = true;
    // The signature is intact, so the payload is neither empty nor obviously foreign, and the
    // failure has to come from decoding.
    bad_picture.image_bytes = "\x89PNG\r\n\x1A\n damaged";
    const RenderPage ok = raster(10, 10, [](int, int) { return 0xFF000000u; });
    struct Case {
        LabelLanguage language;
        const RenderPage* page;
        int dpmm;
        std::wstring error;  // a prefix
    } cases[] = {
        {LabelLanguage::None, &ok, 8, L"No label language selected."},
        {LabelLanguage::Zpl, &ok, 10, L"Unsupported label head resolution."},
        {LabelLanguage::EscPos, &text, 8, L"The page carries no raster content."},
        {LabelLanguage::Zpl, &truncated, 8, L"The raster content is truncated."},
        {LabelLanguage::Zpl, &empty_picture, 8, L"The picture payload is empty."},
        {LabelLanguage::EscPos, &bad_picture, 8, L"The picture could not be decoded"},
    };
    for (const auto& c : cases) {
        // Starting with old content proves that a refused call clears the output rather than
        // merely leaving it untouched.
        std::string out = "stale";
        std::wstring error;
        EXPECT_FALSE(encode_label_page(c.language, *c.page, c.dpmm, 576, out, &error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << wide_to_utf8(error);
        EXPECT_TRUE(out.empty());
    }
    std::string out;
    // The counterpart to the refusals: 12 dots per mm is accepted where 10 is not, and the error
    // pointer may be null.
    EXPECT_TRUE(encode_label_page(LabelLanguage::Zpl, ok, 12, 0, out, nullptr));
}

// Left half opaque black, right half fully transparent black: over white the right half
// must print as paper.
std::uint32_t half_transparent(int x, int y) {
    if (y >= 60 && y < 90 && x >= 30 && x < 60) return 0xFFFFFFFF;  // a white window in the black
    return x < 150 ? 0xFF000000 : 0x00000000;
}

TEST(LabelEncoding, PicturePagesAreCompositedOverWhite) {
    RenderPage page;
    page.is_image = true;
    page.image_bytes = png_rgba(300, 150, half_transparent);
    for (LabelLanguage language : {LabelLanguage::Zpl, LabelLanguage::EscPos}) {
        std::string out;
        std::wstring error;
        ASSERT_TRUE(encode_label_page(language, page, 8, 576, out, &error)) << wide_to_utf8(error);
        const Bitmap b = language == LabelLanguage::Zpl ? decode_zpl(out) : decode_escpos(out, 203);
        ASSERT_EQ(b.width, 203);
        ASSERT_EQ(b.height, 102);
        // The picture itself decides the source colours, composited over white.
        auto over_white = [](int x, int y) {
            const std::uint32_t c = half_transparent(x, y);
            // The transparent pixels have black colour bytes, so source_black would call them
            // black; replacing them with white gives the expected paper.
            return (c >> 24) ? c : 0xFFFFFFFFu;
        };
        EXPECT_GT(compare_with_source(b, 300, 150, over_white, 4), 203L * 102 * 8 / 10);
    }
    std::string pixels;
    std::wstring error;
    // With both sizes given as 0 the picture comes back at its own 300 by 150 pixels, four bytes
    // each, with alpha set to 0xFF even where the source was transparent.
    ASSERT_TRUE(render_picture_for_label(page, 0, 0, pixels, &error)) << wide_to_utf8(error);
    ASSERT_EQ(pixels.size(), 300u * 150 * 4);
    EXPECT_EQ(pixels.substr((10 * 300 + 250) * 4, 4), "\xFF\xFF\xFF\xFF");  // transparent: white
    EXPECT_EQ(pixels.substr((10 * 300 + 10) * 4, 4), std::string("\0\0\0\xFF", 4));
}

}  // namespace
}  // namespace sg
