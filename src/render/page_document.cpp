#include "render/page_document.h"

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

GdiRenderResult print_page_document(const std::vector<RenderPage>& pages, PageDocument& document) {
    GdiRenderResult result;
    std::int32_t printed = 0;
    for (const RenderPage& page : pages) {
        render_trace(page.is_image ? L"[render-trace] drawing image page" : L"[render-trace] drawing text page");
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
