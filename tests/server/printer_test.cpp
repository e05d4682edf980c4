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
    EXPECT_EQ(printers[1].id, 2u);
    EXPECT_EQ(printers[1].name(), L"Label");
    EXPECT_EQ(printers[1].raw_port(), 65535);
    EXPECT_EQ(printers[1].profile, DriverProfile{});
    EXPECT_EQ(entries_of(printers),
              (std::vector<PrinterEntry>{{L"Office A", 9101, L"raw"}, {L"Label", 65535, L"render"}}));
}

}  // namespace
}  // namespace sg
