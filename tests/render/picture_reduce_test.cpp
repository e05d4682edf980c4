#include "render/picture_reduce.h"

#include <gtest/gtest.h>

#include <vector>

namespace sg {
namespace {

TEST(ReducePicture, AveragesEverySourcePixelIntoItsOutputPixel) {
    // 4 x 2 BGR: a black and a white column pair, rows padded to 16 bytes.
    const int stride = 16;
    std::vector<std::uint8_t> src(stride * 2, 0xEE);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c) src[y * stride + x * 3 + c] = x < 2 ? 0 : 255;
    PixelSource s{src.data(), 4, 2, stride, 3, false};
    std::vector<std::uint8_t> out(4 * 1, 0);
    ASSERT_TRUE(reduce_picture(s, out.data(), 1, 1, 4));
    EXPECT_EQ(out[0], 128);  // (2 x 0 + 2 x 255) / 4, rounded
    out.assign(8, 0);
    ASSERT_TRUE(reduce_picture(s, out.data(), 2, 1, 8));
    EXPECT_EQ((std::vector<std::uint8_t>(out.begin(), out.begin() + 6)),
              (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255}));

    // Uneven ratio: 3 columns into 2 still covers every source column once.
    PixelSource three{src.data() + 3, 3, 2, stride, 3, false};  // columns 1..3: black, white, white
    ASSERT_TRUE(reduce_picture(three, out.data(), 2, 1, 8));
    EXPECT_EQ(out[0], 128);  // black and white
    EXPECT_EQ(out[3], 255);  // the last white column alone

    // Bottom-up rows through a negative stride.
    PixelSource up{src.data() + stride, 4, 2, -stride, 3, false};
    ASSERT_TRUE(reduce_picture(up, out.data(), 1, 1, 4));
    EXPECT_EQ(out[0], 128);
}

TEST(ReducePicture, TransparentPixelsBecomePaperWhite) {
    // BGRA: opaque red, fully clear black, half-transparent blue.
    std::vector<std::uint8_t> src = {0, 0, 255, 255, 0, 0, 0, 0, 255, 0, 0, 128};
    PixelSource s{src.data(), 3, 1, 12, 4, true};
    std::vector<std::uint8_t> out(12, 0);
    ASSERT_TRUE(reduce_picture(s, out.data(), 3, 1, 12));
    EXPECT_EQ((std::vector<std::uint8_t>(out.begin(), out.begin() + 9)),
              (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 255, 255, 127, 127}));
    // Without alpha the 4th byte is ignored.
    s.alpha = false;
    ASSERT_TRUE(reduce_picture(s, out.data(), 3, 1, 12));
    EXPECT_EQ(out[3], 0);
    EXPECT_FALSE(reduce_picture(s, out.data(), 0, 1, 12));
    s.bytes_per_pixel = 2;
    EXPECT_FALSE(reduce_picture(s, out.data(), 1, 1, 12));
}

}  // namespace
}  // namespace sg
