#include "render/raster_document_pages.h"

#include <algorithm>

#include "formats/picture_header.h"
#include "render/raster_budget.h"
#include "render/render_engines.h"

namespace sg {
namespace {

std::uint32_t at_page_dpi(std::uint32_t n, std::uint32_t dpi) {
    const std::uint64_t scaled = (std::uint64_t{n} * kRasterPageDpi + dpi / 2) / dpi;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, scaled));
}

// The source span [first, last) of output index i of `to`: a box average when the output is
// smaller, the nearest source sample when it is larger. Worked out as needed: a span table
// of a page a few pixels high but very wide would cost more than the page.
void span(std::uint32_t i, std::uint32_t from, std::uint32_t to, std::uint32_t& first, std::uint32_t& last) {
    first = std::min(static_cast<std::uint32_t>(std::uint64_t{i} * from / to), from - 1);
    last = std::max(static_cast<std::uint32_t>(std::uint64_t{i + 1} * from / to), first + 1);
}

std::wstring too_large_text() {
    return L"The raster page is larger than a page may be at " + std::to_wstring(kRasterPageDpi) + L" dpi.";
}

}  // namespace

bool raster_samples_to_page(const RasterPageHeader& h, const std::string& samples, RenderPage& page,
                            std::wstring* error) {
    const std::uint32_t ow = at_page_dpi(h.width, h.x_dpi), oh = at_page_dpi(h.height, h.y_dpi);
    if (std::uint64_t{ow} * oh > kMaxPicturePixels || samples.size() < h.decoded_bytes()) {
        if (error) *error = too_large_text();
        return false;
    }
    const int ch = h.decoded_channels();
    const auto* in = reinterpret_cast<const unsigned char*>(samples.data());
    page.is_image = page.is_raster = true;
    page.image_bytes.clear();
    page.width = static_cast<std::int32_t>(ow);
    page.height = static_cast<std::int32_t>(oh);
    page.pixels.resize(std::size_t{ow} * oh * 4);
    auto* out = reinterpret_cast<unsigned char*>(page.pixels.data());
    const std::size_t in_row = std::size_t{h.width} * static_cast<unsigned>(ch);
    if (ow == h.width && oh == h.height) {  // already at the page resolution: the common case
        const std::size_t n = static_cast<std::size_t>(h.pixels());
        for (std::size_t i = 0; i < n; ++i, in += ch, out += 4) {
            out[0] = in[ch == 1 ? 0 : 2];
            out[1] = in[ch == 1 ? 0 : 1];
            out[2] = in[0];
            out[3] = 255;
        }
        return true;
    }
    for (std::uint32_t y = 0; y < oh; ++y) {
        std::uint32_t y0 = 0, y1 = 0;
        span(y, h.height, oh, y0, y1);
        unsigned char* o = out + std::size_t{y} * ow * 4;
        for (std::uint32_t x = 0; x < ow; ++x, o += 4) {
            std::uint32_t x0 = 0, x1 = 0;
            span(x, h.width, ow, x0, x1);
            std::uint32_t sum[3] = {0, 0, 0};
            for (std::uint32_t sy = y0; sy < y1; ++sy) {
                const unsigned char* p = in + sy * in_row + std::size_t{x0} * static_cast<unsigned>(ch);
                for (std::uint32_t sx = x0; sx < x1; ++sx, p += ch) {
                    sum[0] += p[0];
                    sum[1] += p[ch == 1 ? 0 : 1];
                    sum[2] += p[ch == 1 ? 0 : 2];
                }
            }
            const std::uint32_t n = (x1 - x0) * (y1 - y0);
            o[0] = static_cast<unsigned char>((sum[2] + n / 2) / n);  // B
            o[1] = static_cast<unsigned char>((sum[1] + n / 2) / n);  // G
            o[2] = static_cast<unsigned char>((sum[0] + n / 2) / n);  // R
            o[3] = 255;
        }
    }
    return true;
}

bool RasterDocumentStream::run_prepared(const RasterPrepare& prepare, const PageSink& sink, std::wstring& error) {
    RasterStreamLimits limits;
    limits.max_pages = kMaxJobPages;
    RasterStreamReader reader(payload_, limits);
    std::string samples;
    RenderPage page, prepared;
    std::uint64_t drawn = 0;
    for (;;) {
        if (job_ != nullptr && job_->stop_check() && job_->stop_check()()) {
            error = L"The server is stopping; the job was not rasterised and nothing of it was printed.";
            return false;
        }
        RasterPageHeader h;
        const auto next = reader.next_page(h, &error);
        if (next == RasterStreamReader::Next::End) {
            if (drawn > 0 || reader.pages_read() == 0) return true;
            error = no_selected_page_text(reader.pages_read());
            return false;
        }
        if (next == RasterStreamReader::Next::Error) return false;
        // A page not asked for is read past without being decoded or drawn.
        if (!page_selected(pages_, std::int64_t{reader.pages_read()} + 1)) {
            if (!reader.skip_page(&error)) return false;
            continue;
        }
        const std::uint64_t page_pixels = std::uint64_t{at_page_dpi(h.width, h.x_dpi)} * at_page_dpi(h.height, h.y_dpi);
        if (page_pixels > kMaxPicturePixels) {
            error = L"Page " + std::to_wstring(reader.pages_read() + 1) + L": " + too_large_text();
            return false;
        }
        const std::uint64_t page_bytes = page_pixels * 4;
        if ((drawn += page_bytes) > kMaxJobRasterBytes) {
            error = L"The raster document needs more than " + std::to_wstring(kMaxJobRasterBytes / (1024 * 1024)) +
                    L" MiB of raster memory at page " + std::to_wstring(reader.pages_read() + 1) +
                    L". Nothing of it was printed.";
            return false;
        }
        // What this page decodes into and is drawn as; the page before it is no longer held.
        // Buffers keep the size of the largest page so far: that is what stays held.
        const std::uint64_t need = std::max<std::uint64_t>(h.decoded_bytes(), samples.capacity()) +
                                   std::max<std::uint64_t>(page_bytes, page.pixels.capacity());
        if (!reserve_job_raster(job_, need, &error)) return false;
        if (!reader.read_page(samples, &error) || !raster_samples_to_page(h, samples, page, &error)) return false;
        if (!sink(prepare_raster_page(prepare, page, prepared) ? prepared : page)) return false;
    }
}

}  // namespace sg
