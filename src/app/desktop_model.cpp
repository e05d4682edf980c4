/*
 * Turns the texts and check marks of the window into a checked configuration and carries out the
 * actions of its buttons. Free functions parse, collect and format; DesktopController reads the
 * controls through DesktopView, hands the result to DesktopServices and reports the outcome
 * through the view. The list rows held by the view are the working copy of the printers: an edit
 * changes the rows first, then save_and_apply rebuilds the configuration from them. editing_row_
 * ties the editor to the row being changed, and -1 means that the next row is added.
 */
#include "app/desktop_model.h"

#include <algorithm>

#include "common/text.h"
#include "i18n/text_catalog.h"

namespace sg {

int parse_port_text(std::wstring_view text, int fallback) {
    const std::wstring t = trim(text);
    if (t.empty()) return fallback;
    std::size_t i = 0;
    bool negative = false;
    // The index moves past either sign, but only a minus sets the flag. A negative value then
    // fails the range test at the end and gives the fallback.
    if (t[i] == L'+' || t[i] == L'-') negative = t[i++] == L'-';
    long long value = 0;
    // "9100 tcp" stops at the space and gives 9100; "abc" reads no digit, stays 0 and gives the
    // fallback. Leaving at the first value above 65535 also keeps a long run of digits from
    // overflowing.
    for (; i < t.size() && t[i] >= L'0' && t[i] <= L'9'; ++i) {
        value = value * 10 + (t[i] - L'0');
        if (value > 65535) break;  // out of range whatever follows
    }
    if (negative) value = -value;
    return value >= 1 && value <= 65535 ? static_cast<int>(value) : fallback;
}

std::vector<std::wstring> sorted_printer_names(std::vector<std::wstring> names) {
    // unique drops only neighbours that are equal, so the sort has to come first.
    std::sort(names.begin(), names.end(), Utf16Less{});
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

int suggested_raw_port(std::size_t row_count) {
    // Two rows give 9300. This is only an offer: add_or_update_row still compares the chosen port
    // with the other rows.
    return 9100 + 100 * static_cast<int>(row_count);
}

std::vector<PrinterEntry> printer_rows_to_entries(const std::vector<PrinterRowText>& rows) {
    std::vector<PrinterEntry> out;
    for (const auto& row : rows) {
        PrinterEntry entry;
        entry.printer_name = trim(row.name);
        // Fallback 0 marks an unusable port, as no accepted port can be 0; the test below drops
        // such a row.
        entry.port = parse_port_text(row.port, 0);
        entry.mode = normalize_mode(row.mode);
        if (entry.printer_name.empty() || entry.port == 0) continue;
        out.push_back(std::move(entry));
    }
    return out;
}

PrinterRowText entry_to_row(const PrinterEntry& entry) {
    return {entry.printer_name, to_wstring_int(entry.port), mode_display_name(entry.mode)};
}

std::vector<PrinterEntry> listable_entries(const std::vector<PrinterEntry>& entries) {
    std::vector<PrinterEntry> out;
    for (const auto& e : entries) {
        if (!is_blank(e.printer_name) && e.port >= 1) out.push_back(e);
    }
    return out;
}

// The row being edited is passed over so that it can keep its own port. A row with an unreadable
// port counts as 0 and so clashes with no port from 1 up.
bool port_used_by_other_row(const std::vector<PrinterRowText>& rows, int editing_row, int port) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (static_cast<int>(i) == editing_row) continue;
        if (parse_port_text(rows[i].port, 0) == port) return true;
    }
    return false;
}

int mode_combo_index(std::wstring_view mode) {
    const PrintMode m = normalize_mode(mode);
    if (m == kModeXps) return 1;
    if (m == kModeRender) return 2;
    if (m == kModeAuto) return 3;
    // RAW, and any mode that is none of the three above, shows as the first entry.
    return 0;
}

PrintMode mode_from_combo_index(int index) {
    switch (index) {
        case 1: return kModeXps;
        case 2: return kModeRender;
        case 3: return kModeAuto;
        // An index outside 1 to 3, such as -1, gives RAW.
        default: return kModeRaw;
    }
}

CollectedConfig collect_config(const AppConfig& snapshot, const ControlValues& controls, const std::wstring& language) {
    CollectedConfig out;
    // Starting from the snapshot keeps the values of settings that have no control; the lines
    // below overwrite the rest.
    out.config = snapshot;
    out.config.printers = printer_rows_to_entries(controls.rows);
    // Fallback 0 carries a bad web port on to the check below, where the LPD and IPP ports are
    // quietly replaced by their defaults.
    out.config.web_port = parse_port_text(controls.web_port_text, 0);
    out.config.language = language;
    out.config.minimize_to_tray = controls.minimize_to_tray;
    out.config.enable_lpd = controls.enable_lpd;
    out.config.enable_mdns = controls.enable_mdns;
    out.config.lpd_port = parse_port_text(controls.lpd_port_text, 515);
    out.config.enable_ipp = controls.enable_ipp;
    out.config.ipp_port = parse_port_text(controls.ipp_port_text, 631);
    if (out.config.web_port < 1 || out.config.web_port > 65535) {
        out.error_key = L"message_invalid_web_port";
        // The configuration is already filled in on a refusal, so callers must look at valid
        // before they use it.
        return out;
    }
    const auto& printers = out.config.printers;
    for (std::size_t i = 0; i < printers.size(); ++i) {
        // Comparing only with earlier entries tests each pair once. Rows skipped by
        // printer_rows_to_entries take no part.
        for (std::size_t j = 0; j < i; ++j) {
            if (printers[i].port == printers[j].port) {
                out.error_key = L"message_duplicate_port";
                return out;
            }
        }
    }
    out.valid = true;
    return out;
}

// Two rows on 9100 and 9200 with the server running give three lines: the count, "9100, 9200"
// after its label, and the address. Without rows the port line is left out, and while stopped the
// address line is.
std::wstring status_info_text(const TextCatalog& catalog, const std::vector<PrinterEntry>& rows, bool running,
                              const std::wstring& setup_url) {
    std::wstring text =
        catalog.text(L"status_printer_count") + L": " + to_wstring_int(static_cast<long long>(rows.size()));
    if (!rows.empty()) {
        text += L"\r\n" + catalog.text(L"status_ports") + L": ";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i > 0) text += L", ";
            text += to_wstring_int(rows[i].port);
        }
    }
    if (running) text += L"\r\n" + catalog.text(L"status_web_url") + L": " + setup_url;
    return text;
}

std::wstring cut_tip(const std::wstring& text) {
    return text.size() > 127 ? text.substr(0, 127) : text;
}

std::wstring tray_tip_text(const std::wstring& title, bool running) {
    return cut_tip(title + (running ? L" [ON]" : L" [OFF]"));
}

std::wstring language_option_text(const TextCatalog& catalog, const std::wstring& code) {
    if (code == L"zh-cn") return catalog.text(L"language_option_zh_cn");
    if (code == L"tw") return catalog.text(L"language_option_tw");
    if (code == L"en") return catalog.text(L"language_option_en");
    // A code without its own text is shown as it stands.
    return code;
}

std::size_t log_view_trim_length(std::wstring_view text, std::size_t appended, std::size_t limit) {
    if (text.size() + appended <= limit) return 0;
    // With a limit of 1000, keep is 750. For 900 characters and 200 more, need is 350; a line end
    // found at 360 gives 362, which leaves 538 old and 200 new characters, 738 in all.
    const std::size_t keep = limit / 4 * 3;
    // This also guarantees that need below is smaller than the text. It cannot wrap below zero
    // either, because the sum is already above the limit.
    if (appended >= keep) return text.size();
    const std::size_t need = text.size() + appended - keep;  // at most text.size()
    // Searching from two characters earlier accepts a CR LF that ends exactly at need. The
    // condition stops the unsigned subtraction from wrapping when need is below 2.
    const std::size_t end = text.find(L"\r\n", need >= 2 ? need - 2 : 0);
    return end == std::wstring_view::npos ? text.size() : end + 2;
}

DesktopController::DesktopController(DesktopServices& services, const TextCatalog& catalog, DesktopView& view)
    : services_(services), catalog_(catalog), view_(view) {
    // Read here so that minimize_to_tray() follows the configuration even before
    // load_settings_into_controls runs.
    minimize_to_tray_ = services_.config_snapshot().minimize_to_tray;
}

std::wstring DesktopController::t(const wchar_t* key) const {
    return catalog_.text(key);
}

// A true result means the user has been told and the caller must stop before it changes anything
// in the services.
bool DesktopController::refused(const CollectedConfig& collected) {
    if (collected.valid) return false;
    view_.box(t(collected.error_key.c_str()), BoxIcon::Warning);
    return true;
}

CollectedConfig DesktopController::collect_config_from_controls() const {
    // ControlValues holds no language, so the catalog's current code is used.
    return collect_config(services_.config_snapshot(), view_.controls(), catalog_.current_code());
}

void DesktopController::load_settings_into_controls() {
    const AppConfig config = services_.config_snapshot();
    minimize_to_tray_ = config.minimize_to_tray;
    ControlValues values;
    // collect_config later reads the printers back from these rows, so an entry left out here is
    // not in the next saved configuration.
    for (const auto& entry : listable_entries(config.printers)) values.rows.push_back(entry_to_row(entry));
    values.web_port_text = to_wstring_int(config.web_port);
    values.lpd_port_text = to_wstring_int(config.lpd_port);
    values.minimize_to_tray = config.minimize_to_tray;
    values.enable_lpd = config.enable_lpd;
    values.enable_mdns = config.enable_mdns;
    values.ipp_port_text = to_wstring_int(config.ipp_port);
    values.enable_ipp = config.enable_ipp;
    const std::wstring first = config.printers.empty() ? std::wstring() : config.printers.front().printer_name;
    view_.show_settings(values, first);
    // Must follow show_settings, because the suggestion counts the rows read back from the view.
    suggest_raw_port();
}

void DesktopController::suggest_raw_port() {
    // While a row is edited the port box holds that row's port, which a suggestion would
    // overwrite.
    if (editing_row_ != -1) return;
    view_.show_raw_port(to_wstring_int(suggested_raw_port(read_printer_rows().size())));
}

// All checks come before the first change, so a refusal leaves both the rows and the editor as
// they were.
void DesktopController::add_or_update_row() {
    const EditorValues editor = view_.editor();
    const std::wstring name = trim(editor.printer);
    const int port = parse_port_text(editor.port_text, 0);
    const PrintMode mode = mode_from_combo_index(editor.mode_index);
    const std::vector<PrinterRowText> rows = view_.controls().rows;
    if (name.empty()) return view_.box(t(L"message_select_printer"), BoxIcon::Warning);
    if (port == 0) return view_.box(t(L"message_invalid_raw_port"), BoxIcon::Warning);
    if (port_used_by_other_row(rows, editing_row_, port))
        return view_.box(t(L"message_duplicate_port"), BoxIcon::Warning);
    // The row gets the parsed number, not the typed text: "+9100" is listed as 9100.
    const PrinterRowText row{name, to_wstring_int(port), mode_display_name(mode)};
    if (editing_row_ >= 0) {
        view_.set_row(static_cast<std::size_t>(editing_row_), row);
        // An identical repeat of the update is not shown again.
        const std::wstring notice = format_message(t(L"log_updated_printer").c_str(), name.c_str(), port);
        if (notice != last_update_notice_) {
            view_.notice(notice);
            last_update_notice_ = notice;
        }
    } else {
        view_.set_row(rows.size(), row);
        view_.notice(format_message(t(L"log_added_printer").c_str(), name.c_str(), port));
    }
    // The reset comes after the last use of editing_row_ and after the row is in place, so the new
    // suggestion counts it. If save_and_apply then refuses, the row stays in the list unsaved.
    reset_row_editor();
    save_and_apply();
}

void DesktopController::modify_selected() {
    // load_selected_row would silently clear the editor without a selection; here the user asked
    // to modify, so a message is due.
    if (view_.selected_row() < 0) return view_.box(t(L"message_select_printer"), BoxIcon::Warning);
    load_selected_row();
    view_.focus_raw_port();
}

void DesktopController::load_selected_row() {
    const int selected = view_.selected_row();
    const std::vector<PrinterRowText> rows = view_.controls().rows;
    // No selection, or an index past the rows, puts the editor back to adding.
    if (selected < 0 || static_cast<std::size_t>(selected) >= rows.size()) return reset_row_editor();
    const PrinterRowText& row = rows[static_cast<std::size_t>(selected)];
    editing_row_ = selected;
    view_.show_editor({row.name, row.port, mode_combo_index(row.mode), true});
}

void DesktopController::reset_row_editor() {
    editing_row_ = -1;
    // Index 3 is AUTO, and false makes the editor add a row instead of updating one.
    view_.show_editor({L"", to_wstring_int(suggested_raw_port(read_printer_rows().size())), 3, false});
}

void DesktopController::remove_selected_row() {
    const int selected = view_.selected_row();
    const std::vector<PrinterRowText> rows = view_.controls().rows;
    if (selected < 0 || static_cast<std::size_t>(selected) >= rows.size()) return;
    const std::wstring name = rows[static_cast<std::size_t>(selected)].name;
    view_.delete_row(static_cast<std::size_t>(selected));
    // Deleting shifts the later rows up, so an editing_row_ kept from before could point at a
    // different printer.
    reset_row_editor();
    view_.notice(format_message(t(L"log_removed_printer").c_str(), name.c_str()));
    save_and_apply();
}

void DesktopController::save_and_apply() {
    const CollectedConfig collected = collect_config_from_controls();
    if (refused(collected)) return;
    // Remembered before stop(), since it decides further down whether to start again. A server
    // that was not running is left stopped.
    const bool was_running = services_.is_running();
    if (was_running) {
        view_.notice(t(L"log_restarting_for_config"));
        services_.stop();
    }
    // save_config takes no argument and relies on the configuration handed over here, so this has
    // to come first.
    services_.replace_config(collected.config);
    if (!services_.save_config()) {
        // A server stopped above stays stopped.
        view_.box(t(L"message_save_failed"), BoxIcon::Error);
        view_.refresh_status();
        return;
    }
    view_.notice(format_message(t(L"log_saved_config").c_str(), services_.config_path().c_str()));
    if (was_running) {
        // A failed start does not undo the save: the new configuration stays on disk and the user
        // gets both a notice and a box.
        if (services_.start()) {
            view_.notice(t(L"log_restart_done"));
        } else {
            view_.notice(t(L"log_restart_failed"));
            view_.box(t(L"message_restart_failed"), BoxIcon::Warning);
        }
    }
    view_.refresh_status();
}

// Saves what the controls hold before starting, so the server does not start from settings older
// than those on screen. A refusal or a failed save ends here without a start.
void DesktopController::start_from_window() {
    const CollectedConfig collected = collect_config_from_controls();
    if (refused(collected)) return;
    services_.replace_config(collected.config);
    if (!services_.save_config()) return view_.box(t(L"message_save_failed"), BoxIcon::Error);
    // The server's own log lines give the reason of a failure.
    view_.notice(t(services_.start() ? L"log_start_done" : L"log_start_failed"));
    view_.refresh_status();
}

void DesktopController::stop_from_window() {
    services_.stop();
    view_.notice(t(L"log_stop_done"));
    view_.refresh_status();
}

void DesktopController::open_setup_page() {
    if (!services_.is_running()) return view_.box(t(L"message_start_server_first"), BoxIcon::Information);
    view_.open_url(services_.setup_url());
}

void DesktopController::change_startup_entry(bool add) {
    std::wstring message;
    // Either call can fill in the message, which is used only when it fails.
    const bool ok = add ? services_.add_startup_entry(&message) : services_.remove_startup_entry(&message);
    if (ok) {
        view_.notice(t(add ? L"log_startup_added" : L"log_startup_removed"));
    } else {
        const std::wstring notice =
            format_message(t(add ? L"log_startup_add_failed" : L"log_startup_remove_failed").c_str(), message.c_str());
        view_.notice(notice);
        view_.box(notice, BoxIcon::Warning);
    }
    view_.refresh_status();
}

void DesktopController::apply_language(const std::wstring& code) {
    if (code == catalog_.current_code()) return;
    // Unsaved invalid edits are dropped without a message: the language still changes.
    const CollectedConfig collected = collect_config_from_controls();
    AppConfig config = collected.valid ? collected.config : services_.config_snapshot();
    config.language = code;
    // Taken from the control once more, so that this check mark survives when invalid edits made
    // the snapshot the base.
    config.minimize_to_tray = view_.controls().minimize_to_tray;
    services_.replace_config(config);
    if (!services_.save_config()) return view_.box(t(L"message_language_save_failed"), BoxIcon::Error);
    view_.notice(t(L"log_language_restart"));
    // The running state is passed on so that the new process starts the server again only if it
    // was running.
    view_.restart_program(services_.is_running());
}

bool DesktopController::automatic_start_due() {
    // Only rows with a name and a valid port count, so a list of unusable rows is treated as
    // empty.
    if (read_printer_rows().empty()) {
        view_.notice(t(L"log_no_printers_for_autostart"));
        return false;
    }
    view_.notice(t(L"log_auto_starting"));
    return true;
}

bool close_quits(bool force_exit, bool minimize_to_tray, bool tray_added) {
    return force_exit || !minimize_to_tray || !tray_added;
}

FirstShow first_show_mode(bool autostart, bool minimize_to_tray, bool tray_added) {
    // Has to be tested before the plain autostart case, which would otherwise catch it. Without
    // the icon the window starts minimized instead of hidden, so it can still be reached.
    if (autostart && minimize_to_tray && tray_added) return FirstShow::Hidden;
    if (autostart) return FirstShow::Minimized;
    return FirstShow::AsAsked;
}

bool autostart_requested(std::wstring_view command_line) {
    // The flag has 11 characters, so a shorter line cannot hold it. It is found anywhere in the
    // line.
    return command_line.size() > 10 && command_line.find(L"--autostart") != std::wstring_view::npos;
}

std::wstring restart_command_line(const std::wstring& exe_path, bool was_running) {
    // The quotes keep a path with spaces together as one argument.
    std::wstring line = L"\"" + exe_path + L"\"";
    if (was_running) line += L" --autostart";
    return line;
}

}  // namespace sg
