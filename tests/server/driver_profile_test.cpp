#include <gtest/gtest.h>

#include "server/driver_profile.h"
#include "support/fake_spooler.h"

namespace sg {
namespace {

using testing::FakePrinter;
using testing::FakeSpooler;

// Remembers the port the EMF query was asked with.
class RecordingSpooler : public FakeSpooler {
public:
    int emf_compliance(const std::wstring& printer_name, const std::wstring& port_name) override {
        asked_printer = printer_name;
        asked_port = port_name;
        return FakeSpooler::emf_compliance(printer_name, port_name);
    }
    std::wstring asked_printer;
    std::wstring asked_port = L"<not asked>";
};

struct ProbeCase {
    std::wstring driver;
    int emf;
    std::wstring text;
    bool postscript, pcl, xps, host_based;
};

TEST(ProbeDriver, DriverKindFromNameAndEmfAnswer) {
    const ProbeCase cases[] = {
        {L"Acme Laser PCL 6", 1, L"PCL + EMF-compatible [Acme Laser PCL 6]", false, true, false, false},
        {L"Acme GDI Printer", 0, L"Host-based (GDI) (EMF-incompatible) [Acme GDI Printer]", false, false, false, true},
        {L"Acme Class Driver", 1, L"XPS + EMF-compatible [Acme Class Driver]", false, false, true, false},
        {L"Acme Text Printer", 1, L"Generic + EMF-compatible [Acme Text Printer]", false, false, false, false},
        {L"Acme Text Printer", -1, L"Generic [Acme Text Printer]", false, false, false, false},
        {L"Acme PCLm Mobile", 1, L"Host-based (GDI) + EMF-compatible [Acme PCLm Mobile]", false, false, false, true},
        {L"Acme pclM", -1, L"Host-based (GDI) [Acme pclM]", false, false, false, true},
        {L"Acme PCLm XPS", 1, L"XPS + EMF-compatible [Acme PCLm XPS]", false, false, true, false},
        {L"Acme PCLm PostScript", 0, L"PostScript (EMF-incompatible) [Acme PCLm PostScript]", true, false, false, false},
        {L"ACME CLASS DRIVER v4", 0, L"XPS (EMF-incompatible) [ACME CLASS DRIVER v4]", false, false, true, false},
        {L"Acme Universal XPS", -1, L"XPS [Acme Universal XPS]", false, false, true, false},
        {L"Acme PostScript PCL Combo", 1, L"PostScript + EMF-compatible [Acme PostScript PCL Combo]", true, true, false, false},
        {L"Acme PCL6 Lite", 0, L"PCL (EMF-incompatible) [Acme PCL6 Lite]", false, true, false, false},
        {L"Acme 印表機 Photo", 0, L"Host-based (GDI) (EMF-incompatible) [Acme 印表機 Photo]", false, false, false, true},
    };
    for (const auto& c : cases) {
        FakeSpooler spooler;
        spooler.add_printer(L"Office", FakePrinter{{L"Office", c.driver, L"USB001", {}, {}}, c.driver, c.emf});
        DriverProfile profile;
        std::wstring error;
        ASSERT_TRUE(probe_driver(spooler, L"Office", profile, error)) << error;
        EXPECT_TRUE(profile.driver_installed);
        EXPECT_EQ(profile.driver_name, c.driver);
        EXPECT_EQ(profile.emf_compatible, c.emf);
        EXPECT_EQ(profile.postscript, c.postscript) << c.text;
        EXPECT_EQ(profile.pcl, c.pcl) << c.text;
        EXPECT_EQ(profile.xps, c.xps) << c.text;
        EXPECT_EQ(profile.host_based, c.host_based) << c.text;
        EXPECT_EQ(profile_text(profile), c.text);
        EXPECT_EQ(spooler.open_queues(), 0);
    }
}

TEST(ProbeDriver, AsksEmfComplianceWithThePrinterPort) {
    RecordingSpooler spooler;
    spooler.add_printer(L"Label", FakePrinter{{L"Label", L"Acme Label", L"IP_10.0.0.9", {}, {}}, L"Acme Label", 1});
    DriverProfile profile;
    std::wstring error;
    ASSERT_TRUE(probe_driver(spooler, L"Label", profile, error));
    EXPECT_EQ(spooler.asked_printer, L"Label");
    EXPECT_EQ(spooler.asked_port, L"IP_10.0.0.9");
}

TEST(ProbeDriver, PrinterWithoutDriverKeepsEmfAnswerButNoKind) {
    FakeSpooler spooler;
    spooler.add_printer(L"Bare", FakePrinter{{}, L"", 0});
    DriverProfile profile;
    profile.xps = true;  // stale values from an earlier probe must not survive
    profile.driver_name = L"old";
    std::wstring error;
    ASSERT_TRUE(probe_driver(spooler, L"Bare", profile, error));
    EXPECT_FALSE(profile.driver_installed);
    EXPECT_EQ(profile.emf_compatible, 0);
    EXPECT_FALSE(profile.host_based);  // nothing is derived without a driver name
    EXPECT_FALSE(profile.xps);
    EXPECT_TRUE(profile.driver_name.empty());
    EXPECT_EQ(profile_text(profile), L"No driver installed");
    EXPECT_EQ(spooler.open_queues(), 0);
}

TEST(ProbeDriver, UnopenablePrinterFailsWithDefaultProfile) {
    FakeSpooler spooler;
    spooler.add_printer(L"Other", FakePrinter{{}, L"Acme PCL 6", 1});
    DriverProfile profile;
    profile.driver_installed = true;
    profile.pcl = true;
    profile.emf_compatible = 1;
    std::wstring error;
    EXPECT_FALSE(probe_driver(spooler, L"Missing Printer", profile, error));
    EXPECT_EQ(error, L"OpenPrinter failed for Missing Printer");
    EXPECT_EQ(profile, DriverProfile{});

    spooler.fail_at(testing::SpoolStep::Open, L"The RPC server is unavailable.");
    error.clear();
    EXPECT_FALSE(probe_driver(spooler, L"Other", profile, error));
    EXPECT_EQ(error, L"OpenPrinter failed for Other");
    EXPECT_EQ(profile, DriverProfile{});
}

TEST(ProfileText, ProfilesNotMadeByASuccessfulProbe) {
    DriverProfile installed_without_name;
    installed_without_name.driver_installed = true;
    EXPECT_EQ(profile_text(installed_without_name), L"Unknown (probe failed)");
    installed_without_name.emf_compatible = 1;
    EXPECT_EQ(profile_text(installed_without_name), L"Generic + EMF-compatible");
    EXPECT_EQ(profile_text(DriverProfile{}), L"No driver installed");
}

TEST(NameContains, CaseInsensitiveAndEmptyWordNeverMatches) {
    EXPECT_TRUE(name_contains(L"Acme Universal PostScript", L"postscript"));
    EXPECT_TRUE(name_contains(L"acme universal postscript", L"PostScript"));
    EXPECT_TRUE(name_contains(L"PCL", L"pcl"));
    EXPECT_FALSE(name_contains(L"Acme PC L", L"pcl"));
    EXPECT_FALSE(name_contains(L"", L"pcl"));
    EXPECT_FALSE(name_contains(L"Acme PCL", L""));
    EXPECT_FALSE(name_contains(L"", L""));
}

}  // namespace
}  // namespace sg
