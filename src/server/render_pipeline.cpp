#include "server/render_pipeline.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include "common/text.h"
#include "formats/payload.h"
#include "render/backend/label_picture.h"
#include "render/backend/page_printer.h"
#include "render/engine_slots.h"
#include "render/raster_budget.h"
#include "render/raster_document_pages.h"
#include "render/render_trace.h"
#include "server/job.h"
#include "server/job_submit.h"
#include "server/xps_submit.h"

namespace sg {
namespace {

constexpr int kPdlDpi = 300;
// Eight dots per millimetre are 8 x 25.4 = 203.2 dots per inch.
constexpr int kLabelDotsPerMm = 8;

RenderBackends make_default_backends() {
    RenderBackends b;
    b.ghostpdl_available = [] { return sg::ghostpdl_available(); };
    b.describe_ghostpdl_engines = [] { return sg::describe_ghostpdl_engines(); };
    b.rasterise_with_ghostpdl = [](std::string_view p, int dpi, std::vector<RenderPage>& pages, std::wstring& e,
                                   std::wstring& diagnostic, RasterJobScope& job) {
        return sg::rasterise_with_ghostpdl(p, dpi, pages, e, diagnostic, &job);
    };
    b.stream_with_ghostpdl = [](std::string_view p, int dpi, const PageSink& sink, std::wstring& e,
                                std::wstring& diagnostic, RasterJobScope& job) {
        return sg::stream_with_ghostpdl(p, dpi, sink, e, diagnostic, &job);
    };
    b.pdf_rasteriser_available = [] { return sg::pdf_rasteriser_available(); };
    b.pdf_rasteriser_status = [] { return sg::pdf_rasteriser_status(); };
    b.build_render_pages = [](std::string_view p, PayloadKind k, std::vector<RenderPage>* pages, std::wstring* e,
                              RasterJobScope& job) { return sg::build_render_pages(p, k, pages, e, &job); };
    b.pdf_page_stream = [](std::string_view p, RasterJobScope& job,
                           const PageRanges& pages) -> std::unique_ptr<PageStream> {
        return std::make_unique<PdfPageStream>(p, &job, pages);
    };
    b.detect_label_language = [](const std::wstring& p, const std::wstring& d) {
        return sg::detect_label_language(p, d);
    };
    b.label_width_dots = [](const std::wstring& p, const std::wstring& d) { return sg::label_width_dots(p, d); };
    b.encode_label_page = [](LabelLanguage l, const RenderPage& page, int dpmm, int w, std::string& out,
                             std::wstring* e) { return sg::encode_label_page(l, page, dpmm, w, out, e); };
    b.picture_bytes = [](std::string_view bytes, std::uint64_t& need, std::wstring* e) {
        return picture_decode_bytes(bytes, need, e);
    };
    b.print_pages = [](const std::vector<RenderPage>& pages, const std::wstring& printer, const RenderOptions& o,
                       spool::Spooler& spooler, RenderTrace& trace) {
        return sg::print_pages_gdi(pages, printer, o, &spooler, trace);
    };
    b.print_page_stream = [](PageStream& pages, const std::wstring& printer, const RenderOptions& o,
                             spool::Spooler& spooler,
                             RenderTrace& trace) { return sg::print_pages_gdi(pages, printer, o, &spooler, trace); };
    b.submit_raw = [](ServerContext& s, std::string_view p, const std::wstring& printer, std::wstring* reason,
                      const std::wstring& log_prefix) { return sg::submit_raw(s, p, printer, reason, 1, log_prefix); };
    b.submit_xps = [](std::string_view p, const std::wstring& printer, std::wstring& e) {
        PrinterEntry entry;
        entry.printer_name = printer;
        return print_xps_package(p, entry, e);
    };
    return b;
}

std::wstring exception_text(const std::exception& e) {
    return utf8_to_wide(e.what());
}

// Counts pixels already in memory. A page that holds an encoded picture adds nothing for its
// image_bytes, which is why decoded_picture_bytes measures those separately.
std::uint64_t raster_bytes(const std::vector<RenderPage>& pages) {
    std::uint64_t bytes = 0;
    for (const RenderPage& page : pages) bytes += page.pixels.size();
    return bytes;
}

// A picture is decoded whole when it is printed or encoded for a label printer; one that
// must not be decoded fails the job before anything is.
bool decoded_picture_bytes(const std::vector<RenderPage>& pages, const RenderBackends& b, std::uint64_t& bytes,
                           std::wstring& error) {
    bytes = 0;
    for (const RenderPage& page : pages) {
        // Raster pages are left out because raster_bytes already counts them. A table without a
        // picture_bytes function skips the measurement, and the total stays 0.
        if (!page.is_image || page.is_raster || !b.picture_bytes) continue;
        std::uint64_t need = 0;
        // A refusal ends the whole job, with the reason already in `error`; the total collected so
        // far is then of no use.
        if (!b.picture_bytes(page.image_bytes, need, &error)) return false;
        bytes += need;
    }
    return true;
}

unsigned mib(std::uint64_t bytes) {
    // Rounds up, so that a small need is not logged as 0 MiB: 1 byte gives 1, 1048576 bytes give 1
    // and 1048577 give 2.
    return static_cast<unsigned>((bytes + 1024 * 1024 - 1) / (1024 * 1024));
}

const wchar_t* const kEngineOutOfMemoryText =
    L"The server ran out of memory while rasterising the job with GhostPDL. Nothing of it was printed.";
const wchar_t* const kStoppedText =
    L"The server is stopping; the job was not rasterised and nothing of it was printed.";

// Declared ahead because render_guarded calls it, while its definition needs JobRun and the roads,
// which come later.
bool render_job_steps(ServerContext& server, std::string_view payload, const std::wstring& printer_name,
                      const RenderOptions& options, std::wstring& error, const RenderBackends& b,
                      const std::wstring& prefix, const PayloadClass* known);

// Without `known` the payload is classified inside the job. A pointer passed here must stay valid
// until the call returns.
bool render_guarded(ServerContext& server, std::string_view payload, const std::wstring& printer_name,
                    const RenderOptions& options, std::wstring& error, const RenderBackends& b,
                    const std::wstring& prefix, const PayloadClass* known = nullptr);

}  // namespace

const RenderBackends& default_render_backends() {
    // Built on the first call, once even when several threads arrive together, and kept until the
    // program ends, so the reference may be held.
    static const RenderBackends backends = make_default_backends();
    return backends;
}

bool render_print_job(ServerContext& server, std::string_view payload, const std::wstring& printer_name,
                      const RenderOptions& options, std::wstring& error) {
    // For bare bytes there is no job to name, so the log prefix is empty and the payload is
    // classified during rendering.
    return render_guarded(server, payload, printer_name, options, error, default_render_backends(), {});
}

bool render_print_job(ServerContext& server, std::string_view payload, const std::wstring& printer_name,
                      const RenderOptions& options, std::wstring& error, const RenderBackends& b) {
    return render_guarded(server, payload, printer_name, options, error, b, {});
}

bool render_print_job(ServerContext& server, const Job& job, const RenderOptions& options, std::wstring& error) {
    return render_print_job(server, job, options, error, default_render_backends());
}

bool render_print_job(ServerContext& server, const Job& job, const RenderOptions& options, std::wstring& error,
                      const RenderBackends& b) {
    // The job brings its log prefix and its earlier classification, which saves a second look at
    // the bytes. It must outlive the call, since both payload and classification are used in
    // place.
    return render_guarded(server, job.payload(), job.printer(), options, error, b, job.log_prefix(), &job.classification());
}

bool render_print_job(ServerContext& server, const Job& job, const PayloadClass& what, const RenderOptions& options,
                      std::wstring& error, const RenderBackends& b) {
    return render_guarded(server, job.payload(), job.printer(), options, error, b, job.log_prefix(), &what);
}

namespace {

// No step's exception leaves the job: it becomes the job's failure, and nothing goes raw.
bool render_guarded(ServerContext& server, std::string_view payload, const std::wstring& printer_name,
                    const RenderOptions& options, std::wstring& error, const RenderBackends& b,
                    const std::wstring& prefix, const PayloadClass* known) {
    // By the time a handler runs, the pages and the raster reservation of the job have been
    // released by unwinding. bad_alloc is caught first because it derives from std::exception and
    // would otherwise get the general text.
    try {
        return render_job_steps(server, payload, printer_name, options, error, b, prefix, known);
    } catch (const std::bad_alloc&) {
        error = L"The server ran out of memory while handling the job. Nothing more of it was printed.";
    } catch (const std::exception& e) {
        error = L"The job failed unexpectedly: " + exception_text(e);
    } catch (...) {
        error = L"The job failed unexpectedly.";
    }
    return false;
}

// What every step of one job's rendering works with.
struct JobRun {
    // Most members refer to the caller's data, so a JobRun must not outlive the call that made it.
    // The object is passed as const, yet the steps can still write the job's error, because a
    // const object does not make the target of its reference const.
    ServerContext& server;
    std::string_view payload;
    const std::wstring& printer_name;
    const RenderBackends& b;
    const std::wstring& prefix;
    std::wstring& error;

    void log(const std::wstring& line) const { server.log(prefix + line); }
    // The payload verbatim through the RAW path; on refusal `failure` and the spooler's reason.
    bool send_verbatim(const std::wstring& failure) const {
        std::wstring reason;
        if (b.submit_raw(server, payload, printer_name, &reason, prefix)) return true;
        // The spooler's reason is appended directly, so the texts passed in as `failure` end with
        // a colon and a space.
        error = failure + reason;
        return false;
    }
};

// Where a road left the job: finished either way, or with its pages ready to print.
enum class Road { Printed, Failed, PagesReady };

Road finished(bool printed) {
    return printed ? Road::Printed : Road::Failed;
}

Road fail(const JobRun& run, const std::wstring& text) {
    // Writes into the error string of the original caller, so a road can end with `return
    // fail(...)` and needs no other way to report.
    run.error = text;
    return Road::Failed;
}

// A GhostPDL engine for the job's printer; false when the server stopped first.
bool acquire_engine(const JobRun& run, EngineSlot& slot) {
    const wchar_t* name = run.printer_name.c_str();
    // Handed to the wait so that a job queued for an engine can give up when the server stops,
    // rather than hold the stop back.
    const auto stopping = [&run] { return run.server.stop_requested(); };
    return run.server.engine_slots().acquire(run.printer_name, slot, stopping, [&](const EngineSlots::WaitInfo& w) {
        run.log(
            format_message(L"All GhostPDL engines are busy (%u of %u running, %u for %s, which "
                           L"may use %u); the job waits for one.",
                           w.running, w.total, w.for_printer, name, w.per_printer));
    });
}

// A printer language GhostPDL could not rasterise (`why`).
Road pdl_not_rasterised(const JobRun& run, RasterJobScope& raster_scope, const std::wstring& why,
                        const std::wstring& diagnostic) {
    // Logged before the cases are told apart, so the engine's own account is kept whichever way
    // the job ends.
    run.log(diagnostic);
    // Cut off by the stop: discarded, never sent verbatim (a job meant for rendering
    // would print as garbage, and after the server said it stopped).
    if (run.server.stop_requested()) return fail(run, kStoppedText);
    // Past the page or raster bound: sent verbatim, the printer would print every page of it.
    // Too busy to rasterise: sent verbatim, a job meant for rendering would print as garbage.
    if (is_job_bound_failure(why) || raster_scope.refused()) return fail(run, why);
    // The verbatim path needs no pages, so the reservation goes back now and jobs waiting for
    // raster memory need not wait for the spooler.
    raster_scope.release();
    run.log(L"GhostPDL rasterisation failed: " + why + L" Falling back to the RAW path.");
    return finished(
        run.send_verbatim(L"GhostPDL rasterisation failed (" + why + L") and the spooler rejected the job verbatim: "));
}

bool print_through_driver(const JobRun& run, const std::function<GdiRenderResult()>& print,
                          const std::function<void()>& printed);

// Pages printed as they are made.
bool print_stream_through_driver(const JobRun& run, PageStream& pages, const RenderOptions& options,
                                 const std::function<void()>& printed) {
    return print_through_driver(
        run,
        [&] {
            return run.b.print_page_stream(pages, run.printer_name, options, run.server.spooler(),
                                           run.server.render_trace());
        },
        printed);
}

// The engine's pages printed as it writes them; a failed engine takes the way a failed
// engine takes when its pages are kept (the document was aborted, nothing of it printed).
Road print_engine_stream(const JobRun& run, RasterJobScope& raster_scope, const RenderOptions& options) {
    class EnginePages : public PageStream {
    public:
        EnginePages(const JobRun& run, RasterJobScope& scope) : run_(run), scope_(scope) {}
        bool run_prepared(const RasterPrepare& prepare, const PageSink& sink, std::wstring& error) override {
            why.clear();
            diagnostic.clear();
            engine_failed = false;
            handed = 0;
            thrown = nullptr;
            bool refused = false;
            bool in_sink = false;
            RenderPage prepared;
            const PageSink pass = [&](const RenderPage& page) {
                ++handed;
                in_sink = true;
                refused = !sink(prepare_raster_page(prepare, page, prepared) ? prepared : page);
                in_sink = false;
                return !refused;
            };
            bool made = false;
            try {
                made = run_.b.stream_with_ghostpdl(run_.payload, kPdlDpi, pass, why, diagnostic, scope_);
            } catch (...) {
                if (in_sink) throw;  // the printer's: it fails the printing
                // The engine's: the document is aborted, and the job fails as a failed engine does.
                thrown = std::current_exception();
                error = L"The GhostPDL engine failed.";
                return false;
            }
            if (!made && !refused) {
                engine_failed = true;
                error = why;
            }
            return made;
        }
        bool raster_only() const override { return true; }

        std::wstring why, diagnostic;
        bool engine_failed = false;
        unsigned handed = 0;
        std::exception_ptr thrown;  // by the engine

    private:
        const JobRun& run_;
        RasterJobScope& scope_;
    } pages(run, raster_scope);
    const bool printed = print_stream_through_driver(run, pages, options, [&] {
        run.log(format_message(L"PDL document rasterised into %u page(s) with GhostPDL. [%s]", pages.handed,
                               pages.diagnostic.c_str()));
    });
    if (printed) return Road::Printed;
    if (pages.thrown) {
        try {
            std::rethrow_exception(pages.thrown);
        } catch (const std::bad_alloc&) {
            return fail(run, kEngineOutOfMemoryText);
        }
    }
    if (pages.engine_failed) return pdl_not_rasterised(run, raster_scope, pages.why, pages.diagnostic);
    return Road::Failed;
}

// PCL and PostScript: rasterised by GhostPDL where it is installed, else sent verbatim. With
// `stream` the pages print as the engine writes them, with those options; otherwise they are
// kept in `pages`.
Road ghostpdl_road(const JobRun& run, std::vector<RenderPage>& pages, RasterJobScope& raster_scope,
                   const RenderOptions* stream) {
    if (!run.b.ghostpdl_available()) {
        run.log(
            L"Payload is a native printer language (PCL/PostScript) and the GhostPDL engine is not "
            L"installed; forwarding verbatim through the RAW path.");
        return finished(
            run.send_verbatim(L"The job is a native printer language but the spooler rejected it verbatim: "));
    }
    run.log(L"PCL/PostScript payload detected; rasterising with the GhostPDL engine.");
    run.log(run.b.describe_ghostpdl_engines());
    EngineSlot slot;
    if (!acquire_engine(run, slot)) return fail(run, kStoppedText);
    if (stream != nullptr) return print_engine_stream(run, raster_scope, *stream);
    std::wstring why;
    std::wstring diagnostic;
    bool rasterised = false;
    try {
        rasterised = run.b.rasterise_with_ghostpdl(run.payload, kPdlDpi, pages, why, diagnostic, raster_scope);
    } catch (const std::bad_alloc&) {
        pages.clear();
        return fail(run, kEngineOutOfMemoryText);
    }
    slot.release();
    if (!rasterised) return pdl_not_rasterised(run, raster_scope, why, diagnostic);
    run.log(format_message(L"PDL document rasterised into %u page(s) with GhostPDL. [%s]",
                           static_cast<unsigned>(pages.size()), diagnostic.c_str()));
    return Road::PagesReady;
}

// XPS packages go to the XPS Print API; PDFs, pictures and text become render pages.
Road document_road(const JobRun& run, PayloadKind kind, std::vector<RenderPage>& pages, RasterJobScope& raster_scope) {
    // A package ends here either way: it yields no pages, and a failed submission is reported
    // rather than sent verbatim.
    if (kind == PayloadKind::ZipPackage) {
        std::wstring xps_error;
        if (run.b.submit_xps(run.payload, run.printer_name, xps_error)) {
            run.log(
                format_message(L"XPS package submitted through the XPS Print API to %s.", run.printer_name.c_str()));
            return Road::Printed;
        }
        return fail(run, L"XPS submission failed and the payload cannot be rasterised: " + xps_error);
    }
    // Without the rasteriser the PDF bytes go to the printer as they are, and the job succeeds if
    // the spooler takes them. Once the rasteriser is present, a failure below fails the job and
    // nothing is sent verbatim.
    if (kind == PayloadKind::Pdf && !run.b.pdf_rasteriser_available()) {
        run.log(run.b.pdf_rasteriser_status());
        return finished(run.send_verbatim(
            L"The PDF could not be rasterised because PDFium is not available, and the spooler did not "
            L"accept the document either: "));
    }
    try {
        std::wstring why;
        // The reason given by the page builder becomes the job's error unchanged.
        if (!run.b.build_render_pages(run.payload, kind, &pages, &why, raster_scope)) return fail(run, why);
    } catch (const std::bad_alloc&) {
        return fail(run,
                    L"The server ran out of memory while preparing the job for rendering. The document may be too "
                    L"large to rasterise.");
    } catch (const std::exception& e) {
        return fail(run, L"The job could not be prepared for rendering: " + exception_text(e));
    }
    if (kind == PayloadKind::Pdf)
        run.log(format_message(L"PDF document rasterised into %u page(s) with %s.", static_cast<unsigned>(pages.size()),
                               pdf_rasteriser_name()));
    return Road::PagesReady;
}

// Label printers take their own command language instead of driver output. PagesReady:
// the printer is none, or a page could not be encoded and the driver prints them.
Road label_road(const JobRun& run, const std::vector<RenderPage>& pages) {
    // Comes from the profile probed when the server started and is empty for a printer without
    // one; detection then has the printer name alone to go by.
    const std::wstring driver = run.server.driver_name_of(run.printer_name);
    const LabelLanguage language = run.b.detect_label_language(run.printer_name, driver);
    if (language == LabelLanguage::None) return Road::PagesReady;
    const int width = run.b.label_width_dots(run.printer_name, driver);
    // The commands for all pages are collected before anything is sent. If the third of three
    // pages cannot be encoded, the first two have not reached the printer, so the driver can print
    // all three without repeating any.
    std::string labels;
    for (const RenderPage& page : pages) {
        std::string bytes;
        std::wstring why;
        if (!run.b.encode_label_page(language, page, kLabelDotsPerMm, width, bytes, &why)) {
            run.log(format_message(L"Label encoding skipped a page (%s); falling back to the GDI render path.",
                                   why.c_str()));
            return Road::PagesReady;
        }
        labels += bytes;
    }
    run.log(format_message(L"Encoded %u page(s) as %s for label printer %s (%u bytes).",
                           static_cast<unsigned>(pages.size()), language == LabelLanguage::Zpl ? L"ZPL" : L"ESC/POS",
                           run.printer_name.c_str(), static_cast<unsigned>(labels.size())));
    std::wstring reason;
    // The pages were encoded in full by now, so a refusal fails the job; the driver is the
    // fallback for encoding trouble alone.
    if (run.b.submit_raw(run.server, labels, run.printer_name, &reason, run.prefix)) return Road::Printed;
    return fail(run, L"The label commands were generated but the spooler rejected them.");
}

// The pages through the printer driver, printed by `print`; `printed` is logged first when
// they printed.
bool print_through_driver(const JobRun& run, const std::function<GdiRenderResult()>& print,
                          const std::function<void()>& printed) {
    GdiRenderResult result;
    try {
        result = print();
    } catch (const std::bad_alloc&) {
        run.error = L"The server ran out of memory while rendering the job.";
        return false;
    } catch (const std::exception& e) {
        run.error = L"Rendering failed unexpectedly: " + exception_text(e);
        return false;
    }
    if (result.ok) {
        if (printed) printed();
        run.log(format_message(L"Rendered %d page(s) through the printer driver to %s.", result.pages,
                               run.printer_name.c_str()));
        return true;
    }
    run.error = result.error;
    return false;
}

bool print_through_driver(const JobRun& run, const std::vector<RenderPage>& pages, const RenderOptions& options) {
    return print_through_driver(run,
                                [&] {
                                    return run.b.print_pages(pages, run.printer_name, options, run.server.spooler(),
                                                             run.server.render_trace());
                                },
                                {});
}

// Pages for a printer that takes driver output, each going to the printer as it is made:
// the first failing page aborts the document with what printed before it. `made` logs how
// many pages the last run made.
bool print_made_pages(const JobRun& run, PageStream& pages, const RenderOptions& options,
                      const std::function<void(unsigned)>& made) {
    // The pages the last run of the stream made (a copy the spooler cannot count runs it again).
    class Counted : public PageStream {
    public:
        explicit Counted(PageStream& pages) : pages_(pages) {}
        bool run_prepared(const RasterPrepare& prepare, const PageSink& sink, std::wstring& error) override {
            made = 0;
            return pages_.run_prepared(
                prepare,
                [&](const RenderPage& page) {
                    ++made;
                    return sink(page);
                },
                error);
        }
        bool raster_only() const override { return pages_.raster_only(); }
        unsigned made = 0;

    private:
        PageStream& pages_;
    };
    Counted stream(pages);
    return print_stream_through_driver(run, stream, options, [&] { made(stream.made); });
}

bool print_pdf_stream(const JobRun& run, RasterJobScope& raster_scope, const RenderOptions& options) {
    const std::unique_ptr<PageStream> pdf = run.b.pdf_page_stream(run.payload, raster_scope, options.page_ranges);
    return print_made_pages(run, *pdf, options, [&](unsigned pages) {
        run.log(format_message(L"PDF document rasterised into %u page(s) with %s.", pages, pdf_rasteriser_name()));
    });
}

// A PWG or Apple raster document: its pages are decoded one at a time as they are printed.
bool print_raster_stream(const JobRun& run, RasterJobScope& raster_scope, const RenderOptions& options,
                         RasterStreamFormat format) {
    RasterDocumentStream raster(run.payload, &raster_scope, options.page_ranges);
    return print_made_pages(run, raster, options, [&](unsigned pages) {
        run.log(format_message(L"%s document decoded into %u page(s).",
                               format == RasterStreamFormat::PwgRaster ? L"PWG raster" : L"Apple raster", pages));
    });
}

bool render_job_steps(ServerContext& server, std::string_view payload, const std::wstring& printer_name,
                      const RenderOptions& options, std::wstring& error, const RenderBackends& b,
                      const std::wstring& prefix, const PayloadClass* known) {
    const JobRun run{server, payload, printer_name, b, prefix, error};
    // The engines reserve the job's raster bytes here; they are given back after the pages
    // (declared below, so freed first) have gone to the spooler or the job failed.
    RasterJobScope raster_scope(
        server.raster_budget(), [&server] { return server.stop_requested(); },
        [&run](const RasterBudget::WaitInfo& w) {
            run.log(
                format_message(L"Raster memory is busy: a job needing %u MiB waits until other jobs' pages "
                               L"are printed (%u of %u MiB held, %u job(s) ahead).",
                               mib(w.need), mib(w.held), mib(w.total), static_cast<unsigned>(w.ahead)));
        });
    std::vector<RenderPage> pages;
    // The intake's classification when there is one: the bytes are judged once per job.
    const PayloadClass what = known != nullptr ? *known : classify_job_payload(payload);
    // A label printer takes every page encoded at once; any other printer takes a PDF's or an
    // engine's pages as they are made.
    const bool streams =
        (what.printer_language || what.kind == PayloadKind::Pdf) &&
        b.detect_label_language(printer_name, server.driver_name_of(printer_name)) == LabelLanguage::None;
    if (streams && !what.printer_language && b.pdf_rasteriser_available())
        return print_pdf_stream(run, raster_scope, options);
    if (what.raster && !what.printer_language) return print_raster_stream(run, raster_scope, options, *what.raster);
    const Road road = what.printer_language ? ghostpdl_road(run, pages, raster_scope, streams ? &options : nullptr)
                                            : document_road(run, what.kind, pages, raster_scope);
    if (road != Road::PagesReady) return road == Road::Printed;
    // Pages made whole (a label printer's PDF, a picture): those outside the ranges are left out.
    if (!what.printer_language && (what.kind == PayloadKind::Pdf || what.kind == PayloadKind::Image) &&
        !options.page_ranges.empty()) {
        std::vector<RenderPage> kept;
        for (std::size_t i = 0; i < pages.size(); ++i)
            if (page_selected(options.page_ranges, static_cast<std::int64_t>(i) + 1)) kept.push_back(std::move(pages[i]));
        if (kept.empty()) return fail(run, no_selected_page_text(static_cast<std::int64_t>(pages.size()))) == Road::Printed;
        pages = std::move(kept);
    }

    // The engines' working bitmaps and files are gone; the pages stay reserved until printed.
    raster_scope.shrink_to(raster_bytes(pages));
    std::uint64_t decoded = 0;
    if (!decoded_picture_bytes(pages, b, decoded, error)) return false;
    // A new reservation replaces the held one: the pages and the decoded pictures together.
    if (decoded > 0 && !raster_scope.reserve(raster_bytes(pages) + decoded, &error)) return false;

    const Road labels = label_road(run, pages);
    if (labels != Road::PagesReady) return labels == Road::Printed;
    return print_through_driver(run, pages, options);
}

}  // namespace

}  // namespace sg
