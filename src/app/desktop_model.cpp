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
    if (t[i] == L'+' || t[i] == L'-') negative = t[i++] == L'-';
    long long value = 0;
    for (; i < t.size() && t[i] >= L'0' && t[i] <= L'9'; ++i) {
        value = value * 10 + (t[i] - L'0');
        if (value > 65535) break;  // out of range whatever follows
    }
    if (negative) value = -value;
    return value >= 1 && value <= 65535 ? static_cast<int>(value) : fallback;
}

std::vector<std::wstring> sorted_printer_names(std::vector<std::wstring> names) {
    std::sort(names.begin(), names.end(), Utf16Less{});
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

int suggested_raw_port(std::size_t row_count) {
    return 9100 + 100 * static_cast<int>(row_count);
}

std::vector<PrinterEntry> printer_rows_to_entries(const std::vector<PrinterRowText>& rows) {
    std::vector<PrinterEntry> out;
    for (const auto& row : rows) {
        PrinterEntry entry;
        entry.printer_name = trim(row.name);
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
    return 0;
}

PrintMode mode_from_combo_index(int index) {
    switch (index) {
        case 1: return kModeXps;
        case 2: return kModeRender;
        case 3: return kModeAuto;
        default: return kModeRaw;
    }
}

CollectedConfig collect_config(const AppConfig& snapshot, const ControlValues& controls, const std::wstring& language) {
    CollectedConfig out;
    out.config = snapshot;
    out.config.printers = printer_rows_to_entries(controls.rows);
    out.config.web_port = parse_port_text(controls.web_port_text, 0);
    out.config.language = language;
    out.config.minimize_to_tray = controls.minimize_to_tray;
    out.config.enable_lpd = controls.enable_lpd;
    out.config.enable_mdns = controls.enable_mdns;
    out.config.lpd_port = parse_port_text(controls.lpd_port_text, 515);
    if (out.config.web_port < 1 || out.config.web_port > 65535) {
        out.error_key = L"message_invalid_web_port";
        return out;
    }
    const auto& printers = out.config.printers;
    for (std::size_t i = 0; i < printers.size(); ++i) {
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
    return code;
}

std::size_t log_view_trim_length(std::wstring_view text, std::size_t appended, std::size_t limit) {
    if (text.size() + appended <= limit) return 0;
    const std::size_t keep = limit / 4 * 3;
    if (appended >= keep) return text.size();
    const std::size_t need = text.size() + appended - keep;  // at most text.size()
    const std::size_t end = text.find(L"\r\n", need >= 2 ? need - 2 : 0);
    return end == std::wstring_view::npos ? text.size() : end + 2;
}

bool autostart_requested(std::wstring_view command_line) {
    return command_line.size() > 10 && command_line.find(L"--autostart") != std::wstring_view::npos;
}

std::wstring restart_command_line(const std::wstring& exe_path, bool was_running) {
    std::wstring line = L"\"" + exe_path + L"\"";
    if (was_running) line += L" --autostart";
    return line;
}

}  // namespace sg
