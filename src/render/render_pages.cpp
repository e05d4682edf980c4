#include "render/render_pages.h"

#include <algorithm>

#include "render/raster_budget.h"
#include "render/render_engines.h"

namespace sg {

bool PdfPageStream::run_prepared(const RasterPrepare& prepare, const PageSink& sink, std::wstring& error) {
    PdfRenderLimits limits;
    if (job_ != nullptr) limits.stopping = job_->stop_check();
    limits.job = job_;
    limits.pages = pages_;
    RenderPage page;
    page.is_image = page.is_raster = true;
    return stream_pdf(
        payload_, kRasterPageDpi,
        [&](PdfRasterPage& raster) {
            page.pixels = std::move(raster.pixels);
            page.image_bytes = std::move(raster.prepared);
            page.width = raster.width;
            page.height = raster.height;
            const bool taken = sink(page);
            raster.pixels = std::move(page.pixels);  // the buffer serves a later page
            return taken;
        },
        &error, limits, prepare);
}

bool build_render_pages(std::string_view payload, PayloadKind kind, std::vector<RenderPage>* pages,
                        std::wstring* error, RasterJobScope* job) {
    if (pages == nullptr) return false;
    pages->clear();
    auto fail = [&](const std::wstring& text) {
        if (error) *error = text;
        return false;
    };
    if (payload.empty()) return fail(L"The print job carried no data.");
    switch (kind) {
        case PayloadKind::Image: {
            RenderPage page;
            page.is_image = true;
            page.image_bytes.assign(payload);
            pages->push_back(std::move(page));
            return true;
        }
        case PayloadKind::Pdf: {
            std::vector<PdfRasterPage> rasters;
            std::wstring reason;
            // A stop ends the pages part way; the job then fails and nothing of it prints.
            PdfRenderLimits limits;
            // Without a job the stop callback stays empty and the pages are not counted against
            // other jobs.
            if (job != nullptr) limits.stopping = job->stop_check();
            limits.job = job;
            if (!rasterise_pdf(payload, kRasterPageDpi, rasters, &reason, limits)) return fail(reason);
            for (auto& r : rasters) {
                RenderPage page;
                page.is_image = true;
                page.is_raster = true;
                // Moved because these buffers are large: a Letter page at 300 dpi takes 2550 x
                // 3300 x 4 bytes, about 34 MB, and a copy would hold it twice.
                page.pixels = std::move(r.pixels);
                page.width = r.width;
                page.height = r.height;
                pages->push_back(std::move(page));
            }
            if (pages->empty()) return fail(L"The PDF document contains no pages.");
            return true;
        }
        case PayloadKind::Text: {
            std::wstring text = decode_text_payload(payload);
            // Every piece prints at least one page: too many are refused before any is made.
            const auto form_feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), L'\f'));
            // Form feeds separate pages, so n of them stand for n + 1: with a bound of 1000, 999
            // form feeds still pass and 1000 are refused.
            if (form_feeds >= kMaxJobPages) return fail(too_many_pages_text());
            if (form_feeds == 0) {
                RenderPage page;
                page.text = std::move(text);  // no second copy of a long text
                pages->push_back(std::move(page));
                return true;
            }
            pages->reserve(form_feeds + 1);
            for (auto& piece : split_text_pages(text)) {
                RenderPage page;
                page.text = std::move(piece);
                pages->push_back(std::move(page));
            }
            return true;
        }
        default: return fail(L"Unsupported payload for the render path.");
    }
}

}  // namespace sg
