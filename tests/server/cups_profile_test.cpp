// What a CUPS queue tells the driver probe, and the way "auto" then takes: the same as on
// Windows for the same kind of printer.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/posix/spooler_choice.h"
#include "server/auto_mode.h"
#include "server/driver_profile.h"
#include "support/fake_spooler.h"

namespace sg {
namespace {

using namespace std::literals;

const std::string kPostScript = "%!PS-Adobe-3.0\n/Helvetica findfont\nshowpage\n";
const std::string kPcl = "\033E\033&l0O text";
const std::string kZpl = "^XA^FO50,50^FDLabel^FS^XZ";
const std::string kZip = "PK\x03\x04 not really a package"s;

struct CupsCase {
    const char* make_and_model;
    const char* device_uri;
    std::optional<std::vector<std::string>> formats;  // nothing: CUPS did not say
    const wchar_t* port;
    int emf;
    const wchar_t* profile;
    const std::string* payload;
    const wchar_t* mode;  // for `payload`, with GhostPDL available
};

TEST(CupsDriverProfile, QueueAttributesGiveTheWindowsChoice) {
    const std::vector<std::string> renders = {"application/octet-stream", "application/pdf", "application/postscript",
                                              "image/png", "text/plain"};
    const std::vector<std::string> raster_only = {"application/vnd.cups-raster", "image/pwg-raster", "image/urf"};
    const CupsCase cases[] = {
        // A PostScript PPD: PostScript goes raw.
        {"Generic PostScript Printer", "socket://192.0.2.10:9100", renders, L"socket", 1,
         L"PostScript + EMF-compatible [Generic PostScript Printer]", &kPostScript, L"raw"},
        {"Acme LaserJet PCL 6", "usb://Acme/LaserJet?serial=42", renders, L"usb", 1,
         L"PCL + EMF-compatible [Acme LaserJet PCL 6]", &kPcl, L"raw"},
        // An XPS-class driver name: packages go to the XPS way, printer languages raw.
        {"Acme Class Driver", "ipp://printer.example.org/ipp/print", renders, L"ipp", 1,
         L"XPS + EMF-compatible [Acme Class Driver]", &kZip, L"xps"},
        {"Acme XPS Printer", "ipp://printer.example.org/ipp/print", renders, L"ipp", 1,
         L"XPS + EMF-compatible [Acme XPS Printer]", &kPostScript, L"raw"},
        // A label printer takes its own language raw.
        {"Zebra ZPL Label Printer", "usb://Zebra/ZT410?serial=7",
         std::vector<std::string>{"application/pdf", "image/png"}, L"usb", 1,
         L"Generic + EMF-compatible [Zebra ZPL Label Printer]", &kZpl, L"raw"},
        // A queue that takes only rasters is host-based: its printer languages are rendered.
        {"Acme GDI Printer", "usb://Acme/GDI", raster_only, L"usb", 0,
         L"Host-based (GDI) (EMF-incompatible) [Acme GDI Printer]", &kPostScript, L"render"},
        {"Acme Inkjet PCLm", "ipps://printer.example.org:631/ipp/print", renders, L"ipps", 1,
         L"Host-based (GDI) + EMF-compatible [Acme Inkjet PCLm]", &kPcl, L"render"},
        // A raw queue passes everything on: generic, printer languages raw.
        {"Local Raw Printer", "socket://192.0.2.20", renders, L"socket", 1,
         L"Generic + EMF-compatible [Local Raw Printer]", &kPostScript, L"raw"},
        // Format names are compared without case; unknown formats leave the answer open.
        {"Acme Office", "dnssd://Acme._ipp._tcp.local/", std::vector<std::string>{"Application/PDF"}, L"dnssd", 1,
         L"Generic + EMF-compatible [Acme Office]", &kPostScript, L"raw"},
        {"Acme Office", "lpd://192.0.2.30/queue", std::nullopt, L"lpd", -1, L"Generic [Acme Office]", &kPostScript,
         L"raw"},
        // No make-and-model: no driver, as a queue without one on Windows.
        {"", "", std::nullopt, L"", -1, L"No driver installed", &kPostScript, L"raw"},
        // Only the scheme is a port: an address or password in the URI never is.
        {"  Acme Secure  ", "ipps://user:secret@printer.example.org/ipp", renders, L"ipps", 1,
         L"Generic + EMF-compatible [Acme Secure]", &kPostScript, L"raw"},
        {"Acme Odd", "no scheme here:/x", renders, L"", 1, L"Generic + EMF-compatible [Acme Odd]", &kPostScript,
         L"raw"},
        {"Acme Odd", ":nothing-before", renders, L"", 1, L"Generic + EMF-compatible [Acme Odd]", &kPostScript, L"raw"},
    };
    for (const CupsCase& c : cases) {
        SCOPED_TRACE(std::string(c.make_and_model) + " / " + c.device_uri);
        const spool::CupsDriverFacts facts =
            spool::cups_driver_facts(c.make_and_model, c.device_uri, c.formats ? &*c.formats : nullptr);
        EXPECT_EQ(facts.port_name, c.port);
        EXPECT_EQ(facts.emf, c.emf);

        // The probe reads these facts through the spooler interface, as the CUPS queue gives them.
        testing::FakeSpooler spooler;
        testing::FakePrinter printer;
        printer.info.port_name = facts.port_name;
        printer.driver_name = facts.driver_name;
        printer.emf = facts.emf;
        spooler.add_printer(L"q", printer);
        DriverProfile profile;
        std::wstring error;
        ASSERT_TRUE(probe_driver(spooler, L"q", profile, error)) << error;
        EXPECT_EQ(profile_text(profile), c.profile);
        EXPECT_EQ(choose_auto_mode_for(profile, *c.payload, true), c.mode);
    }
}

}  // namespace
}  // namespace sg

#endif
