// How one render job is to be printed. Render mode uses every default; the print API
// fills the fields from the request's query.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sg {

// Pages of a document, numbered from 1, both ends included.
struct PageRange {
    std::int32_t first = 1;
    std::int32_t last = 1;
};
using PageRanges = std::vector<PageRange>;

// Whether page `number` (from 1) is printed: every page when there are no ranges.
inline bool page_selected(const PageRanges& ranges, std::int64_t number) {
    if (ranges.empty()) return true;
    for (const PageRange& r : ranges)
        if (number >= r.first && number <= r.last) return true;
    return false;
}

struct RenderOptions {
    std::int32_t copies = 1;   // applied only when at least 1
    std::wstring paper;        // paper name, "WxH" in millimetres or a paper number; empty: driver's
    std::wstring orientation;  // "portrait" or "landscape"; anything else: driver's
    bool fit = true;           // shrink pictures larger than the printable area
    double scale = 100.0;      // percent, pictures and raster pages
    double margin = 0.0;       // inches on every side
    bool monochrome = false;   // pictures at one bit per pixel
    double fontsize = 11.0;    // points, text pages
    std::wstring font;         // empty: the default text font
    // "one-sided", "two-sided-long-edge" or "two-sided-short-edge"; empty: driver's.
    std::wstring sides;
    // The document pages printed; empty: all. Pages past the document's end are not there to print.
    PageRanges page_ranges;
};

}  // namespace sg
