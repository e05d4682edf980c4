// The device capabilities of the installed printers as the system's drivers answer them
// (under Wine: the printers Wine has, drawn by its PostScript driver).
#ifdef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "common/text.h"
#include "platform/spooler.h"

namespace sg {
namespace {

TEST(WinSpoolerCapabilities, EveryPrinterAnswersSizedPapersAndItsDefault) {
    spool::Spooler& spooler = spool::system_spooler();
    std::vector<std::wstring> names;
    ASSERT_TRUE(spooler.list_printers(names));
    std::wstring error;
    spool::DeviceCapabilities caps;
    EXPECT_FALSE(spooler.device_capabilities(L"No Such Printer 7f3a", caps, error));
    EXPECT_FALSE(error.empty());
    if (names.empty()) GTEST_SKIP() << "no printer installed here";
    for (const std::wstring& name : names) {
        SCOPED_TRACE(wide_to_utf8(name));
        ASSERT_TRUE(spooler.device_capabilities(name, caps, error)) << wide_to_utf8(error);
        EXPECT_FALSE(caps.papers.empty());
        for (const spool::Paper& p : caps.papers) {
            // Tenths of a millimetre became micrometres: every paper between a label and a poster.
            EXPECT_GE(p.width_um, 10000) << wide_to_utf8(p.name);
            EXPECT_LE(p.height_um, 2000000) << wide_to_utf8(p.name);
        }
        if (!caps.default_paper.empty()) {
            EXPECT_TRUE(std::any_of(caps.papers.begin(), caps.papers.end(),
                                    [&](const spool::Paper& p) { return p.name == caps.default_paper; }));
        }
        EXPECT_GE(caps.max_copies, 1);
        EXPECT_FALSE(caps.make_and_model.empty());
        // One line per printer: what this system's driver says, for the report.
        std::printf("%s: %zu papers, default %s, duplex %d, colour %d, %zu resolutions, copies %d, %s\n",
                    wide_to_utf8(name).c_str(), caps.papers.size(), wide_to_utf8(caps.default_paper).c_str(),
                    caps.duplex ? 1 : 0, caps.color ? 1 : 0, caps.resolutions_dpi.size(), caps.max_copies,
                    wide_to_utf8(caps.make_and_model).c_str());
    }
}

}  // namespace
}  // namespace sg

#endif
