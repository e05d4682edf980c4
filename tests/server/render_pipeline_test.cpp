/*
 * Runs render_print_job against a fake server and spooler and checks which way each payload takes:
 * verbatim to the spooler, through the XPS call, as label commands, or as pages through the
 * printer driver. The fixture holds a table of backend functions; a test replaces the ones it
 * needs, runs a payload and then looks at the recorded pages, the spooled documents, the log and
 * the error text. The stream backends are rebuilt in SetUp on top of the list-based ones, so a
 * test that supplies a whole page list also steers the streamed way. The later tests give the
 * server a small raster budget and check that memory is reserved before pages are made, held while
 * they print and given back afterwards.
 */
#include "server/render_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "common/text.h"
#include "render/engine_slots.h"
#include "render/raster_budget.h"
#include "support/picture_fixtures.h"
#include "support/recording_context.h"
#include "support/wait_until.h"

namespace sg {
namespace {

class PipelineServer : public testing::RecordingContext {
public:
    // Only printer Q gets the test's driver name; another name yields an empty profile. The name
    // is read at call time, so a test may set it after SetUp.
    DriverProfile driver_profile(const std::wstring& printer) const override {
        DriverProfile profile;
        if (printer == L"Q") profile.driver_name = driver;
        return profile;
    }
    bool stop_requested() const override { return stopping.load(); }
    // Without a budget of its own a test shares the base class's. The pointer is not owned: a
    // test's local budget has to outlive the jobs that run against it.
    RasterBudget& raster_budget() override { return budget != nullptr ? *budget : RecordingContext::raster_budget(); }
    void log(const std::wstring& line) override {
        std::lock_guard<std::mutex> lock(log_mutex);  // jobs on several threads
        RecordingContext::log(line);
    }
    std::wstring driver;
    RasterBudget* budget = nullptr;
    std::atomic<bool> stopping{false};
    std::mutex log_mutex;
};

// A PDF's pages from the test's build_render_pages, handed on one by one.
class BuiltPdfPages : public PageStream {
public:
    // Keeps references and a view, no copies, so the backends, the payload and the job scope must
    // outlive the stream.
    BuiltPdfPages(const RenderBackends& b, std::string_view payload, RasterJobScope& job)
        : b_(b), payload_(payload), job_(job) {}
    // Builds all pages first and then lets PageListStream do the prepare and sink steps, so a
    // failed build ends here with its own error text and without a page reaching the sink.
    bool run_prepared(const RasterPrepare& prepare, const PageSink& sink, std::wstring& error) override {
        std::vector<RenderPage> pages;
        if (!b_.build_render_pages(payload_, PayloadKind::Pdf, &pages, &error, job_)) return false;
        return PageListStream(pages).run_prepared(prepare, sink, error);
    }

private:
    const RenderBackends& b_;
    std::string_view payload_;
    RasterJobScope& job_;
};

class RenderPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.spool.add_printer(L"Q");
        b = default_render_backends();
        // The lambdas below capture the fixture and look up the list-based functions in b when
        // they are called. A test can therefore replace build_render_pages,
        // rasterise_with_ghostpdl or print_pages after SetUp and the streamed way follows.
        // Assigning default_render_backends() to b again drops all of these hooks.
        b.pdf_page_stream = [this](std::string_view payload, RasterJobScope& job,
                                   const PageRanges& ranges) -> std::unique_ptr<PageStream> {
            stream_ranges = ranges;
            return std::make_unique<BuiltPdfPages>(b, payload, job);
        };
        // Same adapter for GhostPDL: the whole list is made first, then fed to the sink. A sink
        // that returns false ends the loop and makes the stream fail.
        b.stream_with_ghostpdl = [this](std::string_view payload, int dpi, const PageSink& sink, std::wstring& e,
                                        std::wstring& diagnostic, RasterJobScope& job) {
            std::vector<RenderPage> pages;
            if (!b.rasterise_with_ghostpdl(payload, dpi, pages, e, diagnostic, job)) return false;
            for (const RenderPage& page : pages)
                if (!sink(page)) return false;
            return true;
        };
        // The streamed pages reach the test's print_pages as one list once the stream ended.
        b.print_page_stream = [this](PageStream& stream, const std::wstring& printer, const RenderOptions& options,
                                     spool::Spooler& spooler, RenderTrace& trace) {
            std::vector<RenderPage> pages;
            std::wstring why;
            // If the stream fails, print_pages is not called and its reason becomes the print
            // result with 0 pages, so print_calls stays as it was.
            if (!stream.run(
                    [&](const RenderPage& page) {
                        pages.push_back(page);
                        return true;
                    },
                    why))
                return GdiRenderResult{false, why, 0};
            return b.print_pages(pages, printer, options, spooler, trace);
        };
        // Records the last call and returns print_result as it stands. The page count in that
        // result is not taken from the list, so a test that expects a certain count in the log
        // sets it by hand.
        b.print_pages = [this](const std::vector<RenderPage>& pages, const std::wstring& printer,
                               const RenderOptions& options, spool::Spooler&, RenderTrace&) {
            printed_pages = pages;
            printed_to = printer;
            printed_options = options;
            ++print_calls;
            return print_result;
        };
    }

    bool run(const std::string& payload, const RenderOptions& options = {}) {
        // A marker: the member lives across several runs in one test, and without the reset a
        // failure that wrote no message could pass with the text of the run before.
        error = L"unset";
        return render_print_job(server, payload, L"Q", options, error, b);
    }

    // A snapshot by value of what the spooler has received since the test began. It adds up over
    // all runs, so later size checks count the earlier documents too.
    std::vector<testing::FakeDocument> docs() const { return server.spool.documents(); }

    PipelineServer server;
    RenderBackends b;
    std::wstring error;
    std::vector<RenderPage> printed_pages;
    std::wstring printed_to;
    RenderOptions printed_options;
    PageRanges stream_ranges;  // the PDF page stream was made for
    int print_calls = 0;
    // Success, error text and number of pages printed, in that order.
    GdiRenderResult print_result{true, L"", 1};
};

// The literal is split after \x1B because a hex escape takes as many hex digits as follow: in one
// piece the E would become part of the number.
const std::string kPcl =
    "\x1B"
    "E\x1B&l0O text";

TEST_F(RenderPipelineTest, PrinterLanguageWithoutGhostPdlGoesRawOnce) {
    b.ghostpdl_available = [] { return false; };  // the test machine may have Ghostscript
    ASSERT_TRUE(run(kPcl));
    EXPECT_TRUE(
        server.logged(L"Payload is a native printer language (PCL/PostScript) and the GhostPDL engine is "
                      L"not installed; forwarding verbatim through the RAW path."));
    ASSERT_EQ(docs().size(), 1u);
    EXPECT_EQ(docs()[0].bytes, kPcl);
    EXPECT_EQ(docs()[0].data_type, L"RAW");
    EXPECT_EQ(print_calls, 0);

    // The second payload takes the same verbatim way with the spooler failing at its first step,
    // which shows that the spooler's own reason is appended to the job's error.
    server.spool.fail_at(testing::SpoolStep::Open, L"The printer name is invalid.");
    EXPECT_FALSE(run("^XA^FDx^FS^XZ"));
    EXPECT_EQ(error,
              L"The job is a native printer language but the spooler rejected it verbatim: The printer "
              L"name is invalid.");
}

TEST_F(RenderPipelineTest, GhostPdlFailureFallsBackToRawAndSuccessPrintsItsPages) {
    b.ghostpdl_available = [] { return true; };
    b.describe_ghostpdl_engines = [] { return std::wstring(L"GhostPDL engines found: gpdl.exe [PCL] [PS]"); };
    b.rasterise_with_ghostpdl = [](std::string_view, int dpi, std::vector<RenderPage>& pages, std::wstring& e,
                                   std::wstring& diagnostic, RasterJobScope&) {
        // The run passes default options, so 300 is the resolution the engine is asked for when
        // the job names none.
        EXPECT_EQ(dpi, 300);
        EXPECT_TRUE(pages.empty());
        e = L"exit code 1.";
        diagnostic = L"engine=gpdl.exe; exit=1";
        return false;
    };
    // The job counts as a success although the engine failed, because the spooler took the bytes
    // verbatim. The engine's error and diagnostic are then to be found in the log alone.
    ASSERT_TRUE(run(kPcl));
    EXPECT_TRUE(server.logged(L"PCL/PostScript payload detected; rasterising with the GhostPDL engine."));
    EXPECT_TRUE(server.logged(L"GhostPDL engines found: gpdl.exe [PCL] [PS]"));
    EXPECT_TRUE(server.logged(L"engine=gpdl.exe; exit=1"));
    EXPECT_TRUE(server.logged(L"GhostPDL rasterisation failed: exit code 1. Falling back to the RAW path."));
    ASSERT_EQ(docs().size(), 1u);
    EXPECT_EQ(docs()[0].bytes, kPcl);

    // With both ways failing, the error has to carry both reasons: the engine's in brackets and
    // the spooler's at the end.
    server.spool.fail_at(testing::SpoolStep::StartDocument, L"Access is denied.");
    EXPECT_FALSE(run(kPcl));
    EXPECT_EQ(error,
              L"GhostPDL rasterisation failed (exit code 1.) and the spooler rejected the job verbatim: "
              L"Access is denied.");

    // From here the engine succeeds. Its diagnostic is still expected in the log, this time in
    // brackets behind the page count.
    b.rasterise_with_ghostpdl = [](std::string_view, int, std::vector<RenderPage>& pages, std::wstring&,
                                   std::wstring& diagnostic, RasterJobScope&) {
        pages.resize(2);
        for (auto& p : pages) p.is_image = p.is_raster = true;
        diagnostic = L"engine=gpdl.exe; exit=1";
        return true;
    };
    print_result = {true, L"", 2};
    ASSERT_TRUE(run(kPcl));
    EXPECT_TRUE(server.logged(L"PDL document rasterised into 2 page(s) with GhostPDL. [engine=gpdl.exe; exit=1]"));
    EXPECT_EQ(printed_pages.size(), 2u);
    EXPECT_TRUE(server.logged(L"Rendered 2 page(s) through the printer driver to Q."));
    // The one document is from the first run; the run that failed at StartDocument added none.
    EXPECT_EQ(docs().size(), 1u);  // nothing more went raw
}

TEST_F(RenderPipelineTest, ZipGoesToXpsWithoutFallback) {
    const std::string zip = "PK\x03\x04 not xps";
    std::wstring xps_printer;
    // The payload has the four-byte ZIP signature but is no XPS package. That is enough to reach
    // this call, whose refusal is final: neither the raw way nor the driver is tried, as the
    // checks after the run show.
    b.submit_xps = [&](std::string_view, const std::wstring& printer, std::wstring& e) {
        xps_printer = printer;
        e = L"XPS printing is not available on this system.";
        return false;
    };
    EXPECT_FALSE(run(zip));
    EXPECT_EQ(error,
              L"XPS submission failed and the payload cannot be rasterised: XPS printing is not available "
              L"on this system.");
    EXPECT_EQ(xps_printer, L"Q");
    EXPECT_TRUE(docs().empty());
    EXPECT_EQ(print_calls, 0);

    b.submit_xps = [&](std::string_view, const std::wstring& printer, std::wstring&) {
        xps_printer = printer;
        return true;
    };
    EXPECT_TRUE(run(zip));
    EXPECT_TRUE(server.logged(L"XPS package submitted through the XPS Print API to Q."));

    // Three bytes are not a ZIP: the text test decides (one control byte in three: not text).
    xps_printer.clear();
    EXPECT_FALSE(run("PK\x03"));
    EXPECT_EQ(error, L"Unsupported payload for the render path.");
    // Cleared just before the run, so an empty name proves that submit_xps was not called for the
    // three bytes.
    EXPECT_TRUE(xps_printer.empty());
}

// Just enough to be recognised as a PDF. The tests using it replace the page builder or declare
// the rasteriser unavailable, so nothing has to parse it.
const std::string kPdf = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj";

TEST_F(RenderPipelineTest, PdfWithoutRasteriserGoesRaw) {
    // Linux always has its rasteriser; the missing library is what Windows can meet.
    const std::wstring status = L"pdfium.dll was not found. Place it next to the executable.";
    b.pdf_rasteriser_available = [] { return false; };
    b.pdf_rasteriser_status = [&] { return status; };
    // Availability has to be asked before pages are. This fake turns a call in the wrong order
    // into a test failure instead of a silent fallback.
    b.build_render_pages = [](std::string_view, PayloadKind, std::vector<RenderPage>*, std::wstring*,
                              RasterJobScope&) -> bool {
        ADD_FAILURE() << "an unavailable rasteriser was asked for pages";
        return false;
    };
    ASSERT_TRUE(run(kPdf));
    EXPECT_TRUE(server.logged(status));
    EXPECT_EQ(print_calls, 0);
    ASSERT_EQ(docs().size(), 1u);
    EXPECT_EQ(docs()[0].bytes, kPdf);

    // The spooler now fails at a later step, Write. The error names both causes: no PDFium, and
    // the spooler's reason.
    server.spool.fail_at(testing::SpoolStep::Write, L"The device is not ready.");
    EXPECT_FALSE(run(kPdf));
    EXPECT_EQ(error,
              L"The PDF could not be rasterised because PDFium is not available, and the spooler did not "
              L"accept the document either: The device is not ready.");
}

TEST_F(RenderPipelineTest, PdfPagesPrintThroughTheDriverAndARasteriserErrorEndsTheJob) {
    b.pdf_rasteriser_available = [] { return true; };
    PayloadKind seen = PayloadKind::Other;
    b.build_render_pages = [&](std::string_view, PayloadKind kind, std::vector<RenderPage>* pages, std::wstring*,
                               RasterJobScope&) {
        seen = kind;
        pages->resize(2);
        for (auto& p : *pages) p.is_image = p.is_raster = true;
        return true;
    };
    print_result = {true, L"", 2};
    ASSERT_TRUE(run(kPdf));
    EXPECT_EQ(seen, PayloadKind::Pdf);
    EXPECT_EQ(printed_pages.size(), 2u);
    // The rasteriser's name differs between systems, so the expected text is put together from the
    // same function.
    EXPECT_TRUE(server.logged(std::wstring(L"PDF document rasterised into 2 page(s) with ") + pdf_rasteriser_name() +
                              L"."));
    EXPECT_TRUE(server.logged(L"Rendered 2 page(s) through the printer driver to Q."));
    // The job's page ranges are the stream's: pages outside them are never rendered.
    RenderOptions ranged;
    // Ranges are pairs of first and last page, both included. The fixture's stream records them
    // but still hands on both of its pages, so this run prints although 7 lies past the end.
    ranged.page_ranges = {{2, 3}, {7, 7}};
    ASSERT_TRUE(run(kPdf, ranged));
    ASSERT_EQ(stream_ranges.size(), 2u);
    EXPECT_EQ(stream_ranges[0].first, 2);
    EXPECT_EQ(stream_ranges[1].last, 7);

    // A document the rasteriser refuses is not forwarded verbatim: its text is the answer.
    b.build_render_pages = [](std::string_view, PayloadKind, std::vector<RenderPage>* pages, std::wstring* e,
                              RasterJobScope&) {
        pages->clear();
        *e = L"The PDF document could not be opened. It may be damaged or password protected.";
        return false;
    };
    EXPECT_FALSE(run(kPdf));
    EXPECT_EQ(error, L"The PDF document could not be opened. It may be damaged or password protected.");
    // One call for the plain run and one for the run with ranges; the refused document did not get
    // as far as printing.
    EXPECT_EQ(print_calls, 2);
    EXPECT_TRUE(docs().empty());
}

TEST_F(RenderPipelineTest, TextAndPicturesGoThroughTheDriverWithTheOptions) {
    RenderOptions options;
    options.copies = 3;
    options.paper = L"A5";
    options.font = L"Liberation Sans";
    print_result = {true, L"", 2};
    // The form feed separates the pages: the text before it makes page 1, and page 2 is "world\n"
    // without the form feed itself.
    ASSERT_TRUE(run("hello\n\fworld\n", options));
    ASSERT_EQ(printed_pages.size(), 2u);
    EXPECT_EQ(printed_pages[1].text, L"world\n");
    EXPECT_EQ(printed_to, L"Q");
    EXPECT_EQ(printed_options.copies, 3);
    EXPECT_EQ(printed_options.paper, L"A5");
    EXPECT_EQ(printed_options.font, L"Liberation Sans");
    EXPECT_TRUE(server.logged(L"Rendered 2 page(s) through the printer driver to Q."));

    // The printing step's message is expected as the job's error word for word, and the picture is
    // not sent raw instead.
    print_result = {false, L"The image payload could not be decoded for rendering.", 0};
    EXPECT_FALSE(run("\x89PNG\r\n\x1A\n broken"));
    EXPECT_EQ(error, L"The image payload could not be decoded for rendering.");
    EXPECT_TRUE(docs().empty());

    // More than 2 % control bytes: not text, nothing to render.
    EXPECT_FALSE(run("\x1B@\x1B\x21\x08\x01\x02\x03receipt"));
    EXPECT_EQ(error, L"Unsupported payload for the render path.");
}

TEST_F(RenderPipelineTest, ExceptionsBecomeMessages) {
    // The return type is written out because a body that only throws would be deduced as void,
    // which does not fit the backend's bool.
    b.build_render_pages = [](std::string_view, PayloadKind, std::vector<RenderPage>*, std::wstring*,
                              RasterJobScope&) -> bool {
        throw std::bad_alloc();
    };
    EXPECT_FALSE(run("text"));
    EXPECT_EQ(error,
              L"The server ran out of memory while preparing the job for rendering. The document may be too "
              L"large to rasterise.");
    b.build_render_pages = [](std::string_view, PayloadKind, std::vector<RenderPage>*, std::wstring*,
                              RasterJobScope&) -> bool {
        // The exception text is taken as UTF-8: the two bytes C3 A9 must arrive as the single
        // character U+00E9 in the wide error.
        throw std::runtime_error("caf\xC3\xA9 broke");
    };
    EXPECT_FALSE(run("text"));
    EXPECT_EQ(error, L"The job could not be prepared for rendering: caf\u00E9 broke");

    // Gets rid of the throwing page builder, but also of the recording print_pages from SetUp, so
    // a replacement must be in place before the next run. With the pages now built normally, the
    // throw comes from the printing step and the message changes from preparing to rendering.
    b = default_render_backends();
    b.print_pages = [](const std::vector<RenderPage>&, const std::wstring&, const RenderOptions&,
                       spool::Spooler&, RenderTrace&) -> GdiRenderResult {
        throw std::bad_alloc();
    };
    EXPECT_FALSE(run("text"));
    EXPECT_EQ(error, L"The server ran out of memory while rendering the job.");
    b.print_pages = [](const std::vector<RenderPage>&, const std::wstring&, const RenderOptions&,
                       spool::Spooler&, RenderTrace&) -> GdiRenderResult {
        throw std::logic_error("bad state");
    };
    EXPECT_FALSE(run("text"));
    EXPECT_EQ(error, L"Rendering failed unexpectedly: bad state");
}

// A job cut off by the stop or past the page bound is discarded, never sent verbatim; an exception in any step is
// the job's failure, and nothing of the job goes raw either.
TEST_F(RenderPipelineTest, StopAndExceptionsEndTheJobWithoutTheRawWay) {
    b.ghostpdl_available = [] { return true; };
    b.rasterise_with_ghostpdl = [this](std::string_view, int, std::vector<RenderPage>&, std::wstring& e,
                                       std::wstring&, RasterJobScope& job) {
        // Raised from inside the engine, so the job has already started when the stop comes. The
        // job's error is the server's stop message, not the text the engine returns below.
        server.stopping = true;  // the engine sees the stop and ends
        EXPECT_TRUE(job.stop_check()());
        e = L"The GhostPDL engine was stopped.";
        return false;
    };
    EXPECT_FALSE(run(kPcl));
    EXPECT_EQ(error, L"The server is stopping; the job was not rasterised and nothing of it was printed.");
    EXPECT_TRUE(docs().empty());
    // The flag belongs to the server and lasts for the whole test, so it is lowered before the
    // next cases.
    server.stopping = false;

    // Past the page bound the job is final too: verbatim, the printer would print every page.
    b.rasterise_with_ghostpdl = [](std::string_view, int, std::vector<RenderPage>&, std::wstring& e,
                                   std::wstring&, RasterJobScope&) {
        // The fake says nothing but false and this text, the same signal as an ordinary engine
        // failure, which does fall back to raw. The text itself therefore decides that the job is
        // final, and a change of wording has to keep both sides in step.
        e = too_many_pages_text();
        return false;
    };
    EXPECT_FALSE(run(kPcl));
    EXPECT_EQ(error, too_many_pages_text());
    EXPECT_TRUE(docs().empty());
    // The same past the raster bound (a long run of pages the engine made before the page bound).
    const std::wstring too_large =
        L"The job is too large to rasterise: its pages pass the limit of 2048 MiB of raster memory at page 62. "
        L"Nothing of it was printed.";
    // This text is written out in full above, not taken from a function, and has to follow any
    // change in the wording by which the raster bound is recognised.
    b.rasterise_with_ghostpdl = [&](std::string_view, int, std::vector<RenderPage>&, std::wstring& e,
                                    std::wstring&, RasterJobScope&) {
        e = too_large;
        return false;
    };
    EXPECT_FALSE(run(kPcl));
    EXPECT_EQ(error, too_large);
    EXPECT_TRUE(docs().empty());

    // One entry for each way an exception can arrive: out of memory, a standard exception whose
    // text is passed on, and a thrown int, which has no text and so gets the bare message.
    struct Case {
        std::function<void()> thrower;
        std::wstring error;
    } cases[] = {
        {[] { throw std::bad_alloc(); },
         L"The server ran out of memory while rasterising the job with GhostPDL. Nothing of it was printed."},
        {[] { throw std::runtime_error("engine broke"); }, L"The job failed unexpectedly: engine broke"},
        {[] { throw 7; }, L"The job failed unexpectedly."},
    };
    for (const Case& c : cases) {
        b.rasterise_with_ghostpdl = [&c](std::string_view, int, std::vector<RenderPage>&, std::wstring&,
                                         std::wstring&, RasterJobScope&) -> bool {
            c.thrower();
            return true;
        };
        error = L"unset";
        // Starts as true so that an exception escaping run, which would skip the assignment, also
        // fails the check for false.
        bool ok = true;
        EXPECT_NO_THROW(ok = run(kPcl));
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.error);
    }
    // A later step: the label language lookup.
    b = default_render_backends();
    // All other backends are the defaults again, so the throw comes from the lookup and not from
    // an engine. The message differs accordingly: "nothing more" was printed, since by this step
    // part of a job might have been.
    b.detect_label_language = [](const std::wstring&, const std::wstring&) -> LabelLanguage { throw std::bad_alloc(); };
    bool ok = true;
    EXPECT_NO_THROW(ok = run("text"));
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, L"The server ran out of memory while handling the job. Nothing more of it was printed.");
    EXPECT_TRUE(docs().empty());
    EXPECT_EQ(server.engine_slots().running(), 0u);  // the slots were given back on every path
}

TEST_F(RenderPipelineTest, LabelPrintersGetCommandsOrTheWholeJobThroughTheDriver) {
    // Reaches the language lookup through driver_profile, which is why seen_driver is compared
    // with it below.
    server.driver = L"ZDesigner GK420d";
    std::wstring seen_driver;
    b.detect_label_language = [&](const std::wstring&, const std::wstring& driver) {
        seen_driver = driver;
        return LabelLanguage::Zpl;
    };
    b.label_width_dots = [](const std::wstring&, const std::wstring&) { return 576; };
    // Page 3 of 5 fails after pages 1 and 2 were encoded. The commands must be collected and sent
    // only once all pages are done; otherwise those two would come out twice, as labels and again
    // through the driver.
    int fail_at = 3, calls = 0;
    b.encode_label_page = [&](LabelLanguage, const RenderPage&, int dpmm, int width, std::string& out,
                              std::wstring* e) {
        EXPECT_EQ(dpmm, 8);
        EXPECT_EQ(width, 576);
        if (++calls == fail_at) {
            *e = L"The page carries no raster content.";
            return false;
        }
        out = "^XA" + std::to_string(calls) + "^XZ";
        return true;
    };
    b.build_render_pages = [](std::string_view, PayloadKind, std::vector<RenderPage>* pages, std::wstring*,
                              RasterJobScope&) {
        pages->resize(5);
        for (auto& p : *pages) p.is_image = true;
        return true;
    };
    print_result = {true, L"", 5};
    ASSERT_TRUE(run("\x89PNG\r\n\x1A\n"));
    EXPECT_EQ(seen_driver, L"ZDesigner GK420d");
    EXPECT_TRUE(
        server.logged(L"Label encoding skipped a page (The page carries no raster content.); falling back "
                      L"to the GDI render path."));
    // The driver gets all five pages, not just those from the failing one on.
    EXPECT_EQ(printed_pages.size(), 5u);
    EXPECT_TRUE(docs().empty());  // nothing of pages 1 and 2 went out

    // calls counts up from 1, so it does not reach -1 and no page fails.
    fail_at = -1;
    calls = 0;
    ASSERT_TRUE(run("\x89PNG\r\n\x1A\n"));
    // Each page gives "^XA", one digit and "^XZ", 7 bytes, so five pages make 35. The counter is
    // reset above because a two-digit number would change the size.
    EXPECT_TRUE(server.logged(L"Encoded 5 page(s) as ZPL for label printer Q (35 bytes)."));

    ASSERT_EQ(docs().size(), 1u);
    EXPECT_EQ(docs()[0].bytes, "^XA1^XZ^XA2^XZ^XA3^XZ^XA4^XZ^XA5^XZ");
    // Still the one call from the first run: label commands go to the spooler and bypass the
    // driver.
    EXPECT_EQ(print_calls, 1);

    // A label printer's pages are made whole: only those of the ranges are encoded, and
    // ranges past the last page fail the job.
    RenderOptions ranged;
    ranged.page_ranges = {{2, 3}};
    calls = 0;
    b.pdf_rasteriser_available = [] { return true; };
    ASSERT_TRUE(run(kPdf, ranged));
    // Five pages are built, but only pages 2 and 3 reach the encoder.
    EXPECT_EQ(calls, 2);
    ranged.page_ranges = {{6, 9}};
    EXPECT_FALSE(run(kPdf, ranged));
    // The 5 is the number of pages the document has; none of them lies in 6 to 9.
    EXPECT_EQ(error, no_selected_page_text(5));
    // The five-page picture and the PDF with ranges. The failed selection added nothing.
    EXPECT_EQ(docs().size(), 2u);

    calls = 0;
    // No reason is given to the fake here, so the error ends without one. Unlike an encoding
    // failure, a spooler failure does not lead to the driver, and print_calls stays at 1.
    server.spool.fail_at(testing::SpoolStep::Open);
    EXPECT_FALSE(run("\x89PNG\r\n\x1A\n"));
    EXPECT_EQ(error, L"The label commands were generated but the spooler rejected them.");
    EXPECT_EQ(print_calls, 1);
}

// Two pages of `bytes` raster bytes together, reserved the way the engines reserve them:
// with 10 bytes more for the engine's working memory.
bool reserved_pages(RasterJobScope& job, std::uint64_t bytes, std::vector<RenderPage>& pages, std::wstring& error) {
    // Reserves before allocating. When the budget refuses, pages is left alone and error has the
    // reason. For 80 bytes the job asks for 90 and each of the two pages gets 40.
    if (!job.reserve(bytes + 10, &error)) return false;
    pages.resize(2);
    for (auto& p : pages) {
        p.is_image = p.is_raster = true;
        p.pixels.assign(bytes / 2, '\xFF');
    }
    return true;
}

TEST_F(RenderPipelineTest, ASecondLargeJobWaitsUntilTheFirstJobsPagesArePrinted) {
    // Each job asks for 90 of these 100 bytes, so two cannot hold memory together. The long wait
    // keeps the budget's own timeout out of the test.
    RasterBudget budget(100, std::chrono::minutes(10));
    server.budget = &budget;
    b.pdf_rasteriser_available = [] { return true; };
    std::atomic<bool> first_printed{false};
    std::atomic<bool> second_saw_first_printed{false};
    b.build_render_pages = [&](std::string_view payload, PayloadKind, std::vector<RenderPage>* pages,
                               std::wstring* e, RasterJobScope& job) {
        // The second job blocks inside this call. The flag is read after it returns, so it shows
        // whether the first job's pages were done at the moment the memory was granted.
        const bool ok = reserved_pages(job, 80, *pages, *e);
        if (payload.find("second") != std::string_view::npos) second_saw_first_printed = first_printed.load();
        return ok;
    };
    std::mutex m;
    std::condition_variable cv;
    bool first_printing = false, let_first_finish = false;
    std::atomic<int> printed{0};
    b.print_pages = [&](const std::vector<RenderPage>& pages, const std::wstring&, const RenderOptions&,
                        spool::Spooler&, RenderTrace&) {
        // Picks out the first job: the second cannot get here before the first has given its
        // memory back, and that happens after printed was raised.
        if (printed.load() == 0) {
            EXPECT_EQ(budget.held(), 90u);  // a streamed job holds what it reserved until its pages are printed
            std::unique_lock<std::mutex> lock(m);
            first_printing = true;
            cv.notify_all();
            // Holds the first job in the middle of printing until the main thread has seen the
            // second one queue up.
            cv.wait(lock, [&] { return let_first_finish; });
            first_printed = true;
        }
        ++printed;
        return GdiRenderResult{true, L"", static_cast<int>(pages.size())};
    };
    std::wstring first_error, second_error;
    std::thread first([&] { EXPECT_TRUE(render_print_job(server, kPdf + "first", L"Q", {}, first_error, b)); });
    {
        std::unique_lock<std::mutex> lock(m);
        // The second thread is started only once the first job is printing and holds its 90 bytes;
        // this fixes which of the two has to wait.
        cv.wait(lock, [&] { return first_printing; });
    }
    std::thread second([&] { EXPECT_TRUE(render_print_job(server, kPdf + "second", L"Q", {}, second_error, b)); });
    // Gives the second job up to 5 seconds to queue up. The result is judged by the checks that
    // follow, so a timeout shows up as a failed expectation.
    testing::wait_until([&] { return budget.waiting() != 0; }, std::chrono::seconds(5));
    EXPECT_EQ(budget.waiting(), 1u);
    EXPECT_EQ(printed.load(), 0);
    {
        std::lock_guard<std::mutex> lock(m);
        let_first_finish = true;
    }
    cv.notify_all();
    first.join();
    second.join();
    EXPECT_TRUE(second_saw_first_printed.load());
    EXPECT_EQ(printed.load(), 2);
    EXPECT_EQ(budget.held(), 0u);
    // Sizes are rounded up to whole MiB in the message, so 90 bytes needed, 90 held and a total of
    // 100 all read as 1.
    EXPECT_TRUE(server.logged(
        L"Raster memory is busy: a job needing 1 MiB waits until other jobs' pages are printed (1 of 1 MiB held, "
        L"0 job(s) ahead)."));
}

TEST_F(RenderPipelineTest, AJobThatCannotGetRasterMemoryFailsAndNothingOfItIsPrinted) {
    b.ghostpdl_available = [] { return true; };
    b.pdf_rasteriser_available = [] { return true; };
    b.rasterise_with_ghostpdl = [](std::string_view, int, std::vector<RenderPage>& pages, std::wstring& e,
                                   std::wstring&, RasterJobScope& job) { return reserved_pages(job, 50, pages, e); };
    b.build_render_pages = [](std::string_view, PayloadKind, std::vector<RenderPage>* pages, std::wstring* e,
                              RasterJobScope& job) {
        return reserved_pages(job, 50, *pages, *e);
    };
    // Both figures are rounded up: 60 bytes (50 and the 10 of working memory) read as 1 MiB, and
    // the wait of 150 ms as 1 second.
    const std::wstring busy =
        L"The server is busy rasterising other large jobs: this job needs 1 MiB of raster memory, which did not "
        L"come free within 1 second. Nothing of it was printed; send it again later.";
    const std::wstring stopping = L"The server is stopping; the job was not rasterised and nothing of it was printed.";
    // Each kind of engine is run twice: once with a short wait that expires, and once with the
    // stop set and a ten-minute wait, which ends promptly only if waiting for memory heeds the
    // stop. The error member refers to the strings above and copies nothing.
    struct Case {
        const char* payload;
        bool stop;
        std::chrono::milliseconds wait;
        const std::wstring& error;
    } cases[] = {
        {"%!PS-Adobe-3.0\n", false, std::chrono::milliseconds(150), busy},  // not sent verbatim either
        {"%PDF-1.7\n", false, std::chrono::milliseconds(150), busy},
        {"%!PS-Adobe-3.0\n", true, std::chrono::minutes(10), stopping},
        {"%PDF-1.7\n", true, std::chrono::minutes(10), stopping},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        RasterBudget budget(100, c.wait);
        server.budget = &budget;
        server.stopping = c.stop;
        // Declared after the budget, so it is destroyed first, while the budget that granted it
        // still exists.
        RasterReservation other_job;
        // Takes all 100 bytes, so the job's 60 cannot be granted in this round.
        ASSERT_EQ(budget.reserve(100, other_job), RasterBudget::Outcome::Granted);
        EXPECT_FALSE(run(c.payload));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(print_calls, 0);
        EXPECT_TRUE(docs().empty());
        // Exactly the other job's share: the failed job left no reservation behind.
        EXPECT_EQ(budget.held(), 100u);
    }
}

TEST_F(RenderPipelineTest, APictureIsReservedAtItsDecodedSizeWhileItPrints) {
    RasterBudget budget(1 << 20, std::chrono::milliseconds(150));
    server.budget = &budget;
    b.picture_bytes = [](std::string_view bytes, std::uint64_t& need, std::wstring* e) {
        // The payload's words choose the case: "sizeless" reports 0 bytes and still succeeds,
        // "bomb" is refused with a text, and anything else needs 20000 bytes.
        need = bytes.find("sizeless") == std::string_view::npos ? 20000 : 0;
        if (bytes.find("bomb") == std::string_view::npos) return true;
        *e = L"refused";
        return false;
    };
    std::uint64_t held_while_printing = 0;
    // Replacing the recorder means this lambda has to count its calls itself.
    b.print_pages = [&](const std::vector<RenderPage>&, const std::wstring&, const RenderOptions&, spool::Spooler&, RenderTrace&) {
        held_while_printing = budget.held();
        ++print_calls;
        return GdiRenderResult{true, L"", 1};
    };
    ASSERT_TRUE(run("\x89PNG\r\n\x1A\n picture"));
    EXPECT_EQ(held_while_printing, 20000u);
    ASSERT_TRUE(run("\x89PNG\r\n\x1A\n sizeless"));  // the decoder, not the budget, judges it
    // The run before left 20000 here, so 0 proves that printing took place again, this time with
    // nothing reserved.
    EXPECT_EQ(held_while_printing, 0u);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_FALSE(run("\x89PNG\r\n\x1A\n bomb"));  // refused before it is decoded or printed
    EXPECT_EQ(error, L"refused");
    EXPECT_EQ(print_calls, 2);

    RasterReservation other_jobs;
    // Fills the whole budget, so even 20000 bytes cannot be had and the picture fails after the
    // 150 ms wait without being printed.
    ASSERT_EQ(budget.reserve(budget.total(), other_jobs), RasterBudget::Outcome::Granted);
    EXPECT_FALSE(run("\x89PNG\r\n\x1A\n picture"));
    EXPECT_TRUE(starts_with(error, L"The server is busy rasterising other large jobs")) << wide_to_utf8(error);
    EXPECT_EQ(print_calls, 2);
}

// This system's decoder sizes the pictures: a TIFF is reserved as well (the size reader
// used to read only what the label decoder could), a bomb is refused with its reason.
TEST_F(RenderPipelineTest, RealPicturesAreSizedByThisSystemsDecoder) {
    RasterBudget budget(1ull << 30, std::chrono::milliseconds(150));
    server.budget = &budget;
    std::uint64_t held_while_printing = 0;
    b.print_pages = [&](const std::vector<RenderPage>&, const std::wstring&, const RenderOptions&, spool::Spooler&, RenderTrace&) {
        held_while_printing = budget.held();
        ++print_calls;
        return GdiRenderResult{true, L"", 1};
    };
    for (const std::string& picture : {testing::make_tiff(64, 48), testing::make_tiff(64, 48, true),
                                       testing::make_png(64, 48, 6, 16)}) {
        ASSERT_TRUE(run(picture)) << wide_to_utf8(error);
        // At 4 bytes a pixel, 64 x 48 needs 12288 bytes. This is a lower bound, since a decoder
        // may count more for a picture.
        EXPECT_GE(held_while_printing, 64u * 48 * 4);
    }
    EXPECT_FALSE(run(testing::make_png(1, 1, 2, 8, false, 4u << 20)));
    EXPECT_EQ(error, L"The picture's compressed data unpacks to more than its 1 x 1 pixels need; it was not decoded.");
    // One print for each of the three pictures; the refused one was stopped before that step.
    EXPECT_EQ(print_calls, 3);
    EXPECT_EQ(budget.held(), 0u);
}

TEST_F(RenderPipelineTest, AFailedEngineGivesItsRasterMemoryBackBeforeTheRawWay) {
    RasterBudget budget(100, std::chrono::minutes(10));
    server.budget = &budget;
    b.ghostpdl_available = [] { return true; };
    b.rasterise_with_ghostpdl = [](std::string_view, int, std::vector<RenderPage>& pages, std::wstring& e,
                                   std::wstring&, RasterJobScope& job) {
        // The 90 bytes fit into the empty budget of 100, so the reservation succeeds. The fake
        // then drops its pages and fails without giving the memory back itself; that is left to
        // the code that called it.
        reserved_pages(job, 80, pages, e);
        pages.clear();
        e = L"Raster page BMP is truncated: page000002.bmp";
        return false;
    };
    // Starts at 1 so that the 0 checked at the end can only come from submit_raw having run and
    // found the budget empty.
    std::uint64_t held_while_raw = 1;
    // Takes the place of the spooler for this run and measures the budget at the moment the bytes
    // would go out. Memory still held then would keep other jobs waiting for pages that no longer
    // exist.
    b.submit_raw = [&](ServerContext&, std::string_view, const std::wstring&, std::wstring*, const std::wstring&) {
        held_while_raw = budget.held();
        return true;
    };
    EXPECT_TRUE(run("%!PS-Adobe-3.0\n"));
    EXPECT_EQ(held_while_raw, 0u);
}

}  // namespace
}  // namespace sg
