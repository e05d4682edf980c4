// PWG and Apple raster documents as the raster pages the page printers print: drawn at the
// page resolution, one at a time, each reserved before it is decoded.
#include "render/raster_document_pages.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "render/fixtures/gs_pwg_pages.h"
#include "render/raster_budget.h"
#include "render/render_engines.h"

namespace sg {
namespace {

struct Pixel {
    int b, g, r, a;
    bool operator==(const Pixel&) const = default;
};

Pixel at(const RenderPage& page, int x, int y) {
    const auto* p = reinterpret_cast<const unsigned char*>(page.pixels.data()) + (std::size_t(y) * page.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

std::string urf_document(std::uint32_t pages, std::uint32_t width, std::uint32_t height, std::uint32_t dpi,
                         std::string_view line) {
    auto be = [](std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (24 - 8 * i));
    };
    std::string f("UNIRAST", 8);
    be(f, pages);
    for (std::uint32_t p = 0; p < pages; ++p) {
        std::string h(12, '\0');
        h[0] = 8;  // sGray
        h[2] = 1;
        be(h, width);
        be(h, height);
        be(h, dpi);
        h.resize(32);
        f += h;
        f += line;
    }
    return f;
}

std::vector<RenderPage> run_all(PageStream& stream, std::wstring& error, bool& ok) {
    std::vector<RenderPage> pages;
    ok = stream.run([&](const RenderPage& p) {
        pages.push_back(p);
        return true;
    }, error);
    return pages;
}

TEST(RasterDocumentPages, DrawnAtThePageResolution) {
    RasterPageHeader h;
    h.colors = 1;
    struct Case {
        const char* what;
        std::uint32_t width, height, dpi;
        int colors;
        std::string samples;
        int out_width, out_height;
        std::vector<Pixel> expected;  // row by row
    };
    const Case cases[] = {
        {"600 dpi gray averaged down", 4, 2, 600, 1, std::string("\x00\xff\x00\x00\xff\x00\x00\x00", 8), 2, 1,
         {{128, 128, 128, 255}, {0, 0, 0, 255}}},
        {"150 dpi RGB repeated up", 1, 1, 150, 3, std::string("\xff\x10\x00", 3), 2, 2,
         {{0, 0x10, 255, 255}, {0, 0x10, 255, 255}, {0, 0x10, 255, 255}, {0, 0x10, 255, 255}}},
        {"300 dpi RGB as it is, B G R A", 2, 1, 300, 3, std::string("\x01\x02\x03\x04\x05\x06", 6), 2, 1,
         {{3, 2, 1, 255}, {6, 5, 4, 255}}},
    };
    for (const Case& c : cases) {
        h.width = c.width;
        h.height = c.height;
        h.x_dpi = h.y_dpi = c.dpi;
        h.colors = c.colors;
        RenderPage page;
        std::wstring error;
        ASSERT_TRUE(raster_samples_to_page(h, c.samples, page, &error)) << c.what;
        EXPECT_TRUE(page.is_raster && page.is_image) << c.what;
        ASSERT_EQ(page.width, c.out_width) << c.what;
        ASSERT_EQ(page.height, c.out_height) << c.what;
        for (int i = 0; i < c.out_width * c.out_height; ++i)
            EXPECT_EQ(at(page, i % c.out_width, i / c.out_width), c.expected[i]) << c.what << " pixel " << i;
    }
}

// Only the pages asked for are drawn, in document order; a damaged page outside them is
// still read past, and ranges past the end select what is there or, selecting nothing, fail.
TEST(RasterDocumentPages, PageRangesPickThePagesDrawn) {
    // Three 1 x 1 gray pages, one shade each: one pixel run of one sample per page.
    std::string doc = urf_document(3, 1, 1, 300, std::string("\x00\x00\x0a", 3));
    const std::size_t page_bytes = 32 + 3;
    doc[8 + 4 + page_bytes + 32 + 2] = '\x14';
    doc[8 + 4 + 2 * page_bytes + 32 + 2] = '\x1e';
    const struct {
        const char* what;
        PageRanges ranges;
        std::vector<int> shades;  // empty: the stream fails
    } cases[] = {
        {"all", {}, {0x0a, 0x14, 0x1e}},
        {"first and last", {{1, 1}, {3, 7}}, {0x0a, 0x1e}},
        {"out of order", {{3, 3}, {1, 1}}, {0x0a, 0x1e}},
        {"middle", {{2, 2}}, {0x14}},
        {"past the end", {{4, 9}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RasterDocumentStream stream(doc, nullptr, c.ranges);
        std::wstring error;
        bool ok = false;
        const std::vector<RenderPage> pages = run_all(stream, error, ok);
        if (c.shades.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, no_selected_page_text(3));
            EXPECT_TRUE(pages.empty());
            continue;
        }
        ASSERT_TRUE(ok) << wide_to_utf8(error);
        ASSERT_EQ(pages.size(), c.shades.size());
        for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(at(pages[i], 0, 0).g, c.shades[i]) << i;
    }
    // Page 2 cut short: the skip checks it as reading would.
    const std::string cut = doc.substr(0, 8 + 4 + page_bytes + 32 + 1);
    RasterDocumentStream stream(cut, nullptr, PageRanges{{1, 1}});
    std::wstring error;
    bool ok = true;
    run_all(stream, error, ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(L"Page 2"), std::wstring::npos) << wide_to_utf8(error);
}

// Ghostscript's pwgraster and appleraster pages: the left half of the first black, a red square on the second
// at 0.5-0.75 inch from the left and up to 0.25 inch from the bottom.
TEST(RasterDocumentPages, GhostscriptPagesAtTheirSizeAndSpots) {
    struct Case {
        const char* what;
        std::string_view file;
        bool color, gray;
    };
    const Case cases[] = {
        {"black_1", testing::kGsPwgBlack1, false, false},
        {"sgray_8", testing::kGsPwgSgray8, false, true},
        {"srgb_8", testing::kGsPwgSrgb8, true, false},
        {"Apple raster W8", testing::kGsUrfSgray8, false, true},
        {"Apple raster SRGB24", testing::kGsUrfSrgb8, true, false},
    };
    for (const Case& c : cases) {
        RasterDocumentStream stream(c.file, nullptr);
        std::wstring error;
        bool ok = false;
        const std::vector<RenderPage> pages = run_all(stream, error, ok);
        ASSERT_TRUE(ok) << c.what << ": " << wide_to_utf8(error);
        ASSERT_EQ(pages.size(), 2u) << c.what;
        for (const RenderPage& p : pages) {  // 1 x 0.5 inch at 300 dpi, from 150 dpi
            EXPECT_EQ(p.width, 300) << c.what;
            EXPECT_EQ(p.height, 150) << c.what;
        }
        const Pixel black{0, 0, 0, 255}, white{255, 255, 255, 255};
        EXPECT_EQ(at(pages[0], 10, 10), black) << c.what;
        EXPECT_EQ(at(pages[0], 140, 140), black) << c.what;
        EXPECT_EQ(at(pages[0], 160, 10), white) << c.what;
        EXPECT_EQ(at(pages[0], 290, 140), white) << c.what;
        EXPECT_EQ(at(pages[1], 100, 100), white) << c.what;
        EXPECT_EQ(at(pages[1], 187, 50), white) << c.what << ": above the square";
        EXPECT_EQ(at(pages[1], 240, 120), white) << c.what << ": right of the square";
        const Pixel inside = at(pages[1], 187, 112);
        if (c.color) {
            EXPECT_EQ(inside, (Pixel{0, 0, 255, 255})) << c.what;
        }
        if (c.gray) {
            EXPECT_EQ(inside.r, inside.b) << c.what;
            EXPECT_GT(inside.r, 20) << c.what << ": red is a mid gray";
            EXPECT_LT(inside.r, 200) << c.what;
        }
        if (!c.color && !c.gray) {  // dithered: some ink in the square
            int ink = 0;
            for (int y = 80; y < 145; ++y)
                for (int x = 155; x < 220; ++x) ink += at(pages[1], x, y) == black;
            EXPECT_GT(ink, 65 * 65 / 10) << c.what;
            EXPECT_LT(ink, 65 * 65 * 9 / 10) << c.what;
        }
    }
}

TEST(RasterDocumentPages, EachPageReservedAndHandedOnBeforeTheNext) {
    RasterBudget budget(1ull << 30, std::chrono::milliseconds(1000));
    RasterJobScope job(budget, {}, {});
    // 3 pages of 600x256 gray at 600 dpi, each one white line repeated: 300x128 at 300 dpi.
    const std::string line("\xff\x80", 2);
    const std::string doc = urf_document(3, 600, 256, 600, line);  // 256 lines from one repeat
    RasterDocumentStream stream(doc, &job);
    std::vector<std::uint64_t> held;
    std::wstring error;
    const bool ok = stream.run([&](const RenderPage& p) {
        held.push_back(job.held_bytes());
        EXPECT_EQ(p.width, 300);
        EXPECT_EQ(p.height, 128);
        EXPECT_EQ(at(p, 299, 127), (Pixel{255, 255, 255, 255}));
        return true;
    }, error);
    ASSERT_TRUE(ok) << wide_to_utf8(error);
    ASSERT_EQ(held.size(), 3u);
    const std::uint64_t need = 600u * 256 + 300u * 128 * 4;  // decoded gray, drawn page
    for (std::uint64_t h : held) {
        EXPECT_GE(h, need);
        EXPECT_LT(h, need * 2);
    }

    // A sink that refuses ends the stream with no error of its own.
    int taken = 0;
    error.clear();
    EXPECT_FALSE(stream.run([&](const RenderPage&) { return ++taken < 2; }, error));
    EXPECT_EQ(taken, 2);
    EXPECT_TRUE(error.empty());
}

TEST(RasterDocumentPages, BrokenOrOversizedPagesFailTheStream) {
    const std::string line("\x00\x80", 2);  // one white line
    std::string broken = urf_document(2, 8, 1, 300, line);
    broken.resize(broken.size() - 1);  // the last page's line cut short
    struct Case {
        const char* what;
        std::string doc;
        std::size_t handed;
        const char* error;
    };
    const Case cases[] = {
        {"second page cut short", broken, 1, "Page 2: the raster data is cut short"},
        // 4000 x 4000 at 72 dpi is 16667 x 16667 at 300: refused before it is decoded.
        {"drawn larger than a page may be", urf_document(1, 4000, 4000, 72, line), 0, "Page 1: The raster page is larger"},
        {"not a raster document", "%PDF-1.4", 0, "no PWG or Apple raster signature"},
    };
    for (const Case& c : cases) {
        RasterDocumentStream stream(c.doc, nullptr);
        std::wstring error;
        bool ok = true;
        EXPECT_EQ(run_all(stream, error, ok).size(), c.handed) << c.what;
        EXPECT_FALSE(ok) << c.what;
        EXPECT_NE(wide_to_utf8(error).find(c.error), std::string::npos) << c.what << ": " << wide_to_utf8(error);
    }
}

TEST(RasterDocumentPages, PreparedPagesReachTheSinkWithoutPixels) {
    const std::string doc = urf_document(2, 8, 1, 300, std::string("\x00\x07\x00", 3));  // black lines
    RasterDocumentStream stream(doc, nullptr);
    std::vector<std::string> made;
    std::wstring error;
    const bool ok = stream.run_prepared(
        [](const char* pixels, std::size_t stride, int width, int height, std::string& out) {
            out = std::to_string(width) + "x" + std::to_string(height) + "/" + std::to_string(stride) + ":" +
                  std::to_string(static_cast<unsigned char>(pixels[0]));
            return true;
        },
        [&](const RenderPage& p) {
            EXPECT_TRUE(p.pixels.empty());
            made.push_back(p.image_bytes);
            return true;
        },
        error);
    ASSERT_TRUE(ok) << wide_to_utf8(error);
    EXPECT_EQ(made, (std::vector<std::string>{"8x1/32:0", "8x1/32:0"}));
}

}  // namespace
}  // namespace sg
