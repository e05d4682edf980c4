// Printing a page list as one spooler document: the outcome, and the page loop shared by
// every driver back end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/render_document.h"
#include "formats/render_options.h"

namespace sg {

class RenderTrace;

struct GdiRenderResult {
    bool ok = false;     // the document ended normally
    std::wstring error;  // the failure message otherwise
    std::int32_t pages = 0;
};

// One started document of a back end.
class PageDocument {
public:
    virtual ~PageDocument() = default;
    // Prints one render page (a text page may need several printer pages) and adds the
    // printer pages it started to `pages`; false with `error` set ends the document.
    virtual bool print_page(const RenderPage& page, std::int32_t& pages, std::wstring& error) = 0;
    // The printer pages print_page would start, laid out without drawing: -1 past
    // `max_pages`; 0 when the page cannot be laid out (printing it then fails).
    virtual int count_pages(const RenderPage& page, int max_pages) = 0;
    virtual void end_document() = 0;
    // Nothing of the document prints.
    virtual void abort_document() = 0;
};

// Takes one page; false ends the stream (the document failed).
using PageSink = std::function<bool(const RenderPage&)>;

// What a printer prints a raster page from, made from its pixels (B G R A, `width` x `height`,
// rows `stride` bytes apart) into `out`; false leaves the page as it was. Called on the
// threads that make the pages, several at once, beside the printing of earlier pages.
using RasterPrepare =
    std::function<bool(const char* pixels, std::size_t stride, int width, int height, std::string& out)>;

// Pages made one at a time and handed on in document order as each is ready, so a job holds
// a few pages, not all of them.
class PageStream {
public:
    virtual ~PageStream() = default;
    // Hands every page to `sink` in order; a page's memory may be reused once the sink returns.
    // False when the sink answered false (nothing more is made; `error` untouched) or a page
    // could not be made (`error` says why). May be run again: a copy the spooler cannot count.
    bool run(const PageSink& sink, std::wstring& error) { return run_prepared({}, sink, error); }
    // The same, with each raster page prepared first by `prepare` (when given): the page then
    // reaches the sink with no pixels and what `prepare` made in `image_bytes`.
    virtual bool run_prepared(const RasterPrepare& prepare, const PageSink& sink, std::wstring& error) = 0;
    // Every page it makes is a raster page.
    virtual bool raster_only() const { return false; }
};

class RasterJobScope;

// The raster pages of one document's bytes, reserved in `job` (nullptr: not reserved) as they
// are made; what the document is decides how (a PDF, a raster document). Only the pages
// `pages` selects are made (none of the others is drawn); when it selects none of a document's
// pages, the stream fails with no_selected_page_text().
class PayloadRasterStream : public PageStream {
public:
    PayloadRasterStream(std::string_view payload, RasterJobScope* job, PageRanges pages = {})
        : payload_(payload), job_(job), pages_(std::move(pages)) {}
    bool raster_only() const override { return true; }

protected:
    std::string_view payload_;
    RasterJobScope* job_;
    PageRanges pages_;
};

// A page list already made.
class PageListStream : public PageStream {
public:
    explicit PageListStream(const std::vector<RenderPage>& pages) : pages_(pages) {}
    bool run_prepared(const RasterPrepare& prepare, const PageSink& sink, std::wstring& error) override;

private:
    const std::vector<RenderPage>& pages_;
};

// `page` prepared by `prepare` when it is a raster page and `prepare` made something of it:
// no pixels then, what was made in `image_bytes`. False: the page stays as it is.
bool prepare_raster_page(const RasterPrepare& prepare, const RenderPage& page, RenderPage& prepared);

// The checks every back end makes before it opens the printer: false with the job's
// failure message in `result` when there is no printer or no page.
bool accept_page_printer(const std::wstring& printer_name, GdiRenderResult& result);
bool accept_page_job(const std::vector<RenderPage>& pages, const std::wstring& printer_name, GdiRenderResult& result);

// Render pages that get a trace line of their own; the rest share one.
inline constexpr std::size_t kTracedPages = 5;

// Every page in order; the first failing page aborts the document and no further page
// is drawn. A job of more than kMaxJobPages printer pages is found before any is drawn
// and aborted whole. Ends the document when all pages printed.
GdiRenderResult print_page_document(const std::vector<RenderPage>& pages, PageDocument& document,
                                    const RenderTrace& trace);

// The same for pages handed on as they are made: each page is printed as it comes, and the
// first failing page, or the stream failing, aborts the whole document, pages already printed
// included (nothing of it prints). Past kMaxJobPages printer pages the document is aborted at
// once. A stream without pages fails as an empty page list does.
GdiRenderResult print_page_stream(PageStream& pages, PageDocument& document, const RenderTrace& trace);

// The document when the first page comes; nullptr with `error` when it cannot be started.
using DocumentOpener = std::function<PageDocument*(std::wstring& error)>;
// The same with the document opened by `open` for the first page: a job that fails before
// its first page never reaches the spooler.
GdiRenderResult print_page_stream(PageStream& pages, const DocumentOpener& open, const RenderTrace& trace);

}  // namespace sg
