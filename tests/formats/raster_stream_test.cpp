// PWG and Apple raster documents built by hand from their formats: pages decoded one at a
// time, every kind of run, and malformed headers and runs refused with a reason.
#include "formats/raster_stream.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace sg {
namespace {

// Builds small PWG and Apple raster documents byte by byte and compares what the reader makes of
// them with samples worked out by hand. The header helpers write the fields, literal_lines and
// bytes supply the run data, and decode drives the reader until it ends or fails. Tests then look
// at the collected pages, the header values or the error text. The reader must be asked for a page
// header and then for that page's samples, in turn, because the next header is found only after
// the data before it.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    // Most significant byte first: 300 is 0x0000012C and is stored as 00 00 01 2C. The bytes are
    // overwritten in place, so the string must already reach at + 4.
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// The defaults describe a valid 8x4 gray page at 300 dpi, so a test names just the fields it
// changes and a refusal can be traced to them.
struct PwgPage {
    std::uint32_t width = 8, height = 4, dpi = 300;
    std::uint32_t space = 18, bits = 8, colors = 1;
    std::uint32_t bits_per_pixel = 0, bytes_per_line = 0;  // 0: what the rest implies
    std::uint32_t order = 0, total_pages = 0, duplex = 0, tumble = 0;
};

// Offsets count from the start of the page header, without the four signature bytes that stand
// once at the head of the document. Fields not written here stay zero.
std::string pwg_header(const PwgPage& p) {
    std::string h(1796, '\0');
    // The line length below is derived from this value, so overriding bits_per_pixel with 16 gives
    // 16 bytes per line for 8 pixels. The two then agree, and the mismatch left is with bits times
    // colors.
    const std::uint32_t bpp = p.bits_per_pixel ? p.bits_per_pixel : p.bits * p.colors;
    put32(h, 272, p.duplex);
    put32(h, 276, p.dpi);
    put32(h, 280, p.dpi);
    put32(h, 368, p.tumble);
    put32(h, 372, p.width);
    put32(h, 376, p.height);
    put32(h, 384, p.bits);
    put32(h, 388, bpp);
    put32(h, 392, p.bytes_per_line ? p.bytes_per_line : (p.width * bpp + 7) / 8);
    put32(h, 396, p.order);
    put32(h, 400, p.space);
    put32(h, 420, p.colors);
    put32(h, 452, p.total_pages);
    return h;
}

std::string urf_header(int bpp, int space, std::uint32_t width, std::uint32_t height, std::uint32_t dpi = 300,
                       int duplex = 1) {
    std::string h(32, '\0');
    h[0] = static_cast<char>(bpp);
    h[1] = static_cast<char>(space);
    h[2] = static_cast<char>(duplex);
    h[3] = 4;
    put32(h, 12, width);
    put32(h, 16, height);
    put32(h, 20, dpi);
    return h;
}

std::string urf_file(std::uint32_t pages) {
    // The explicit length of 8 takes in the terminating NUL after the seven letters. The page
    // count follows at offset 8, which is why the string grows to 12 before put32 writes there.
    std::string f("UNIRAST", 8);
    f.resize(12);
    put32(f, 8, pages);
    return f;
}

// Each line sent whole as literal runs of up to 128 pixels (`unit` bytes each).
std::string literal_lines(const std::string& raw, std::size_t line_bytes, std::size_t unit) {
    std::string out;
    for (std::size_t at = 0; at < raw.size(); at += line_bytes) {
        // The line repeat byte holds the number of extra copies, so 0 means the line appears once.
        out += '\0';
        for (std::size_t x = 0; x < line_bytes; x += 128 * unit) {
            const std::size_t n = std::min<std::size_t>(128, (line_bytes - x) / unit);
            // A literal of n pixels is coded as 257 - n: 8 pixels give 249 and 128 give 129. For n
            // = 1 the result 256 wraps to 0, which is a repeat run of one pixel; that is also
            // followed by a single pixel, so the data stays valid.
            out += static_cast<char>(257 - n);
            out.append(raw, at + x, n * unit);
        }
    }
    return out;
}

// Takes ints so that values above 127 can be listed without a narrowing error, and zero bytes are
// kept, where a plain string literal would end at the first one.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int v : list) s += static_cast<char>(v);
    return s;
}

// After a failure, headers and pages still hold the pages completed before it; ok is set when the
// reader reports the end of the document.
struct Decoded {
    std::vector<RasterPageHeader> headers;
    std::vector<std::string> pages;
    std::wstring error;
    bool ok = false;
};

Decoded decode(std::string_view file, const RasterStreamLimits& limits = {}) {
    Decoded d;
    RasterStreamReader reader(file, limits);
    for (;;) {
        RasterPageHeader h;
        const auto next = reader.next_page(h, &d.error);
        if (next != RasterStreamReader::Next::Page) {
            // End and Error both leave the loop here, and only End counts as success.
            d.ok = next == RasterStreamReader::Next::End;
            return d;
        }
        std::string samples;
        // Returning before the header is stored keeps headers and pages the same length, so an
        // index means the same page in both.
        if (!reader.read_page(samples, &d.error)) return d;
        d.headers.push_back(h);
        d.pages.push_back(std::move(samples));
    }
}

TEST(RasterStream, PwgGrayAndRgbPagesWithEveryRun) {
    // Page 1, 8x4 sGray: a line repeated twice made of a run of 3, a literal of 2 and a
    // run of 3; then a line of one run; then a line blanked by 128 after 2 pixels.
    std::string file = "RaS2" + pwg_header({});
    // The leading 1 gives two lines. A run byte n up to 127 repeats one pixel n + 1 times, so 2
    // gives three pixels, while 255 announces 257 - 255 = 2 literal ones: 3 + 2 + 3 fills the
    // width of 8.
    file += bytes({1, 2, 0x10, 255, 0x20, 0x30, 2, 0x40});
    file += bytes({0, 7, 0x55});
    file += bytes({0, 1, 0x00, 128});
    // Page 2, 8x4 sRGB, duplex: every line literal.
    std::string rgb;
    // The values wrap past 255, yet all 96 bytes differ because 3 is odd, so a sample put in the
    // wrong place shows up in the comparison.
    for (int i = 0; i < 8 * 4 * 3; ++i) rgb += static_cast<char>(i * 3);
    PwgPage color{.space = 19, .colors = 3, .duplex = 1, .tumble = 1};
    // The second page starts directly with its header; the signature is not repeated.
    file += pwg_header(color) + literal_lines(rgb, 24, 3);

    const Decoded d = decode(file);
    ASSERT_TRUE(d.ok) << wide_to_utf8(d.error);
    ASSERT_EQ(d.pages.size(), 2u);
    const std::string line1 = bytes({0x10, 0x10, 0x10, 0x20, 0x30, 0x40, 0x40, 0x40});
    EXPECT_EQ(d.pages[0], line1 + line1 + std::string(8, '\x55') + bytes({0, 0}) + std::string(6, '\xff'));
    EXPECT_EQ(d.headers[0].decoded_channels(), 1);
    EXPECT_EQ(d.headers[0].x_dpi, 300u);
    EXPECT_FALSE(d.headers[0].duplex);
    EXPECT_EQ(d.pages[1], rgb);
    EXPECT_EQ(d.headers[1].decoded_channels(), 3);
    EXPECT_TRUE(d.headers[1].duplex && d.headers[1].tumble);
}

TEST(RasterStream, AppleRasterGrayAndRgbPages) {
    std::string file = urf_file(2);
    file += urf_header(8, 0, 8, 4, 600, 3);
    // 3 repeats the line for all four rows, 0 gives one pixel of 0x11, 254 gives three literal
    // pixels, and 128 fills the remaining four with white.
    file += bytes({3, 0, 0x11, 254, 0x22, 0x33, 0x44, 128});  // 4 lines: 11 22 33 44 then white
    file += urf_header(24, 1, 2, 2);
    file += bytes({0, 1, 0xff, 0, 0});          // two red pixels
    file += bytes({0, 255, 1, 2, 3, 4, 5, 6});  // two literal pixels

    const Decoded d = decode(file);
    ASSERT_TRUE(d.ok) << wide_to_utf8(d.error);
    ASSERT_EQ(d.pages.size(), 2u);
    const std::string line = bytes({0x11, 0x22, 0x33, 0x44}) + std::string(4, '\xff');
    EXPECT_EQ(d.pages[0], line + line + line + line);
    EXPECT_EQ(d.headers[0].x_dpi, 600u);
    EXPECT_TRUE(d.headers[0].duplex);
    EXPECT_FALSE(d.headers[0].tumble);
    EXPECT_EQ(d.pages[1], bytes({0xff, 0, 0, 0xff, 0, 0, 1, 2, 3, 4, 5, 6}));
    // A page count of 0 is read to the end of the data.
    file.replace(8, 4, std::string(4, '\0'));
    EXPECT_EQ(decode(file).pages.size(), 2u);
}

TEST(RasterStream, EveryColourSpaceToGrayOrRgb) {
    struct Case {
        const char* what;
        PwgPage page;
        std::string raw;  // one line of 2 pixels as stored
        std::string decoded;
    };
    // The same byte 0x80 decodes to opposite pixels in black_1 and sgray_1. In the CMYK row the
    // second pixel is 0, 100, 0, 50: each channel is 255 less its ink less black, giving 205, 105,
    // 205.
    const Case cases[] = {
        {"black_1: set bits are ink", {.width = 2, .space = 3, .bits = 1}, bytes({0x80}), bytes({0, 255})},
        {"sgray_1: set bits are white", {.width = 2, .bits = 1}, bytes({0x80}), bytes({255, 0})},
        {"black_8", {.width = 2, .space = 3}, bytes({0, 200}), bytes({255, 55})},
        {"sgray_16: the high byte", {.width = 2, .bits = 16}, bytes({0x12, 0x34, 0xfe, 0xdc}), bytes({0x12, 0xfe})},
        {"srgb_16", {.width = 2, .space = 19, .bits = 16, .colors = 3},
         bytes({1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}), bytes({1, 2, 3, 4, 5, 6})},
        {"adobe-rgb_8", {.width = 2, .space = 20, .colors = 3}, bytes({1, 2, 3, 4, 5, 6}), bytes({1, 2, 3, 4, 5, 6})},
        {"cmyk_8: ink taken from white", {.width = 2, .space = 6, .colors = 4},
         bytes({255, 0, 0, 0, 0, 100, 0, 50}), bytes({0, 255, 255, 205, 105, 205})},
    };
    for (const Case& c : cases) {
        PwgPage page = c.page;
        // Each raw string is a single line, so the default height of 4 would leave the page short
        // of data.
        page.height = 1;
        // One-bit pixels give 1 * 1 / 8 = 0, which would make literal_lines divide by zero; they
        // are sent in whole bytes instead. Four 8-bit colours give a unit of 4.
        const std::size_t unit = std::max<std::size_t>(1, page.bits * page.colors / 8);
        const Decoded d = decode("RaS2" + pwg_header(page) + literal_lines(c.raw, c.raw.size(), unit));
        ASSERT_TRUE(d.ok) << c.what << ": " << wide_to_utf8(d.error);
        EXPECT_EQ(d.pages.at(0), c.decoded) << c.what;
    }
}

TEST(RasterStream, MalformedDocumentsAreRefusedWithTheirReason) {
    const std::string gray = "RaS2" + pwg_header({});
    const std::string one_line = bytes({3, 7, 0});  // all 4 lines of the 8x4 page
    RasterStreamLimits two_pages;
    two_pages.max_pages = 2;
    struct Case {
        const char* what;
        std::string file;
        const char* error;
        RasterStreamLimits limits = {};
    };
    // The run rows overshoot by small counts: 8 codes 9 pixels on a line of 8, and a repeat byte
    // of 4 codes 5 lines on a page of 4. In the cut-short rows 250 promises 7 literal pixels, with
    // none or two following.
    const Case cases[] = {
        {"no signature", "RaS3" + pwg_header({}), "signature"},
        {"no pages", "RaS2", "no pages"},
        {"header cut short", gray.substr(0, 900), "cut short in the header of page 1"},
        // Refused from the header alone: no data follows it, and nothing is allocated.
        {"100000 x 100000 pixels", "RaS2" + pwg_header({.width = 100000, .height = 100000}), "larger than"},
        {"no rows", "RaS2" + pwg_header({.height = 0}), "no pixels"},
        {"50 dpi", "RaS2" + pwg_header({.dpi = 50}), "resolution 50x50"},
        {"4800 dpi", "RaS2" + pwg_header({.dpi = 4800}), "outside 72-1200"},
        {"bytes per line", "RaS2" + pwg_header({.bytes_per_line = 9}), "bytes per line"},
        {"bits per pixel", "RaS2" + pwg_header({.bits_per_pixel = 16}), "bits per pixel"},
        {"banded colour order", "RaS2" + pwg_header({.order = 1}), "chunky"},
        {"CIE Lab", "RaS2" + pwg_header({.space = 16, .colors = 3}), "colour space 16"},
        {"colours of the space", "RaS2" + pwg_header({.space = 19}), "declares 1 colours"},
        {"2 bits per colour", "RaS2" + pwg_header({.bits = 2}), "2 bits per colour"},
        {"1-bit RGB", "RaS2" + pwg_header({.space = 19, .bits = 1, .colors = 3}), "1 bits per colour"},
        {"declares 5000 pages", "RaS2" + pwg_header({.total_pages = 5000}) + one_line, "declares 5000 pages"},
        {"run past the line", gray + bytes({3, 8, 0}), "page 1: a pixel run runs past the end of the line"},
        {"literal past the line", gray + bytes({3, 6, 0, 129}), "pixel run runs past"},
        {"line repeat past the page", gray + bytes({4, 7, 0}), "line repeat runs past the end of the page"},
        {"data cut short", gray + bytes({0, 7, 0, 0, 250}), "cut short"},
        {"literal cut short", gray + bytes({3, 250, 1, 2}), "cut short"},
        {"second page cut short", gray + one_line + "RaS2", "header of page 2"},
        {"second page broken", gray + one_line + pwg_header({.dpi = 50}), "page 2: the raster page's resolution"},
        {"more pages than allowed", gray + one_line + pwg_header({}) + one_line + pwg_header({}) + one_line,
         "more than 2 pages", two_pages},
        {"URF file header cut short", std::string("UNIRAST\0\0", 9), "file header"},
        {"URF declares 5000 pages", urf_file(5000), "declares 5000 pages"},
        {"URF fewer pages than declared", urf_file(2) + urf_header(8, 0, 8, 1) + bytes({0, 7, 0}), "page 2"},
        {"URF bits of the colour space", urf_file(1) + urf_header(8, 1, 8, 1), "8 bits per pixel"},
        {"URF CIE Lab", urf_file(1) + urf_header(24, 2, 8, 1), "colour space 2"},
        {"URF 100000 x 100000", urf_file(1) + urf_header(24, 1, 100000, 100000), "larger than"},
        {"URF run past the line", urf_file(1) + urf_header(24, 1, 2, 1) + bytes({0, 2, 1, 2, 3}), "past the end"},
    };
    for (const Case& c : cases) {
        const Decoded d = decode(c.file, c.limits);
        EXPECT_FALSE(d.ok) << c.what;
        // Both texts are lowered, so a fragment matches wherever it stands in the message, even at
        // a capitalised start.
        EXPECT_NE(to_lower_ascii(wide_to_utf8(d.error)).find(to_lower_ascii(c.error)), std::string::npos)
            << c.what << ": " << wide_to_utf8(d.error);
    }
}

TEST(RasterStream, AReaderThatFailedStaysFailed) {
    // A complete, valid page follows the broken one, so a reader that carried on would have
    // something to find.
    const std::string file = "RaS2" + pwg_header({}) + bytes({3, 8, 0}) + pwg_header({}) + bytes({3, 7, 0});
    RasterStreamReader reader(file);
    RasterPageHeader h;
    std::wstring error;
    ASSERT_EQ(reader.next_page(h, &error), RasterStreamReader::Next::Page);
    std::string samples;
    EXPECT_FALSE(reader.read_page(samples, &error));
    EXPECT_EQ(reader.next_page(h, &error), RasterStreamReader::Next::Error) << "no resync after a broken page";
    // A page whose data is skipped cannot be followed either: its end is not known.
    const std::string one_page = "RaS2" + pwg_header({}) + bytes({3, 7, 0});
    RasterStreamReader skipping(one_page);
    ASSERT_EQ(skipping.next_page(h, &error), RasterStreamReader::Next::Page);
    // No read_page came between the two calls, so the reader still stands before the first page's
    // data and must report an error, not the end.
    EXPECT_EQ(skipping.next_page(h, &error), RasterStreamReader::Next::Error);
}

// Every type a printer advertises decodes: a one-line page of each.
TEST(RasterStream, AdvertisedTypesAreTheOnesDecoded) {
    const RasterDocumentSupport mono = raster_document_support(false, false);
    const RasterDocumentSupport color = raster_document_support(true, true);
    for (const auto& t : color.pwg_types) {
        // The type is split at its first underscore: srgb_8 gives the space srgb and 8 bits. A
        // gray type matches none of the names below and keeps the default space and single colour.
        const std::string space = t.substr(0, t.find('_'));
        const auto bits = static_cast<std::uint32_t>(std::stoul(t.substr(t.find('_') + 1)));
        PwgPage p{.width = 2, .height = 1, .bits = bits};
        if (space == "black") p.space = 3;
        // The comma joins both assignments into one statement, so the colour count changes only
        // together with the space.
        if (space == "srgb") p.space = 19, p.colors = 3;
        if (space == "adobe-rgb") p.space = 20, p.colors = 3;
        if (space == "cmyk") p.space = 6, p.colors = 4;
        // One line filled with white from its first pixel is valid for any pixel size, so the same
        // two bytes serve every type.
        const Decoded d = decode("RaS2" + pwg_header(p) + bytes({0, 128}));
        EXPECT_TRUE(d.ok) << t << ": " << wide_to_utf8(d.error);
        const bool in_mono = std::find(mono.pwg_types.begin(), mono.pwg_types.end(), t) != mono.pwg_types.end();
        // The list without colour must hold exactly those of these types that have one colour per
        // pixel.
        EXPECT_EQ(in_mono, p.colors == 1) << t;
    }
    for (const auto& u : color.urf) {
        int bpp = 0, space = 0;
        // Entries that name no pixel format, such as DM1 or RS300-600, have no page to decode and
        // are skipped.
        if (u == "W8") bpp = 8, space = 0;
        else if (u == "SRGB24") bpp = 24, space = 1;
        else continue;
        EXPECT_TRUE(decode(urf_file(1) + urf_header(bpp, space, 2, 1) + bytes({0, 128})).ok) << u;
    }
    const auto has = [](const std::vector<std::string>& v, const char* s) { return std::find(v.begin(), v.end(), s) != v.end(); };
    EXPECT_FALSE(has(mono.urf, "SRGB24"));
    EXPECT_TRUE(has(color.urf, "DM1") && !has(mono.urf, "DM1"));
    EXPECT_TRUE(has(mono.urf, "V1.4") && has(mono.urf, "RS300-600"));
    EXPECT_EQ(mono.resolutions, (std::vector<std::uint32_t>{300, 600}));
}

}  // namespace
}  // namespace sg
