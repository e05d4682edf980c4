#include "render/page_document.h"

#include "render/render_engines.h"
#include "render/render_trace.h"

namespace sg {

bool accept_page_job(const std::vector<RenderPage>& pages, const std::wstring& printer_name, GdiRenderResult& result) {
    if (printer_name.empty()) {
        result.error = L"No printer was selected for the render job.";
        return false;
    }
    if (pages.empty()) {
        result.error = L"The render job contained no pages.";
        return false;
    }
    return true;
}

GdiRenderResult print_page_document(const std::vector<RenderPage>& pages, PageDocument& document,
                                    const RenderTrace& trace) {
    GdiRenderResult result;
    // Counted first: a page printed and then abandoned may already be on paper where the
    // spooler prints while the document is still spooling.
    long counted = 0;
    for (const RenderPage& page : pages) {
        const int n = document.count_pages(page, static_cast<int>(kMaxJobPages - counted));
        if (n < 0 || (counted += n) > static_cast<long>(kMaxJobPages)) {
            document.abort_document();
            result.error = too_many_pages_text();
            return result;
        }
    }
    std::int32_t printed = 0;
    std::size_t drawn = 0;
    for (const RenderPage& page : pages) {
        // A line per page for the first few only: a job of many pages must not push the
        // server's own lines out of the log.
        if (drawn < kTracedPages)
            trace.line(page.is_image ? L"[render-trace] drawing image page" : L"[render-trace] drawing text page");
        else if (drawn == kTracedPages)
            trace.line(L"[render-trace] drawing further pages (not traced one by one)");
        ++drawn;
        std::wstring error;
        bool printed_page = false;
        try {
            printed_page = document.print_page(page, printed, error);
        } catch (...) {
            // The caller turns the exception into the job's failure; the spooler must not
            // be left with half a document that it would print.
            document.abort_document();
            throw;
        }
        if (!printed_page) {
            document.abort_document();
            result.error = error;
            return result;
        }
    }
    document.end_document();
    result.ok = true;
    result.pages = printed;
    return result;
}

}  // namespace sg
