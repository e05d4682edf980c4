// The desktop window's decisions that do not need a window: port boxes, the printer
// rows, the configuration collected from the controls and its validation, and the
// texts of the status panel and the notification icon. Both builds test these.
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
    bool minimize_to_tray = true;
    bool enable_lpd = false;
    bool enable_mdns = true;
};

struct CollectedConfig {
    AppConfig config;
    bool valid = false;
    std::wstring error_key;  // text key of the refusal when not valid
};

// The configuration the controls describe, on top of `snapshot` (which keeps the print
// API token); the web port must be 1..65535 and the printer ports distinct, checked in
// that order. An invalid LPD port becomes 515.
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

// The command line (without the program name) asks for the sign-in start.
bool autostart_requested(std::wstring_view command_line);
// The restarted program's command line.
std::wstring restart_command_line(const std::wstring& exe_path, bool was_running);

}  // namespace sg
