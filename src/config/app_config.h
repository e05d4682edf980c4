// config.json: the whole configuration, its tolerant reader and its fixed-layout writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sg {

// Stored in lower case: "raw", "xps", "render" or "auto".
using PrintMode = std::wstring;

inline const wchar_t* const kModeRaw = L"raw";
inline const wchar_t* const kModeXps = L"xps";
inline const wchar_t* const kModeRender = L"render";
inline const wchar_t* const kModeAuto = L"auto";

struct PrinterEntry {
    std::wstring printer_name;
    int port = 9100;
    PrintMode mode = L"auto";
    bool operator==(const PrinterEntry&) const = default;
};

struct AppConfig {
    std::vector<PrinterEntry> printers;
    int web_port = 80;
    std::wstring language = L"en";
    bool minimize_to_tray = true;
    bool enable_lpd = false;
    int lpd_port = 515;
    bool enable_mdns = true;
    // The IPP printers under /ipp/print/<name>: on the web port always when on, and on their
    // own port.
    bool enable_ipp = true;
    int ipp_port = 631;
    std::wstring print_api_token;
    // Linux only: "cups" or "directory"; empty when not set (the directory spooler).
    std::wstring spooler;
    bool operator==(const AppConfig&) const = default;
};

PrintMode normalize_mode(std::wstring_view text);
std::wstring mode_display_name(std::wstring_view mode);

std::wstring config_file_path();
// Never fails: a missing, empty or unreadable file gives the defaults.
AppConfig load_app_config(const std::wstring& path);
// Parses config text (after UTF-8 decoding); `default_language` fills a missing key.
AppConfig parse_app_config(std::wstring_view text, const std::wstring& default_language);
std::wstring format_app_config(const AppConfig& config);
// Writes the whole text to a temporary file beside `path` and replaces `path` only
// when that succeeded, so a failed save leaves the previous file as it was.
bool save_app_config(const std::wstring& path, const AppConfig& config);

}  // namespace sg
