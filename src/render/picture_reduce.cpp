/*
 * Makes one pass down the source: each pixel is added to the sums of its output column, and once
 * the source rows of an output row are in, the sums are divided by the number of pixels behind
 * them. The column table is built first and reused for each row.
 */
#include "render/picture_reduce.h"

#include <algorithm>
#include <vector>

namespace sg {

bool reduce_picture(const PixelSource& s, std::uint8_t* out, int out_width, int out_height, std::ptrdiff_t out_stride) {
    if (s.pixels == nullptr || out == nullptr || s.width < 1 || s.height < 1 || out_width < 1 || out_height < 1)
        return false;
    if (s.bytes_per_pixel != 3 && s.bytes_per_pixel != 4) return false;
    // Output column of every source column, and how many source columns each output takes.
    std::vector<int> column(static_cast<std::size_t>(s.width));
    std::vector<std::uint32_t> columns_in(static_cast<std::size_t>(out_width), 0);
    for (int x = 0; x < s.width; ++x) {
        // Five columns into two land at 0, 0, 0, 1, 1, giving counts of 3 and 2; the 64-bit
        // product keeps wide pictures from overflowing int.
        column[x] = static_cast<int>(static_cast<long long>(x) * out_width / s.width);
        ++columns_in[column[x]];
    }
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(out_width) * 3);
    int y = 0;
    for (int oy = 0; oy < out_height; ++oy) {
        std::fill(sums.begin(), sums.end(), 0);
        // Source rows [y, end) fall into this output row.
        const int end = static_cast<int>((static_cast<long long>(oy) + 1) * s.height / out_height);
        // Five rows into two end at 2 and 5, so these bands hold 2 and 3 rows.
        const int rows = end - y;
        for (; y < end; ++y) {
            const std::uint8_t* p = s.pixels + s.stride * y;
            for (int x = 0; x < s.width; ++x, p += s.bytes_per_pixel) {
                std::uint64_t* sum = &sums[static_cast<std::size_t>(column[x]) * 3];
                if (s.alpha) {
                    // Value 100 at alpha 128 becomes (12800 + 32385) / 255 = 177.
                    const unsigned a = p[3], paper = 255u * (255u - a);
                    sum[0] += (p[0] * a + paper) / 255u;
                    sum[1] += (p[1] * a + paper) / 255u;
                    sum[2] += (p[2] * a + paper) / 255u;
                } else {
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                }
            }
        }
        std::uint8_t* o = out + out_stride * oy;
        for (int ox = 0; ox < out_width; ++ox, o += 3) {
            // An output pixel that no source pixel reached, possible when enlarging, turns white;
            // adding n / 2 rounds to nearest.
            const std::uint64_t n = static_cast<std::uint64_t>(columns_in[ox]) * static_cast<unsigned>(rows);
            for (int c = 0; c < 3; ++c)
                o[c] =
                    n == 0 ? 255 : static_cast<std::uint8_t>((sums[static_cast<std::size_t>(ox) * 3 + c] + n / 2) / n);
        }
    }
    return true;
}

}  // namespace sg
