// Documents sent by IPP into the pipeline: each format to the pages it becomes, the raw road
// streamed to the spooler, and the documents that must print nothing (another format than
// declared, too large, over the budget, cut short, canceled, a failing page).
#include "server/ipp_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "common/text.h"
#include "server/job.h"
#include "render/render_engines.h"
#include "server/raw_intake.h"
#include "support/picture_fixtures.h"
#include "support/recording_context.h"

namespace sg {
namespace {

// A document in pieces of `piece` bytes; with `fail_at` the source fails once that many
// bytes were read; with `endless` it never ends (zeros after the bytes).
class StringSource : public DocumentSource {
public:
    explicit StringSource(std::string bytes, std::size_t piece = 4096) : bytes_(std::move(bytes)), piece_(piece) {}
    long long read(char* buffer, std::size_t size) override {
        if (fail_at != 0 && at_ >= fail_at) return -1;
        const std::size_t n = std::min(size, piece_);
        if (at_ >= bytes_.size()) {
            if (!endless) {
                if (at_end) at_end();
                return 0;
            }
            std::memset(buffer, 0, n);
            at_ += n;
            return static_cast<long long>(n);
        }
        const std::size_t take = std::min(n, bytes_.size() - at_);
        std::memcpy(buffer, bytes_.data() + at_, take);
        at_ += take;
        return static_cast<long long>(take);
    }
    std::wstring failure() const override { return L"the connection was reset"; }

    std::size_t fail_at = 0;
    bool endless = false;
    std::function<void()> at_end;  // called as the end is read

private:
    std::string bytes_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// 8 x 4 pixel gray pages at 300 dpi, each line one run of `shade`.
std::string pwg_document(int pages, char shade = '\x80') {
    std::string doc = "RaS2";
    for (int p = 0; p < pages; ++p) {
        std::string h(1796, '\0');
        put32(h, 276, 300);
        put32(h, 280, 300);
        put32(h, 372, 8);
        put32(h, 376, 4);
        put32(h, 384, 8);
        put32(h, 388, 8);
        put32(h, 392, 8);
        put32(h, 400, 18);  // sGray
        put32(h, 420, 1);
        doc += h;
        for (int line = 0; line < 4; ++line) doc += std::string("\0\x07", 2) + shade;
    }
    return doc;
}

std::string urf_document() {
    std::string doc("UNIRAST", 8);
    doc.resize(12);
    put32(doc, 8, 1);
    std::string h(32, '\0');
    h[0] = 8;  // bits per pixel
    h[1] = 0;  // sGray
    h[2] = 1;  // one-sided
    put32(h, 12, 8);
    put32(h, 16, 4);
    put32(h, 20, 300);
    doc += h;
    for (int line = 0; line < 4; ++line) doc += std::string("\0\x07\x40", 3);
    return doc;
}

// One raster page: the test's PDF rasteriser.
class OnePage : public PageStream {
public:
    bool run_prepared(const RasterPrepare&, const PageSink& sink, std::wstring&) override {
        RenderPage page;
        page.is_image = page.is_raster = true;
        page.width = 2;
        page.height = 2;
        page.pixels.assign(16, '\xFF');
        return sink(page);
    }
    bool raster_only() const override { return true; }
};

class IppDocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.spool.add_printer(L"Q");
        b = default_render_backends();
        b.pdf_rasteriser_available = [] { return true; };
        b.pdf_page_stream = [](std::string_view, RasterJobScope&, const PageRanges&) -> std::unique_ptr<PageStream> {
            return std::make_unique<OnePage>();
        };
        // The pages the driver would draw, as they were made; the stream's own failure is the job's.
        b.print_page_stream = [this](PageStream& stream, const std::wstring&, const RenderOptions& options,
                                     spool::Spooler&, RenderTrace&) {
            printed_options = options;
            ++print_calls;
            std::wstring why;
            if (!stream.run([&](const RenderPage& page) { return keep(page); }, why))
                return GdiRenderResult{false, why, 0};
            return GdiRenderResult{print_ok, print_ok ? L"" : L"the driver refused the page", 1};
        };
        b.print_pages = [this](const std::vector<RenderPage>& list, const std::wstring&, const RenderOptions& options,
                               spool::Spooler&, RenderTrace&) {
            printed_options = options;
            ++print_calls;
            for (const RenderPage& page : list) keep(page);
            return GdiRenderResult{print_ok, print_ok ? L"" : L"the driver refused the page", 1};
        };
    }
    bool keep(const RenderPage& page) {
        pages.push_back(page);
        return true;
    }

    bool print(IppDocumentFormat format, StringSource& source, const RenderOptions& options = {},
               const wchar_t* mode = L"raw") {
        job = std::make_unique<Job>(server.next_job_id(), L"Q", L"127.0.0.1", mode);
        job->track(server.job_table());
        run = IppDocumentRun{};
        run.backends = &b;
        run.detect = detect;
        error = L"unset";
        return print_ipp_document(server, *job, format, options, source, error, run);
    }
    bool print(IppDocumentFormat format, const std::string& bytes, const RenderOptions& options = {}) {
        StringSource source(bytes);
        return print(format, source, options);
    }

    testing::RecordingContext server;
    RenderBackends b;
    std::unique_ptr<Job> job;
    IppDocumentRun run;
    bool detect = false;
    std::wstring error;
    std::vector<RenderPage> pages;
    RenderOptions printed_options;
    int print_calls = 0;
    bool print_ok = true;
};

TEST_F(IppDocumentTest, EachFormatBecomesItsPagesWithTheJobsOptions) {
    enum class Made { Picture, Raster, Text };
    struct Case {
        IppDocumentFormat format;
        std::string bytes;
        Made made;
        std::size_t pages;
    } const cases[] = {
        {IppDocumentFormat::Jpeg, testing::small_jpeg(), Made::Picture, 1},
        {IppDocumentFormat::Png, testing::make_png(4, 3, 2, 8), Made::Picture, 1},
        {IppDocumentFormat::Pdf, "%PDF-1.4\n%%EOF\n", Made::Raster, 1},
        {IppDocumentFormat::PwgRaster, pwg_document(3), Made::Raster, 3},
        {IppDocumentFormat::Urf, urf_document(), Made::Raster, 1},
        {IppDocumentFormat::Text, "first\fsecond", Made::Text, 2},
        // Declared text prints as text though it starts like PostScript.
        {IppDocumentFormat::Text, "%!PS-Adobe-3.0\nshowpage\n", Made::Text, 1},
    };
    RenderOptions options;
    options.copies = 2;
    options.paper = L"210x297";
    options.sides = L"two-sided-long-edge";
    for (const Case& c : cases) {
        SCOPED_TRACE(ipp_document_mime(c.format));
        pages.clear();
        ASSERT_TRUE(print(c.format, c.bytes, options)) << wide_to_utf8(error);
        EXPECT_EQ(run.failure, IppDocumentFailure::None);
        EXPECT_EQ(job->state(), JobState::Printed);
        ASSERT_EQ(pages.size(), c.pages);
        for (const RenderPage& page : pages) {
            EXPECT_EQ(page.is_raster, c.made == Made::Raster);
            EXPECT_EQ(page.is_image, c.made != Made::Text);
        }
        if (c.format == IppDocumentFormat::PwgRaster) {
            EXPECT_EQ(pages[0].width, 8);  // 300 dpi pages at the page resolution
            EXPECT_EQ(pages[0].height, 4);
            EXPECT_EQ(static_cast<unsigned char>(pages[0].pixels[0]), 0x80u);
        }
        EXPECT_EQ(printed_options.copies, 2);
        EXPECT_EQ(printed_options.paper, L"210x297");
        EXPECT_EQ(printed_options.sides, L"two-sided-long-edge");
        EXPECT_EQ(server.in_flight.load(), 0);  // the held document is given back
    }
    EXPECT_TRUE(server.spool.documents().empty());  // drawn by the (test's) driver, never raw
}

TEST_F(IppDocumentTest, ADocumentNotOfItsDeclaredFormatPrintsNothing) {
    struct Case {
        IppDocumentFormat format;
        std::string bytes;
    } const cases[] = {
        {IppDocumentFormat::Pdf, testing::small_jpeg()},
        {IppDocumentFormat::Jpeg, testing::make_png(2, 2, 2, 8)},
        {IppDocumentFormat::Png, "%PDF-1.4\n"},
        {IppDocumentFormat::PwgRaster, urf_document()},
        {IppDocumentFormat::Urf, "plain words"},
        {IppDocumentFormat::Text, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
        {IppDocumentFormat::OctetStream, ""},  // empty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ipp_document_mime(c.format));
        EXPECT_FALSE(print(c.format, c.bytes));
        EXPECT_EQ(run.failure, IppDocumentFailure::FormatMismatch);
        EXPECT_EQ(job->state(), JobState::Failed);
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(print_calls, 0);
    EXPECT_TRUE(server.spool.documents().empty());
    EXPECT_EQ(server.in_flight.load(), 0);
}

TEST_F(IppDocumentTest, OctetStreamTakesTheRawRoadStreamedOrWhole) {
    // Larger than the head: written to the spooler as it arrives, in one document.
    std::string big(300000, 'x');
    big.replace(0, 4, "\x1B" "E\x1B" "&");
    StringSource streamed(big, 1000);
    ASSERT_TRUE(print(IppDocumentFormat::OctetStream, streamed)) << wide_to_utf8(error);
    ASSERT_EQ(server.spool.printed().size(), 1u);
    EXPECT_EQ(server.spool.printed()[0].bytes, big);
    EXPECT_EQ(server.spool.printed()[0].data_type, L"RAW");
    EXPECT_EQ(job->state(), JobState::Printed);
    EXPECT_EQ(server.in_flight.load(), 0);

    // Cut short part way: the spooler's document is canceled, nothing prints.
    StringSource cut(big, 1000);
    cut.fail_at = 200000;
    EXPECT_FALSE(print(IppDocumentFormat::OctetStream, cut));
    EXPECT_EQ(run.failure, IppDocumentFailure::Unreadable);
    EXPECT_EQ(error, L"the connection was reset");
    EXPECT_EQ(job->state(), JobState::Discarded);
    EXPECT_EQ(server.spool.printed().size(), 1u);

    // Copies the spooler cannot count: held whole and sent that many times.
    RenderOptions two;
    two.copies = 2;
    ASSERT_TRUE(print(IppDocumentFormat::OctetStream, big, two));
    ASSERT_EQ(server.spool.printed().size(), 3u);
    EXPECT_EQ(server.spool.printed()[2].bytes, big);
    EXPECT_EQ(server.spool.open_queues(), 0);
}

TEST_F(IppDocumentTest, DetectionPicksTheFormatFromTheFirstBytes) {
    detect = true;
    ASSERT_TRUE(print(IppDocumentFormat::OctetStream, pwg_document(1)));
    EXPECT_EQ(run.printed_as, IppDocumentFormat::PwgRaster);
    EXPECT_EQ(pages.size(), 1u);
    // A printer language is no format drawn here: the printer's own road.
    ASSERT_TRUE(print(IppDocumentFormat::OctetStream, "%!PS-Adobe-3.0\nshowpage\n"));
    EXPECT_EQ(run.printed_as, IppDocumentFormat::OctetStream);
    ASSERT_EQ(server.spool.printed().size(), 1u);
    EXPECT_EQ(server.spool.printed()[0].data_type, L"RAW");
}

TEST_F(IppDocumentTest, BoundsRefuseBeforeAnythingPrints) {
    // Past the job limit while streaming raw: canceled at the spooler.
    StringSource endless("\x1B" "E", 65536);
    endless.endless = true;
    EXPECT_FALSE(print(IppDocumentFormat::OctetStream, endless));
    EXPECT_EQ(run.failure, IppDocumentFailure::TooLarge);
    EXPECT_EQ(job->state(), JobState::Discarded);
    EXPECT_TRUE(server.spool.printed().empty());

    // The in-flight budget nearly spent by others: a held document is refused, the budget kept.
    server.in_flight = kInFlightQuota - 100000;
    EXPECT_FALSE(print(IppDocumentFormat::PwgRaster, pwg_document(100)));  // ~180 KB
    EXPECT_EQ(run.failure, IppDocumentFailure::NoBudget);
    EXPECT_EQ(server.in_flight.load(), kInFlightQuota - 100000);
    server.in_flight = 0;

    // More pages than a job may have.
    std::string many = pwg_document(1);
    const std::string page = many.substr(4);
    for (unsigned i = 0; i < kMaxJobPages; ++i) many += page;
    EXPECT_FALSE(print(IppDocumentFormat::PwgRaster, many));
    EXPECT_EQ(run.failure, IppDocumentFailure::NotPrinted);
    EXPECT_TRUE(server.spool.printed().empty());
}

// Canceled before the document came, or while its last bytes came (drawn, streamed raw to
// the spooler, held whole): nothing reaches the printer.
TEST_F(IppDocumentTest, ACanceledJobIsNotPrinted) {
    struct Case {
        IppDocumentFormat format;
        std::string bytes;
        bool at_start;
    } const cases[] = {
        {IppDocumentFormat::PwgRaster, pwg_document(40), true},
        {IppDocumentFormat::OctetStream, pwg_document(40), true},
        {IppDocumentFormat::PwgRaster, pwg_document(40), false},
        {IppDocumentFormat::OctetStream, pwg_document(40), false},  // streamed: more than its head
        {IppDocumentFormat::OctetStream, "\x1B" "E short", false},  // whole: shorter than its head
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ipp_document_mime(c.format)) + (c.at_start ? " at start" : " at the end"));
        StringSource source(c.bytes, 1000);
        job = std::make_unique<Job>(server.next_job_id(), L"Q", L"127.0.0.1", L"raw");
        job->track(server.job_table());
        const auto cancel = [this] {
            ASSERT_EQ(server.job_table().request_cancel(job->id(), L"127.0.0.1"), CancelOutcome::Canceled);
        };
        if (c.at_start)
            cancel();
        else
            source.at_end = cancel;
        IppDocumentRun r;
        r.backends = &b;
        EXPECT_FALSE(print_ipp_document(server, *job, c.format, {}, source, error, r));
        EXPECT_EQ(r.failure, IppDocumentFailure::Canceled);
        EXPECT_EQ(job->state(), JobState::Canceled);
    }
    EXPECT_EQ(print_calls, 0);
    EXPECT_TRUE(server.spool.printed().empty());
    EXPECT_EQ(server.spool.open_queues(), 0);
}

TEST_F(IppDocumentTest, AFailingPageFailsTheJob) {
    // The second page's header declares no rows: the stream stops there.
    std::string broken = pwg_document(2);
    put32(broken, 4 + 1796 + 12 + 376, 0);
    EXPECT_FALSE(print(IppDocumentFormat::PwgRaster, broken));
    EXPECT_EQ(run.failure, IppDocumentFailure::NotPrinted);
    EXPECT_EQ(job->state(), JobState::Failed);
    EXPECT_NE(error.find(L"no pixels"), std::wstring::npos) << wide_to_utf8(error);

    print_ok = false;
    EXPECT_FALSE(print(IppDocumentFormat::Jpeg, testing::small_jpeg()));
    EXPECT_EQ(error, L"the driver refused the page");
}

TEST(IppDocumentFormats, PdfOnlyWithARasteriserAndMimeTypesRoundTrip) {
    testing::RecordingContext server;
    const auto formats = ipp_document_formats(server, L"Q");
    EXPECT_EQ(std::count(formats.begin(), formats.end(), IppDocumentFormat::Pdf),
              default_render_backends().pdf_rasteriser_available() ? 1 : 0);
    EXPECT_EQ(formats.back(), IppDocumentFormat::OctetStream);
    EXPECT_GE(formats.size(), 6u);
    for (const IppDocumentFormat f : formats) {
        IppDocumentFormat back;
        ASSERT_TRUE(ipp_document_format(std::string(ipp_document_mime(f)) + "; charset=utf-8", back));
        EXPECT_EQ(back, f);
    }
}

#ifndef _WIN32
// Through the real page printer into the spooler: a raster document prints as one PDF, the
// sides carried where the queue takes them, and a failing page leaves nothing printed.
TEST(IppDocumentSpooled, RasterReachesTheSpoolerAsOneDocumentOrNothing) {
    testing::RecordingContext server;
    testing::FakePrinter duplex;
    duplex.duplex = true;
    server.spool.add_printer(L"Q", duplex);
    RenderOptions options;
    options.sides = L"two-sided-short-edge";
    std::wstring error;
    {
        Job job(server.next_job_id(), L"Q", L"127.0.0.1", L"raw");
        StringSource source(pwg_document(2));
        ASSERT_TRUE(print_ipp_document(server, job, IppDocumentFormat::PwgRaster, options, source, error))
            << wide_to_utf8(error);
    }
    ASSERT_EQ(server.spool.printed().size(), 1u);
    EXPECT_EQ(server.spool.printed()[0].data_type, L"application/pdf");
    EXPECT_EQ(server.spool.printed()[0].sides, L"two-sided-short-edge");
    EXPECT_EQ(server.spool.printed()[0].bytes.substr(0, 5), "%PDF-");

    std::string broken = pwg_document(3);
    put32(broken, 4 + 2 * (1796 + 12) + 376, 0);  // the third page has no rows
    Job job(server.next_job_id(), L"Q", L"127.0.0.1", L"raw");
    StringSource source(broken);
    EXPECT_FALSE(print_ipp_document(server, job, IppDocumentFormat::PwgRaster, options, source, error));
    EXPECT_EQ(server.spool.printed().size(), 1u);
    EXPECT_EQ(server.spool.open_queues(), 0);
}
#endif

}  // namespace
}  // namespace sg
