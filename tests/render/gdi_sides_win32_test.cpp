// Sides through a real printer driver: the page printed on the printer
// SPOOLGATE_TEST_PRINTER names (tests/e2e/test_capabilities_wine.py gives it a Wine printer
// and reads what its PostScript driver wrote); skipped without one.
#ifdef _WIN32

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/env.h"
#include "render/backend/page_printer.h"
#include "render/render_trace.h"

namespace sg {
namespace {

TEST(GdiSides, APagePrintsWithTheSidesAsked) {
    const auto printer = env::get(L"SPOOLGATE_TEST_PRINTER");
    if (!printer || printer->empty()) GTEST_SKIP() << "no test printer named";
    std::vector<std::wstring> lines;
    RenderTrace trace([&](const std::wstring& line) { lines.push_back(line); });
    RenderPage page;
    page.text = L"two-sided";
    RenderOptions options;
    options.sides = L"two-sided-short-edge";
    const GdiRenderResult result = print_pages_gdi({page}, *printer, options, nullptr, trace);
    ASSERT_TRUE(result.ok) << wide_to_utf8(result.error);
    bool traced = false;
    for (const std::wstring& line : lines) traced = traced || line == L"[render-trace] sides two-sided-short-edge: duplex 3";
    EXPECT_TRUE(traced);
}

}  // namespace
}  // namespace sg

#endif
