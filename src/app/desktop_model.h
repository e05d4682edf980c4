// The desktop window's decisions that do not need a window: port boxes, the printer
// rows, the configuration collected from the controls and its validation, the texts of
// the status panel and the notification icon, and the controller behind the buttons
// and menus. Both builds test these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"

namespace sg {

class TextCatalog;

// Trimmed text read as an optional sign and leading decimal digits (anything after
// them is ignored, no digits count as 0); `fallback` unless the value is 1..65535.
int parse_port_text(std::wstring_view text, int fallback);

// Installed printer names as the combo box lists them: sorted by UTF-16 code units,
// adjacent duplicates removed.
std::vector<std::wstring> sorted_printer_names(std::vector<std::wstring> names);

// The RAW port offered for a new row: 9100, 9200, 9300, ... by the rows already listed.
int suggested_raw_port(std::size_t row_count);

// One printer list row as its three column texts.
struct PrinterRowText {
    std::wstring name;
    std::wstring port;
    std::wstring mode;
};

// Rows with a blank name or a port outside 1..65535 are skipped; names are trimmed and
// modes normalised.
std::vector<PrinterEntry> printer_rows_to_entries(const std::vector<PrinterRowText>& rows);
// The row for an entry as the list shows it.
PrinterRowText entry_to_row(const PrinterEntry& entry);
// Entries of the configuration that the list shows (blank names and ports below 1 are not).
std::vector<PrinterEntry> listable_entries(const std::vector<PrinterEntry>& entries);

// Whether a row other than `editing_row` (-1: none) already uses `port`.
bool port_used_by_other_row(const std::vector<PrinterRowText>& rows, int editing_row, int port);

// Mode combo index: 0 RAW, 1 XPS, 2 RENDER, 3 AUTO.
int mode_combo_index(std::wstring_view mode);
PrintMode mode_from_combo_index(int index);

// What the settings and server pages hold, as texts and check marks.
struct ControlValues {
    std::vector<PrinterRowText> rows;
    std::wstring web_port_text;
    std::wstring lpd_port_text;
    std::wstring ipp_port_text;
    bool minimize_to_tray = true;
    bool enable_lpd = false;
    bool enable_mdns = true;
    bool enable_ipp = true;
};

struct CollectedConfig {
    AppConfig config;
    bool valid = false;
    std::wstring error_key;  // text key of the refusal when not valid
};

// The configuration the controls describe, on top of `snapshot` (which keeps the print
// API token); the web port must be 1..65535 and the printer ports distinct, checked in
// that order. An invalid LPD port becomes 515, an invalid IPP port 631.
CollectedConfig collect_config(const AppConfig& snapshot, const ControlValues& controls, const std::wstring& language);

// The status panel's information text (lines joined by CR LF).
std::wstring status_info_text(const TextCatalog& catalog, const std::vector<PrinterEntry>& rows, bool running,
                              const std::wstring& setup_url);
// The notification icon tip: the title and " [ON]" or " [OFF]", at most 127 characters.
std::wstring tray_tip_text(const std::wstring& title, bool running);
std::wstring cut_tip(const std::wstring& text);

// The language combo's entry for a code.
std::wstring language_option_text(const TextCatalog& catalog, const std::wstring& code);

// The log view keeps the newest lines within this many characters; when a line would pass
// it, the oldest lines are dropped down to three quarters of it, so trimming is rare.
inline constexpr std::size_t kLogViewLimit = 256 * 1024;
// How many leading characters of the log view's `text` to delete before `appended` more
// are added: 0 while both fit in `limit`, else up to a line end (CR LF) such that at most
// three quarters of `limit` remain with the new text. All of it when no line end serves.
std::size_t log_view_trim_length(std::wstring_view text, std::size_t appended, std::size_t limit = kLogViewLimit);

// ---- The window's actions, without the window ----

enum class BoxIcon { Information, Warning, Error };

// What the row editors hold: the selected installed printer's text (empty when none is
// selected), the RAW port box and the mode combo's index.
struct EditorValues {
    std::wstring printer;
    std::wstring port_text;
    int mode_index = 3;
};

// What the row editors are to show. Editing selects the installed printer that matches
// `printer` (the selection stays when none does); adding selects the first one.
struct EditorShown {
    std::wstring printer;
    std::wstring port_text;
    int mode_index = 3;
    bool editing = false;  // the add button reads "update"
};

// The window as the controller sees it: the controls it reads and what it shows.
class DesktopView {
public:
    virtual ~DesktopView() = default;
    virtual ControlValues controls() const = 0;
    virtual EditorValues editor() const = 0;
    virtual int selected_row() const = 0;  // -1: none
    // A line in the log view (no time stamp, not in the log file).
    virtual void notice(const std::wstring& text) = 0;
    virtual void box(const std::wstring& text, BoxIcon icon) = 0;
    // The settings into the controls, the list rows replaced; `first_printer` (if not
    // empty) is selected among the installed printers when it is listed.
    virtual void show_settings(const ControlValues& values, const std::wstring& first_printer) = 0;
    // `index` equal to the row count appends.
    virtual void set_row(std::size_t index, const PrinterRowText& row) = 0;
    virtual void delete_row(std::size_t index) = 0;
    virtual void show_editor(const EditorShown& shown) = 0;
    virtual void show_raw_port(const std::wstring& text) = 0;
    virtual void focus_raw_port() = 0;
    virtual void refresh_status() = 0;
    virtual void open_url(const std::wstring& url) = 0;
    // Starts the program anew (with --autostart when `autostart`) and closes this one.
    virtual void restart_program(bool autostart) = 0;
};

// What the controller uses of the server and the system.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    virtual bool is_running() const = 0;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual AppConfig config_snapshot() const = 0;
    virtual void replace_config(const AppConfig& config) = 0;
    virtual bool save_config() = 0;
    virtual std::wstring config_path() const = 0;
    virtual std::wstring setup_url() const = 0;
    virtual bool add_startup_entry(std::wstring* message) = 0;
    virtual bool remove_startup_entry(std::wstring* message) = 0;
};

// The printer list editing, server control, startup entry and language change of the
// main window: every decision and message, with the controls behind a DesktopView.
class DesktopController {
public:
    DesktopController(DesktopServices& services, const TextCatalog& catalog, DesktopView& view);

    // The configuration into the controls, then the suggested port.
    void load_settings_into_controls();
    void suggest_raw_port();
    void add_or_update_row();
    void modify_selected();
    void load_selected_row();
    void reset_row_editor();
    void remove_selected_row();
    void save_and_apply();
    void start_from_window();
    void stop_from_window();
    void open_setup_page();
    void change_startup_entry(bool add);
    // `code` is the chosen language's code; the current one changes nothing.
    void apply_language(const std::wstring& code);
    // The first start after the window is made: whether a start is due (rows are listed);
    // either way a notice says so.
    bool automatic_start_due();

    void set_minimize_to_tray(bool on) { minimize_to_tray_ = on; }
    bool minimize_to_tray() const { return minimize_to_tray_; }
    int editing_row() const { return editing_row_; }
    std::vector<PrinterEntry> read_printer_rows() const { return printer_rows_to_entries(view_.controls().rows); }
    CollectedConfig collect_config_from_controls() const;

private:
    std::wstring t(const wchar_t* key) const;
    // Validation refused: the warning box with the refusal.
    bool refused(const CollectedConfig& collected);

    DesktopServices& services_;
    const TextCatalog& catalog_;
    DesktopView& view_;
    int editing_row_ = -1;
    std::wstring last_update_notice_;
    bool minimize_to_tray_ = true;
};

// Whether closing the window quits (else it hides to the notification area): a hidden
// window without the icon could not be brought back.
bool close_quits(bool force_exit, bool minimize_to_tray, bool tray_added);

enum class FirstShow { Hidden, Minimized, AsAsked };
FirstShow first_show_mode(bool autostart, bool minimize_to_tray, bool tray_added);

// The command line (without the program name) asks for the sign-in start.
bool autostart_requested(std::wstring_view command_line);
// The restarted program's command line.
std::wstring restart_command_line(const std::wstring& exe_path, bool was_running);

}  // namespace sg
