// The one picture decoder of each system: label pictures and printed pages read the same
// files, every format the pipeline prints.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text.h"
#include "formats/render_document.h"
#include "render/backend/label_picture.h"
#include "support/picture_fixtures.h"

#ifdef _WIN32
#include "render/backend/win32/gdi_draw_win32.h"
#else
#include "render/backend/page_printer.h"
#include "render/render_trace.h"
#include "support/fake_spooler.h"
#endif

namespace sg {
namespace {

// One file of each format, and the colour it has at one pixel (B, G, R).
struct Fixture {
    const char* what;
    std::string file;
    int width, height;
    int x, y;
    int b, g, r;
    int tolerance;  // JPEG is lossy
};

std::vector<Fixture> fixtures() {
    // make_tiff: R G B bytes i * 13 in order; pixel (2, 1) starts at byte 24.
    const int t = 24 * 13;
    return {
        // make_png colour 2: row y, byte i is i * 7 + y * 3; pixel (2, 1) is bytes 6 to 8.
        {"PNG", testing::make_png(6, 4, 2, 8), 6, 4, 2, 1, 59, 52, 45, 0},
        {"JPEG", testing::small_jpeg(), 8, 8, 1, 1, 30, 40, 200, 24},
        {"JPEG, right half", testing::small_jpeg(), 8, 8, 6, 6, 200, 40, 30, 24},
        // make_bmp: B = x, G = the stored row (bottom-up), R = 0x40.
        {"BMP", testing::make_bmp(6, 4), 6, 4, 2, 1, 2, 2, 0x40, 0},
        // make_gif: black where x + y is even, white where it is odd.
        {"GIF", testing::make_gif(6, 4), 6, 4, 2, 1, 255, 255, 255, 0},
        {"GIF, black pixel", testing::make_gif(6, 4), 6, 4, 1, 1, 0, 0, 0, 0},
        {"TIFF little endian", testing::make_tiff(6, 4), 6, 4, 2, 1, (t + 26) & 0xFF, (t + 13) & 0xFF, t & 0xFF, 0},
        {"TIFF big endian", testing::make_tiff(6, 4, true), 6, 4, 2, 1, (t + 26) & 0xFF, (t + 13) & 0xFF, t & 0xFF, 0},
    };
}

RenderPage picture_page(const std::string& bytes) {
    RenderPage p;
    p.is_image = true;
    p.image_bytes = bytes;
    return p;
}

#ifdef _WIN32
// The page path onto a white bitmap of our own: whether it drew and changed any pixel.
::testing::AssertionResult page_path_draws(const std::string& file) {
    using namespace Gdiplus;
    using gdiplus::api;
    constexpr int kSide = 300;
    std::vector<std::uint8_t> pixels(kSide * kSide * 4, 0xFF);
    gdiplus::Image target;
    GpBitmap* bitmap = nullptr;
    if (api().CreateBitmapFromScan0(kSide, kSide, kSide * 4, PixelFormat32bppARGB, pixels.data(), &bitmap) != Ok)
        return ::testing::AssertionFailure() << "no bitmap";
    target = gdiplus::Image(bitmap);
    gdiplus::Graphics graphics;
    if (api().GetImageGraphicsContext(target.get(), graphics.out()) != Ok)
        return ::testing::AssertionFailure() << "no graphics";
    DeviceCaps caps;
    caps.logpixels_x = caps.logpixels_y = 300;
    caps.horzres = caps.vertres = caps.physical_width = caps.physical_height = kSide;
    const bool drawn =
        draw_picture_page(graphics.get(), nullptr, picture_page(file), RenderOptions{}, page_geometry_from_caps(caps));
    api().Flush(graphics.get(), FlushIntentionSync);
    graphics.reset();
    if (!drawn) return ::testing::AssertionFailure() << "draw_picture_page failed";
    for (std::uint8_t v : pixels)
        if (v != 0xFF) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "nothing was drawn";
}
#else
::testing::AssertionResult page_path_draws(const std::string& file) {
    testing::FakeSpooler spooler;
    spooler.add_printer(L"Q");
    RenderTrace trace;
    const GdiRenderResult r = print_pages_gdi({picture_page(file)}, L"Q", RenderOptions{}, &spooler, trace);
    if (!r.ok) return ::testing::AssertionFailure() << wide_to_utf8(r.error);
    if (r.pages != 1 || spooler.documents().size() != 1 || !spooler.documents()[0].ended)
        return ::testing::AssertionFailure() << "not one whole page";
    if (spooler.documents()[0].bytes.find("/Subtype /Image") == std::string::npos)
        return ::testing::AssertionFailure() << "no picture in the document";
    return ::testing::AssertionSuccess();
}
#endif

class PictureDecoderTest : public ::testing::Test {
protected:
#ifdef _WIN32
    void SetUp() override {
        std::wstring report;
        ASSERT_TRUE(gdiplus::start(&report)) << wide_to_utf8(report);
    }
    void TearDown() override { gdiplus::stop(); }
#endif
};

TEST_F(PictureDecoderTest, LabelAndPagePathsReadEveryFormat) {
    for (const Fixture& f : fixtures()) {
        int width = 0, height = 0;
        std::wstring error;
        std::string pixels;
        ASSERT_TRUE(draw_label_picture(f.file, width, height, pixels, &error)) << f.what << ": " << wide_to_utf8(error);
        ASSERT_EQ(width, f.width) << f.what;
        ASSERT_EQ(height, f.height) << f.what;
        ASSERT_EQ(pixels.size(), static_cast<std::size_t>(width) * height * 4) << f.what;
        const auto* px = reinterpret_cast<const std::uint8_t*>(pixels.data()) + (f.y * width + f.x) * 4;
        EXPECT_LE(std::abs(px[0] - f.b), f.tolerance) << f.what << ": blue " << int{px[0]};
        EXPECT_LE(std::abs(px[1] - f.g), f.tolerance) << f.what << ": green " << int{px[1]};
        EXPECT_LE(std::abs(px[2] - f.r), f.tolerance) << f.what << ": red " << int{px[2]};
        EXPECT_EQ(px[3], 255) << f.what;

        EXPECT_TRUE(page_path_draws(f.file)) << f.what;
    }
}

// The decoder takes what the checks pass and nothing else, on both paths alike.
TEST_F(PictureDecoderTest, BothPathsRefuseWhatTheChecksRefuse) {
    const std::string refused[] = {
        testing::png_header(8193, 8192) + std::string(64, '\0'),  // more pixels than a picture may have
        testing::make_png(1, 1, 6, 8, false, 1u << 20),           // unpacks to more than 1 x 1 needs
        testing::make_tiff(4, 4).substr(0, 40),                   // its header cut short
        std::string("\xFF\xD8\x00\x10JFIF", 8),                   // not a picture signature
    };
    for (const std::string& file : refused) {
        int width = 0, height = 0;
        std::wstring error;
        std::string pixels;
        EXPECT_FALSE(draw_label_picture(file, width, height, pixels, &error)) << file.size() << " bytes";
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(page_path_draws(file)) << file.size() << " bytes";
    }
}

}  // namespace
}  // namespace sg
