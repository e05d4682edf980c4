// The single entry through which a job becomes printed pages when its bytes are not
// simply forwarded to the spooler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/render_options.h"
#include "formats/payload.h"
#include "render/page_document.h"
#include "render/render_engines.h"
#include "render/render_pages.h"
#include "server/server_context.h"

namespace sg {

class Job;
class RasterJobScope;
class RenderTrace;

// What the pipeline hands work to. The defaults are the real engines, the raw and XPS
// submissions and the printer-driver path; tests replace single members.
struct RenderBackends {
    std::function<bool()> ghostpdl_available;
    std::function<std::wstring()> describe_ghostpdl_engines;
    // The payload, the resolution, the pages, the error, the run's summary, and the job the
    // pages are reserved in (its stop ends the engine).
    std::function<bool(std::string_view, int, std::vector<RenderPage>&, std::wstring&, std::wstring&,
                       RasterJobScope&)>
        rasterise_with_ghostpdl;
    // The same with each page handed to the sink (the printer) as the engine writes it.
    std::function<bool(std::string_view, int, const PageSink&, std::wstring&, std::wstring&, RasterJobScope&)>
        stream_with_ghostpdl;
    std::function<bool()> pdf_rasteriser_available;
    std::function<std::wstring()> pdf_rasteriser_status;
    std::function<bool(std::string_view, PayloadKind, std::vector<RenderPage>*, std::wstring*, RasterJobScope&)>
        build_render_pages;
    // A PDF's pages, made as they are printed and reserved in the job (PdfPageStream); only
    // the pages of the ranges (empty: all).
    std::function<std::unique_ptr<PageStream>(std::string_view, RasterJobScope&, const PageRanges&)> pdf_page_stream;
    std::function<LabelLanguage(const std::wstring&, const std::wstring&)> detect_label_language;
    std::function<int(const std::wstring&, const std::wstring&)> label_width_dots;
    std::function<bool(LabelLanguage, const RenderPage&, int, int, std::string&, std::wstring*)> encode_label_page;
    // What decoding and printing a picture holds at its peak, from its header; false with
    // the reason when it must not be decoded.
    std::function<bool(std::string_view, std::uint64_t&, std::wstring*)> picture_bytes;
    // The page list, the printer, the options, the server's spooler and its render trace.
    std::function<GdiRenderResult(const std::vector<RenderPage>&, const std::wstring&, const RenderOptions&,
                                  spool::Spooler&, RenderTrace&)>
        print_pages;
    // The same for pages printed as they are made.
    std::function<GdiRenderResult(PageStream&, const std::wstring&, const RenderOptions&, spool::Spooler&,
                                  RenderTrace&)>
        print_page_stream;
    // The RAW way; on failure `reason` is what it logged. The last text starts every line it logs.
    std::function<bool(ServerContext&, std::string_view, const std::wstring&, std::wstring*, const std::wstring&)>
        submit_raw;
    std::function<bool(std::string_view, const std::wstring&, std::wstring&)> submit_xps;
};

const RenderBackends& default_render_backends();

// True when the job was handed to the spooler. On failure `error` says why; the caller
// logs it.
bool render_print_job(ServerContext& server, std::string_view payload, const std::wstring& printer_name,
                      const RenderOptions& options, std::wstring& error);
bool render_print_job(ServerContext& server, std::string_view payload, const std::wstring& printer_name,
                      const RenderOptions& options, std::wstring& error, const RenderBackends& backends);
// The same for a job taken in: its payload and printer, and its prefix on every line logged.
bool render_print_job(ServerContext& server, const Job& job, const RenderOptions& options, std::wstring& error);
bool render_print_job(ServerContext& server, const Job& job, const RenderOptions& options, std::wstring& error,
                      const RenderBackends& backends);
// The same with the payload taken as `what` instead of as its bytes are judged: the format a
// client declared (a text document printed as text though it starts like a printer language).
bool render_print_job(ServerContext& server, const Job& job, const PayloadClass& what, const RenderOptions& options,
                      std::wstring& error, const RenderBackends& backends = default_render_backends());

}  // namespace sg
