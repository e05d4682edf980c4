#include "render/render_engines.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <memory>

#include "formats/render_document.h"
#include "render/backend/pdf_engine.h"
#include "render/ghostpdl.h"
#include "render/pdf_pages.h"
#include "render/raster_budget.h"

namespace sg {

bool ghostpdl_available() {
    return !discover_ghostpdl_engines().empty();
}

std::wstring describe_ghostpdl_engines() {
    return describe_ghostpdl_engines(discover_ghostpdl_engines());
}

bool rasterise_with_ghostpdl(std::string_view payload, int dpi, std::vector<RenderPage>& pages, std::wstring& error,
                             std::wstring& diagnostic, RasterJobScope* job) {
    GhostPdlSettings settings;
    if (job != nullptr) settings.stop_requested = job->stop_check();
    settings.job = job;
    return rasterise_with_ghostpdl(payload, dpi, &pages, &error, settings, &diagnostic);
}

bool stream_with_ghostpdl(std::string_view payload, int dpi, const std::function<bool(const RenderPage&)>& sink,
                          std::wstring& error, std::wstring& diagnostic, RasterJobScope* job) {
    GhostPdlSettings settings;
    if (job != nullptr) settings.stop_requested = job->stop_check();
    settings.job = job;
    return stream_with_ghostpdl(payload, dpi, sink, &error, settings, &diagnostic);
}

bool is_job_bound_failure(const std::wstring& why) {
    return why == too_many_pages_text() || why.rfind(L"The job is too large to rasterise: ", 0) == 0;
}

std::wstring no_selected_page_text(std::int64_t pages) {
    return L"The page ranges asked for select none of the document's " + std::to_wstring(pages) +
           L" page(s). Nothing was printed.";
}

std::wstring too_many_pages_text() {
    return L"The document has more than " + std::to_wstring(kMaxJobPages) +
           L" pages, the most this server prints in one job. Nothing of it was printed.";
}

bool pdf_rasteriser_available() {
    std::wstring status;
    return pdf_engine::available(status);
}

std::wstring pdf_rasteriser_status() {
    std::wstring status;
    pdf_engine::available(status);
    return status;
}

const wchar_t* pdf_rasteriser_name() {
#ifdef _WIN32
    return L"PDFium";
#else
    return L"Poppler";
#endif
}

bool rasterise_pdf(std::string_view payload, int dpi, std::vector<PdfRasterPage>& pages, std::wstring* error) {
    return rasterise_pdf(payload, dpi, pages, error, PdfRenderLimits{});
}

bool rasterise_pdf(std::string_view payload, int dpi, std::vector<PdfRasterPage>& pages, std::wstring* error,
                   std::uint64_t max_job_raster_bytes) {
    PdfRenderLimits limits;
    limits.job_raster_bytes = max_job_raster_bytes;
    return rasterise_pdf(payload, dpi, pages, error, limits);
}

namespace {

constexpr double kPointsPerInch = 72.0;
constexpr int kMaxSide = 20000;
constexpr std::uint64_t kMaxPdfPageBytes = 268435456;

// The pages of a PDF job that will be rendered, at their sizes, and why the rest will not.
struct PdfPagePlan {
    std::vector<PdfPageSize> sizes;
    std::wstring refusal;       // empty: every page is in `sizes`
    std::uint64_t kept = 0;     // raster bytes of the pages in `sizes`
    std::uint64_t largest = 0;  // of one of them
};

// A page wider or taller than the side cap at the job's resolution is rendered whole at
// the resolution that fits it, not cut at the cap.
PdfPageSize pdf_page_size(double w_pt, double h_pt, double resolution) {
    if (!(w_pt > 0) || !(h_pt > 0) || !std::isfinite(w_pt) || !std::isfinite(h_pt)) {
        w_pt = 612;
        h_pt = 792;
    }
    const double factor = std::min({resolution / kPointsPerInch, kMaxSide / w_pt, kMaxSide / h_pt});
    auto side = [&](double points) {
        return static_cast<int>(std::clamp<double>(std::round(points * factor), 1, kMaxSide));
    };
    return {side(w_pt), side(h_pt), factor * kPointsPerInch};
}

// Every page's size and caps, and the job's bound, are checked before any page is
// rendered; the pages before the first refused one are still rendered first, so a page
// that cannot be rendered keeps its place among the failures.
// Only the pages `ranges` select are planned: the others are never looked at.
PdfPagePlan plan_pdf_pages(const pdf_engine::Document& doc, int count, double resolution,
                           std::uint64_t max_job_raster_bytes, const PageRanges& ranges) {
    PdfPagePlan plan;
    std::uint64_t job_bytes = 0;
    for (int index = 0; index < count; ++index) {
        if (!page_selected(ranges, index + 1)) continue;
        const std::wstring n = std::to_wstring(index + 1);
        double w_pt = 0;
        double h_pt = 0;
        if (!doc.page_size_points(index, w_pt, h_pt)) {
            plan.refusal = L"Page " + n + L" of the PDF could not be loaded.";
            break;
        }
        PdfPageSize size = pdf_page_size(w_pt, h_pt, resolution);
        size.page = index;
        const std::uint64_t bytes =
            static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) * 4;
        if (bytes > kMaxPdfPageBytes) {
            plan.refusal = L"Page " + n + L" is too large to rasterise at the requested resolution. " +
                           L"Print at a lower resolution or use a printer whose driver supports the PDF directly.";
            break;
        }
        job_bytes += bytes;
        if (job_bytes > max_job_raster_bytes) {
            plan.refusal = L"The PDF is too large to rasterise: its pages pass the limit of " +
                           std::to_wstring(max_job_raster_bytes / (1024 * 1024)) + L" MiB of raster memory at page " +
                           n + L" of " + std::to_wstring(count) + L". Nothing of it was printed.";
            break;
        }
        plan.sizes.push_back(size);
        plan.kept = job_bytes;
        plan.largest = std::max(plan.largest, bytes);
    }
    return plan;
}

std::wstring pdf_page_failure_text(int page, const PdfPagesFailure& failure, const PdfRenderLimits& limits,
                                   bool job_time_passed) {
    using pdf_engine::PageOutcome;
    const std::wstring n = std::to_wstring(page + 1);
    if (failure.faulted) {
        wchar_t code[16];
        std::swprintf(code, sizeof code / sizeof code[0], L"0x%08X", static_cast<unsigned>(failure.fault_code));
        return L"The PDF library failed on page " + n + L" (exception " + code + L"). Nothing of it was printed.";
    }
    switch (failure.outcome) {
        case PageOutcome::TimedOut:
            if (job_time_passed)
                return L"The PDF took longer than " + std::to_wstring(limits.job_time.count() / 1000) +
                       L" seconds to render and was stopped at page " + n + L". Nothing of it was printed.";
            return L"Page " + n + L" of the PDF took longer than " + std::to_wstring(limits.page_time.count() / 1000) +
                   L" seconds to render and was stopped. Nothing of it was printed.";
        case PageOutcome::TooDeep:
            return L"Page " + n + L" of the PDF nests more than " + std::to_wstring(limits.max_state_depth) +
                   L" saved graphics states, more than this server renders. Nothing of it was printed.";
        case PageOutcome::Stopped:
            return L"The server is stopping; the job was not rasterised and nothing of it was printed.";
        default: return L"A rendering surface for page " + n + L" could not be created.";
    }
}

}  // namespace

namespace {

// Pages rendered at once when pages stream. Each thread holds a page-sized bitmap (34 MB for
// Letter at 300 dpi); two already render a job well ahead of a one-thread rasteriser, and a
// third bought a fifth of the time for a third more memory.
constexpr int kStreamWorkers = 2;

// The PDF job of rasterise_pdf and stream_pdf: `keep_all` when every page is kept to the end.
bool pdf_job(std::string_view payload, int dpi, const PdfRenderLimits& limits, bool keep_all,
             const std::function<bool(PdfRasterPage&)>& deliver, const RasterPrepare& prepare, std::wstring* error) {
    auto fail = [&](std::wstring text) {
        if (error) *error = std::move(text);
        return false;
    };
    if (payload.empty()) return fail(L"The PDF job carried no data.");
    std::wstring status;
    if (!pdf_engine::available(status)) return fail(status);

    // No lock is held across the job: each thread renders through its own handle, and where
    // the library cannot run on several threads at once its engine serialises the calls.
    std::unique_ptr<pdf_engine::Document> doc = pdf_engine::open(payload);
    if (!doc) return fail(L"The PDF document could not be opened. It may be damaged or password protected.");
    const int count = doc->page_count();
    if (count <= 0) return fail(L"The PDF document contains no pages.");
    // Before any page is looked at or printed: a small file can name a page tree of millions
    // of pages, and every PDF page prints as one printer page.
    if (static_cast<unsigned>(count) > kMaxJobPages) return fail(too_many_pages_text());
    const double resolution = dpi < 1 ? 300 : dpi;
    const PdfPagePlan plan = plan_pdf_pages(*doc, count, resolution,
                                            limits.job_raster_bytes > 0 ? limits.job_raster_bytes : kMaxJobRasterBytes,
                                            limits.pages);
    if (plan.sizes.empty() && plan.refusal.empty()) return fail(no_selected_page_text(count));
    // Pages rendered at once beside the kept ones: at most one page's cap in flight.
    int workers = pdf_render_workers(*doc, plan.sizes, kMaxPdfPageBytes);
    if (!keep_all) workers = std::min(workers, kStreamWorkers);
    const int window = keep_all ? static_cast<int>(plan.sizes.size()) : workers + 1;
    const std::uint64_t w = static_cast<std::uint64_t>(workers);
    // Reserved among all jobs before any page is allocated, what is held at most at once: kept,
    // the pages and one page-sized bitmap per thread. Streamed, per thread its bitmap and the
    // page it renders, the page waiting beside them, and the page being printed with the
    // printer's own copy of it; prepared where they are drawn, per thread its bitmap and, for
    // the pages rendered, waiting and printed, what was made of them (at most 3/4 of a page:
    // 3 bytes a pixel, however badly they compress).
    const std::uint64_t whole = plan.kept + plan.largest * w;
    const std::uint64_t need = keep_all  ? whole
                               : prepare ? std::min(whole, plan.largest * w + plan.largest * 3 / 4 * (w + 2))
                                         : std::min(whole, plan.largest * (2 * w + 3));
    if (!plan.sizes.empty()) {
        std::wstring busy;
        if (!reserve_job_raster(limits.job, need, &busy)) return fail(busy);
    }
    // The job's time runs from its first page: a wait for raster memory above is bounded apart.
    const auto job_deadline = std::chrono::steady_clock::now() + limits.job_time;
    PdfPagesLimits page_limits;
    page_limits.page_time = limits.page_time;
    page_limits.job_deadline = job_deadline;
    page_limits.max_state_depth = limits.max_state_depth;
    page_limits.stopping = limits.stopping;
    PdfPagesFailure failure;
    const int failed = stream_pdf_pages(
        *doc, resolution, plan.sizes, workers, window, [&](int, PdfRasterPage& page) { return deliver(page); },
        page_limits, &failure, prepare);
    // A handle the library faulted on may fault again when destroyed: it is let go.
    if (failure.doc_faulted) (void)doc.release();
    if (failed == kPdfPagesRefused) return false;
    if (failed >= 0)
        return fail(pdf_page_failure_text(plan.sizes[static_cast<std::size_t>(failed)].page, failure, limits,
                                          std::chrono::steady_clock::now() >= job_deadline));
    if (!plan.refusal.empty()) return fail(plan.refusal);
    return true;
}

}  // namespace

bool rasterise_pdf(std::string_view payload, int dpi, std::vector<PdfRasterPage>& pages, std::wstring* error,
                   const PdfRenderLimits& limits) {
    pages.clear();
    const bool ok = pdf_job(
        payload, dpi, limits, true,
        [&pages](PdfRasterPage& page) {
            pages.push_back(std::move(page));
            return true;
        },
        {}, error);
    if (!ok) pages.clear();
    return ok;
}

bool stream_pdf(std::string_view payload, int dpi, const std::function<bool(PdfRasterPage&)>& deliver,
                std::wstring* error, const PdfRenderLimits& limits, const RasterPrepare& prepare) {
    return pdf_job(payload, dpi, limits, false, deliver, prepare, error);
}

// The label functions live in label_encoding.cpp.

}  // namespace sg
