// The GDI+ layer and the printer-driver path on the real Windows API (run under Wine).
#ifdef _WIN32

#include "render/backend/gdiplus.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/error.h"
#include "render/backend/page_printer.h"
#include "render/render_trace.h"

namespace sg {
namespace {

TEST(Gdiplus, LoadsOnceAndCountsStarts) {
    std::wstring report;
    // Loading alone does not count as a start: after the two starts below the count is 2, not 3.
    ASSERT_TRUE(gdiplus::load(&report)) << wide_to_utf8(report);
    EXPECT_EQ(report, L"GDI+ is available.");
    ASSERT_TRUE(gdiplus::start(&report)) << wide_to_utf8(report);
    ASSERT_TRUE(gdiplus::start(&report));
    EXPECT_EQ(gdiplus::start_count(), 2);
    gdiplus::stop();
    EXPECT_EQ(gdiplus::start_count(), 1);
    gdiplus::stop();
    // The count must stay at zero here; at -1 a later start would only bring it back to 0.
    gdiplus::stop();  // unmatched: ignored
    EXPECT_EQ(gdiplus::start_count(), 0);
    // Started again after a full shutdown.
    ASSERT_TRUE(gdiplus::start(&report));
    gdiplus::stop();
}

TEST(LastErrorText, TrimsTheSystemTextAndNamesUnknownCodes) {
    set_last_error_code(0);
    EXPECT_EQ(last_error_text(), L"");
    set_last_error_code(2);  // file not found
    const std::wstring text = last_error_text();
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), L'.');
    EXPECT_NE(text.back(), L'\n');
    EXPECT_EQ(text.find(L"error "), std::wstring::npos) << wide_to_utf8(text);
    // No system text is expected for this value, so the code appears in decimal: 0x2AFFFFF is
    // 45088767.
    set_last_error_code(0x2AFFFFF);
    EXPECT_EQ(last_error_text(), L"error 45088767");
}

TEST(PrintPagesGdi, RefusesBeforeTouchingTheSpooler) {
    // One default page gets past the check for an empty job, so the first call can fail only on
    // the missing printer name.
    std::vector<RenderPage> pages(1);
    RenderOptions o;
    RenderTrace trace;
    EXPECT_EQ(print_pages_gdi(pages, L"", o, nullptr, trace).error, L"No printer was selected for the render job.");
    EXPECT_EQ(print_pages_gdi({}, L"Q", o, nullptr, trace).error, L"The render job contained no pages.");
    const GdiRenderResult r = print_pages_gdi(pages, L"Spoolgate no such printer", o, nullptr, trace);
    EXPECT_FALSE(r.ok);
    // Only the prefix is compared, because the rest is the system's own text.
    EXPECT_EQ(r.error.rfind(L"OpenPrinter failed: ", 0), 0u) << wide_to_utf8(r.error);
    // None of the refused jobs may leave a GDI+ start without its stop.
    EXPECT_EQ(gdiplus::start_count(), 0);
}

}  // namespace
}  // namespace sg

#endif
