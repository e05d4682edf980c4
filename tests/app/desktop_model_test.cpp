/*
 * Checks the desktop window's logic with no window and no server. The first tests call free
 * functions that turn control text into configuration values and back, build status texts and trim
 * the log. The later ones drive a DesktopController between two fakes: FakeServices stands in for
 * the server, the configuration file and the startup entry, and FakeView holds the controls as
 * plain values. A test sets fields on the fakes, calls a controller action, then compares the
 * recorded calls, saves and events. The fakes keep their state between the steps of one test, so a
 * step that compares a whole list clears it first.
 */
#include "app/desktop_model.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.h"
#include "i18n/text_catalog.h"
#include "support/temp_dir.h"

namespace sg {
namespace {

// Leading white space and a plus sign are skipped, digits are read up to the first other
// character, and the result must lie in 1 to 65535. Otherwise the fallback comes back. So "12 34"
// gives 12, while "- 5" has no digit after its sign and gives 7. The twenty-digit text guards
// against a value that overflows and wraps into the valid range.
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
    // No text here reads as port 7, so a 7 can only be the fallback.
    for (const auto& c : cases) EXPECT_EQ(parse_port_text(c.text, 7), c.expected) << c.text;
}

// Order is by code unit with no case folding, which puts L"B" (0x42) before L"a" (0x61). Where
// wchar_t has 32 bits, a plain string comparison would put U+E000 before U+10000, so the sort has
// to compare as UTF-16 does.
TEST(DesktopModel, InstalledPrintersSortByUtf16UnitsWithoutDuplicates) {
    // U+10000 is D800 DC00 in UTF-16, so it sorts before U+E000 on both systems.
    const std::wstring supplementary = sg::utf8_to_wide("\xF0\x90\x80\x80");
    // Seven names go in and five come out: the second L"a" and the second L"b" are dropped.
    const std::vector<std::wstring> sorted =
        sorted_printer_names({L"b", L"a", L"B", L"a", L"\uE000", supplementary, L"b"});
    const std::vector<std::wstring> expected = {L"B", L"a", L"b", supplementary, L"\uE000"};
    EXPECT_EQ(sorted, expected);
    EXPECT_TRUE(sorted_printer_names({}).empty());
}

// The suggestion is 9100 plus 100 for each listed row, so two rows give 9100 + 200 = 9300. The
// count is the sole input; the ports the rows really use play no part.
TEST(DesktopModel, SuggestedPortFollowsTheRowCount) {
    EXPECT_EQ(suggested_raw_port(0), 9100);
    EXPECT_EQ(suggested_raw_port(1), 9200);
    EXPECT_EQ(suggested_raw_port(2), 9300);
}

// Conversion trims the name, parses the port text and lowercases the mode. A row with a blank name
// or a port outside 1 to 65535 is left out without an error, and an unknown mode turns into auto
// instead of costing the row. Of the five rows here, the first and the last survive.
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
    // The way back uppercases the mode for the list, so a row and its entry differ in case and
    // must be converted before they are compared.
    const auto row = entry_to_row({L"P", 9400, L"render"});
    EXPECT_EQ(row.name, L"P");
    EXPECT_EQ(row.port, L"9400");
    EXPECT_EQ(row.mode, L"RENDER");
    // Entries that already have typed values pass the same test as rows: the blank name and port 0
    // go, and B stays.
    const auto shown = listable_entries({{L" ", 9100, L"raw"}, {L"A", 0, L"raw"}, {L"B", 9200, L"xps"}});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].printer_name, L"B");
}

// An index of -1 means that no row is being edited, so every row counts as another row. Ports are
// compared as numbers: the text " 9200" with its leading space still conflicts with 9200.
TEST(DesktopModel, PortConflictIgnoresTheEditedRow) {
    const std::vector<PrinterRowText> rows = {{L"A", L"9100", L"RAW"}, {L"B", L" 9200", L"RAW"}};
    EXPECT_TRUE(port_used_by_other_row(rows, -1, 9200));
    EXPECT_FALSE(port_used_by_other_row(rows, 1, 9200));  // updating a row to its own port
    EXPECT_TRUE(port_used_by_other_row(rows, 1, 9100));
    EXPECT_FALSE(port_used_by_other_row(rows, -1, 9300));
}

// The two mappings agree for indexes 0 to 3 but have different fallbacks: an unknown mode text
// selects auto (3), while an index outside the list, such as -1 or 9, gives raw. The text is
// matched without regard to case.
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

// The result starts from the snapshot, so a setting with no control of its own, here the API
// token, survives a save. The language comes from the third argument and replaces the snapshot's.
// Checks run in a fixed order, web port before duplicate RAW ports, and the first failure supplies
// the error key.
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
    controls.enable_ipp = false;
    controls.ipp_port_text = L" 8631";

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
    EXPECT_FALSE(ok.config.enable_ipp);
    EXPECT_EQ(ok.config.ipp_port, 8631);
    ASSERT_EQ(ok.config.printers.size(), 2u);
    // Like the LPD port, an unusable IPP port is no refusal: it becomes 631.
    for (const wchar_t* bad_ipp : {L"letters", L"0", L"65536", L"", L"-631"}) {
        controls.ipp_port_text = bad_ipp;
        const auto r = collect_config(snapshot, controls, L"en");
        EXPECT_TRUE(r.valid) << bad_ipp;
        EXPECT_EQ(r.config.ipp_port, 631) << bad_ipp;
    }
    EXPECT_EQ(ok.config.printers[1], (PrinterEntry{L"B", 9200, L"xps"}));

    // Unlike the LPD and IPP ports, a bad web port refuses the whole configuration. The loop
    // leaves the empty text in the control, and that is the first of the two faults the next step
    // needs.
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
    // With the web port repaired, the second fault shows: row C repeats row A's port 9100.
    const auto dup = collect_config(snapshot, controls, L"en");
    EXPECT_FALSE(dup.valid);
    EXPECT_EQ(dup.error_key, L"message_duplicate_port");
    // An empty list is valid and saves as empty.
    controls.rows.clear();
    const auto empty = collect_config(snapshot, controls, L"en");
    EXPECT_TRUE(empty.valid);
    EXPECT_TRUE(empty.config.printers.empty());
}

// The status text grows by lines joined with CR LF: the ports line is left out when there are no
// rows, and the web page line appears only when the flag is true. The expected texts are English,
// which is what the catalog gives for this fresh directory.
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
    // 200 characters plus the suffix are cut to 127, because a Windows tray tip holds 128
    // characters including the terminating null.
    EXPECT_EQ(tray_tip_text(std::wstring(200, L'x'), true).size(), 127u);
}

// The switch is found anywhere in the command line, but a shortened spelling does not count. When
// the program restarts itself, its path is quoted; without quotes, the space in the folder name
// would split it into two arguments.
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
        // The run of x changes from 0 to 36 characters, so line lengths vary and cuts cannot fall
        // on a regular step.
        const std::wstring line = L"line " + std::to_wstring(i) + L" " + std::wstring(i % 37, L'x') + L"\r\n";
        // The trim is told the length of the coming line and runs before the append. That is what
        // keeps the view within the limit at the check below, not merely after the next trim.
        view.erase(0, log_view_trim_length(view, line.size(), limit));
        view += line;
        ASSERT_LE(view.size(), limit) << i;
    }
    EXPECT_NE(view.find(L"line 4999 "), std::wstring::npos) << "the newest line is kept";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(view.rfind(L"line ", 0), 0u) << "the view starts with a whole line";
    // A trim aims at three quarters of the limit, 750 here, and then drops up to one more line to
    // end on a line boundary. Lines are at most 48 characters, so the view stays well above 500.
    EXPECT_GT(view.size(), limit / 2) << "trimming keeps most of the limit";

    // Here text is what the view holds, appended the length about to be added, and cut the number
    // of characters to drop from the front. The limit is 20, so a trim aims for 15. In the second
    // case 18 + 4 is 22; dropping one line leaves 12 + 4 = 16, still over 15, so a second line
    // goes and the cut is 12.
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

// ---- The window's actions on a window-free view ----

// The server and startup entry: calls are recorded, results are set by the test.
struct FakeServices final : DesktopServices {
    // A test sets this directly to begin with a running server; after that start() and stop() keep
    // it up to date.
    bool running = false;
    bool start_ok = true;
    bool save_ok = true;
    bool startup_ok = true;
    // The configuration last handed over by replace_config. It can differ from `saved`, which is
    // copied from it only when a save succeeds, so a test can tell a changed setting from a
    // written one.
    AppConfig held;
    AppConfig saved;
    int saves = 0;
    // Holds starts and stops only, in order. An empty list therefore proves that the server was
    // left alone, even if the configuration was saved.
    std::vector<std::wstring> calls;

    bool is_running() const override { return running; }
    bool start() override {
        calls.push_back(L"start");
        // A failed start also clears the flag, so a failed restart ends with the server stopped.
        running = start_ok;
        return start_ok;
    }
    void stop() override {
        calls.push_back(L"stop");
        running = false;
    }
    AppConfig config_snapshot() const override { return held; }
    void replace_config(const AppConfig& config) override { held = config; }
    // A refused save changes neither `saved` nor the count, so both still describe the last
    // successful write.
    bool save_config() override {
        if (!save_ok) return false;
        saved = held;
        ++saves;
        return true;
    }
    std::wstring config_path() const override { return L"C:\\sg\\config.json"; }
    std::wstring setup_url() const override { return L"http://127.0.0.1:80/"; }
    // The message is filled in on success too. A controller that showed it without looking at the
    // result would add an event the test does not expect.
    bool add_startup_entry(std::wstring* message) override {
        *message = L"access denied";
        return startup_ok;
    }
    bool remove_startup_entry(std::wstring* message) override {
        *message = L"access denied";
        return startup_ok;
    }
};

// The controls as plain values; what the window would show is recorded as events.
struct FakeView final : DesktopView {
    ControlValues values{{}, L"80", L"515", L"631"};
    // Mode index 3 is auto, the same value the editor is expected to return to after an add.
    EditorValues editing_values{L"Office", L"9100", 3};
    // The first name is what the editor falls back to when no row is being edited. The list must
    // not be empty, since show_editor takes its front.
    std::vector<std::wstring> installed = {L"Label", L"Office"};
    int selected = -1;
    bool editing = false;
    // Notices, boxes, opened pages and restarts share one list, so a test can check their order
    // across kinds as well as their texts.
    std::vector<std::wstring> events;

    ControlValues controls() const override { return values; }
    EditorValues editor() const override { return editing_values; }
    int selected_row() const override { return selected; }
    void notice(const std::wstring& text) override { events.push_back(L"notice " + text); }
    // The icon becomes a prefix of the event, so a warning and an error with the same text still
    // compare as different.
    void box(const std::wstring& text, BoxIcon icon) override {
        events.push_back(std::wstring(icon == BoxIcon::Error     ? L"error "
                                      : icon == BoxIcon::Warning ? L"warning "
                                                                 : L"info ") +
                         text);
    }
    void show_settings(const ControlValues& shown, const std::wstring&) override { values = shown; }
    // An index equal to the row count appends. A larger one makes at() throw, so a wrong index
    // fails the test instead of leaving a gap.
    void set_row(std::size_t index, const PrinterRowText& row) override {
        if (index == values.rows.size())
            values.rows.push_back(row);
        else
            values.rows.at(index) = row;
    }
    void delete_row(std::size_t index) override {
        values.rows.erase(values.rows.begin() + static_cast<std::ptrdiff_t>(index));
    }
    // Outside editing the printer name passed in is ignored and the first installed printer is
    // selected, while port and mode are taken as given.
    void show_editor(const EditorShown& shown) override {
        editing = shown.editing;
        editing_values = {shown.editing ? shown.printer : installed.front(), shown.port_text, shown.mode_index};
    }
    void show_raw_port(const std::wstring& text) override { editing_values.port_text = text; }
    // Focus changes and status refreshes leave no event, so the expected lists need not mention
    // them.
    void focus_raw_port() override {}
    void refresh_status() override {}
    void open_url(const std::wstring& url) override { events.push_back(L"open " + url); }
    void restart_program(bool autostart) override { events.push_back(autostart ? L"restart --autostart" : L"restart"); }
};

// Expected texts are built from the same catalog the controller uses. The tests therefore pin
// which message key appears, with which arguments, and not its wording.
class DesktopControllerTest : public ::testing::Test {
protected:
    std::wstring t(const wchar_t* key) const { return catalog.text(key); }
    std::wstring notice(const wchar_t* key, const wchar_t* name, int port) const {
        return L"notice " + format_message(t(key).c_str(), name, port);
    }
    // Fills the whole editor and presses the add button, so to speak. If a row is being edited at
    // that moment, the same call updates that row instead of adding one.
    void add(const wchar_t* printer, const wchar_t* port, int mode_index = 3) {
        view.editing_values = {printer, port, mode_index};
        controller.add_or_update_row();
    }

    // Member order matters: the catalog needs the directory, and the controller is built from the
    // services, catalog and view, so it comes last. It is then also destroyed before them.
    testing::TempDir dir;
    TextCatalog catalog{dir.path()};
    FakeServices services;
    FakeView view;
    DesktopController controller{services, catalog, view};
};

// Every accepted row is written at once, so two adds make two saves. The name is trimmed before it
// reaches the list, and the mode index turns into the list's uppercase text and the file's
// lowercase one: index 2 becomes RENDER and then render.
TEST_F(DesktopControllerTest, AddingRowsSavesEachAndSuggestsTheNextPort) {
    controller.load_settings_into_controls();
    EXPECT_EQ(view.editing_values.port_text, L"9100");
    add(L"  Office ", L"9100", 0);
    add(L"Label", L"9200", 2);
    ASSERT_EQ(view.values.rows.size(), 2u);
    EXPECT_EQ(view.values.rows[0].name, L"Office");
    EXPECT_EQ(view.values.rows[1].mode, L"RENDER");
    EXPECT_EQ(services.saves, 2);
    EXPECT_EQ(services.saved.printers,
              (std::vector<PrinterEntry>{{L"Office", 9100, L"raw"}, {L"Label", 9200, L"render"}}));
    // The editor is back to adding, with the port after the listed rows.
    EXPECT_FALSE(view.editing);
    // Two rows are listed, so the suggestion is 9100 + 2 * 100 = 9300. The mode is back at auto
    // although the last add chose index 2.
    EXPECT_EQ(view.editing_values.port_text, L"9300");
    EXPECT_EQ(view.editing_values.mode_index, 3);
    const std::wstring saved = L"notice " + format_message(t(L"log_saved_config").c_str(), L"C:\\sg\\config.json");
    EXPECT_EQ(view.events, (std::vector<std::wstring>{notice(L"log_added_printer", L"Office", 9100), saved,
                                                      notice(L"log_added_printer", L"Label", 9200), saved}));
    EXPECT_TRUE(services.calls.empty()) << "a stopped server stays stopped";
}

// One row exists already, so the last case can collide with it: " 9100" is parsed before the
// comparison and counts as the same port.
TEST_F(DesktopControllerTest, RefusedRowsChangeNothing) {
    view.values.rows = {{L"Office", L"9100", L"RAW"}};
    const struct {
        const wchar_t* printer;
        const wchar_t* port;
        const wchar_t* refusal;
    } cases[] = {
        {L"", L"9200", L"message_select_printer"},  // no installed printer selected
        {L"  ", L"9200", L"message_select_printer"},       {L"Label", L"0", L"message_invalid_raw_port"},
        {L"Label", L"65536", L"message_invalid_raw_port"}, {L"Label", L"port", L"message_invalid_raw_port"},
        {L"Label", L" 9100", L"message_duplicate_port"},
    };
    // Clearing the events for each case makes the comparison exact: one warning and no further
    // notice. Leftovers from an earlier case would hide a second message.
    for (const auto& c : cases) {
        view.events.clear();
        add(c.printer, c.port);
        EXPECT_EQ(view.events, std::vector<std::wstring>{L"warning " + t(c.refusal)}) << c.printer << L"/" << c.port;
    }
    EXPECT_EQ(view.values.rows.size(), 1u);
    EXPECT_EQ(services.saves, 0);
}

TEST_F(DesktopControllerTest, EditingARow) {
    view.values.rows = {{L"Office", L"9100", L"RAW"}, {L"Label", L"9200", L"XPS"}};
    // Nothing is selected yet, so the action asks for a printer and the editor does not go into
    // editing.
    controller.modify_selected();
    EXPECT_EQ(view.events, std::vector<std::wstring>{L"warning " + t(L"message_select_printer")});
    view.events.clear();

    view.selected = 1;
    controller.modify_selected();
    EXPECT_TRUE(view.editing);
    EXPECT_EQ(controller.editing_row(), 1);
    EXPECT_EQ(view.editing_values.printer, L"Label");
    EXPECT_EQ(view.editing_values.port_text, L"9200");
    EXPECT_EQ(view.editing_values.mode_index, 1);
    // While a row is edited the suggestion leaves the port box alone.
    controller.suggest_raw_port();
    EXPECT_EQ(view.editing_values.port_text, L"9200");

    // Another row's port is refused; the row's own port is accepted.
    view.editing_values.port_text = L"9100";
    controller.add_or_update_row();
    EXPECT_EQ(view.events, std::vector<std::wstring>{L"warning " + t(L"message_duplicate_port")});
    // The refused port is still in the editor, but modify_selected loads the row again and puts
    // 9200 back. Each round then stores the row as it was. Both rounds save, while the notice
    // appears just for the first.
    for (int i = 0; i < 2; ++i) {
        controller.modify_selected();
        controller.add_or_update_row();
    }
    EXPECT_EQ(services.saves, 2);
    EXPECT_EQ(view.values.rows[1].mode, L"XPS");
    const auto updates =
        std::count(view.events.begin(), view.events.end(), notice(L"log_updated_printer", L"Label", 9200));
    EXPECT_EQ(updates, 1) << "an identical update is noticed once";
    // A finished update ends the editing state, so the next add appends a row.
    EXPECT_EQ(controller.editing_row(), -1);
}

// Unlike modifying, removing with no selection stays silent. Removing the last printer must still
// save; otherwise the file would go on listing it.
TEST_F(DesktopControllerTest, RemovingTheLastRowSavesAnEmptyList) {
    view.values.rows = {{L"Office", L"9100", L"RAW"}};
    controller.remove_selected_row();
    EXPECT_TRUE(view.events.empty()) << "nothing selected: nothing happens";
    view.selected = 0;
    controller.remove_selected_row();
    EXPECT_TRUE(view.values.rows.empty());
    EXPECT_EQ(services.saves, 1);
    EXPECT_TRUE(services.saved.printers.empty());
    EXPECT_EQ(view.events.front(), L"notice " + format_message(t(L"log_removed_printer").c_str(), L"Office"));
    // With no rows left the suggestion starts again at 9100, and an automatic start is not due.
    EXPECT_EQ(view.editing_values.port_text, L"9100");
    EXPECT_FALSE(controller.automatic_start_due());
}

// Applying settings to a running server is a stop followed by a start. The three parts use one
// fixture: the first leaves the server running, which the second needs for its restart to happen
// at all.
TEST_F(DesktopControllerTest, SavingRestartsARunningServer) {
    view.values.rows = {{L"Office", L"9100", L"RAW"}};
    services.running = true;
    controller.save_and_apply();
    EXPECT_EQ(services.calls, (std::vector<std::wstring>{L"stop", L"start"}));
    EXPECT_EQ(view.events.back(), L"notice " + t(L"log_restart_done"));

    // The restart fails: a notice and a warning; the server stays stopped.
    services.start_ok = false;
    view.events.clear();
    controller.save_and_apply();
    EXPECT_FALSE(services.running);
    // This has to end the test when it fails, because size() - 2 below would wrap around on a
    // shorter list.
    ASSERT_GE(view.events.size(), 2u);
    EXPECT_EQ(view.events[view.events.size() - 2], L"notice " + t(L"log_restart_failed"));
    EXPECT_EQ(view.events.back(), L"warning " + t(L"message_restart_failed"));

    // The file cannot be written: an error, and no restart.
    services.start_ok = true;
    services.running = true;
    services.save_ok = false;
    services.calls.clear();
    view.events.clear();
    controller.save_and_apply();
    // The stop comes before the write, so when the write fails the calls hold the stop and no
    // start.
    EXPECT_EQ(services.calls, std::vector<std::wstring>{L"stop"});
    EXPECT_EQ(view.events, (std::vector<std::wstring>{L"notice " + t(L"log_restarting_for_config"),
                                                      L"error " + t(L"message_save_failed")}));
}

// The first round has both faults and reports the web port. The end of the loop repairs that text,
// so the second round is left with the duplicate port. Saving and starting are refused alike,
// which gives the same warning twice in each round.
TEST_F(DesktopControllerTest, InvalidControlsRefuseSaveAndStart) {
    services.held.web_port = 81;
    view.values.rows = {{L"Office", L"9100", L"RAW"}, {L"Label", L"9100", L"RAW"}};
    view.values.web_port_text = L"letters";
    for (int duplicate = 0; duplicate < 2; ++duplicate) {
        const std::wstring refusal =
            L"warning " + t(duplicate ? L"message_duplicate_port" : L"message_invalid_web_port");
        view.events.clear();
        controller.save_and_apply();
        controller.start_from_window();
        EXPECT_EQ(view.events, (std::vector<std::wstring>{refusal, refusal}));
        view.values.web_port_text = L"8080";
    }
    EXPECT_EQ(services.held.web_port, 81) << "the held configuration is not replaced";
    EXPECT_TRUE(services.calls.empty());
}

// One run through the buttons, with the events compared at the end in their order. The setup page
// opens only while the server runs; before that an info box asks for a start. A failed start
// leaves a notice and no box, unlike the failed restart above.
TEST_F(DesktopControllerTest, StartStopAndTheSetupPage) {
    view.values.rows = {{L"Office", L"9100", L"RAW"}};
    view.values.lpd_port_text = L"abc";
    controller.open_setup_page();
    controller.start_from_window();
    EXPECT_EQ(services.saved.lpd_port, 515) << "start saves first";
    controller.open_setup_page();
    services.start_ok = false;
    controller.stop_from_window();
    controller.start_from_window();
    EXPECT_EQ(view.events,
              (std::vector<std::wstring>{L"info " + t(L"message_start_server_first"), L"notice " + t(L"log_start_done"),
                                         L"open http://127.0.0.1:80/", L"notice " + t(L"log_stop_done"),
                                         L"notice " + t(L"log_start_failed")}));
    // A start needs a successful save first, so here the error box is the one event and no start
    // result follows it.
    services.save_ok = false;
    view.events.clear();
    controller.start_from_window();
    EXPECT_EQ(view.events, std::vector<std::wstring>{L"error " + t(L"message_save_failed")});
}

TEST_F(DesktopControllerTest, IppSettingsGoIntoTheControlsAndBackIntoTheSavedFile) {
    // Port 8631 differs from the fake view's initial 631, so the check after loading shows that
    // the value really travelled into the controls.
    services.held.enable_ipp = false;
    services.held.ipp_port = 8631;
    controller.load_settings_into_controls();
    EXPECT_FALSE(view.values.enable_ipp);
    EXPECT_EQ(view.values.ipp_port_text, L"8631");

    view.values.enable_ipp = true;
    view.values.ipp_port_text = L"1631";
    controller.save_and_apply();
    EXPECT_TRUE(services.saved.enable_ipp);
    EXPECT_EQ(services.saved.ipp_port, 1631);
    // A language change keeps them too (it saves what the controls hold).
    view.values.ipp_port_text = L"2631";
    controller.apply_language(L"tw");
    EXPECT_EQ(services.saved.ipp_port, 2631);
}

// Success gives one notice. Failure gives the same text twice, as a notice for the log and as a
// warning box, with the returned message placed inside it.
TEST_F(DesktopControllerTest, StartupEntryFailureShowsTheReturnedMessage) {
    controller.change_startup_entry(true);
    services.startup_ok = false;
    controller.change_startup_entry(false);
    const std::wstring failed = format_message(t(L"log_startup_remove_failed").c_str(), L"access denied");
    EXPECT_EQ(view.events, (std::vector<std::wstring>{L"notice " + t(L"log_startup_added"), L"notice " + failed,
                                                      L"warning " + failed}));
}

TEST_F(DesktopControllerTest, LanguageChangeSavesAndRestarts) {
    // Choosing the language already in use is not a change: nothing is saved, shown or restarted.
    controller.apply_language(catalog.current_code());
    EXPECT_TRUE(view.events.empty());
    EXPECT_EQ(services.saves, 0);

    // Invalid edits are dropped: the held configuration gets the new language.
    services.held.web_port = 81;
    view.values.web_port_text = L"0";
    view.values.minimize_to_tray = false;
    services.running = true;
    controller.apply_language(L"tw");
    EXPECT_EQ(services.saved.language, L"tw");
    // The held port 81 is written, not the 0 from the refused control, and the tray setting comes
    // out as the window shows it.
    EXPECT_EQ(services.saved.web_port, 81);
    EXPECT_FALSE(services.saved.minimize_to_tray);
    EXPECT_EQ(view.events,
              (std::vector<std::wstring>{L"notice " + t(L"log_language_restart"), L"restart --autostart"}));

    // If the new language cannot be written the program must not restart, since it would come back
    // in the old one. The error is the only event.
    services.save_ok = false;
    services.running = false;
    view.events.clear();
    controller.apply_language(L"zh-cn");
    EXPECT_EQ(view.events, std::vector<std::wstring>{L"error " + t(L"message_language_save_failed")});
}

// Of these cases, closing keeps the program alive only when the first argument is false and the
// other two are true. If one of those two is false, closing quits.
TEST(DesktopModel, ClosingAndFirstShow) {
    EXPECT_TRUE(close_quits(true, true, true));
    EXPECT_TRUE(close_quits(false, false, true));
    EXPECT_TRUE(close_quits(false, true, false)) << "no icon to bring a hidden window back";
    EXPECT_FALSE(close_quits(false, true, true));
    // Hiding at the first show needs all three arguments true. With the first one true and either
    // of the others false, the window starts minimized and so stays reachable.
    EXPECT_EQ(first_show_mode(true, true, true), FirstShow::Hidden);
    EXPECT_EQ(first_show_mode(true, true, false), FirstShow::Minimized);
    EXPECT_EQ(first_show_mode(true, false, true), FirstShow::Minimized);
    EXPECT_EQ(first_show_mode(false, true, true), FirstShow::AsAsked);
}

}  // namespace
}  // namespace sg
