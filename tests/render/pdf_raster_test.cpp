#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "render/backend/pdf_engine.h"
#include "render/pdf_pages.h"
#include "render/raster_budget.h"
#include "render/render_engines.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace sg {
namespace {

#ifndef _WIN32
// A PDF with one page per entry: its size in points, a black square 100 points in from the
// bottom left corner when `mark` is set, and a line of text in a font the library has to find
// on the system. Offsets in the table are exact.
struct PdfPage {
    int width;
    int height;
    bool mark;
    std::string text = {};
    int rotate = 0;
    std::string extra = {};  // more content
};

using testing::pdf_of_objects;
using testing::stream_object;

std::string make_pdf(const std::vector<PdfPage>& pages) {
    std::vector<std::string> objects;
    std::string kids;
    const int first_page = 3;
    for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(first_page + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::string content = pages[i].mark ? "0 g 100 100 144 144 re f" : "";
        if (!pages[i].text.empty()) content += " BT /F1 36 Tf 72 600 Td (" + pages[i].text + ") Tj ET";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(pages[i].width) + " " +
                          std::to_string(pages[i].height) + "] /Rotate " + std::to_string(pages[i].rotate) +
                          " /Contents " + std::to_string(first_page + 2 * i + 1) +
                          " 0 R /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> "
                          ">> >>");
        objects.push_back(stream_object("", content + pages[i].extra));
    }
    return pdf_of_objects(objects);
}

// One page whose content is `content`, with `objects` after the page's own (numbered from 5)
// and `resources` in the page's resource dictionary.
std::string one_page_pdf(const std::string& content, const std::vector<std::string>& objects = {},
                         const std::string& resources = "", int width = 612, int height = 792) {
    std::vector<std::string> all = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " + std::to_string(height) +
            "] /Contents 4 0 R /Resources << " + resources + " >> >>",
        stream_object("", content),
    };
    all.insert(all.end(), objects.begin(), objects.end());
    return pdf_of_objects(all);
}

// Forms nested `depth` deep, each drawing the next ten times: 10^depth fills for a few KB.
std::string nested_forms_pdf(int depth) {
    std::vector<std::string> forms;
    for (int k = 0; k < depth; ++k) {
        const bool last = k + 1 == depth;
        std::string draws;
        for (int i = 0; i < 10; ++i) draws += "/X Do ";
        forms.push_back(stream_object("/Type /XObject /Subtype /Form /BBox [0 0 612 792]" +
                                          (last ? std::string() : " /Resources << /XObject << /X " +
                                                                      std::to_string(6 + k) + " 0 R >> >>"),
                                      last ? "0 g 10 10 500 500 re f" : draws));
    }
    return one_page_pdf("/X Do", forms, "/XObject << /X 5 0 R >>");
}

std::string pixel(const PdfRasterPage& p, int x, int y) {
    return p.pixels.substr((static_cast<std::size_t>(y) * p.width + x) * 4, 4);
}

TEST(RasterisePdf, PagesAtThreeHundredDpiOverWhite) {
    std::vector<PdfRasterPage> pages;
    std::wstring error;
    ASSERT_TRUE(rasterise_pdf(make_pdf({{612, 792, true}, {612, 792, false}}), 300, pages, &error))
        << wide_to_utf8(error);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].width, 2550);
    EXPECT_EQ(pages[0].height, 3300);
    ASSERT_EQ(pages[0].pixels.size(), 2550u * 3300 * 4);
    const std::string black("\0\0\0\xFF", 4), white("\xFF\xFF\xFF\xFF", 4);
    // (100 + 72) points from the bottom left is 716 px right and 3300 - 716 down.
    EXPECT_EQ(pixel(pages[0], 716, 3300 - 716), black);
    EXPECT_EQ(pixel(pages[0], 500, 3300 - 500), black);
    EXPECT_EQ(pixel(pages[0], 400, 3300 - 400), white);  // 96 points: outside
    EXPECT_EQ(pixel(pages[0], 300, 300), white);
    EXPECT_EQ(pixel(pages[1], 716, 3300 - 716), white);

    ASSERT_TRUE(rasterise_pdf(make_pdf({{612, 792, true}}), 0, pages, &error));  // below 1: 300 dpi
    EXPECT_EQ(pages[0].width, 2550);
    ASSERT_TRUE(rasterise_pdf(make_pdf({{10000, 100, false}}), 72, pages, &error));
    EXPECT_EQ(pages[0].width, 10000);
    ASSERT_TRUE(rasterise_pdf(make_pdf({{10000, 100, false}}), 150, pages, &error));
    EXPECT_EQ(pages[0].width, 20000);  // fitted to the side cap
    EXPECT_EQ(pages[0].height, 200);
    // A page turned by a quarter is rendered upright: its sides swap.
    ASSERT_TRUE(rasterise_pdf(make_pdf({{612, 792, true, "", 90}, {300, 200, false, "", 270}}), 72, pages, &error));
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].width, 792);
    EXPECT_EQ(pages[0].height, 612);
    EXPECT_EQ(pages[1].width, 200);
    EXPECT_EQ(pages[1].height, 300);
    EXPECT_EQ(pixel(pages[0], 172, 172), black);
}

TEST(RasterisePdf, RefusalsNamePagesAndLeaveNothing) {
    std::vector<PdfRasterPage> pages;
    std::wstring error;
    EXPECT_FALSE(rasterise_pdf(make_pdf({{612, 792, true}, {2000, 2000, false}}), 300, pages, &error));
    EXPECT_EQ(error,
              L"Page 2 is too large to rasterise at the requested resolution. Print at a lower resolution or "
              L"use a printer whose driver supports the PDF directly.");
    EXPECT_TRUE(pages.empty());
    EXPECT_FALSE(rasterise_pdf("", 300, pages, &error));
    EXPECT_EQ(error, L"The PDF job carried no data.");
    EXPECT_FALSE(rasterise_pdf("%PDF-1.4\nnot really", 300, pages, &error));
    EXPECT_EQ(error, L"The PDF document could not be opened. It may be damaged or password protected.");

    // Three Letter pages against a bound of two: fails at page 3, nothing kept.
    EXPECT_FALSE(rasterise_pdf(make_pdf({{612, 792, true}, {612, 792, true}, {612, 792, true}}), 300, pages, &error,
                               2ull * 2550 * 3300 * 4));
    EXPECT_NE(error.find(L"at page 3 of 3"), std::wstring::npos) << wide_to_utf8(error);
    EXPECT_TRUE(pages.empty());
}

// Only the pages of the ranges are rendered: a page outside them that could not be is never
// looked at, a refused page inside them is named by its number in the document, and ranges
// selecting none of the pages fail the job.
TEST(RasterisePdf, PageRangesRenderOnlyTheirPages) {
    const std::string pdf =
        make_pdf({{2000, 2000, false}, {144, 72, false}, {216, 72, false}, {2000, 2000, false}, {288, 72, false}});
    std::vector<PdfRasterPage> pages;
    std::wstring error;
    PdfRenderLimits limits;
    limits.pages = {{5, 9}, {2, 3}};
    ASSERT_TRUE(rasterise_pdf(pdf, 300, pages, &error, limits)) << wide_to_utf8(error);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].width, 600);  // document order: pages 2, 3 and 5
    EXPECT_EQ(pages[1].width, 900);
    EXPECT_EQ(pages[2].width, 1200);

    limits.pages = {{3, 4}};
    EXPECT_FALSE(rasterise_pdf(pdf, 300, pages, &error, limits));
    EXPECT_NE(error.find(L"Page 4 is too large"), std::wstring::npos) << wide_to_utf8(error);
    limits.pages = {{6, 10}};
    EXPECT_FALSE(rasterise_pdf(pdf, 300, pages, &error, limits));
    EXPECT_EQ(error, no_selected_page_text(5));
    EXPECT_TRUE(pages.empty());
}

// A password-protected PDF made by Ghostscript's pdfwrite.
TEST(RasterisePdf, PasswordProtectedDocumentIsRefused) {
    const std::wstring gs = proc::find_program(L"gs");
    if (gs.empty()) GTEST_SKIP() << "gs is not installed";
    testing::TempDir dir;
    ASSERT_TRUE(testing::write_bytes(dir.file(L"in.pdf"), make_pdf({{612, 792, true}})));
    proc::ChildSpec spec;
    spec.program = gs;
    spec.command_line =
        L" -q -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOwnerPassword=owner -sUserPassword=secret -sOutputFile=\"" +
        dir.file(L"locked.pdf") + L"\" \"" + dir.file(L"in.pdf") + L"\"";
    spec.folder = dir.path();
    spec.log_path = dir.file(L"gs.log");
    spec.timeout_ms = 60000;
    const proc::ChildResult run = proc::run_child(spec);
    ASSERT_EQ(run.status, proc::ChildStatus::Exited);
    ASSERT_EQ(run.exit_code, 0u) << testing::read_bytes(dir.file(L"gs.log"));
    std::vector<PdfRasterPage> pages;
    std::wstring error;
    EXPECT_FALSE(rasterise_pdf(testing::read_bytes(dir.file(L"locked.pdf")), 300, pages, &error));
    EXPECT_EQ(error, L"The PDF document could not be opened. It may be damaged or password protected.");
}

// Pages rendered on several threads, each through its own handle on the document, are the
// pages one handle renders one after the other, in document order. Every page differs (its
// square and its text), so a page in the wrong place shows.
TEST(RasterisePdf, ConcurrentPagesEqualSerialOnes) {
    std::vector<PdfPage> layout;
    for (int i = 0; i < 8; ++i) layout.push_back({612, 792, i % 2 == 0, "Page " + std::to_string(i + 1) + " of eight"});
    const std::string pdf = make_pdf(layout);
    constexpr int kDpi = 100;  // 850 x 1100 pixels a page
    std::vector<std::string> serial;
    {
        const std::unique_ptr<pdf_engine::Document> doc = pdf_engine::open(pdf);
        ASSERT_TRUE(doc);
        for (int i = 0; i < 8; ++i) {
            serial.emplace_back();
            ASSERT_TRUE(doc->render(i, kDpi, 850, 1100, serial.back()));
        }
    }
    ASSERT_NE(serial[0], serial[2]);  // the text differs
    ASSERT_NE(serial[0], serial[1]);  // and the square

    std::vector<PdfRasterPage> pages;
    std::wstring error;
    ASSERT_TRUE(rasterise_pdf(pdf, kDpi, pages, &error)) << wide_to_utf8(error);
    ASSERT_EQ(pages.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(pages[i].width, 850);
        EXPECT_EQ(pages[i].height, 1100);
        EXPECT_TRUE(pages[i].pixels == serial[i]) << "page " << i + 1;
    }

    // Four threads whatever the machine has, so the library is run concurrently here too.
    const std::unique_ptr<pdf_engine::Document> doc = pdf_engine::open(pdf);
    ASSERT_TRUE(doc);
    ASSERT_GE(doc->parallel_renders(), 1);
    const std::unique_ptr<pdf_engine::Document> other = doc->open_another();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->page_count(), 8);
    for (int round = 0; round < 2; ++round) {  // the second round reuses each handle's device
        ASSERT_EQ(render_pdf_pages(*doc, kDpi, std::vector<PdfPageSize>(8, {850, 1100}), 4, pages), -1);
        ASSERT_EQ(pages.size(), 8u);
        for (int i = 0; i < 8; ++i) EXPECT_TRUE(pages[i].pixels == serial[i]) << "round " << round << ", page " << i + 1;
    }
}

// A refusal after several pages that are rendered at once still names its page, and nothing
// of the pages before it is kept.
TEST(RasterisePdf, RefusalAfterConcurrentPages) {
    std::vector<PdfPage> layout(5, {612, 792, true});
    layout.push_back({2000, 2000, false});
    std::vector<PdfRasterPage> pages;
    std::wstring error;
    EXPECT_FALSE(rasterise_pdf(make_pdf(layout), 300, pages, &error));
    EXPECT_EQ(error,
              L"Page 6 is too large to rasterise at the requested resolution. Print at a lower resolution or "
              L"use a printer whose driver supports the PDF directly.");
    EXPECT_TRUE(pages.empty());
}

// One page object shared by every leaf of the tree. The library believes a page count up to
// the size of the cross-reference table, so that is padded too.
std::string shared_page_tree_pdf(int leaves) {
    std::string kids;
    for (int i = 0; i < leaves; ++i) kids += "3 0 R ";
    return pdf_of_objects({"<< /Type /Catalog /Pages 2 0 R >>",
                           "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(leaves) + " >>",
                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"},
                          static_cast<std::size_t>(leaves) + 1);
}

TEST(RasterisePdf, PageCountIsBoundBeforeAnyPageIsLoaded) {
    for (const int leaves : {1000, 1001, 90000}) {
        SCOPED_TRACE(leaves);
        std::vector<PdfRasterPage> pages;
        std::wstring error;
        const bool ok = rasterise_pdf(shared_page_tree_pdf(leaves), 300, pages, &error);
        if (leaves <= static_cast<int>(kMaxJobPages)) {
            ASSERT_TRUE(ok) << wide_to_utf8(error);
            EXPECT_EQ(pages.size(), static_cast<std::size_t>(leaves));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, L"The document has more than 1000 pages, the most this server prints in one job. "
                             L"Nothing of it was printed.");
            EXPECT_TRUE(pages.empty());
        }
    }
}

// A page larger than the side cap at the job's resolution is rendered whole at a lower one:
// the content at its far edge is there.
TEST(RasterisePdf, OversizedPageIsFittedToTheSideCapNotCut) {
    struct Case {
        int width, height;
        std::string content;
        int expect_width, expect_height;
        std::vector<std::pair<int, int>> black;  // pixels that must be black
    };
    const Case cases[] = {
        // 10000 points at 300 dpi would be 41667 px: 2 px a point instead.
        {10000, 100, "0 g 20 20 60 60 re f 9900 20 80 60 re f", 20000, 200, {{100, 100}, {19880, 100}}},
        {100, 10000, "0 g 20 9900 60 80 re f 20 20 60 60 re f", 200, 20000, {{100, 120}, {100, 19900}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        std::vector<PdfRasterPage> pages;
        std::wstring error;
        ASSERT_TRUE(rasterise_pdf(one_page_pdf(c.content, {}, "", c.width, c.height), 300, pages, &error))
            << wide_to_utf8(error);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].width, c.expect_width);
        EXPECT_EQ(pages[0].height, c.expect_height);
        const std::string black("\0\0\0\xFF", 4);
        for (const auto& [x, y] : c.black) EXPECT_EQ(pixel(pages[0], x, y), black) << x << ", " << y;
    }
}

// Documents that cost far more to render than their size are stopped part way, with the
// reason; the memory they took is given back and the next job prints as before.
TEST(RasterisePdf, HostilePagesAreStoppedAndLaterJobsPrint) {
    std::string q_bomb(2 << 20, ' ');
    for (std::size_t i = 0; i + 1 < q_bomb.size(); i += 2) q_bomb[i] = 'q';
    std::string deep_but_real;
    for (int i = 0; i < 200; ++i) deep_but_real += "q ";
    deep_but_real += "0 g 100 100 144 144 re f";
    for (int i = 0; i < 200; ++i) deep_but_real += " Q";
    struct Case {
        const char* what;
        std::string pdf;
        int page_seconds;
        int job_seconds;
        bool stop;
        std::wstring error;  // empty: it prints
    };
    const Case cases[] = {
        {"forms nested twelve deep", nested_forms_pdf(12), 2, 300, false,
         L"Page 1 of the PDF took longer than 2 seconds to render and was stopped. Nothing of it was printed."},
        {"the job's bound comes first", nested_forms_pdf(12), 20, 2, false,
         L"The PDF took longer than 2 seconds to render and was stopped at page 1. Nothing of it was printed."},
        {"the server stops", nested_forms_pdf(12), 20, 300, true,
         L"The server is stopping; the job was not rasterised and nothing of it was printed."},
        {"a million saved states", one_page_pdf(q_bomb), 20, 300, false,
         L"Page 1 of the PDF nests more than 2048 saved graphics states, more than this server renders. Nothing "
         L"of it was printed."},
        {"two hundred saved states", one_page_pdf(deep_but_real), 20, 300, false, L""},
    };
    const std::string normal = make_pdf({{612, 792, true}});
    std::vector<PdfRasterPage> expected;
    std::wstring error;
    ASSERT_TRUE(rasterise_pdf(normal, 100, expected, &error));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PdfRenderLimits limits;
        limits.page_time = std::chrono::seconds(c.page_seconds);
        limits.job_time = std::chrono::seconds(c.job_seconds);
        if (c.stop) {
            const auto stop_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            limits.stopping = [stop_at] { return std::chrono::steady_clock::now() >= stop_at; };
        }
        std::vector<PdfRasterPage> pages;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = rasterise_pdf(c.pdf, 100, pages, &error, limits);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // stopped, not hanging
        if (c.error.empty()) {
            ASSERT_TRUE(ok) << wide_to_utf8(error);
            EXPECT_EQ(pixel(pages[0], 200, 1100 - 200), std::string("\0\0\0\xFF", 4));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
            EXPECT_TRUE(pages.empty());
        }
        ASSERT_TRUE(rasterise_pdf(normal, 100, pages, &error)) << wide_to_utf8(error);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_TRUE(pages[0].pixels == expected[0].pixels);
    }
}

// One job's endless page holds its own thread, not the library: another printer's job
// prints meanwhile.
TEST(RasterisePdf, HostileJobDoesNotHoldUpAnotherJob) {
    std::atomic<bool> stop{false};
    std::atomic<bool> hostile_done{false};
    std::atomic<bool> inside{false};
    std::wstring hostile_error;
    std::thread hostile([&] {
        PdfRenderLimits limits;
        limits.page_time = std::chrono::seconds(120);
        limits.stopping = [&] {
            inside = true;  // asked while the page is drawn
            return stop.load();
        };
        std::vector<PdfRasterPage> pages;
        EXPECT_FALSE(rasterise_pdf(nested_forms_pdf(12), 100, pages, &hostile_error, limits));
        hostile_done = true;
    });
    testing::wait_until([&] { return inside.load(); }, std::chrono::seconds(10));
    EXPECT_TRUE(inside.load());
    std::atomic<bool> normal_done{false};
    std::wstring error;
    std::thread normal([&] {
        std::vector<PdfRasterPage> pages;
        EXPECT_TRUE(rasterise_pdf(make_pdf({{612, 792, true}}), 100, pages, &error)) << wide_to_utf8(error);
        normal_done = true;
    });
    testing::wait_until([&] { return normal_done.load(); }, std::chrono::seconds(30));
    EXPECT_TRUE(normal_done.load()) << "the one-page job waited on the hostile one";
    EXPECT_FALSE(hostile_done.load());
    stop = true;
    hostile.join();
    normal.join();
    EXPECT_EQ(hostile_error, L"The server is stopping; the job was not rasterised and nothing of it was printed.");
}

// Inside a job the pages and the threads' bitmaps are reserved before rendering. A job that
// waits for room does not hold the library: other jobs rasterise meanwhile.
TEST(RasterisePdf, ReservesBeforeRenderingAndWaitsWithoutHoldingTheLibrary) {
    const std::string pdf = make_pdf({{612, 792, true}, {612, 792, false}});
    const std::uint64_t page = 612 * 792 * 4;  // at 72 dpi
    RasterBudget budget(64 << 20, std::chrono::seconds(10));
    std::vector<PdfRasterPage> pages;
    std::wstring error;
    {
        RasterJobScope scope(budget, {}, {});
        PdfRenderLimits limits;
        limits.job = &scope;
        ASSERT_TRUE(rasterise_pdf(pdf, 72, pages, &error, limits)) << wide_to_utf8(error);
        EXPECT_TRUE(scope.held_bytes() == 3 * page || scope.held_bytes() == 4 * page) << scope.held_bytes();
    }

    RasterReservation other_jobs;
    ASSERT_EQ(budget.reserve(budget.total(), other_jobs), RasterBudget::Outcome::Granted);
    std::atomic<bool> stopping{false};
    std::wstring waiting_error;
    std::vector<PdfRasterPage> waiting_pages(1);
    std::thread waiting([&] {
        RasterJobScope scope(budget, [&] { return stopping.load(); }, {});
        PdfRenderLimits limits;
        limits.job = &scope;
        EXPECT_FALSE(rasterise_pdf(pdf, 72, waiting_pages, &waiting_error, limits));
    });
    testing::wait_until([&] { return budget.waiting() != 0; }, std::chrono::seconds(5));
    ASSERT_EQ(budget.waiting(), 1u);
    EXPECT_TRUE(rasterise_pdf(pdf, 72, pages, &error)) << wide_to_utf8(error);  // a job outside the budget
    EXPECT_EQ(budget.waiting(), 1u);  // was not held up by the waiting one
    stopping = true;
    waiting.join();
    EXPECT_EQ(waiting_error, L"The server is stopping; the job was not rasterised and nothing of it was printed.");
    EXPECT_TRUE(waiting_pages.empty());
}
#endif

TEST(RasterisePdf, PipelineStatus) {
#ifdef _WIN32
    EXPECT_FALSE(pdf_rasteriser_available());  // no pdfium.dll beside the test program
    EXPECT_EQ(pdf_rasteriser_status(), L"pdfium.dll was not found. Place it next to the executable, or in the "
                                       L"third_party folder, to enable PDF printing.");
#else
    EXPECT_TRUE(pdf_rasteriser_available());
    EXPECT_EQ(pdf_rasteriser_status(), L"Poppler is available for PDF printing.");
    EXPECT_STREQ(pdf_rasteriser_name(), L"Poppler");
#endif
}

// A document of the test's own: every handle shares one book, which says which pages fail
// or throw and records what was rendered and how many renders ran at once.
struct FakeBook {
    int pages = 8;
    int parallel = 4;
    std::set<int> fail;
    std::set<int> throw_at;
    std::set<int> fault_at;  // the render faults (a write through null)
    bool wait_for_company = false;  // a render waits (bounded) until another one runs beside it
    int early = -1;                 // this page ends only once `late` has begun,
    int late = -1;                  // and this one only after `early` has ended (bounded waits)
    std::set<int> ended;
    std::mutex mutex;
    std::condition_variable cv;
    std::set<int> attempted;
    int in_flight = 0;
    int most_in_flight = 0;
    int handles = 1;
    std::vector<pdf_engine::Document*> made;  // by open_another
    std::set<const pdf_engine::Document*> destroyed;
};

int* volatile null_target = nullptr;
// A real fault, not one the undefined-behaviour checker reports first.
__attribute__((no_sanitize("undefined"))) void write_through_null() { *null_target = 1; }

class FakeDocument : public pdf_engine::Document {
public:
    explicit FakeDocument(FakeBook& book) : book_(book) {}
    ~FakeDocument() override {
        std::lock_guard<std::mutex> lock(book_.mutex);
        book_.destroyed.insert(this);
    }
    int page_count() const override { return book_.pages; }
    bool page_size_points(int, double& width, double& height) const override {
        width = 612;
        height = 792;
        return true;
    }
    pdf_engine::PageOutcome render(int index, double, int width, int height, std::string& pixels,
                                   const pdf_engine::PageLimits&) const override {
        {
            std::unique_lock<std::mutex> lock(book_.mutex);
            book_.attempted.insert(index);
            book_.most_in_flight = std::max(book_.most_in_flight, ++book_.in_flight);
            book_.cv.notify_all();
            if (book_.wait_for_company)
                book_.cv.wait_for(lock, std::chrono::seconds(5), [&] { return book_.most_in_flight >= 2; });
            if (index == book_.early)
                book_.cv.wait_for(lock, std::chrono::seconds(5), [&] { return book_.attempted.count(book_.late) > 0; });
            if (index == book_.late)
                book_.cv.wait_for(lock, std::chrono::seconds(5), [&] { return book_.ended.count(book_.early) > 0; });
            --book_.in_flight;
        }
        if (index == book_.late) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        {
            std::lock_guard<std::mutex> lock(book_.mutex);
            book_.ended.insert(index);
            book_.cv.notify_all();
        }
        if (book_.throw_at.count(index)) throw std::bad_alloc();
        if (book_.fault_at.count(index)) write_through_null();
        if (book_.fail.count(index)) return pdf_engine::PageOutcome::Failed;
        pixels.assign(static_cast<std::size_t>(width) * height * 4, static_cast<char>('a' + index));
        return pdf_engine::PageOutcome::Rendered;
    }
    int parallel_renders() const override { return book_.parallel; }
    std::unique_ptr<pdf_engine::Document> open_another() const override {
        std::lock_guard<std::mutex> lock(book_.mutex);
        ++book_.handles;
        auto handle = std::make_unique<FakeDocument>(book_);
        book_.made.push_back(handle.get());
        return handle;
    }

private:
    FakeBook& book_;
};

TEST(PdfPages, RendersConcurrentlyInDocumentOrder) {
    FakeBook book;
    book.wait_for_company = true;
    FakeDocument doc(book);
    std::vector<PdfPageSize> sizes;
    for (int i = 0; i < 8; ++i) sizes.push_back({i + 1, 2});
    std::vector<PdfRasterPage> pages;
    ASSERT_EQ(render_pdf_pages(doc, 300, sizes, 4, pages), -1);
    EXPECT_GE(book.most_in_flight, 2);
    EXPECT_EQ(book.handles, 4);
    ASSERT_EQ(pages.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(pages[i].width, i + 1);
        EXPECT_EQ(pages[i].height, 2);
        EXPECT_EQ(pages[i].pixels, std::string(static_cast<std::size_t>(i + 1) * 2 * 4, static_cast<char>('a' + i)));
    }
}

// The outcome is the one a page-by-page run stops with: the first failing page in document
// order, whether it returned false or threw; a later failure never hides an earlier one.
// Streamed, no page starts more than the window past the one being handed on, the pages come
// in document order, and a taker that gives up stops the rest; prepared pages come without
// their pixels.
TEST(PdfPages, StreamedPagesStayWithinTheirWindow) {
    for (const int window : {2, 5}) {
        SCOPED_TRACE(window);
        FakeBook book;
        book.pages = 12;
        FakeDocument doc(book);
        const std::vector<PdfPageSize> sizes(12, {3, 2});
        std::vector<int> order;
        const int result = stream_pdf_pages(doc, 300, sizes, 2, window, [&](int index, PdfRasterPage& page) {
            std::lock_guard<std::mutex> lock(book.mutex);
            EXPECT_LE(static_cast<int>(book.attempted.size()), index + window);
            EXPECT_EQ(page.pixels, std::string(3 * 2 * 4, static_cast<char>('a' + index)));
            order.push_back(index);
            return index < 6;
        });
        EXPECT_EQ(result, kPdfPagesRefused);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
        EXPECT_LE(static_cast<int>(book.attempted.size()), 6 + window);
    }
    FakeBook book;
    FakeDocument doc(book);
    std::string seen;
    const auto prepare = [](const char* pixels, std::size_t stride, int width, int height, std::string& out) {
        out = std::to_string(width) + "x" + std::to_string(height) + "/" + std::to_string(stride) + pixels[0];
        return true;
    };
    EXPECT_EQ(stream_pdf_pages(
                  doc, 300, std::vector<PdfPageSize>(3, {4, 1}), 2, 3,
                  [&](int, PdfRasterPage& page) {
                      EXPECT_TRUE(page.pixels.empty());
                      seen += page.prepared + " ";
                      return true;
                  },
                  {}, nullptr, prepare),
              -1);
    EXPECT_EQ(seen, "4x1/16a 4x1/16b 4x1/16c ");
}

TEST(PdfPages, FirstFailureInDocumentOrderWins) {
    struct Case {
        int workers;
        std::set<int> fail;
        std::set<int> throw_at;
        int expected;  // -2: bad_alloc
        int early = -1;  // a page that fails while page `late` is being rendered,
        int late = -1;   // which ends after it
    };
    const Case cases[] = {
        {4, {5}, {}, 5},  {4, {2, 6}, {}, 2},     {4, {7, 0}, {}, 0},     {4, {6}, {3}, -2},
        {4, {1}, {6}, 1}, {4, {2, 5}, {}, 2, 2, 5}, {4, {2}, {5}, 2, 2, 5}, {4, {5}, {2}, -2, 2, 5},
        {1, {4}, {}, 4},  {1, {}, {2}, -2},       {3, {}, {}, -1},
    };
    for (const Case& c : cases) {
        FakeBook book;
        book.fail = c.fail;
        book.throw_at = c.throw_at;
        book.late = c.late;
        book.early = c.early;
        FakeDocument doc(book);
        std::vector<PdfRasterPage> pages;
        int result = -3;
        try {
            result = render_pdf_pages(doc, 300, std::vector<PdfPageSize>(8, {4, 4}), c.workers, pages);
        } catch (const std::bad_alloc&) {
            result = -2;
        }
        SCOPED_TRACE(::testing::Message() << "workers " << c.workers << ", expected " << c.expected);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(pages.size(), c.expected == -1 ? 8u : 0u);
        const int first = c.expected == -1 ? 7
                                           : std::min(c.fail.empty() ? 99 : *c.fail.begin(),
                                                      c.throw_at.empty() ? 99 : *c.throw_at.begin());
        for (int i = 0; i <= first; ++i) EXPECT_TRUE(book.attempted.count(i)) << "page " << i << " was skipped";
        if (c.workers == 1) {
            EXPECT_EQ(book.attempted.size(), static_cast<std::size_t>(first + 1));  // nothing past it
            EXPECT_EQ(book.handles, 1);
        }
    }
}

// A fault inside the library on a page thread fails that page instead of ending the process;
// the handle it happened on is let go without being destroyed, and the next job renders.
TEST(PdfPages, FaultOnAPageThreadFailsThePage) {
    for (const int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        FakeBook book;
        book.fault_at = {3};
        {
            FakeDocument doc(book);
            std::vector<PdfRasterPage> pages;
            PdfPagesFailure failure;
            EXPECT_EQ(render_pdf_pages(doc, 300, std::vector<PdfPageSize>(8, {4, 4}), workers, pages, {}, &failure), 3);
            EXPECT_TRUE(failure.faulted);
            EXPECT_EQ(failure.fault_code, 0xC0000005u);
            EXPECT_TRUE(pages.empty());
            std::size_t abandoned = 0;
            for (pdf_engine::Document* handle : book.made)
                if (!book.destroyed.count(handle)) {
                    ++abandoned;
                    delete handle;  // the test's own handles are safe to destroy
                }
            EXPECT_EQ(abandoned + (failure.doc_faulted ? 1 : 0), 1u);
            if (workers == 1) {
                EXPECT_TRUE(failure.doc_faulted);
            }

            book.fault_at.clear();
            book.made.clear();
            EXPECT_EQ(render_pdf_pages(doc, 300, std::vector<PdfPageSize>(8, {4, 4}), workers, pages), -1);
            EXPECT_EQ(pages.size(), 8u);
        }
    }
}

TEST(PdfPages, WorkersAreBoundedByLibraryPagesAndMemory) {
    const PdfPageSize letter{2550, 3300};  // 33.66 MB
    struct Case {
        int parallel;
        std::vector<PdfPageSize> sizes;
        std::uint64_t in_flight;
        int expected;
    };
    const Case cases[] = {
        {4, std::vector<PdfPageSize>(10, letter), 268435456, 4},
        {16, std::vector<PdfPageSize>(10, letter), 268435456, 7},  // 7 pages fit in 256 MiB
        {16, std::vector<PdfPageSize>(3, letter), 268435456, 3},
        {1, std::vector<PdfPageSize>(10, letter), 268435456, 1},
        {16, {letter, {8000, 8000}, letter}, 268435456, 1},  // one page near the cap
        {16, {}, 268435456, 1},
        {0, std::vector<PdfPageSize>(10, letter), 268435456, 1},
    };
    for (const Case& c : cases) {
        FakeBook book;
        book.parallel = c.parallel;
        FakeDocument doc(book);
        EXPECT_EQ(pdf_render_workers(doc, c.sizes, c.in_flight), c.expected)
            << "parallel " << c.parallel << ", pages " << c.sizes.size();
    }
}

}  // namespace
}  // namespace sg
