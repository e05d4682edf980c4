#include "render/page_document.h"

#include "render/render_engines.h"
#include "render/render_trace.h"

namespace sg {

namespace {
GdiRenderResult print_pages(PageStream& pages, PageDocument& document, const RenderTrace& trace, bool count_text);
GdiRenderResult print_pages(PageStream& pages, const DocumentOpener& open, const RenderTrace& trace, bool count_text);
}  // namespace

bool accept_page_printer(const std::wstring& printer_name, GdiRenderResult& result) {
    if (!printer_name.empty()) return true;
    result.error = L"No printer was selected for the render job.";
    return false;
}

bool accept_page_job(const std::vector<RenderPage>& pages, const std::wstring& printer_name, GdiRenderResult& result) {
    if (!accept_page_printer(printer_name, result)) return false;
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
    PageListStream stream(pages);
    return print_pages(stream, document, trace, false);
}

bool PageListStream::run_prepared(const RasterPrepare& prepare, const PageSink& sink, std::wstring&) {
    RenderPage prepared;
    for (const RenderPage& page : pages_)
        if (!sink(prepare_raster_page(prepare, page, prepared) ? prepared : page)) return false;
    return true;
}

bool prepare_raster_page(const RasterPrepare& prepare, const RenderPage& page, RenderPage& prepared) {
    if (!prepare || !page.is_raster || page.width <= 0 || page.height <= 0 ||
        page.pixels.size() < static_cast<std::size_t>(page.width) * 4 * static_cast<std::size_t>(page.height))
        return false;
    std::string made;
    if (!prepare(page.pixels.data(), static_cast<std::size_t>(page.width) * 4, page.width, page.height, made))
        return false;
    prepared = RenderPage{};
    prepared.is_image = prepared.is_raster = true;
    prepared.width = page.width;
    prepared.height = page.height;
    prepared.image_bytes = std::move(made);
    return true;
}

GdiRenderResult print_page_stream(PageStream& pages, PageDocument& document, const RenderTrace& trace) {
    return print_pages(pages, document, trace, true);
}

GdiRenderResult print_page_stream(PageStream& pages, const DocumentOpener& open, const RenderTrace& trace) {
    return print_pages(pages, open, trace, true);
}

namespace {

// `count_text`: text pages are laid out once more to count them (not done when the caller
// counted the whole list first). `open` gives the document when the first page comes.
GdiRenderResult print_pages(PageStream& pages, const DocumentOpener& open, const RenderTrace& trace, bool count_text) {
    GdiRenderResult result;
    PageDocument* document = nullptr;
    std::int32_t printed = 0;
    std::size_t drawn = 0;
    std::wstring page_error;
    const auto print = [&](const RenderPage& page) {
        if (document == nullptr) {
            std::wstring why;  // an opener may leave a status here when it succeeds
            if ((document = open(why)) == nullptr) {
                page_error = why;
                return false;
            }
        }
        // Pages that come one at a time are counted as they come: what is printed and then
        // abandoned is aborted with the document.
        const int n =
            page.is_image || !count_text ? 1 : document->count_pages(page, static_cast<int>(kMaxJobPages) - printed);
        if (n < 0 || static_cast<long>(printed) + n > static_cast<long>(kMaxJobPages)) {
            page_error = too_many_pages_text();
            return false;
        }
        // A line per page for the first few only: a job of many pages must not push the
        // server's own lines out of the log.
        if (drawn < kTracedPages)
            trace.line(page.is_image ? L"[render-trace] drawing image page" : L"[render-trace] drawing text page");
        else if (drawn == kTracedPages)
            trace.line(L"[render-trace] drawing further pages (not traced one by one)");
        ++drawn;
        if (document->print_page(page, printed, page_error)) return true;
        if (page_error.empty()) page_error = L"A page could not be printed.";
        return false;
    };
    std::wstring stream_error;
    bool complete = false;
    try {
        complete = pages.run(print, stream_error);
    } catch (...) {
        // The caller turns the exception into the job's failure; the spooler must not be
        // left with half a document that it would print.
        if (document != nullptr) document->abort_document();
        throw;
    }
    if (complete && drawn == 0) stream_error = L"The render job contained no pages.";
    if (!complete || drawn == 0) {
        if (document != nullptr) document->abort_document();
        result.error = !page_error.empty() ? page_error : stream_error;
        if (result.error.empty()) result.error = L"The render job failed.";
        return result;
    }
    document->end_document();
    result.ok = true;
    result.pages = printed;
    return result;
}

GdiRenderResult print_pages(PageStream& pages, PageDocument& document, const RenderTrace& trace, bool count_text) {
    bool opened = false;
    try {
        GdiRenderResult result = print_pages(
            pages,
            [&](std::wstring&) {
                opened = true;
                return &document;
            },
            trace, count_text);
        if (!opened) document.abort_document();  // started by the caller: nothing of it may print
        return result;
    } catch (...) {
        if (!opened) document.abort_document();
        throw;
    }
}

}  // namespace

}  // namespace sg
