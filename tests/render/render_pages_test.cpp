/*
 * Checks how a job's bytes become pages to print: text is decoded to wide characters, cut at form
 * feeds and wrapped one page per piece, while a picture becomes a single page. The tests take the
 * decoding and the splitting alone first, then the builder for each payload kind. The builder test
 * reuses one page vector and one error string throughout, so its calls depend on what earlier ones
 * left behind.
 */
#include "render/render_pages.h"
#include "render/render_engines.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace sg {
namespace {

TEST(DecodeTextPayload, ByteOrderMarksAndUtf8) {
    struct Case {
        // Lengths are passed explicitly because a zero byte would otherwise end the string. Some
        // literals are split after the mark, since an A directly behind \xFE would be read as
        // another hex digit.
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {std::string("\xFF\xFE"
                     "A\0B",
                     5),
         L"A"},  // odd trailing byte ignored
        {std::string("\xFF\xFE"
                     "A\0",
                     4),
         L"A"},
        {std::string("\xFF\xFE"
                     "A",
                     3),
         L""},
        {std::string("\xFF\xFE", 2), L""},
        {std::string("\xFE\xFF\x00"
                     "A\x4E\x2D",
                     6),
         L"A\u4E2D"},
        {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), L"\U0001F600"},  // surrogate pair
        {"\xEF\xBB\xBFhi", L"\uFEFFhi"},                              // UTF-8 mark kept
        {"caf\xC3\xA9 \xE4\xB8\xAD", L"caf\u00E9 \u4E2D"},
        {"a\xFFz", L"a\uFFFDz"},  // ill-formed: replacement
        {"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_text_payload(c.bytes), c.text) << wide_to_utf8(c.text);
}

// n form feeds give n + 1 pieces, so a feed at the very end leaves an empty last piece. Line ends
// stay in their piece.
TEST(SplitTextPages, FormFeedsSeparatePieces) {
    EXPECT_EQ(split_text_pages(L"a\fb"), (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_EQ(split_text_pages(L"one\n\ftwo\n\f"), (std::vector<std::wstring>{L"one\n", L"two\n", L""}));
    EXPECT_EQ(split_text_pages(L""), (std::vector<std::wstring>{L""}));
    EXPECT_EQ(split_text_pages(L"\f"), (std::vector<std::wstring>{L"", L""}));
    EXPECT_EQ(split_text_pages(L"x\r\ny"), (std::vector<std::wstring>{L"x\r\ny"}));
}

TEST(BuildRenderPages, ByKind) {
    // Starts with three pages so that the empty check after a failed call proves that old content
    // was cleared.
    std::vector<RenderPage> pages(3);
    std::wstring error = L"untouched";
    EXPECT_FALSE(build_render_pages("x", PayloadKind::Text, nullptr, &error));
    EXPECT_EQ(error, L"untouched");

    EXPECT_FALSE(build_render_pages("", PayloadKind::Text, &pages, &error));
    EXPECT_EQ(error, L"The print job carried no data.");
    EXPECT_TRUE(pages.empty());

    EXPECT_FALSE(build_render_pages("\x1B@", PayloadKind::Other, &pages, &error));
    EXPECT_EQ(error, L"Unsupported payload for the render path.");

    // Only the signature is intact: building succeeds because the bytes are passed on undecoded.
    const std::string png = "\x89PNG\r\n\x1A\n damaged";
    ASSERT_TRUE(build_render_pages(png, PayloadKind::Image, &pages, &error));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(pages[0].is_image);
    EXPECT_FALSE(pages[0].is_raster);
    EXPECT_EQ(pages[0].image_bytes, png);

    ASSERT_TRUE(build_render_pages("line one\n\fline two\n\f", PayloadKind::Text, &pages, &error));
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].text, L"line one\n");
    EXPECT_EQ(pages[1].text, L"line two\n");
    EXPECT_EQ(pages[2].text, L"");
    for (const auto& p : pages) EXPECT_FALSE(p.is_image);

    // Every piece prints at least one page: past the page bound nothing is made.
    std::string utf16_feeds = "\xFF\xFE";
    // Each feed is two bytes here, so the bound must hold for decoded characters too.
    for (unsigned i = 0; i < kMaxJobPages; ++i) utf16_feeds += std::string("\x0C\0", 2);
    struct Bound {
        std::string payload;
        // kMaxJobPages - 1 feeds make exactly kMaxJobPages pages; one more feed is over the bound.
        bool ok;
    } bounds[] = {
        {std::string(kMaxJobPages - 1, '\f'), true},
        {std::string(kMaxJobPages, '\f'), false},
        {std::string(1 << 20, '\f'), false},
        {utf16_feeds, false},
    };
    for (const Bound& b : bounds) {
        // Cleared because the passing case compares it with an empty text, and a message from an
        // earlier call would fail that.
        error.clear();
        EXPECT_EQ(build_render_pages(b.payload, PayloadKind::Text, &pages, &error), b.ok) << b.payload.size();
        EXPECT_EQ(pages.size(), b.ok ? kMaxJobPages : 0u) << b.payload.size();
        EXPECT_EQ(error, b.ok ? L"" : too_many_pages_text()) << b.payload.size();
    }

    // A PDF the rasteriser refuses (none on Windows yet; a broken file for Poppler) fails with its reason.
    EXPECT_FALSE(build_render_pages("%PDF-1.4", PayloadKind::Pdf, &pages, &error));
    std::vector<PdfRasterPage> rasters;
    std::wstring reason;
    // Asking the rasteriser directly supplies the expected reason, so the test needs no wording
    // that differs by platform.
    EXPECT_FALSE(rasterise_pdf("%PDF-1.4", kRasterPageDpi, rasters, &reason));
    EXPECT_EQ(error, reason);
    EXPECT_TRUE(pages.empty());
}

}  // namespace
}  // namespace sg
