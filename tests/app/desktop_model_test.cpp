#include "app/desktop_model.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "i18n/text_catalog.h"
#include "support/temp_dir.h"

namespace sg {
namespace {

TEST(DesktopModel, ParsePortText) {
    const struct {
        const wchar_t* text;
        int expected;
    } cases[] = {
        {L"  9100x", 9100},  {L"-5", 7},        {L"", 7},  {L"   ", 7}, {L"65536", 7},
        {L"+80", 80},        {L"65535", 65535}, {L"1", 1}, {L"0", 7},   {L"abc", 7},
        {L"\t515\r\n", 515}, {L"12 34", 12},    {L"+", 7}, {L"- 5", 7}, {L"99999999999999999999", 7},
        {L"0080", 80},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port_text(c.text, 7), c.expected) << c.text;
}

TEST(DesktopModel, InstalledPrintersSortByUtf16UnitsWithoutDuplicates) {
    // U+10000 is D800 DC00 in UTF-16, so it sorts before U+E000 on both systems.
    const std::wstring supplementary = sg::utf8_to_wide("\xF0\x90\x80\x80");
    const std::vector<std::wstring> sorted =
        sorted_printer_names({L"b", L"a", L"B", L"a", L"\uE000", supplementary, L"b"});
    const std::vector<std::wstring> expected = {L"B", L"a", L"b", supplementary, L"\uE000"};
    EXPECT_EQ(sorted, expected);
    EXPECT_TRUE(sorted_printer_names({}).empty());
}

TEST(DesktopModel, SuggestedPortFollowsTheRowCount) {
    EXPECT_EQ(suggested_raw_port(0), 9100);
    EXPECT_EQ(suggested_raw_port(1), 9200);
    EXPECT_EQ(suggested_raw_port(2), 9300);
}

TEST(DesktopModel, RowsBecomeEntriesSkippingUnusableOnes) {
    const std::vector<PrinterRowText> rows = {
        {L"  Office Laser ", L" 9100 ", L"RAW"},
        {L"   ", L"9200", L"AUTO"},
        {L"Label", L"0", L"XPS"},
        {L"Label", L"70000", L"XPS"},
        {L"Receipt", L"9300", L"whatever"},
    };
    const auto entries = printer_rows_to_entries(rows);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (PrinterEntry{L"Office Laser", 9100, L"raw"}));
    EXPECT_EQ(entries[1], (PrinterEntry{L"Receipt", 9300, L"auto"}));
    const auto row = entry_to_row({L"P", 9400, L"render"});
    EXPECT_EQ(row.name, L"P");
    EXPECT_EQ(row.port, L"9400");
    EXPECT_EQ(row.mode, L"RENDER");
    const auto shown = listable_entries({{L" ", 9100, L"raw"}, {L"A", 0, L"raw"}, {L"B", 9200, L"xps"}});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].printer_name, L"B");
}

TEST(DesktopModel, PortConflictIgnoresTheEditedRow) {
    const std::vector<PrinterRowText> rows = {{L"A", L"9100", L"RAW"}, {L"B", L" 9200", L"RAW"}};
    EXPECT_TRUE(port_used_by_other_row(rows, -1, 9200));
    EXPECT_FALSE(port_used_by_other_row(rows, 1, 9200));  // updating a row to its own port
    EXPECT_TRUE(port_used_by_other_row(rows, 1, 9100));
    EXPECT_FALSE(port_used_by_other_row(rows, -1, 9300));
}

TEST(DesktopModel, ModeComboIndexes) {
    const struct {
        const wchar_t* mode;
        int index;
    } cases[] = {{L"raw", 0}, {L"XPS", 1}, {L"render", 2}, {L"auto", 3}, {L"bogus", 3}};
    for (const auto& c : cases) EXPECT_EQ(mode_combo_index(c.mode), c.index) << c.mode;
    EXPECT_EQ(mode_from_combo_index(-1), L"raw");
    EXPECT_EQ(mode_from_combo_index(0), L"raw");
    EXPECT_EQ(mode_from_combo_index(1), L"xps");
    EXPECT_EQ(mode_from_combo_index(2), L"render");
    EXPECT_EQ(mode_from_combo_index(3), L"auto");
    EXPECT_EQ(mode_from_combo_index(9), L"raw");
}

TEST(DesktopModel, CollectConfigTakesControlsAndValidatesInOrder) {
    AppConfig snapshot;
    snapshot.print_api_token = L"secret-token";
    snapshot.language = L"en";
    ControlValues controls;
    controls.rows = {{L"A", L"9100", L"RAW"}, {L"B", L"9200", L"XPS"}};
    controls.web_port_text = L" 8080 ";
    controls.lpd_port_text = L"abc";
    controls.minimize_to_tray = false;
    controls.enable_lpd = true;
    controls.enable_mdns = false;

    auto ok = collect_config(snapshot, controls, L"tw");
    EXPECT_TRUE(ok.valid);
    EXPECT_TRUE(ok.error_key.empty());
    EXPECT_EQ(ok.config.print_api_token, L"secret-token");
    EXPECT_EQ(ok.config.web_port, 8080);
    EXPECT_EQ(ok.config.lpd_port, 515);  // invalid LPD port silently becomes 515
    EXPECT_EQ(ok.config.language, L"tw");
    EXPECT_FALSE(ok.config.minimize_to_tray);
    EXPECT_TRUE(ok.config.enable_lpd);
    EXPECT_FALSE(ok.config.enable_mdns);
    ASSERT_EQ(ok.config.printers.size(), 2u);
    EXPECT_EQ(ok.config.printers[1], (PrinterEntry{L"B", 9200, L"xps"}));

    for (const wchar_t* bad_web : {L"letters", L"0", L"65536", L""}) {
        controls.web_port_text = bad_web;
        const auto r = collect_config(snapshot, controls, L"en");
        EXPECT_FALSE(r.valid) << bad_web;
        EXPECT_EQ(r.error_key, L"message_invalid_web_port") << bad_web;
    }
    // Both faults: the web port is reported first.
    controls.rows.push_back({L"C", L"9100", L"RAW"});
    EXPECT_EQ(collect_config(snapshot, controls, L"en").error_key, L"message_invalid_web_port");
    controls.web_port_text = L"80";
    const auto dup = collect_config(snapshot, controls, L"en");
    EXPECT_FALSE(dup.valid);
    EXPECT_EQ(dup.error_key, L"message_duplicate_port");
    // An empty list is valid and saves as empty.
    controls.rows.clear();
    const auto empty = collect_config(snapshot, controls, L"en");
    EXPECT_TRUE(empty.valid);
    EXPECT_TRUE(empty.config.printers.empty());
}

TEST(DesktopModel, StatusInfoAndTrayTip) {
    testing::TempDir dir;
    TextCatalog catalog(dir.path());
    EXPECT_EQ(status_info_text(catalog, {}, false, L"http://x/"), L"Configured printers: 0");
    const std::vector<PrinterEntry> rows = {{L"A", 9100, L"raw"}, {L"B", 9200, L"raw"}};
    EXPECT_EQ(status_info_text(catalog, rows, false, L"http://x/"), L"Configured printers: 2\r\nRAW ports: 9100, 9200");
    EXPECT_EQ(status_info_text(catalog, rows, true, L"http://127.0.0.1:80/"),
              L"Configured printers: 2\r\nRAW ports: 9100, 9200\r\nWeb page: http://127.0.0.1:80/");
    EXPECT_EQ(tray_tip_text(L"Spoolgate", true), L"Spoolgate [ON]");
    EXPECT_EQ(tray_tip_text(L"Spoolgate", false), L"Spoolgate [OFF]");
    EXPECT_EQ(tray_tip_text(std::wstring(200, L'x'), true).size(), 127u);
}

TEST(DesktopModel, CommandLines) {
    EXPECT_TRUE(autostart_requested(L"--autostart"));
    EXPECT_TRUE(autostart_requested(L"x --autostart y"));
    EXPECT_FALSE(autostart_requested(L"--autostar"));
    EXPECT_FALSE(autostart_requested(L""));
    EXPECT_EQ(restart_command_line(L"C:\\P F\\spoolgate.exe", true), L"\"C:\\P F\\spoolgate.exe\" --autostart");
    EXPECT_EQ(restart_command_line(L"C:\\P F\\spoolgate.exe", false), L"\"C:\\P F\\spoolgate.exe\"");
}

// The log view as the window keeps it: lines are appended after the trim says how much of
// the oldest text to drop.
TEST(DesktopModel, LogViewKeepsTheNewestWholeLinesWithinItsLimit) {
    constexpr std::size_t limit = 1000;
    std::wstring view;
    for (int i = 0; i < 5000; ++i) {
        const std::wstring line = L"line " + std::to_wstring(i) + L" " + std::wstring(i % 37, L'x') + L"\r\n";
        view.erase(0, log_view_trim_length(view, line.size(), limit));
        view += line;
        ASSERT_LE(view.size(), limit) << i;
    }
    EXPECT_NE(view.find(L"line 4999 "), std::wstring::npos) << "the newest line is kept";
    EXPECT_EQ(view.rfind(L"line ", 0), 0u) << "the view starts with a whole line";
    EXPECT_GT(view.size(), limit / 2) << "trimming keeps most of the limit";

    struct Case {
        std::wstring text;
        std::size_t appended, cut;
    } cases[] = {
        {L"aa\r\nbb\r\n", 4, 0},                // fits
        {L"aaaa\r\nbbbb\r\ncccc\r\n", 4, 12},  // 22 > 20: two lines go, 6 + 4 stay (15 at most)
        {L"aaaa\r\nbbbb\r\ncccc\r\n", 15, 18},  // the new text alone nearly fills three quarters
        {L"no line end at all..", 4, 20},         // nothing to cut at: all of it
        {L"aa\r\n", 30, 4},                       // a line longer than the limit replaces everything
    };
    for (const auto& c : cases) EXPECT_EQ(log_view_trim_length(c.text, c.appended, 20), c.cut) << wide_to_utf8(c.text);
}

}  // namespace
}  // namespace sg
