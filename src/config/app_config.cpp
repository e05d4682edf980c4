#include "config/app_config.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "language/language.h"
#include "platform/file_utils.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace sg {
namespace {

bool is_ws(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }
bool is_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }

wchar_t fold(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }

// Case-insensitive match of `word` at `pos`.
bool match_word_ci(std::wstring_view text, std::size_t pos, std::wstring_view word) {
    if (pos + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (fold(text[pos + i]) != fold(word[i])) return false;
    return true;
}

std::size_t skip_ws(std::wstring_view text, std::size_t pos) {
    while (pos < text.size() && is_ws(text[pos])) ++pos;
    return pos;
}

// `"key"` (any case), optional white space, colon, optional white space at `pos`;
// returns the position after them.
std::optional<std::size_t> match_key(std::wstring_view text, std::size_t pos, std::wstring_view key) {
    if (pos >= text.size() || text[pos] != L'"') return std::nullopt;
    if (!match_word_ci(text, pos + 1, key)) return std::nullopt;
    std::size_t p = pos + 1 + key.size();
    if (p >= text.size() || text[p] != L'"') return std::nullopt;
    p = skip_ws(text, p + 1);
    if (p >= text.size() || text[p] != L':') return std::nullopt;
    return skip_ws(text, p + 1);
}

// A quoted string value at `pos` in which a backslash takes the next character with it.
// Returns the raw run between the quotes and moves `end` after the closing quote.
std::optional<std::wstring_view> match_string(std::wstring_view text, std::size_t pos, std::size_t& end) {
    if (pos >= text.size() || text[pos] != L'"') return std::nullopt;
    std::size_t p = pos + 1;
    while (p < text.size()) {
        if (text[p] == L'\\') {
            if (p + 1 >= text.size()) return std::nullopt;
            p += 2;
            continue;
        }
        if (text[p] == L'"') {
            end = p + 1;
            return text.substr(pos + 1, p - pos - 1);
        }
        ++p;
    }
    return std::nullopt;
}

int saturating_parse(std::wstring_view digits, bool negative) {
    long long v = 0;
    for (wchar_t c : digits) {
        v = v * 10 + (c - L'0');
        if (v > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (negative) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Runs `value_at` at every place the key occurs until it accepts one.
template <typename T, typename F>
std::optional<T> find_key_value(std::wstring_view text, std::wstring_view key, F value_at) {
    for (std::size_t pos = text.find(L'"'); pos != std::wstring_view::npos; pos = text.find(L'"', pos + 1)) {
        auto after = match_key(text, pos, key);
        if (!after) continue;
        if (auto v = value_at(*after)) return v;
    }
    return std::nullopt;
}

std::optional<int> find_int(std::wstring_view text, std::wstring_view key) {
    return find_key_value<int>(text, key, [&](std::size_t p) -> std::optional<int> {
        bool neg = false;
        if (p < text.size() && text[p] == L'-') {
            neg = true;
            ++p;
        }
        std::size_t q = p;
        while (q < text.size() && is_digit(text[q])) ++q;
        if (q == p) return std::nullopt;
        return saturating_parse(text.substr(p, q - p), neg);
    });
}

std::optional<bool> find_bool(std::wstring_view text, std::wstring_view key) {
    return find_key_value<bool>(text, key, [&](std::size_t p) -> std::optional<bool> {
        if (match_word_ci(text, p, L"true")) return true;
        if (match_word_ci(text, p, L"false")) return false;
        if (p < text.size() && text[p] == L'1') return true;
        if (p < text.size() && text[p] == L'0') return false;
        return std::nullopt;
    });
}

std::optional<std::wstring> find_string(std::wstring_view text, std::wstring_view key) {
    return find_key_value<std::wstring>(text, key, [&](std::size_t p) -> std::optional<std::wstring> {
        std::size_t end = 0;
        auto raw = match_string(text, p, end);
        if (!raw) return std::nullopt;
        return unescape_value(*raw);
    });
}

struct ObjectMatch {
    PrinterEntry entry;
    std::size_t end = 0;  // position after the closing brace
};

// The positions of every brace in the text, so that "the next brace from here" costs a
// binary search instead of a scan: a scan per candidate made the printer-object search
// grow with the square of the text.
class Braces {
public:
    explicit Braces(std::wstring_view text) : text_(text) {
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == L'{' || text[i] == L'}') at_.push_back(i);
    }
    // The first brace at or after `from`; npos when there is none.
    std::size_t next(std::size_t from) const {
        const auto it = std::lower_bound(at_.begin(), at_.end(), from);
        return it == at_.end() ? std::wstring_view::npos : *it;
    }
    // Position after the closing brace that ends an object whose rest starts at `from`
    // (any characters but braces, then "}").
    std::optional<std::size_t> close_after(std::size_t from) const {
        const std::size_t b = next(from);
        if (b == std::wstring_view::npos || text_[b] != L'}') return std::nullopt;
        return b + 1;
    }

private:
    std::wstring_view text_;
    std::vector<std::size_t> at_;
};

// The printer-object form starting with the opening brace at `open`. The parts around
// the keys may hold no brace; the name string itself may.
std::optional<ObjectMatch> match_printer_object(std::wstring_view text, std::size_t open, const Braces& braces) {
    const std::size_t first_brace = braces.next(open + 1);
    const std::size_t limit = first_brace == std::wstring_view::npos ? text.size() : first_brace;
    // Only the quotes before that brace can start the key.
    const std::wstring_view head = text.substr(0, limit);
    // Later candidates first: the leading run is greedy, so the last "printer_name"
    // before a brace that completes the form is the one a backtracking matcher takes.
    std::optional<ObjectMatch> best;
    for (std::size_t pos = head.find(L'"', open + 1); pos != std::wstring_view::npos; pos = head.find(L'"', pos + 1)) {
        auto p = match_key(text, pos, L"printer_name");
        if (!p) continue;
        std::size_t after_name = 0;
        auto name = match_string(text, *p, after_name);
        if (!name) continue;
        std::size_t q = skip_ws(text, after_name);
        if (q >= text.size() || text[q] != L',') continue;
        q = skip_ws(text, q + 1);
        auto port_at = match_key(text, q, L"port");
        if (!port_at) continue;
        std::size_t d = *port_at;
        while (d < text.size() && is_digit(text[d])) ++d;
        if (d == *port_at) continue;
        const int port = saturating_parse(text.substr(*port_at, d - *port_at), false);

        std::optional<std::wstring> mode;
        std::optional<std::size_t> end;
        // Optional mode part, tried first.
        std::size_t m = skip_ws(text, d);
        if (m < text.size() && text[m] == L',') {
            auto mode_at = match_key(text, skip_ws(text, m + 1), L"mode");
            if (mode_at && *mode_at < text.size() && text[*mode_at] == L'"') {
                const std::size_t close = text.find(L'"', *mode_at + 1);
                if (close != std::wstring_view::npos) {
                    end = braces.close_after(close + 1);
                    if (end) mode = std::wstring(text.substr(*mode_at + 1, close - *mode_at - 1));
                }
            }
        }
        if (!end) end = braces.close_after(d);
        if (!end) continue;
        ObjectMatch match;
        match.entry.printer_name = unescape_value(*name);
        match.entry.port = port < 1 ? 9100 : port;
        match.entry.mode = mode ? normalize_mode(*mode) : PrintMode(kModeAuto);
        match.end = *end;
        best = match;
    }
    return best;
}

std::wstring bool_text(bool v) { return v ? L"true" : L"false"; }

}  // namespace

PrintMode normalize_mode(std::wstring_view text) {
    std::wstring m = to_lower(trim(text));
    if (m == kModeRaw || m == kModeXps || m == kModeRender) return m;
    return kModeAuto;
}

std::wstring mode_display_name(std::wstring_view mode) {
    const PrintMode m = normalize_mode(mode);
    if (m == kModeXps) return L"XPS";
    if (m == kModeRender) return L"RENDER";
    if (m == kModeRaw) return L"RAW";
    return L"AUTO";
}

std::wstring config_file_path() { return path_join(program_folder(), L"config.json"); }

namespace {

// The top-level settings; values out of range fall back to their defaults.
void read_settings(std::wstring_view text, const std::wstring& default_language, AppConfig& c) {
    c.web_port = find_int(text, L"web_port").value_or(80);
    if (c.web_port < 1 || c.web_port > 65535) c.web_port = 80;
    c.language = normalize_language(find_string(text, L"language").value_or(default_language));
    c.minimize_to_tray = find_bool(text, L"minimize_to_tray").value_or(true);
    c.enable_lpd = find_bool(text, L"enable_lpd").value_or(false);
    c.lpd_port = find_int(text, L"lpd_port").value_or(515);
    if (c.lpd_port < 1 || c.lpd_port > 65535) c.lpd_port = 515;
    c.enable_mdns = find_bool(text, L"enable_mdns").value_or(true);
    c.enable_ipp = find_bool(text, L"enable_ipp").value_or(true);
    c.ipp_port = find_int(text, L"ipp_port").value_or(631);
    if (c.ipp_port < 1 || c.ipp_port > 65535) c.ipp_port = 631;
    c.print_api_token = find_string(text, L"print_api_token").value_or(L"");
    c.spooler = to_lower(trim(find_string(text, L"spooler").value_or(L"")));
}

// Every printer object, in the order of the text.
std::vector<PrinterEntry> read_printer_objects(std::wstring_view text) {
    std::vector<PrinterEntry> printers;
    const Braces braces(text);
    std::size_t pos = 0;
    while ((pos = text.find(L'{', pos)) != std::wstring_view::npos) {
        if (auto m = match_printer_object(text, pos, braces)) {
            printers.push_back(m->entry);
            pos = m->end;
        } else {
            ++pos;
        }
    }
    return printers;
}

}  // namespace

AppConfig parse_app_config(std::wstring_view text, const std::wstring& default_language) {
    AppConfig c;
    c.language = normalize_language(default_language);
    if (text.empty()) return c;
    read_settings(text, default_language, c);
    c.printers = read_printer_objects(text);
    if (c.printers.empty()) {
        // No printer object: the top-level printer_name and port (the writer repeats the
        // first printer there) give the one entry.
        const std::wstring name = find_string(text, L"printer_name").value_or(L"");
        int port = find_int(text, L"port").value_or(9100);
        if (port < 1) port = 9100;
        if (!is_blank(name)) c.printers.push_back(PrinterEntry{name, port, kModeAuto});
    }
    return c;
}

AppConfig load_app_config(const std::wstring& path) {
    const std::wstring default_language = system_default_language();
    if (!fs::exists(path) || fs::is_directory(path)) return parse_app_config(L"", default_language);
    return parse_app_config(read_utf8_text_file(path), default_language);
}

std::wstring format_app_config(const AppConfig& config) {
    std::wstring t;
    auto line = [&](int indent, const std::wstring& key, const std::wstring& value, bool comma) {
        t.append(static_cast<std::size_t>(indent), L' ');
        t += L"\"" + key + L"\": " + value;
        if (comma) t += L",";
        t += L"\n";
    };
    auto quoted = [](const std::wstring& v) { return L"\"" + json_escape(v) + L"\""; };
    t += L"{\n";
    t += L"  \"printers\": [\n";
    for (std::size_t i = 0; i < config.printers.size(); ++i) {
        const auto& e = config.printers[i];
        t += L"    {\n";
        line(6, L"printer_name", quoted(e.printer_name), true);
        line(6, L"port", to_wstring_int(e.port), true);
        line(6, L"mode", quoted(normalize_mode(e.mode)), false);
        t += (i + 1 < config.printers.size()) ? L"    },\n" : L"    }\n";
    }
    t += L"  ],\n";
    const bool any = !config.printers.empty();
    line(2, L"printer_name", quoted(any ? config.printers.front().printer_name : L""), true);
    line(2, L"port", to_wstring_int(any ? config.printers.front().port : 9100), true);
    line(2, L"web_port", to_wstring_int(config.web_port), true);
    line(2, L"language", quoted(normalize_language(config.language)), true);
    line(2, L"minimize_to_tray", bool_text(config.minimize_to_tray), true);
    line(2, L"enable_lpd", bool_text(config.enable_lpd), true);
    line(2, L"lpd_port", to_wstring_int(config.lpd_port), true);
    line(2, L"enable_mdns", bool_text(config.enable_mdns), true);
    line(2, L"enable_ipp", bool_text(config.enable_ipp), true);
    line(2, L"ipp_port", to_wstring_int(config.ipp_port), true);
    if (!config.spooler.empty()) line(2, L"spooler", quoted(config.spooler), true);
    line(2, L"print_api_token", quoted(config.print_api_token), false);
    t += L"}\n";
    return t;
}

bool save_app_config(const std::wstring& path, const AppConfig& config) {
    return write_utf8_file_replacing(path, wide_to_utf8(format_app_config(config)), false);
}


}  // namespace sg
