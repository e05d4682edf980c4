#include "render/render_trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <new>
#include <thread>

#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "render/backend/start_counter.h"
#include "render/page_document.h"
#include "render/render_engines.h"
#include "support/temp_dir.h"

namespace sg {
namespace {

// A trace whose lines one test collects.
struct TraceLines {
    std::vector<std::wstring> lines;
    RenderTrace trace{[this](const std::wstring& l) { lines.push_back(l); }};
};

RenderPage raster(int w, int h, unsigned char fill) {
    RenderPage p;
    p.is_image = p.is_raster = true;
    p.width = w;
    p.height = h;
    p.pixels.assign(static_cast<std::size_t>(w) * h * 4, static_cast<char>(fill));
    return p;
}

TEST(RenderTrace, SinkReceivesLinesAndNoSinkDropsThem) {
    RenderTrace().line(L"[render-trace] nobody listens");
    TraceLines t;
    t.trace.line(L"[render-trace] printer opened");
    EXPECT_EQ(t.lines, (std::vector<std::wstring>{L"[render-trace] printer opened"}));
}

TEST(RenderDiag, CountsAndDumpsOnlyTheFirstRasterNeverThroughALink) {
    testing::TempDir dir;
    const std::optional<std::wstring> old_temp = env::get(L"TEMP");
    ASSERT_TRUE(env::set(L"TEMP", dir.path()));
    TraceLines t;
    PageGeometry g;
    g.dpi_x = g.dpi_y = 600;
    g.offset_x = g.offset_y = 150;
    g.printable_width = 4660;
    g.printable_height = 6716;
    g.physical_width = 4960;
    g.physical_height = 7016;

    const std::wstring dump = path_join(dir.path(), L"Spoolgate_render_dump.bmp");
#ifndef _WIN32
    // A link planted under the dump's name is replaced, never written through.
    const std::wstring victim = path_join(dir.path(), L"victim.txt");
    ASSERT_TRUE(fs::write_file(victim, "keep"));
    std::filesystem::create_symlink(wide_to_utf8(victim), wide_to_utf8(dump));
#endif
    RenderPage page = raster(3, 2, 0xFF);
    page.pixels[0] = 0;   // blue below 255: not white
    page.pixels[7] = 0;   // alpha 0 on pixel 2
    page.pixels[11] = 0;  // and on pixel 3
    t.trace.diag(page, g);
    ASSERT_EQ(t.lines.size(), 3u);
    EXPECT_EQ(t.lines[0], L"[render-diag] raster 3x2 nonWhite=1/6 opaque=4/6");
    EXPECT_EQ(t.lines[1], L"[render-diag] geometry dpi=600x600 origin=150,150 size=4660x6716 phys=4960x7016");
    EXPECT_EQ(t.lines[2], L"[render-diag] raster dump saved: " + dump);
    std::string bmp;
    ASSERT_TRUE(fs::read_file(dump, bmp));
    ASSERT_EQ(bmp.size(), 54u + 24u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(static_cast<unsigned char>(bmp[2]), 78);
    EXPECT_EQ(static_cast<unsigned char>(bmp[10]), 54);
    EXPECT_EQ(static_cast<unsigned char>(bmp[14]), 40);
    EXPECT_EQ(static_cast<unsigned char>(bmp[18]), 3);
    EXPECT_EQ(bmp.substr(22, 4), std::string("\xFE\xFF\xFF\xFF", 4));  // height -2: rows top-down
    EXPECT_EQ(static_cast<unsigned char>(bmp[28]), 32);
    EXPECT_EQ(bmp.substr(54), page.pixels);

    // A page with ink after the first dump: statistics only.
    t.lines.clear();
    t.trace.diag(raster(2, 2, 0x10), g);
    EXPECT_EQ(t.lines, (std::vector<std::wstring>{L"[render-diag] raster 2x2 nonWhite=4/4 opaque=4/4"}));
    // An all-white page gets its geometry line but no second dump: a job of blank pages
    // would rewrite tens of MiB per page.
    t.lines.clear();
    t.trace.diag(raster(2, 2, 0xFF), g);
    ASSERT_EQ(t.lines.size(), 2u);
    EXPECT_EQ(t.lines[1], L"[render-diag] geometry dpi=600x600 origin=150,150 size=4660x6716 phys=4960x7016");
    ASSERT_TRUE(fs::read_file(dump, bmp));
    EXPECT_EQ(bmp.size(), 54u + 24u);
#ifndef _WIN32
    std::string kept;
    ASSERT_TRUE(fs::read_file(victim, kept));
    EXPECT_EQ(kept, "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(wide_to_utf8(dump)));
#endif
    // Too few pixel bytes: nothing at all.
    t.lines.clear();
    RenderPage short_page = raster(2, 2, 0xFF);
    short_page.pixels.resize(15);
    t.trace.diag(short_page, g);
    EXPECT_TRUE(t.lines.empty());

    // Another server's trace dumps its own first raster page.
    TraceLines other;
    other.trace.diag(raster(2, 2, 0x10), g);
    ASSERT_EQ(other.lines.size(), 3u);
    EXPECT_EQ(other.lines[2], L"[render-diag] raster dump saved: " + dump);

    if (old_temp)
        env::set(L"TEMP", *old_temp);
    else
        env::unset(L"TEMP");
}

TEST(StartCounter, OverlappingUsersStartOnceAndStopOnce) {
    StartCounter c;
    int ups = 0, downs = 0;
    auto up = [&] { return ++ups, true; };
    auto down = [&] { ++downs; };
    c.stop(down);  // without a start: nothing
    EXPECT_EQ(downs, 0);
    EXPECT_FALSE(c.start([] { return false; }));
    EXPECT_EQ(c.count(), 0);
    EXPECT_TRUE(c.start(up));
    EXPECT_TRUE(c.start(up));
    EXPECT_EQ(ups, 1);
    c.stop(down);
    EXPECT_EQ(downs, 0);
    c.stop(down);
    EXPECT_EQ(downs, 1);
    EXPECT_TRUE(c.start(up));
    EXPECT_EQ(ups, 2);
    c.stop(down);

    // Many jobs at once: every start is matched, GDI+ runs exactly while one holds it.
    std::atomic<int> running{0};
    std::vector<std::thread> jobs;
    for (int i = 0; i < 8; ++i)
        jobs.emplace_back([&] {
            for (int k = 0; k < 200; ++k) {
                ASSERT_TRUE(c.start([&] { return ++running, true; }));
                EXPECT_EQ(running.load(), 1);
                c.stop([&] { --running; });
            }
        });
    for (auto& j : jobs) j.join();
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(c.count(), 0);
}

// A back end that fails on one page.
class FakeDocument : public PageDocument {
public:
    explicit FakeDocument(int fail_on, int throw_on = 0) : fail_on_(fail_on), throw_on_(throw_on) {}
    bool print_page(const RenderPage& page, std::int32_t& pages, std::wstring& error) override {
        ++drawn;
        if (drawn == throw_on_) throw std::bad_alloc();
        if (drawn == fail_on_) {
            error = L"The image payload could not be decoded for rendering.";
            return false;
        }
        pages += page.is_image ? 1 : 2;
        return true;
    }
    int count_pages(const RenderPage& page, int max_pages) override {
        ++counted;
        const int n = page.is_image ? 1 : 2;
        return n > max_pages ? -1 : n;
    }
    void end_document() override { ++ended; }
    void abort_document() override { ++aborted; }
    int drawn = 0, counted = 0, ended = 0, aborted = 0;

private:
    int fail_on_;
    int throw_on_;
};

TEST(PrintPageDocument, SecondPageFailingAbortsTheWholeDocument) {
    TraceLines t;
    std::vector<RenderPage> pages(3);
    pages[0].is_image = true;
    FakeDocument failing(2);
    GdiRenderResult r = print_page_document(pages, failing, t.trace);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, L"The image payload could not be decoded for rendering.");
    EXPECT_EQ(failing.drawn, 2);  // the third page is never drawn
    EXPECT_EQ(failing.aborted, 1);
    EXPECT_EQ(failing.ended, 0);
    EXPECT_EQ(t.lines,
              (std::vector<std::wstring>{L"[render-trace] drawing image page", L"[render-trace] drawing text page"}));

    // Out of memory in the middle: the document is aborted before the exception goes on.
    FakeDocument throwing(0, 2);
    EXPECT_THROW(print_page_document(pages, throwing, t.trace), std::bad_alloc);
    EXPECT_EQ(throwing.aborted, 1);
    EXPECT_EQ(throwing.ended, 0);

    FakeDocument fine(0);
    r = print_page_document(pages, fine, t.trace);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.pages, 5);
    EXPECT_EQ(fine.ended, 1);
    EXPECT_EQ(fine.aborted, 0);
}

TEST(PrintPageDocument, PastThePageBoundNothingIsDrawnAndFewPagesAreTraced) {
    // Text pages of two printer pages each: the bound is met exactly, then passed by one
    // page, by a picture page or by a text page.
    const unsigned texts = kMaxJobPages / 2;
    std::vector<RenderPage> at_bound(texts);
    std::vector<RenderPage> plus_picture = at_bound;
    plus_picture.emplace_back().is_image = true;
    std::vector<RenderPage> plus_text(texts + 1);
    {
        TraceLines t;
        FakeDocument fine(0);
        const GdiRenderResult r = print_page_document(at_bound, fine, t.trace);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.pages, static_cast<std::int32_t>(kMaxJobPages));
        // A line for each of the first pages and one for the rest.
        std::vector<std::wstring> want(kTracedPages, L"[render-trace] drawing text page");
        want.push_back(L"[render-trace] drawing further pages (not traced one by one)");
        EXPECT_EQ(t.lines, want);
    }
    for (const auto* job : {&plus_picture, &plus_text}) {
        TraceLines t;
        FakeDocument over(0);
        const GdiRenderResult r = print_page_document(*job, over, t.trace);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, too_many_pages_text());
        EXPECT_EQ(over.drawn, 0);
        EXPECT_EQ(over.aborted, 1);
        EXPECT_EQ(over.ended, 0);
        EXPECT_TRUE(t.lines.empty());
    }
}

}  // namespace
}  // namespace sg
