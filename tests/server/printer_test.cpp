/*
 * Checks how configured entries turn into shared printers, and how the ports of those printers are
 * compared with the web, LPD and IPP ports. Both tests build their printers through
 * shared_printers, so the port check gets the same filtered and renumbered list that the first
 * test pins down. The functions are called with plain values, and their results, for the port
 * check the text of the first conflict, are compared directly.
 */
#include "server/printer.h"

#include <gtest/gtest.h>

namespace sg {
namespace {

TEST(SharedPrinters, KeepsNamedEntriesOnValidPortsNumberedInOrder) {
    const std::vector<PrinterEntry> config = {
        {L"  Office A ", 9101, L"raw"},  // trimmed
        {L"   ", 9102, L"raw"},          // blank name: not shared
        {L"Port zero", 0, L"auto"},      // no port
        {L"Port high", 65536, L"auto"},
        {L"Label", 65535, L"render"},
    };
    const std::vector<Printer> printers = shared_printers(config);
    ASSERT_EQ(printers.size(), 2u);
    EXPECT_EQ(printers[0].id, 1u);
    EXPECT_EQ(printers[0].name(), L"Office A");
    EXPECT_EQ(printers[0].raw_port(), 9101);
    EXPECT_EQ(printers[0].entry.mode, L"raw");
    // Ids follow the kept entries, not the rows of the configuration: Label is the fifth row but
    // gets id 2.
    EXPECT_EQ(printers[1].id, 2u);
    EXPECT_EQ(printers[1].name(), L"Label");
    EXPECT_EQ(printers[1].raw_port(), 65535);
    EXPECT_EQ(printers[1].profile, DriverProfile{});
    EXPECT_EQ(entries_of(printers),
              (std::vector<PrinterEntry>{{L"Office A", 9101, L"raw"}, {L"Label", 65535, L"render"}}));
}

TEST(ValidatePorts, NamesTheFirstConflict) {
    const auto printers = shared_printers({{L"A", 9100, L"raw"}, {L"B", 9101, L"raw"}});
    // The two printers on 9100 have another one between them, so a check of neighbours alone would
    // miss the pair.
    const auto same_raw = shared_printers({{L"A", 9100, L"raw"}, {L"B", 9101, L"raw"}, {L"C", 9100, L"raw"}});
    struct Case {
        const std::vector<Printer>& printers;
        int web, lpd;
        std::wstring expected;
        // Defaulted to 0, so the rows that leave it out run with IPP off.
        int ipp = 0;
    } cases[] = {
        {printers, 80, 515, L""},
        {printers, 80, 0, L""},
        {same_raw, 80, 0, L"Duplicate RAW ports found in configuration."},
        {same_raw, 9100, 9100, L"Duplicate RAW ports found in configuration."},  // the first check wins
        {printers, 9101, 0, L"Web port conflicts with a printer RAW port."},
        {printers, 80, 9101, L"The LPD port conflicts with a printer RAW port."},
        {printers, 80, -9101, L""},  // LPD off: its port is not opened
        {printers, 9100, 9101, L"Web port conflicts with a printer RAW port."},
        {printers, 80, 515, L"", 631},
        {printers, 80, 515, L"The IPP port conflicts with a printer RAW port.", 9100},
        {printers, 631, 515, L"The IPP port conflicts with the web port.", 631},
        {printers, 80, 631, L"The IPP port conflicts with the LPD port.", 631},
        {printers, 80, 80, L"", 0},  // IPP off: its port is not opened
        {printers, 9101, 515, L"Web port conflicts with a printer RAW port.", 9101},  // raw and web first
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate_ports(c.printers, c.web, c.lpd, c.ipp), c.expected) << c.web << " " << c.lpd << " " << c.ipp;
}

}  // namespace
}  // namespace sg
