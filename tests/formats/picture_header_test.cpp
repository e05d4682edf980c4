// Picture headers: sizes read without decoding, and pictures refused before any decoder
// allocates for them.
#include "formats/picture_header.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "render/backend/label_picture.h"
#include "support/picture_fixtures.h"

namespace sg {
namespace {

using namespace testing;

TEST(PictureHeader, SizeAndSamplesOfEveryFormat) {
    struct Case {
        const char* what;
        std::string file;
        PictureFormat format;
        std::uint32_t width, height;
        int bits, channels;
        bool interlaced;
    };
    const Case cases[] = {
        {"PNG RGBA", make_png(33, 17, 6, 8), PictureFormat::Png, 33, 17, 8, 4, false},
        {"PNG 16-bit grey, Adam7", make_png(9, 5, 0, 16, true), PictureFormat::Png, 9, 5, 16, 1, true},
        {"PNG palette", make_png(3, 2, 3, 4), PictureFormat::Png, 3, 2, 4, 1, false},
        {"baseline JPEG", jpeg_header(640, 480), PictureFormat::Jpeg, 640, 480, 8, 3, false},
        {"progressive JPEG, grey", jpeg_header(7, 65535, 1, true), PictureFormat::Jpeg, 7, 65535, 8, 1, true},
        {"BMP", make_bmp(5, 3), PictureFormat::Bmp, 5, 3, 8, 3, false},
        {"GIF", make_gif(12, 4), PictureFormat::Gif, 12, 4, 8, 1, false},
        {"TIFF little endian", make_tiff(6, 4), PictureFormat::Tiff, 6, 4, 8, 3, false},
        {"TIFF big endian", make_tiff(6, 4, true), PictureFormat::Tiff, 6, 4, 8, 3, false},
    };
    for (const Case& c : cases) {
        PictureHeader h;
        ASSERT_TRUE(read_picture_header(c.file, h)) << c.what;
        EXPECT_EQ(h.format, c.format) << c.what;
        EXPECT_EQ(h.width, c.width) << c.what;
        EXPECT_EQ(h.height, c.height) << c.what;
        EXPECT_EQ(h.bits, c.bits) << c.what;
        EXPECT_EQ(h.channels, c.channels) << c.what;
        EXPECT_EQ(h.interlaced, c.interlaced) << c.what;
        std::wstring error;
        EXPECT_TRUE(check_picture(c.file, h, &error)) << c.what << ": " << wide_to_utf8(error);
    }
    PictureHeader tiff;
    ASSERT_TRUE(read_picture_header(make_tiff(6, 4), tiff));
    EXPECT_EQ(tiff.block_bytes, 6u * 4 * 3) << "one strip of the whole picture";
}

TEST(PictureHeader, CutOrInvalidHeadersAreNotRead) {
    const std::string png = make_png(4, 4, 6, 8);
    const std::string cases[] = {
        png.substr(0, 20),                          // IHDR cut short
        png_header(0, 4),                           // no columns
        png_header(4, 4, 5, 8),                     // no such colour type
        png_header(4, 4, 3, 16),                    // a 16-bit palette
        png_header(0x80000000u, 1),                 // wider than any decoder takes
        jpeg_header(8, 0),                          // rows told later (DNL): no decoder here reads it
        std::string("\xFF\xD8\xFF\xDA\0\x02", 6),  // scan before any frame
        make_bmp(4, 4).substr(0, 20),
        "GIF89a\x04",
        make_tiff(4, 4).substr(0, 40),              // entries cut short
        std::string("II*\0\x08\0\0\0\0\0", 10),     // no entries: no size
        "not a picture",
    };
    for (const std::string& c : cases) {
        PictureHeader h;
        EXPECT_FALSE(read_picture_header(c, h)) << c.size() << " bytes";
        std::wstring error;
        EXPECT_FALSE(check_picture(c, h, &error));
        EXPECT_EQ(error, L"The picture could not be decoded (unreadable header).");
    }
}

// A header declaring more pixels than allowed is refused from the header alone, by the
// budget's sizing and by this system's decoder (GDI+ never sees it on Windows).
TEST(PictureHeader, MorePixelsThanTheCapAreRefusedBeforeDecoding) {
    struct Case {
        const char* what;
        std::string file;
        const wchar_t* error;
    };
    const wchar_t* const big = L"The picture is 8193 x 8192 pixels, more than the 64 million pixels a picture may "
                               L"have; it was not decoded.";
    // A 1 x 1 TIFF in tiles of 65536 x 65536: libtiff decodes a tile whole.
    auto le16 = [](unsigned v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    auto le32 = [&](unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); };
    std::string tiled = std::string("II*\0", 4) + le32(8) + le16(4);
    for (unsigned tag : {256u, 257u, 322u, 323u}) tiled += le16(tag) + le16(4) + le32(1) + le32(tag < 300 ? 1 : 65536);
    tiled += le32(0);
    const Case cases[] = {
        {"PNG", png_header(8193, 8192) + std::string(64, '\0'), big},
        {"TIFF in huge tiles", tiled,
         L"The picture is 1 x 1 pixels, more than the 64 million pixels a picture may have; it was not decoded."},
        {"JPEG", jpeg_header(8193, 8192), big},
        {"GIF", make_gif(1, 1).replace(6, 4, std::string("\x01\x20\x00\x20", 4)), big},
        {"PNG of 2^31-1 rows", png_header(2, 0x7FFFFFFF),
         L"The picture is 2 x 2147483647 pixels, more than the 64 million pixels a picture may have; it was not "
         L"decoded."},
    };
    for (const Case& c : cases) {
        PictureHeader h;
        std::wstring error;
        EXPECT_FALSE(check_picture(c.file, h, &error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        std::uint64_t need = 0;
        error.clear();
        EXPECT_FALSE(picture_decode_bytes(c.file, need, &error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        int w = 0, hh = 0;
        std::string pixels;
        error.clear();
        EXPECT_FALSE(draw_label_picture(c.file, w, hh, pixels, &error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
    PictureHeader at_cap;
    EXPECT_TRUE(read_picture_size(png_header(8192, 8192), at_cap, nullptr));
}

// A PNG whose IHDR says 1 x 1 while its data unpacks to 16 MiB: the decoders grow their
// buffer with the stream, so it is refused after unpacking only what 1 x 1 allows.
TEST(PictureHeader, APngUnpackingToMoreThanItsSizeNeedsIsRefused) {
    const std::string bomb = make_png(1, 1, 6, 8, false, 16u << 20);
    ASSERT_LT(bomb.size(), 32u * 1024) << "the fixture stays small";
    const std::wstring refused = L"The picture's compressed data unpacks to more than its 1 x 1 pixels need; it was "
                                 L"not decoded.";
    PictureHeader h;
    std::wstring error;
    EXPECT_FALSE(check_picture(bomb, h, &error));
    EXPECT_EQ(error, refused);
    std::uint64_t need = 0;
    error.clear();
    EXPECT_FALSE(picture_decode_bytes(bomb, need, &error));
    EXPECT_EQ(error, refused);
    int w = 0, hh = 0;
    std::string pixels;
    error.clear();
    EXPECT_FALSE(draw_label_picture(bomb, w, hh, pixels, &error));
    EXPECT_EQ(error, refused);

    // Exactly the declared size passes, interlaced too; one byte more does not.
    for (bool interlaced : {false, true}) {
        EXPECT_TRUE(check_picture(make_png(13, 11, 2, 16, interlaced), h, &error)) << wide_to_utf8(error);
        EXPECT_FALSE(check_picture(make_png(13, 11, 2, 16, interlaced, 1), h, &error)) << interlaced;
    }
    // A stream that stops early or does not start like one.
    std::string cut = make_png(64, 64, 6, 8);
    const std::size_t idat = cut.find("IDAT");
    cut.replace(idat - 4, 4, std::string("\0\0\0\x10", 4));
    cut = cut.substr(0, idat + 4 + 16 + 4) + cut.substr(cut.find("IEND") - 4);
    EXPECT_FALSE(check_picture(cut, h, &error));
    EXPECT_EQ(error, L"The picture's compressed data is damaged; it was not decoded.");
    std::string no_zlib = make_png(4, 4, 6, 8);
    no_zlib[no_zlib.find("IDAT") + 4] = 0x07;
    EXPECT_FALSE(check_picture(no_zlib, h, &error));
    EXPECT_EQ(error, L"The picture's compressed data is damaged; it was not decoded.");
}

TEST(PictureHeader, DecodeNeedCoversAtLeastTheDecodedPixels) {
    // What the budget reserves for each format, from the header; a TIFF is sized too.
    for (const std::string& file :
         {make_png(40, 30, 6, 8), make_png(40, 30, 2, 16), make_tiff(40, 30), make_bmp(40, 30), make_gif(40, 30)}) {
        std::uint64_t need = 0;
        std::wstring error;
        ASSERT_TRUE(picture_decode_bytes(file, need, &error)) << wide_to_utf8(error);
        EXPECT_GE(need, 40u * 30 * 4);
    }
    std::uint64_t need = 1;
    EXPECT_TRUE(picture_decode_bytes("\x01\0\0\0 not sized here", need, nullptr));
    EXPECT_EQ(need, 0u) << "left to the decoder";
}

}  // namespace
}  // namespace sg
