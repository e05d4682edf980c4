#include "formats/pwg_media.h"

#include <cstdlib>

#include "common/text.h"

namespace sg {

namespace {

struct CommonMedia {
    const char* name;
    const char* legacy;      // the IPP/1.1 keyword, "" for none
    int width, height;       // hundredths of a millimetre
    const wchar_t* paper;    // device-mode paper name, also matched against driver names
};

// clang-format off
constexpr CommonMedia kCommon[] = {
    {"iso_a3_297x420mm",           "iso-a3",    29700, 42000, L"A3"},
    {"iso_a4_210x297mm",           "iso-a4",    21000, 29700, L"A4"},
    {"iso_a5_148x210mm",           "iso-a5",    14800, 21000, L"A5"},
    {"iso_a6_105x148mm",           "iso-a6",    10500, 14800, L"A6"},
    {"iso_b5_176x250mm",           "iso-b5",    17600, 25000, L""},
    {"jis_b4_257x364mm",           "jis-b4",    25700, 36400, L"B4"},
    {"jis_b5_182x257mm",           "jis-b5",    18200, 25700, L"B5"},
    {"na_letter_8.5x11in",         "na-letter", 21590, 27940, L"Letter"},
    {"na_legal_8.5x14in",          "na-legal",  21590, 35560, L"Legal"},
    {"na_executive_7.25x10.5in",   "executive", 18415, 26670, L"Executive"},
    {"na_ledger_11x17in",          "tabloid",   27940, 43180, L"Tabloid"},
    {"na_invoice_5.5x8.5in",       "invoice",   13970, 21590, L"Statement"},
    {"na_index-4x6_4x6in",         "index-4x6", 10160, 15240, L""},
    {"na_5x7_5x7in",               "",          12700, 17780, L""},
    {"om_small-photo_100x150mm",   "",          10000, 15000, L""},
    {"na_number-10_4.125x9.5in",   "na-number-10-envelope", 10478, 24130, L""},
    {"iso_dl_110x220mm",           "iso-designated-long", 11000, 22000, L"Env DL"},
    {"iso_c5_162x229mm",           "iso-c5",    16200, 22900, L"Env C5"},
    {"iso_c6_114x162mm",           "iso-c6",    11400, 16200, L"Env C6"},
};
// clang-format on

// Legacy keywords also seen from clients and drivers.
struct Alias {
    const char* alias;
    const char* name;
};
constexpr Alias kAliases[] = {
    {"a3", "iso_a3_297x420mm"},  {"a4", "iso_a4_210x297mm"},     {"a5", "iso_a5_148x210mm"},
    {"a6", "iso_a6_105x148mm"},  {"letter", "na_letter_8.5x11in"}, {"legal", "na_legal_8.5x14in"},
    {"ledger", "na_ledger_11x17in"}, {"4x6", "na_index-4x6_4x6in"},
};

constexpr int kTolerance = 50;  // half a millimetre

PwgMedia from(const CommonMedia& c) { return PwgMedia{c.name, c.width, c.height, c.paper}; }

// Hundredths of a millimetre as "210", "215.9", "104.78".
std::string millimetres(int hundredths) {
    std::string text = std::to_string(hundredths / 100);
    const int rest = hundredths % 100;
    if (rest != 0) {
        text += '.';
        text += static_cast<char>('0' + rest / 10);
        if (rest % 10 != 0) text += static_cast<char>('0' + rest % 10);
    }
    return text;
}

// A driver's paper name as the name part of a custom keyword: lower-case letters and digits,
// every other run of characters one '-'.
std::string keyword_label(const std::wstring& paper_name) {
    std::string label;
    for (const wchar_t c : paper_name) {
        const bool alnum = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
        if (alnum) {
            label += static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c);
        } else if (!label.empty() && label.back() != '-') {
            label += '-';
        }
        if (label.size() >= 40) break;
    }
    while (!label.empty() && label.back() == '-') label.pop_back();
    return label.empty() ? "size" : label;
}

// "8.5" or "210" to hundredths of `unit_hundredths` (2540 for inches, 100 for millimetres);
// false for anything but digits with at most one point.
bool parse_dimension(std::string_view text, int unit_hundredths, int& out) {
    if (text.empty() || text.size() > 12) return false;
    long long whole = 0, fraction = 0, scale = 1;
    bool point = false, digits = false;
    for (const char c : text) {
        if (c == '.') {
            if (point) return false;
            point = true;
        } else if (c >= '0' && c <= '9') {
            digits = true;
            if (point) {
                if (scale < 10000) {
                    fraction = fraction * 10 + (c - '0');
                    scale *= 10;
                }
            } else {
                whole = whole * 10 + (c - '0');
                if (whole > 100000) return false;
            }
        } else {
            return false;
        }
    }
    if (!digits) return false;
    const long long value = (whole * scale + fraction) * unit_hundredths / scale;
    if (value < 100 || value > 1000000) return false;  // 1 mm .. 10 m
    out = static_cast<int>(value);
    return true;
}

}  // namespace

PwgMedia pwg_media_for_size(const std::wstring& paper_name, int width_um, int height_um) {
    PwgMedia media;
    if (width_um <= 0 || height_um <= 0) return media;
    const int w = (width_um + 5) / 10;
    const int h = (height_um + 5) / 10;
    for (const CommonMedia& c : kCommon)
        if (std::abs(c.width - w) <= kTolerance && std::abs(c.height - h) <= kTolerance) return from(c);
    media.width = w;
    media.height = h;
    media.name = "custom_" + keyword_label(paper_name) + "_" + millimetres(w) + "x" + millimetres(h) + "mm";
    return media;
}

bool pwg_media_by_name(std::string_view keyword, PwgMedia& media) {
    const std::string lower = to_lower_ascii(keyword);
    for (const CommonMedia& c : kCommon)
        if (lower == c.name || (*c.legacy != '\0' && lower == c.legacy)) {
            media = from(c);
            return true;
        }
    for (const Alias& a : kAliases)
        if (lower == a.alias) return pwg_media_by_name(a.name, media);
    // <class>_<name>_<w>x<h><unit>, of keyword characters: the size is the part after the last '_'.
    for (const char c : lower)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.')) return false;
    const std::size_t last = lower.rfind('_');
    const std::size_t first = lower.find('_');
    if (last == std::string::npos || first == last || first == 0 || last + 1 >= lower.size()) return false;
    std::string_view size = std::string_view(lower).substr(last + 1);
    int unit = 0;
    if (size.size() > 2 && size.substr(size.size() - 2) == "mm") unit = 100;
    else if (size.size() > 2 && size.substr(size.size() - 2) == "in") unit = 2540;
    else return false;
    size.remove_suffix(2);
    const std::size_t x = size.find('x');
    int w = 0, h = 0;
    if (x == std::string_view::npos || !parse_dimension(size.substr(0, x), unit, w) ||
        !parse_dimension(size.substr(x + 1), unit, h))
        return false;
    media = PwgMedia{lower, w, h, {}};
    // A self-describing name of a common size takes its paper name too.
    for (const CommonMedia& c : kCommon)
        if (std::abs(c.width - w) <= kTolerance && std::abs(c.height - h) <= kTolerance) media.paper = c.paper;
    return true;
}

bool pwg_media_by_paper_name(const std::wstring& paper_name, PwgMedia& media) {
    const std::wstring name = trim(paper_name);
    for (const CommonMedia& c : kCommon)
        if (*c.paper != L'\0' && iequals(name, c.paper)) {
            media = from(c);
            return true;
        }
    for (const wchar_t c : name)
        if (c > 0x7E) return false;
    return pwg_media_by_name(wide_to_utf8(name), media);
}

}  // namespace sg
