/*
 * Turns a job's textual render options into numeric device mode members, each marked as set by a
 * bit in `fields`. The paper text is resolved first, as a table name, then a custom size, then a
 * bare number, since it alone can make the call fail. Orientation, copies and sides follow, and
 * the collected bits are merged into `fields` at the very end.
 */
#include "render/devmode.h"

#include <algorithm>

#include "common/text.h"

namespace sg {
namespace {

// An empty string is refused, so "210x" with its missing side is no custom size. Callers check
// this before digits_value, which subtracts L'0' without looking.
bool all_digits(std::wstring_view s) {
    if (s.empty()) return false;
    for (wchar_t c : s)
        if (c < L'0' || c > L'9') return false;
    return true;
}

// Digits only, saturated at the largest 16-bit value.
std::int32_t digits_value(std::wstring_view s) {
    std::int32_t v = 0;
    for (wchar_t c : s) {
        v = v * 10 + (c - L'0');
        // Capping after each digit keeps `v` at 327679 or less, so a long run of digits cannot
        // overflow.
        if (v > 32767) return 32767;
    }
    return v;
}

}  // namespace

// The duplex bit is left out, so prepare_devmode ignores the sides option on this device mode.
DeviceModeFields builtin_device_mode() {
    DeviceModeFields d;
    d.fields = kDmOrientation | kDmPaperSize | kDmCopies;
    d.orientation = kOrientPortrait;
    d.paper_size = kPaperA4;
    d.copies = 1;
    return d;
}

bool prepare_devmode(DeviceModeFields& dm, const RenderOptions& options, std::wstring* report) {
    std::uint32_t add = 0;
    std::uint32_t remove = 0;
    const std::wstring paper = trim(options.paper);
    if (!paper.empty()) {
        bool matched = false;
        const std::wstring lower = to_lower(paper);
        for (const PaperName& p : kPaperSizes) {
            if (to_lower(p.name) == lower) {
                dm.paper_size = p.number;
                add |= kDmPaperSize;
                matched = true;
                break;
            }
        }
        if (!matched) {
            const std::size_t x = paper.find(L'x');
            if (x != std::wstring::npos) {
                const std::wstring w = trim(std::wstring_view(paper).substr(0, x));
                const std::wstring h = trim(std::wstring_view(paper).substr(x + 1));
                if (all_digits(w) && all_digits(h) && digits_value(w) >= 1 && digits_value(h) >= 1) {
                    dm.paper_size = kPaperUser;
                    // "210x297" gives width 2100 and length 2970; a side of 3277 or more is held
                    // at 32767.
                    dm.paper_width = static_cast<std::int16_t>(std::min<std::int32_t>(digits_value(w) * 10, 32767));
                    dm.paper_length = static_cast<std::int16_t>(std::min<std::int32_t>(digits_value(h) * 10, 32767));
                    // The size is carried by width and length alone: a driver that numbers
                    // its own papers from 256 up (Wine's PostScript driver does) would take
                    // the paper number for one of those papers instead.
                    add |= kDmPaperLength | kDmPaperWidth;
                    remove |= kDmPaperSize;
                    matched = true;
                }
            }
        }
        // A bare number need not be in the table: "9" selects the same paper as "A4".
        if (!matched && all_digits(paper)) {
            dm.paper_size = static_cast<std::int16_t>(digits_value(paper));
            add |= kDmPaperSize;
            matched = true;
        }
        // `dm` is written only on a match, so it is still untouched here.
        if (!matched && report) {
            *report = L"Unknown paper size: " + paper;
            return false;
        }
    }
    const std::wstring orientation = to_lower(trim(options.orientation));
    if (orientation == L"portrait") {
        dm.orientation = kOrientPortrait;
        add |= kDmOrientation;
    } else if (orientation == L"landscape") {
        dm.orientation = kOrientLandscape;
        add |= kDmOrientation;
    }
    // A count of zero or less keeps the copies already in `dm`.
    if (options.copies >= 1) {
        dm.copies = static_cast<std::int16_t>(std::min<std::int32_t>(options.copies, 32767));
        add |= kDmCopies;
    }
    const std::wstring sides = to_lower(trim(options.sides));
    const std::int16_t duplex = sides == L"one-sided"              ? kDuplexSimplex
                                : sides == L"two-sided-long-edge"  ? kDuplexVertical
                                : sides == L"two-sided-short-edge" ? kDuplexHorizontal
                                                                   : 0;
    // Missing or unknown sides text gives 0, which keeps the present duplex value.
    if (duplex != 0 && (dm.fields & kDmDuplex) != 0) dm.duplex = duplex;
    // A custom size on fields 0x103 drops 0x2 and adds 0xC, giving 0x10D.
    dm.fields = (dm.fields & ~remove) | add;
    return true;
}

}  // namespace sg
