// Pages printed as they are made: the print loop over a stream, and (Linux) PDF pages
// rasterised a few at a time into the page printer's own raster document.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "render/page_document.h"
#include "render/render_engines.h"
#include "render/render_trace.h"

#ifndef _WIN32
#include "common/text.h"
#include "render/backend/page_printer.h"
#include "render/backend/pdf_engine.h"
#include "render/render_pages.h"
#include "support/fake_spooler.h"
#include "support/pdf_fixtures.h"
#endif

namespace sg {
namespace {

RenderPage raster_page(int side = 2) {
    RenderPage p;
    p.is_image = p.is_raster = true;
    p.width = p.height = side;
    p.pixels.assign(static_cast<std::size_t>(side) * side * 4, '\xFF');
    return p;
}

// `count` raster pages; after `fail_after` of them the stream fails with `error` (or throws).
class MadePages : public PageStream {
public:
    explicit MadePages(int count, int fail_after = -1, bool throws = false)
        : count_(count), fail_after_(fail_after), throws_(throws) {}
    bool run_prepared(const RasterPrepare&, const PageSink& sink, std::wstring& error) override {
        const RenderPage page = raster_page();
        for (int i = 0; i < count_; ++i) {
            if (i == fail_after_) {
                if (throws_) throw std::bad_alloc();
                error = L"page failed while made";
                return false;
            }
            ++made;
            if (!sink(page)) return false;
        }
        return true;
    }
    int made = 0;

private:
    int count_, fail_after_;
    bool throws_;
};

class CountingDocument : public PageDocument {
public:
    explicit CountingDocument(int fail_at = -1) : fail_at_(fail_at) {}
    bool print_page(const RenderPage&, std::int32_t& pages, std::wstring& error) override {
        if (printed == fail_at_) {
            error = L"the printer refused the page";
            return false;
        }
        ++printed;
        ++pages;
        return true;
    }
    int count_pages(const RenderPage&, int) override { return 1; }
    void end_document() override { ++ended; }
    void abort_document() override { ++aborted; }
    int printed = 0, ended = 0, aborted = 0;

private:
    int fail_at_;
};

// Whatever fails, early or after pages were printed, aborts the document and nothing more is
// made; past the page bound it stops at the bound.
TEST(PrintPageStream, AnyFailureAbortsTheDocumentWithThePagesPrintedBeforeIt) {
    const int bound = static_cast<int>(kMaxJobPages);
    struct Case {
        const char* what;
        int pages, stream_fails_after, printer_fails_at;
        bool ok;
        const wchar_t* error;
        int printed, made;
    } cases[] = {
        {"all print", 3, -1, -1, true, L"", 3, 3},
        {"the stream fails after two printed pages", 5, 2, -1, false, L"page failed while made", 2, 2},
        {"the printer refuses the third page", 5, -1, 2, false, L"the printer refused the page", 2, 3},
        {"one page past the bound", bound + 5, -1, -1, false, nullptr, bound, bound + 1},
        {"no page", 0, -1, -1, false, L"The render job contained no pages.", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RenderTrace trace;
        MadePages stream(c.pages, c.stream_fails_after);
        CountingDocument document(c.printer_fails_at);
        const GdiRenderResult r = print_page_stream(stream, document, trace);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.error, c.error != nullptr ? std::wstring(c.error) : too_many_pages_text());
        EXPECT_EQ(document.printed, c.printed);
        EXPECT_EQ(stream.made, c.made);
        EXPECT_EQ(document.ended, c.ok ? 1 : 0);
        EXPECT_EQ(document.aborted, c.ok ? 0 : 1);
        if (c.ok) {
            EXPECT_EQ(r.pages, c.printed);
        }
    }
    // Out of memory while a page is made: aborted before the exception goes on.
    RenderTrace trace;
    MadePages throwing(5, 3, true);
    CountingDocument document;
    EXPECT_THROW(print_page_stream(throwing, document, trace), std::bad_alloc);
    EXPECT_EQ(document.printed, 3);
    EXPECT_EQ(document.aborted, 1);
    EXPECT_EQ(document.ended, 0);
}

// The document is opened for the first page only; what the opener says when it succeeds is
// not the job's failure, and when it fails nothing more is made.
TEST(PrintPageStream, TheDocumentIsOpenedForTheFirstPage) {
    RenderTrace trace;
    CountingDocument document;
    int opened = 0;
    const DocumentOpener open = [&](std::wstring& status) -> PageDocument* {
        ++opened;
        status = L"GDI+ is available.";
        return &document;
    };
    MadePages none(0), failing(4, 2);
    EXPECT_EQ(print_page_stream(none, open, trace).error, L"The render job contained no pages.");
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(print_page_stream(failing, open, trace).error, L"page failed while made");
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(document.aborted, 1);

    MadePages refused(4);
    const GdiRenderResult r = print_page_stream(
        refused,
        [](std::wstring& error) -> PageDocument* {
            error = L"OpenPrinter failed: no such printer";
            return nullptr;
        },
        trace);
    EXPECT_EQ(r.error, L"OpenPrinter failed: no such printer");
    EXPECT_EQ(refused.made, 1);
}

#ifndef _WIN32

using testing::FakePrinter;
using testing::FakeSpooler;
using testing::SpoolStep;

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A Letter page with a black inch square an inch from the top left corner, and one that nests
// more saved graphics states than a page may.
const std::string kMarked = "0 g 72 648 72 72 re f";

std::string too_deep() {
    std::string ops;
    for (int i = 0; i < 3000; ++i) ops += "q ";
    for (int i = 0; i < 3000; ++i) ops += "Q ";
    return ops;
}

class PdfStreamPrintTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakePrinter letter;
        letter.info.default_media = L"na_letter_8.5x11in";
        spooler.add_printer(L"Q", letter);
    }
    GdiRenderResult print(const std::string& pdf, const RenderOptions& options = {}) {
        PdfPageStream pages(pdf, nullptr);
        return print_pages_gdi(pages, L"Q", options, &spooler, trace);
    }
    FakeSpooler spooler;
    RenderTrace trace;
};

// The pages come back from the document the page printer wrote, where they were drawn, and a
// copy the spooler cannot count repeats the pages without their images written again.
TEST_F(PdfStreamPrintTest, PagesArriveAsImagesWhereTheyWereDrawn) {
    const std::string pdf = testing::pdf_of_pages({kMarked, "", kMarked});
    RenderOptions options;
    options.copies = 2;
    const GdiRenderResult r = print(pdf, options);
    ASSERT_TRUE(r.ok) << wide_to_utf8(r.error);
    EXPECT_EQ(r.pages, 6);
    const auto docs = spooler.documents();
    ASSERT_EQ(docs.size(), 1u);
    ASSERT_TRUE(docs[0].ended);
    EXPECT_EQ(docs[0].data_type, L"application/pdf");
    EXPECT_EQ(count_of(docs[0].bytes, "/Subtype /Image"), 3u);

    const std::unique_ptr<pdf_engine::Document> printed = pdf_engine::open(docs[0].bytes);
    ASSERT_TRUE(printed);
    ASSERT_EQ(printed->page_count(), 6);
    for (int page = 0; page < 6; ++page) {
        SCOPED_TRACE(page);
        double w = 0, h = 0;
        ASSERT_TRUE(printed->page_size_points(page, w, h));
        EXPECT_NEAR(w, 612, 0.5);
        EXPECT_NEAR(h, 792, 0.5);
        std::string pixels;
        ASSERT_TRUE(printed->render(page, 72, 612, 792, pixels));  // one pixel per point
        auto dark = [&](int x, int y) { return static_cast<unsigned char>(pixels[(y * 612 + x) * 4]) < 64; };
        const bool marked = page % 3 != 1;
        EXPECT_EQ(dark(108, 108), marked);  // the square's middle
        EXPECT_FALSE(dark(108, 200));
        EXPECT_FALSE(dark(300, 108));
    }
}

// Page 8 fails after pages before it went to the spooler (two threads render at most three
// pages past the one printed): the document is abandoned, nothing of it prints.
TEST_F(PdfStreamPrintTest, APageFailingAfterPrintedPagesAbandonsTheDocument) {
    std::vector<std::string> contents(7, kMarked);
    contents.push_back(too_deep());
    std::vector<std::wstring> lines;
    RenderTrace traced([&](const std::wstring& l) { lines.push_back(l); });
    PdfPageStream pages(testing::pdf_of_pages(contents), nullptr);
    const GdiRenderResult r = print_pages_gdi(pages, L"Q", {}, &spooler, traced);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error,
              L"Page 8 of the PDF nests more than 2048 saved graphics states, more than this server renders. "
              L"Nothing of it was printed.");
    const auto docs = spooler.documents();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_FALSE(docs[0].ended);
    EXPECT_TRUE(docs[0].closed);
    EXPECT_GE(count_of(docs[0].bytes, "/Subtype /Image"), 4u) << "pages were printed before page 8 failed";
    EXPECT_EQ(spooler.open_queues(), 0);
    std::size_t drawn = 0;
    for (const auto& l : lines) drawn += l == L"[render-trace] drawing image page";
    EXPECT_GE(drawn, 4u);

    // The spooler failing a write abandons the document the same way.
    spooler.fail_at(SpoolStep::Write, L"The disk is full.");
    const GdiRenderResult full = print(testing::pdf_of_pages({kMarked, kMarked}));
    EXPECT_FALSE(full.ok);
    EXPECT_EQ(full.error, L"The spooler did not take the rendered document: The disk is full.");
    ASSERT_EQ(spooler.documents().size(), 2u);
    EXPECT_FALSE(spooler.documents()[1].ended);
}

#endif

}  // namespace
}  // namespace sg
