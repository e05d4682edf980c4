// A CUPS queue's device capabilities as the scheduler answers them. Runs against the queue
// SPOOLGATE_TEST_CUPS_QUEUE names (tests/e2e/test_cups_capabilities.py makes one with the
// test PostScript PPD in a private cupsd); skipped without one.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.h"
#include "platform/env.h"
#include "platform/spooler.h"
#include "render/backend/page_printer.h"
#include "render/render_trace.h"

namespace sg {
namespace {

TEST(CupsSpoolerCapabilities, TheTestQueueAnswersItsPpd) {
    const auto queue = env::get(L"SPOOLGATE_TEST_CUPS_QUEUE");
    if (!queue || queue->empty()) GTEST_SKIP() << "no CUPS test queue named";
    spool::Spooler& cups = spool::system_spooler(L"cups");
    spool::DeviceCapabilities caps;
    std::wstring error;
    ASSERT_TRUE(cups.device_capabilities(*queue, caps, error)) << wide_to_utf8(error);
    // The PPD has A4 alone, no colour and no duplex; CUPS names A4 by its PWG name.
    const std::vector<spool::Paper> a4{{L"iso_a4_210x297mm", 210000, 297000}};
    EXPECT_EQ(caps.papers, a4);
    EXPECT_EQ(caps.default_paper, L"iso_a4_210x297mm");
    EXPECT_FALSE(caps.duplex);
    EXPECT_FALSE(caps.color);
    EXPECT_GE(caps.max_copies, 1);
    EXPECT_FALSE(caps.resolutions_dpi.empty());
    if (const auto model = env::get(L"SPOOLGATE_TEST_CUPS_MODEL")) {
        EXPECT_EQ(caps.make_and_model, *model);
    }
    EXPECT_FALSE(cups.device_capabilities(*queue + L"_missing", caps, error));
    EXPECT_FALSE(error.empty());
}

// A page drawn for the queue goes with the sides asked as the CUPS job's option (the e2e test
// reads them from what the scheduler gave the backend).
TEST(CupsSpoolerCapabilities, ThePagesGoWithTheirSides) {
    const auto queue = env::get(L"SPOOLGATE_TEST_CUPS_SIDES_QUEUE");
    if (!queue || queue->empty()) GTEST_SKIP() << "no CUPS test queue named";
    RenderPage page;
    page.text = L"two-sided";
    RenderOptions options;
    options.sides = L"two-sided-long-edge";
    std::vector<std::wstring> lines;
    RenderTrace trace([&](const std::wstring& line) { lines.push_back(line); });
    const GdiRenderResult result = print_pages_gdi({page}, *queue, options, &spool::system_spooler(L"cups"), trace);
    ASSERT_TRUE(result.ok) << wide_to_utf8(result.error);
    EXPECT_NE(std::find(lines.begin(), lines.end(), L"[render-trace] sides two-sided-long-edge: carried by the spooler"),
              lines.end());
}

}  // namespace
}  // namespace sg

#endif
