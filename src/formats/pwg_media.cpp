/*
 * Translates between a paper's size, its PWG keyword and its driver paper name, with kCommon as
 * the one table behind all three lookups. Sizes come in as micrometres and are stored as
 * hundredths of a millimetre. A lookup by paper name falls back to the one by keyword, which in
 * turn resolves aliases and then parses the size out of the name itself. No state is kept, and the
 * two lookups that return false leave their output untouched when they do.
 */
#include "formats/pwg_media.h"

#include <cstdlib>

#include "common/pwg_size.h"
#include "common/text.h"

namespace sg {

namespace {

// Rows are portrait and matched without turning, so 297x210 mm does not match A4 and gets a custom
// name. Keywords must be lower case, because they are compared with lower-cased input.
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
    // Has to be a name from kCommon, so that the nested lookup ends in its first loop.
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
    // The remainder gives two digits, the second dropped when zero: 21590 leaves 90 and ends in
    // ".9", 10005 leaves 5 and ends in ".05". Expects a value that is not negative.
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
        // Spelled out for ASCII, so the result does not depend on the locale and the cast to char
        // loses nothing. An underscore becomes '-' too, which keeps '_' free as the separator
        // between the parts of the keyword.
        const bool alnum = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
        if (alnum) {
            label += static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c);
        } else if (!label.empty() && label.back() != '-') {
            label += '-';
        }
        // Caps the label at 40 characters; a '-' left at the cut is removed below. Example: Label
        // 4" x 6" becomes "label-4-x-6".
        if (label.size() >= 40) break;
    }
    while (!label.empty() && label.back() == '-') label.pop_back();
    // A name without ASCII letters or digits still needs a name part.
    return label.empty() ? "size" : label;
}

}  // namespace

PwgMedia pwg_media_for_size(const std::wstring& paper_name, int width_um, int height_um) {
    PwgMedia media;
    if (width_um <= 0 || height_um <= 0) return media;
    // Rounds to the nearest hundredth of a millimetre: 104775 becomes 10478, the width stored for
    // the number 10 envelope.
    const int w = (width_um + 5) / 10;
    const int h = (height_um + 5) / 10;
    // Both sides must be within the tolerance. The result carries the table's size, not the
    // driver's: 209.9x297 mm comes back as 21000x29700.
    for (const CommonMedia& c : kCommon)
        if (std::abs(c.width - w) <= kTolerance && std::abs(c.height - h) <= kTolerance) return from(c);
    media.width = w;
    media.height = h;
    media.name = "custom_" + keyword_label(paper_name) + "_" + millimetres(w) + "x" + millimetres(h) + "mm";
    return media;
}

bool pwg_media_by_name(std::string_view keyword, PwgMedia& media) {
    const std::string lower = to_lower_ascii(keyword);
    // Rows without a legacy keyword are skipped in that comparison, or an empty keyword would
    // match the first of them.
    for (const CommonMedia& c : kCommon)
        if (lower == c.name || (*c.legacy != '\0' && lower == c.legacy)) {
            media = from(c);
            return true;
        }
    for (const Alias& a : kAliases)
        if (lower == a.alias) return pwg_media_by_name(a.name, media);
    int w_um = 0, h_um = 0;
    if (!pwg_size_um(lower, w_um, h_um)) return false;
    // The division drops the last digit instead of rounding; the tolerance used below absorbs
    // that.
    const int w = w_um / 10, h = h_um / 10;
    // Keeps the lower-cased keyword and its own size even when a common size is near; only the
    // paper name is borrowed from the table.
    media = PwgMedia{lower, w, h, {}};
    // A self-describing name of a common size takes its paper name too.
    for (const CommonMedia& c : kCommon)
        if (std::abs(c.width - w) <= kTolerance && std::abs(c.height - h) <= kTolerance) media.paper = c.paper;
    return true;
}

bool pwg_media_by_paper_name(const std::wstring& paper_name, PwgMedia& media) {
    const std::wstring name = trim(paper_name);
    // Rows without a paper name are skipped, or an empty name would match one.
    for (const CommonMedia& c : kCommon)
        if (*c.paper != L'\0' && iequals(name, c.paper)) {
            media = from(c);
            return true;
        }
    // Keywords are ASCII, so any other name is turned down before the conversion.
    for (const wchar_t c : name)
        if (c > 0x7E) return false;
    // Accepts whatever the keyword lookup accepts, self-describing names of sizes outside the
    // table included.
    return pwg_media_by_name(wide_to_utf8(name), media);
}

}  // namespace sg
