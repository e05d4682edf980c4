// The engines the render pipeline hands work to: GhostPDL for PCL and PostScript, the PDF
// rasteriser, and the label printer encoder (label_encoding.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/render_options.h"

namespace sg {

struct RenderPage;
class RasterJobScope;

// GhostPDL / Ghostscript.
bool ghostpdl_available();
std::wstring describe_ghostpdl_engines();
// The pages are reserved in `job`, whose stop ends a running engine at once. `diagnostic`
// gets the run's summary.
bool rasterise_with_ghostpdl(std::string_view payload, int dpi, std::vector<RenderPage>& pages, std::wstring& error,
                             std::wstring& diagnostic, RasterJobScope* job = nullptr);
// The same with each page handed to `sink` as the engine writes it (ghostpdl.h); false with
// `error` untouched when the sink refused a page.
bool stream_with_ghostpdl(std::string_view payload, int dpi, const std::function<bool(const RenderPage&)>& sink,
                          std::wstring& error, std::wstring& diagnostic, RasterJobScope* job = nullptr);

// PDF rasteriser.
struct PdfRasterPage {
    std::string pixels;  // width x height x 4 bytes, B G R A, rows top-down
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::string prepared;  // what the printer made of the pixels instead, when it asked to
};
bool pdf_rasteriser_available();
std::wstring pdf_rasteriser_status();
// The library behind rasterise_pdf, as the log names it.
const wchar_t* pdf_rasteriser_name();
bool rasterise_pdf(std::string_view payload, int dpi, std::vector<PdfRasterPage>& pages, std::wstring* error);
bool rasterise_pdf(std::string_view payload, int dpi, std::vector<PdfRasterPage>& pages, std::wstring* error,
                   std::uint64_t max_job_raster_bytes);
// What one PDF job may cost beside its raster bytes. A page past a bound is stopped part way
// and the job fails whole, so one hostile document holds a thread (and on Windows the library,
// which renders one slice at a time) for a bounded time and memory.
struct PdfRenderLimits {
    std::uint64_t job_raster_bytes = 0;  // 0: kMaxJobRasterBytes
    // Real pages render in well under a second at 300 dpi; 20 s leaves slow machines room.
    std::chrono::milliseconds page_time{20000};
    // The whole job: at most 63 Letter pages fit the raster bound at 300 dpi.
    std::chrono::milliseconds job_time{300000};
    // Saved graphics states open at once. Each costs the library about 5 KB; real documents
    // nest a few dozen, a hostile one millions.
    int max_state_depth = 2048;
    // The server stopping: asked while pages render, from the rendering threads.
    std::function<bool()> stopping;
    // Where the pages and the threads' bitmaps are reserved among all jobs before any is
    // rendered; nullptr: not counted.
    RasterJobScope* job = nullptr;
    // The pages rendered; empty: all. The others are not rendered at all.
    PageRanges pages;
};
bool rasterise_pdf(std::string_view payload, int dpi, std::vector<PdfRasterPage>& pages, std::wstring* error,
                   const PdfRenderLimits& limits);

// The same job with its pages handed to `deliver` in document order as they are made, a few
// at a time (the page's buffer serves a later page once `deliver` returns), and only what is
// held at once reserved in `limits.job`. A page failing after earlier ones were handed on
// fails the job all the same (the caller aborts what it printed).
// False with `error` set when a page failed; false with `error` untouched when `deliver`
// answered false. With `prepare` (page_document.h), each page is prepared on the thread that
// rendered it.
bool stream_pdf(std::string_view payload, int dpi, const std::function<bool(PdfRasterPage&)>& deliver,
                std::wstring* error, const PdfRenderLimits& limits,
                const std::function<bool(const char*, std::size_t, int, int, std::string&)>& prepare = {});

// Past this many raster bytes in all a PDF, PCL or PostScript job fails (63 Letter pages at
// 300 dpi): where its pages are kept, instead of taking the server's memory; where they are
// printed as they come, instead of filling the spooler's disk with one small hostile file.
inline constexpr std::uint64_t kMaxJobRasterBytes = 2ull * 1024 * 1024 * 1024;

// A drawn job prints at most this many pages (text, pictures, PDF, PCL, PostScript): more than any
// office document, few enough that one small hostile job cannot hold a printer, the temporary folder
// and the log for hours. Past it the job fails whole with too_many_pages_text().
inline constexpr unsigned kMaxJobPages = 1000;
std::wstring too_many_pages_text();
// A job whose page ranges select none of the document's `pages`.
std::wstring no_selected_page_text(std::int64_t pages);
// A PCL/PostScript job the engine stopped at the page or raster bound: final, never sent
// verbatim instead (a PostScript printer would print every page of it).
bool is_job_bound_failure(const std::wstring& why);

// Label printers.
enum class LabelLanguage { None = 0, EscPos = 1, Zpl = 2 };
LabelLanguage detect_label_language(const std::wstring& printer_name, const std::wstring& driver_name);
int label_width_dots(const std::wstring& printer_name, const std::wstring& driver_name);
bool encode_label_page(LabelLanguage language, const RenderPage& page, int dots_per_mm, int max_width_dots,
                       std::string& out, std::wstring* error);

}  // namespace sg
