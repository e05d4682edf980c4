// PWG media names: drivers' paper sizes to names, and the names clients send to sizes.
#include "formats/pwg_media.h"

#include <gtest/gtest.h>

namespace sg {
namespace {

// Checks the mapping between paper sizes and PWG names in both directions, one table row per case.
// Driver sizes go in as micrometres and come out as a name plus hundredths of a millimetre. A near
// miss takes the standard size, so 104800 um becomes 10478, while an unmatched size gets a custom
// name built from the cleaned paper name. The second test feeds keywords back, including short,
// differently cased and malformed ones.
TEST(PwgMedia, DriverSizesToNames) {
    const struct {
        const wchar_t* paper;
        int w_um, h_um;
        const char* name;
        int w, h;
    } cases[] = {
        {L"A4", 210000, 297000, "iso_a4_210x297mm", 21000, 29700},
        {L"Whatever", 210300, 296800, "iso_a4_210x297mm", 21000, 29700},  // within half a millimetre
        {L"Letter", 215900, 279400, "na_letter_8.5x11in", 21590, 27940},
        {L"Env #10", 104800, 241300, "na_number-10_4.125x9.5in", 10478, 24130},
        {L"Label 4\" x 2\"", 101600, 50800, "custom_label-4-x-2_101.6x50.8mm", 10160, 5080},
        {L"Roll", 80000, 3000000, "custom_roll_80x3000mm", 8000, 300000},
        {L"\u00C4rzte-Format!", 123450, 200000, "custom_rzte-format_123.45x200mm", 12345, 20000},
        {L"", 99990, 99990, "custom_size_99.99x99.99mm", 9999, 9999},
        {L"A4", 0, 297000, "", 0, 0},
    };
    for (const auto& c : cases) {
        const PwgMedia m = pwg_media_for_size(c.paper, c.w_um, c.h_um);
        EXPECT_EQ(m.name, c.name) << c.w_um << "x" << c.h_um;
        EXPECT_EQ(m.width, c.w);
        EXPECT_EQ(m.height, c.h);
    }
}

TEST(PwgMedia, NamesToSizes) {
    const struct {
        const char* keyword;
        bool known;
        int w, h;
        const wchar_t* paper;
    } cases[] = {
        {"iso_a4_210x297mm", true, 21000, 29700, L"A4"},
        {"ISO_A4_210x297mm", true, 21000, 29700, L"A4"},
        {"na-letter", true, 21590, 27940, L"Letter"},
        {"a4", true, 21000, 29700, L"A4"},
        {"custom_label_101.6x50.8mm", true, 10160, 5080, L""},
        {"na_foolscap_8.5x13in", true, 21590, 33020, L""},
        {"custom_a4-ish_210x297mm", true, 21000, 29700, L"A4"},
        {"custom_x_0x297mm", false, 0, 0, L""},
        {"custom_x_210x297", false, 0, 0, L""},
        {"custom_x_1.2.3x4mm", false, 0, 0, L""},
        {"custom_x_99999999999x4mm", false, 0, 0, L""},
        {"_x_10x10mm", false, 0, 0, L""},
        {"tray-2", false, 0, 0, L""},
        {"iso_a4_210x297mm,na_letter_8.5x11in", false, 0, 0, L""},
        {"custom_a b_10x10mm", false, 0, 0, L""},
        {"", false, 0, 0, L""},
    };
    for (const auto& c : cases) {
        // A fresh object for each row keeps the size of an earlier row from satisfying this one.
        PwgMedia m;
        ASSERT_EQ(pwg_media_by_name(c.keyword, m), c.known) << c.keyword;
        // A refused keyword is checked by its return value alone, so the zeros in those rows are
        // not compared.
        if (!c.known) continue;
        EXPECT_EQ(m.width, c.w) << c.keyword;
        EXPECT_EQ(m.height, c.h) << c.keyword;
        EXPECT_EQ(m.paper, c.paper) << c.keyword;
    }
    PwgMedia m;
    // The lookup by paper name ignores case and surrounding spaces, and it also takes a full PWG
    // keyword.
    EXPECT_TRUE(pwg_media_by_paper_name(L" letter ", m));
    EXPECT_EQ(m.name, "na_letter_8.5x11in");
    EXPECT_TRUE(pwg_media_by_paper_name(L"iso_a5_148x210mm", m));
    EXPECT_FALSE(pwg_media_by_paper_name(L"Brief", m));
}

}  // namespace
}  // namespace sg
