// Where pictures, raster pages and text lines go on a printer page, in device pixels.
// Plain arithmetic: text width comes from a measuring callback, so the same rules serve
// every drawing back end.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/render_options.h"

namespace sg {

inline constexpr float kDefaultPictureDpi = 96.0f;
inline constexpr float kRasterDpi = 300.0f;
inline constexpr float kScaleTolerance = 0.001f;
inline constexpr float kRasterOverflowTolerance = 1.01f;
inline constexpr float kLineSpacing = 1.2f;
inline constexpr float kMinFontPixels = 4.0f;
inline constexpr const wchar_t* kDefaultTextFont = L"Microsoft YaHei";

// Measured once per document from the printer device context.
struct PageGeometry {
    float dpi_x = 300.0f;
    float dpi_y = 300.0f;
    float offset_x = 0.0f;
    float offset_y = 0.0f;
    float printable_width = 0.0f;
    float printable_height = 0.0f;
    float physical_width = 0.0f;
    float physical_height = 0.0f;
};

// The device capabilities the geometry is made of, as the driver reports them.
struct DeviceCaps {
    int logpixels_x = 0, logpixels_y = 0;
    int physical_offset_x = 0, physical_offset_y = 0;
    int horzres = 0, vertres = 0;
    int physical_width = 0, physical_height = 0;
};
PageGeometry page_geometry_from_caps(const DeviceCaps& caps);

struct PlacedRect {
    float x = 0, y = 0, w = 0, h = 0;
};

// The scale factor of `scale_percent`, or 1 when it is not positive or within the
// tolerance of 100 %.
float picture_scale(double scale_percent);

// A picture of `width` x `height` pixels at the given resolution (0 or less: 96 dpi):
// natural size, scaled, shrunk to the printable area when `fit`, centred at the top.
PlacedRect place_picture(int width, int height, float resolution_x, float resolution_y, const RenderOptions& options,
                         const PageGeometry& geometry);

// A 300 dpi raster page: scaled, centred on the physical page and shrunk to it only when
// it exceeds it by more than 1 %. Fit and margin do not apply. Device coordinates, whose
// origin is the printable area's corner.
PlacedRect place_raster(int width, int height, const RenderOptions& options, const PageGeometry& geometry);

// Text pages ------------------------------------------------------------------------

// Font size in device pixels: points at dpi_y, at least kMinFontPixels.
float text_em_pixels(const RenderOptions& options, const PageGeometry& geometry);
// The family asked for, or the default when blank.
std::wstring text_font_family(const RenderOptions& options);

struct TextFrame {
    float left = 0, top = 0;
    float usable_width = 1, usable_height = 1;
    float bottom = 0;
    float line_step = 1;
};
// `line_height` is the font's height on the measuring surface (0 or less: `em`).
TextFrame text_frame(const RenderOptions& options, const PageGeometry& geometry, float line_height, float em);

// Characters between which text may wrap without a space (CJK ideographs, Hangul,
// full-width forms).
bool wraps_anywhere(wchar_t c);

using MeasureText = std::function<float(const std::wstring&)>;

// Bounds that keep wrapping linear and every drawn line small, whatever the text: shaping
// cost grows with a line's characters, and a hostile text may have megabytes without a
// break or characters of no width.
inline constexpr std::size_t kMaxLineChars = 4096;  // a longer line wraps at this length
inline constexpr int kMaxExactMeasuresPerLine = 4;  // then the estimate decides

// The two measurements a character's advance is made of (the character alone and twice, or
// a blank between two letters), each made once. One cache serves every page and pass of a
// document in one font, so a page measures only the characters no page before it had.
class AdvanceCache {
public:
    struct Pair {
        float one = 0.0f, two = 0.0f;
    };
    Pair get(wchar_t c, const MeasureText& measure);

private:
    std::unordered_map<wchar_t, Pair> pairs_;
};

// Text widths from per-character advances, each measured once; only a string whose sum lies
// near the limit is measured whole, at most kMaxExactMeasuresPerLine times per line.
// `shared` (may be null) supplies the measurements; the advances and the padding derived
// from them are this object's own, so its decisions do not depend on what was laid out before.
class TextWidths {
public:
    TextWidths(MeasureText measure, float max_width, AdvanceCache* shared = nullptr);
    TextWidths(const TextWidths&) = delete;  // points at its own cache
    TextWidths& operator=(const TextWidths&) = delete;
    float advance(wchar_t c);
    float padding() const { return padding_; }
    float max_width() const { return max_; }
    // Whether `head` + `tail`, of estimated advance `estimate` (without padding), is wider
    // than the limit; measured whole only near it and while `exact_left` lasts.
    bool exceeds(float estimate, const std::wstring& head, const std::wstring& tail, int& exact_left);

private:
    MeasureText measure_;
    float max_;
    float padding_ = 0.0f;
    bool have_padding_ = false;
    AdvanceCache own_;
    AdvanceCache* cache_;
    // Advances of the characters below kDirect by index (-1: not known yet), the rest by map:
    // every character of a line is looked up whenever a decision needs its sum.
    static constexpr std::size_t kDirect = 256;
    std::array<float, kDirect> direct_;
    std::unordered_map<wchar_t, float> advances_;
};

// Lines of a text one at a time, so that only the lines of one page are ever held. Words
// are never split (a word wider than the line stands alone, cut at the edge, and what lies
// far past the edge is dropped unshaped); CJK characters wrap between any two; a line feed
// (or a vertical tab, form feed, U+0085, U+2028 or U+2029) ends a line; carriage returns
// are dropped; a tab counts as a space. A line never holds more than kMaxLineChars
// characters.
class TextLineBreaker {
public:
    TextLineBreaker(std::wstring_view text, float max_width, MeasureText measure, AdvanceCache* shared = nullptr);
    // The next line into `line`; false when every line was given (an empty text has one).
    bool next(std::wstring& line);

private:
    static bool ends_line(wchar_t c);
    void emit_line();
    void flush_word();
    void add_word_char(wchar_t c);
    bool line_exceeds_with(const std::wstring& tail, float tail_estimate);
    float estimate(const std::wstring& s, std::size_t& upto, float& sum);
    // A word or line this long is checked for running far past the edge.
    static constexpr std::size_t kLongWord = 64;
    // Beyond this estimated width a character is far past the edge and never visible.
    float invisible_from() const { return widths_.max_width() * 2.0f + widths_.padding(); }

    std::wstring_view text_;
    std::size_t pos_ = 0;
    bool finished_ = false;
    TextWidths widths_;
    std::wstring line_, word_;
    float line_estimate_ = 0.0f, word_estimate_ = 0.0f;  // advances of the first ..._upto_ characters
    std::size_t line_upto_ = 0, word_upto_ = 0;
    int exact_left_ = kMaxExactMeasuresPerLine;
    bool dropping_ = false;  // the rest of an over-long word is past the edge
    std::vector<std::wstring> ready_;
    std::size_t ready_next_ = 0;
};

// Every line of a text (for a whole text in memory: tests and short texts).
std::vector<std::wstring> wrap_text_lines(std::wstring_view text, float max_width, const MeasureText& measure);

// The text without the carriage returns and line feeds at its end.
std::wstring_view strip_trailing_line_ends(std::wstring_view text);

// Where lines go, one after another: from the top of the frame; a line that does not fit
// above the bottom starts a fresh page (also the first line, so a line taller than the page
// leaves page 0 empty).
class TextPager {
public:
    explicit TextPager(const TextFrame& frame) : frame_(frame) {}
    // The 0-based page and the top of the next line.
    struct Slot {
        int page = 0;
        float y = 0;
    };
    Slot place();
    // Printer pages started so far, at least 1.
    int pages() const { return pages_ == 0 ? 1 : pages_; }

private:
    TextFrame frame_;
    int pages_ = 0;
    float y_ = 0;
};

// The printer pages draw_text_lines would start, found without drawing: -1 past `max_pages`.
// With the same measure (and cache, if any) it finds the lines draw_text_lines draws.
int count_text_pages(std::wstring_view text, const TextFrame& frame, const MeasureText& measure, int max_pages,
                     AdvanceCache* advances = nullptr);

// Draws a text page by page: `draw_line` gets each non-empty line and its top, `start_page`
// and `end_page` bracket the printer pages (the last one is left open). Returns the printer
// pages started, at least 1; -1 when more than `max_pages` would be needed, found before
// anything is drawn on the page past the bound.
int draw_text_lines(std::wstring_view text, const TextFrame& frame, const MeasureText& measure, int max_pages,
                    const std::function<void()>& start_page, const std::function<void()>& end_page,
                    const std::function<void(const std::wstring&, float)>& draw_line,
                    AdvanceCache* advances = nullptr);

// The line as it is drawn: trailing spaces carry no ink, and without them the line is the
// string its last wrapping decision measured, whose shaping a back end may keep.
std::wstring_view drawn_part(std::wstring_view line);

}  // namespace sg
