// Rendering the pages of one PDF document, on several threads where the library allows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "render/backend/pdf_engine.h"
#include "render/page_document.h"
#include "render/render_engines.h"

namespace sg {

struct PdfPageSize {
    int width = 0;
    int height = 0;
    double dpi = 0;  // 0: the job's resolution; lower where the page is fitted to the side cap
    int page = -1;   // the document's page index drawn here; -1: the size's place in the list
};

struct PdfPagesLimits {
    // Each page gets this long from its start, and no page runs past the job's deadline.
    std::chrono::steady_clock::duration page_time = std::chrono::steady_clock::duration::max();
    std::chrono::steady_clock::time_point job_deadline = std::chrono::steady_clock::time_point::max();
    int max_state_depth = 0;
    std::function<bool()> stopping;  // shared by the threads: must be safe to call on any of them
};

// How the first failing page failed, and whether the caller's own handle is unusable.
struct PdfPagesFailure {
    pdf_engine::PageOutcome outcome = pdf_engine::PageOutcome::Failed;
    bool faulted = false;  // a fault signal / structured exception inside the library
    std::uint32_t fault_code = 0;
    // `doc` itself faulted on some page: its state is unknown, so it must be let go
    // without being destroyed.
    bool doc_faulted = false;
};

// Threads for rendering `sizes` from `doc`: at most what the library allows and one per page,
// and few enough that the pages in flight (one per thread, beside the pages kept) stay within
// `in_flight_bytes`. At least 1.
int pdf_render_workers(const pdf_engine::Document& doc, const std::vector<PdfPageSize>& sizes,
                       std::uint64_t in_flight_bytes);

// stream_pdf_pages' answer when `deliver` refused a page.
inline constexpr int kPdfPagesRefused = -2;

// Renders the pages of `doc` as render_pdf_pages does, on up to `workers` threads of their own
// (the first through `doc`), at most `window` pages (at least `workers`) past the next one to
// hand on, and hands each page to `deliver` (page index, page) on the calling thread in document
// order; the page's buffer serves a later page once `deliver` returns. Returns -1 when every
// page was handed on, kPdfPagesRefused when `deliver` answered false (nothing more is started),
// otherwise the first page in document order that failed, after which no page is handed on; an
// exception of that page is rethrown instead. With `prepare`, each page is prepared on its thread
// where the library drew it, and handed on with what was made in `prepared` and no pixels.
int stream_pdf_pages(const pdf_engine::Document& doc, double dpi, const std::vector<PdfPageSize>& sizes, int workers,
                     int window, const std::function<bool(int, PdfRasterPage&)>& deliver,
                     const PdfPagesLimits& limits = {}, PdfPagesFailure* failure = nullptr,
                     const RasterPrepare& prepare = {});

// Renders page i of `doc` at `dpi` (or sizes[i].dpi) into pages[i] at sizes[i], for every i, on
// up to `workers` threads, each with its own handle on the document (the first uses `doc`), every page inside the crash
// guard and within `limits`. Returns -1 when every page was rendered; otherwise the first page, in document order, that
// failed, with `pages` emptied, exactly as rendering them one after the other would have stopped there, and `failure`
// (if given) saying how. When that page failed by an exception (out of memory), the exception is rethrown instead.
int render_pdf_pages(const pdf_engine::Document& doc, double dpi, const std::vector<PdfPageSize>& sizes, int workers,
                     std::vector<PdfRasterPage>& pages, const PdfPagesLimits& limits = {},
                     PdfPagesFailure* failure = nullptr);

}  // namespace sg
