/*
 * Checks which mode choose_auto_mode_for picks from a driver profile, the payload's bytes and
 * whether GhostPDL is available. The first test crosses a table of payloads with five profile and
 * GhostPDL pairs, and each row lists its expected modes in the order of those pairs. The second
 * covers a host-based flag on a profile without an installed driver.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/auto_mode.h"

namespace sg {
namespace {

using namespace std::literals;

// Sets driver_installed for every profile, since the host-based rule depends on it, and derives
// emf_compatible from host_based: 0 when host-based, otherwise 1.
DriverProfile profile_of(const std::wstring& name, bool postscript, bool pcl, bool xps, bool host_based) {
    DriverProfile p;
    p.driver_installed = true;
    p.emf_compatible = host_based ? 0 : 1;
    p.driver_name = name;
    p.postscript = postscript;
    p.pcl = pcl;
    p.xps = xps;
    p.host_based = host_based;
    return p;
}

struct AutoCase {
    const char* payload_name;
    std::string payload;
    // Expected mode for: default profile, PostScript driver, XPS driver, host-based driver
    // with GhostPDL, host-based driver without GhostPDL.
    const wchar_t* expected[5];
};

TEST(ChooseAutoMode, ByPayloadAndDriverProfile) {
    const DriverProfile unknown;  // failed probe
    const DriverProfile postscript = profile_of(L"Acme PS", true, false, false, false);
    const DriverProfile xps = profile_of(L"Acme Class Driver", false, false, true, false);
    const DriverProfile host = profile_of(L"Acme GDI", false, false, false, true);
    struct Column {
        const DriverProfile* profile;
        bool ghostpdl;
    };
    // The order must match AutoCase::expected. The last two entries share one profile, so a
    // PostScript payload going from render to raw between them is due to GhostPDL alone.
    const Column columns[5] = {{&unknown, true}, {&postscript, true}, {&xps, true}, {&host, true}, {&host, false}};

    const std::string xps_package = "PK\x03\x04[Content_Types].xml....FixedDocumentSequence.fdseq"s;
    // Shares the ZIP signature and [Content_Types].xml with the package above but names no
    // FixedDocumentSequence; the same modes are expected for both.
    const std::string zip = "PK\x03\x04[Content_Types].xml word/document.xml"s;
    // The s suffix keeps bytes after an embedded NUL; without it the binary payload would become
    // an empty string and still pass as raw. Splitting "\x1B" "E" stops the hex escape from taking
    // the E as another digit.
    const AutoCase cases[] = {
        {"postscript", "%!PS-Adobe-3.0\n", {L"raw", L"raw", L"raw", L"render", L"raw"}},
        {"pjl", "\x1B%-12345X@PJL\r\n", {L"raw", L"raw", L"raw", L"render", L"raw"}},
        {"pcl reset", "\x1B" "E", {L"raw", L"raw", L"raw", L"render", L"raw"}},
        {"zpl", "^XA^XZ", {L"raw", L"raw", L"raw", L"render", L"raw"}},
        {"png", "\x89PNG\r\n\x1A\n"s, {L"render", L"render", L"render", L"render", L"render"}},
        {"text", "Hello, printer\n", {L"render", L"render", L"render", L"render", L"render"}},
        {"pdf", "%PDF-1.7\n", {L"render", L"render", L"render", L"render", L"render"}},
        {"pclm", "%PDF-1.7\n% PCLm 1.0\n", {L"render", L"render", L"render", L"render", L"render"}},
        {"xps package", xps_package, {L"render", L"render", L"xps", L"render", L"render"}},
        {"zip that is not xps", zip, {L"render", L"render", L"xps", L"render", L"render"}},
        {"esc/pos receipt text", "\x1B@Receipt no. 1234\nCoffee 2 x 3.50\nTOTAL 7.00\n\n\n\n\n", {L"render", L"render", L"render", L"render", L"render"}},
        {"esc/pos raster", "\x1B@\x1Dv0\x00\x30\x00\x18\x00\x01\x02\x03\x04\x05\x06"s, {L"raw", L"raw", L"raw", L"raw", L"raw"}},
        {"binary", "\x00\x01\x02\x03\x04\x05"s, {L"raw", L"raw", L"raw", L"raw", L"raw"}},
        {"empty", "", {L"raw", L"raw", L"raw", L"raw", L"raw"}},
    };
    for (const auto& c : cases) {
        for (int col = 0; col < 5; ++col) {
            EXPECT_EQ(choose_auto_mode_for(*columns[col].profile, c.payload, columns[col].ghostpdl), c.expected[col])
                << c.payload_name << ", column " << col;
        }
    }
}

TEST(ChooseAutoMode, HostBasedCountsOnlyWithAnInstalledDriver) {
    DriverProfile p;
    p.host_based = true;  // never set by the probe without a driver, but the rule must not rely on it
    EXPECT_EQ(choose_auto_mode_for(p, "%!PS-Adobe-3.0\n", true), L"raw");
    // Nothing else changes between the two calls, so this flag alone turns raw into render.
    p.driver_installed = true;
    EXPECT_EQ(choose_auto_mode_for(p, "%!PS-Adobe-3.0\n", true), L"render");
}

}  // namespace
}  // namespace sg
