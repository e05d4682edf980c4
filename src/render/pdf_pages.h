// Rendering the pages of one PDF document, on several threads where the library allows it.
#pragma once

#include <cstdint>
#include <vector>

#include "render/render_engines.h"

namespace sg {

namespace pdf_engine {
class Document;
}

struct PdfPageSize {
    int width = 0;
    int height = 0;
};

// Threads for rendering `sizes` from `doc`: at most what the library allows and one per page,
// and few enough that the pages in flight (one per thread, beside the pages kept) stay within
// `in_flight_bytes`. At least 1.
int pdf_render_workers(const pdf_engine::Document& doc, const std::vector<PdfPageSize>& sizes,
                       std::uint64_t in_flight_bytes);

// Renders page i of `doc` at `dpi` into pages[i] at sizes[i], for every i, on up to `workers`
// threads, each with its own handle on the document (the calling thread uses `doc`). Returns -1
// when every page was rendered; otherwise the first page, in document order, that failed,
// with `pages` emptied, exactly as rendering them one after the other would have stopped there.
// When that page failed by an exception (out of memory), the exception is rethrown instead.
int render_pdf_pages(const pdf_engine::Document& doc, double dpi, const std::vector<PdfPageSize>& sizes, int workers,
                     std::vector<PdfRasterPage>& pages);

}  // namespace sg
