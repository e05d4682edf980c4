/*
 * Turns device capabilities and render options into positions in device pixels, for pictures,
 * raster pages and wrapped text. The placement functions and text_frame work from a PageGeometry,
 * which page_geometry_from_caps builds. For text, TextLineBreaker cuts lines on demand and asks
 * TextWidths whether a line still fits; that sums cached character advances and measures whole
 * strings only when the sum is close to the limit. TextPager then gives each line a page and a
 * height. Counting and drawing run the same breaker and pager, so they agree as long as both get
 * the same text, frame and measurements.
 */
#include "render/page_layout.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <unordered_map>

#include "common/text.h"

namespace sg {

// A resolution below 1 is taken as 300 dpi, so later divisions and scalings have a usable value.
PageGeometry page_geometry_from_caps(const DeviceCaps& c) {
    PageGeometry g;
    g.dpi_x = c.logpixels_x < 1 ? 300.0f : static_cast<float>(c.logpixels_x);
    g.dpi_y = c.logpixels_y < 1 ? 300.0f : static_cast<float>(c.logpixels_y);
    g.offset_x = static_cast<float>(c.physical_offset_x);
    g.offset_y = static_cast<float>(c.physical_offset_y);
    const int pw = c.horzres - 2 * c.physical_offset_x;
    const int ph = c.vertres - 2 * c.physical_offset_y;
    g.printable_width = static_cast<float>(pw > 0 ? pw : c.horzres);
    g.printable_height = static_cast<float>(ph > 0 ? ph : c.vertres);
    // 0 stands for an unknown paper size; place_raster then rebuilds it from the printable area
    // and the offsets.
    g.physical_width = c.physical_width < 1 ? 0.0f : static_cast<float>(c.physical_width);
    g.physical_height = c.physical_height < 1 ? 0.0f : static_cast<float>(c.physical_height);
    return g;
}

// Percent to factor: 50 gives 0.5. Zero, negative and NaN values give 1, and a factor within
// kScaleTolerance of 1 becomes exactly 1.
float picture_scale(double scale_percent) {
    const float s = static_cast<float>(scale_percent / 100.0);
    return s > 0.0f && std::fabs(s - 1.0f) > kScaleTolerance ? s : 1.0f;
}

// Size on paper is kept: 600 x 300 pixels at 300 dpi become 1200 x 600 dots on a 600 dpi printer
// at 100 percent.
PlacedRect place_picture(int width, int height, float resolution_x, float resolution_y, const RenderOptions& options,
                         const PageGeometry& g) {
    const float rx = resolution_x > 0.0f ? resolution_x : kDefaultPictureDpi;
    const float ry = resolution_y > 0.0f ? resolution_y : kDefaultPictureDpi;
    const float s = picture_scale(options.scale);
    float w = static_cast<float>(width) / rx * g.dpi_x * s;
    float h = static_cast<float>(height) / ry * g.dpi_y * s;
    // Fitting only shrinks. The height is tested after the width step has already reduced it, and
    // each step scales both sides by one ratio, so the proportions hold and the second step cannot
    // push the width out again.
    if (options.fit) {
        if (w > g.printable_width && g.printable_width > 0.0f) {
            h = h * g.printable_width / w;
            w = g.printable_width;
        }
        if (h > g.printable_height && g.printable_height > 0.0f) {
            w = w * g.printable_height / h;
            h = g.printable_height;
        }
    }
    w = std::max(w, 1.0f);
    h = std::max(h, 1.0f);
    const float m = static_cast<float>(options.margin) * g.dpi_x;
    const float left = g.offset_x + m;
    const float centred = left + std::max((g.printable_width - w) * 0.5f, 0.0f);
    PlacedRect r;
    // The margin can push a centred picture past the right edge, and it then starts at the margin
    // instead. With no offset, a printable width of 4000, a picture 3000 wide and a margin of 600
    // dots, centring gives 600 + 500 = 1100, which would end at 4100, so x is 600.
    r.x = centred + w > g.printable_width + g.offset_x ? left : centred;
    r.y = g.offset_y + m;
    r.w = w;
    r.h = h;
    return r;
}

PlacedRect place_raster(int width, int height, const RenderOptions& options, const PageGeometry& g) {
    const float s = picture_scale(options.scale);
    float rw = static_cast<float>(width) / kRasterDpi * g.dpi_x * s;
    float rh = static_cast<float>(height) / kRasterDpi * g.dpi_y * s;
    float aw = g.physical_width, ah = g.physical_height;
    if (aw <= 0.0f || ah <= 0.0f) {
        aw = 2.0f * g.offset_x + g.printable_width;
        ah = 2.0f * g.offset_y + g.printable_height;
    }
    // Shrinks whether or not options.fit is set, but a raster over the paper by less than the
    // tolerance keeps its size. The smaller ratio serves both sides: 10000 x 7000 on paper of 5000
    // x 7000 gives k = 0.5, so 5000 x 3500.
    if (aw > 0.0f && ah > 0.0f && (rw > aw * kRasterOverflowTolerance || rh > ah * kRasterOverflowTolerance)) {
        const float k = std::min(ah / rh, aw / rw);
        rw *= k;
        rh *= k;
    }
    // Device coordinates start at the printable area, PHYSICALOFFSET from the paper's edge:
    // centring on the paper means starting that much further up and left.
    PlacedRect r;
    r.x = std::max((aw - rw) * 0.5f, 0.0f) - g.offset_x;
    r.y = std::max((ah - rh) * 0.5f, 0.0f) - g.offset_y;
    r.w = rw;
    r.h = rh;
    return r;
}

// Points to pixels, 72 to the inch: 12 points at 600 dpi are 100 pixels, before the lower limit
// applies.
float text_em_pixels(const RenderOptions& options, const PageGeometry& g) {
    return std::max(static_cast<float>(options.fontsize) * g.dpi_y / 72.0f, kMinFontPixels);
}

std::wstring text_font_family(const RenderOptions& options) {
    std::wstring family = trim(options.font);
    return family.empty() ? std::wstring(kDefaultTextFont) : family;
}

TextFrame text_frame(const RenderOptions& options, const PageGeometry& g, float line_height, float em) {
    TextFrame f;
    const float height = line_height > 0.0f ? line_height : em;
    // At least one pixel, so the pager moves down with every line even for a tiny font.
    f.line_step = std::max(height * kLineSpacing, 1.0f);
    const float m = static_cast<float>(options.margin) * g.dpi_x;
    f.left = m + g.offset_x;
    f.top = m + g.offset_y;
    // Margins wider than the page leave 1 rather than zero or a negative size.
    f.usable_width = std::max(g.printable_width - 2.0f * m, 1.0f);
    f.usable_height = std::max(g.printable_height - 2.0f * m, 1.0f);
    f.bottom = g.offset_y + m + f.usable_height;
    return f;
}

// CJK ideographs and kana, Hangul syllables and full-width forms, which may break between any two
// characters. Surrogates lie outside these ranges, so characters stored as pairs are handled as
// parts of words.
bool wraps_anywhere(wchar_t c) {
    const auto u = static_cast<unsigned long>(c);
    return (u >= 0x2E80 && u <= 0x9FFF) || (u >= 0xAC00 && u <= 0xD7AF) || (u >= 0xF900 && u <= 0xFAFF) ||
           (u >= 0xFF00 && u <= 0xFF60);
}

// Measures a character once and twice; the caller takes the difference as its advance, which
// cancels the fixed padding of a measurement. Entries are keyed by character alone, so a cache may
// be shared only between measurements with the same font and size.
AdvanceCache::Pair AdvanceCache::get(wchar_t c, const MeasureText& measure) {
    auto it = pairs_.find(c);
    if (it != pairs_.end()) return it->second;
    // A measurement leaves out trailing white space, so white space is measured between
    // two letters.
    const bool blank = c == L' ' || c == L'\t';
    Pair p;
    p.one = measure(blank ? std::wstring(L"aa") : std::wstring(1, c));
    p.two = measure(blank ? std::wstring{L'a', c, L'a'} : std::wstring(2, c));
    pairs_.emplace(c, p);
    return p;
}

// A shared cache is held by pointer and must outlive this object.
TextWidths::TextWidths(MeasureText measure, float max_width, AdvanceCache* shared)
    : measure_(std::move(measure)), max_(max_width), cache_(shared != nullptr ? shared : &own_) {
    // Advances are never negative, so -1 marks a character not measured yet.
    direct_.fill(-1.0f);
}

float TextWidths::advance(wchar_t c) {
    const auto index = static_cast<std::size_t>(static_cast<std::make_unsigned_t<wchar_t>>(c));
    if (index < kDirect) {
        if (direct_[index] >= 0.0f) return direct_[index];
    } else if (auto it = advances_.find(c); it != advances_.end()) {
        return it->second;
    }
    float a = 0.0f;
    if (measure_) {
        const bool blank = c == L' ' || c == L'\t';
        const AdvanceCache::Pair p = cache_->get(c, measure_);
        const float w1 = p.one, w2 = p.two;
        // A character of no width (or one the font cannot measure) adds nothing: counting it
        // as unknown would have every string holding it measured whole.
        a = std::max(w2 - w1, 0.0f);
        // With "a" measured as 14 and "aa" as 22, the advance is 8 and the padding 6. Blanks are
        // left out because their first measurement is of two letters, not of the blank itself. The
        // smallest padding seen is kept.
        if (!blank && w1 > 0.0f && a > 0.0f) {
            // What one measurement adds beyond the advances (GDI+ pads both ends).
            const float pad = std::max(w1 - a, 0.0f);
            padding_ = have_padding_ ? std::min(padding_, pad) : pad;
            have_padding_ = true;
        }
    }
    if (index < kDirect)
        direct_[index] = a;
    else
        advances_.emplace(c, a);
    return a;
}

// Trusts the estimate when it is more than a tenth away from the limit. For a limit of 1000, below
// 900 fits, above 1100 does not, and in between the real string is measured. Each such measurement
// uses up one of the caller's exact_left; at zero the estimate decides alone.
bool TextWidths::exceeds(float estimate, const std::wstring& head, const std::wstring& tail, int& exact_left) {
    constexpr float kMargin = 0.1f;
    if (!measure_) return 0.0f > max_;
    estimate += padding_;
    if (estimate < max_ * (1.0f - kMargin)) return false;
    if (estimate > max_ * (1.0f + kMargin) || exact_left <= 0) return estimate > max_;
    --exact_left;
    return measure_(head + tail) > max_;
}

TextLineBreaker::TextLineBreaker(std::wstring_view text, float max_width, MeasureText measure,
                                 AdvanceCache* shared)
    : text_(text), widths_(std::move(measure), max_width, shared) {}

void TextLineBreaker::emit_line() {
    ready_.push_back(std::move(line_));
    // A moved-from string has unspecified contents, so it is cleared. The estimate and its
    // position describe line_ and must be reset with it.
    line_.clear();
    line_estimate_ = 0.0f;
    line_upto_ = 0;
    exact_left_ = kMaxExactMeasuresPerLine;
}

// Advances are summed only when a decision needs them, so a character nobody asks about
// is never measured.
float TextLineBreaker::estimate(const std::wstring& s, std::size_t& upto, float& sum) {
    // Resumes at `upto`, so each character is added once however often the growing string is asked
    // about.
    for (; upto < s.size(); ++upto) sum += widths_.advance(s[upto]);
    return sum;
}

bool TextLineBreaker::line_exceeds_with(const std::wstring& tail, float tail_estimate) {
    // The character limit comes first and costs no measurement.
    if (line_.size() + tail.size() > kMaxLineChars) return true;
    return widths_.exceeds(estimate(line_, line_upto_, line_estimate_) + tail_estimate, line_, tail, exact_left_);
}

void TextLineBreaker::flush_word() {
    dropping_ = false;
    if (word_.empty()) return;
    // An empty line takes the word whatever its width; otherwise a word wider than the page would
    // leave a blank line before it.
    if (!line_.empty() && line_exceeds_with(word_, estimate(word_, word_upto_, word_estimate_))) emit_line();
    // line_estimate_ is left alone here: line_upto_ still marks the old end, so the next estimate
    // adds the word's characters.
    line_ += word_;
    word_.clear();
    word_estimate_ = 0.0f;
    word_upto_ = 0;
}

void TextLineBreaker::add_word_char(wchar_t c) {
    if (dropping_) return;
    word_ += c;
    if (word_.size() < kLongWord) return;
    // A word this wide stands alone and is cut at the edge: the rest cannot show.
    if (estimate(word_, word_upto_, word_estimate_) > invisible_from()) {
        dropping_ = true;
    } else if (word_.size() >= kMaxLineChars) {
        flush_word();  // characters this narrow: the word goes on in the next line
    }
}

// A line feed, and what a text layout also breaks at: vertical tab, form feed, next line,
// line and paragraph separators. Kept in a line, the text after one would be drawn below
// the line's box, where the clip hides it.
bool TextLineBreaker::ends_line(wchar_t c) {
    return c == L'\n' || c == L'\v' || c == L'\f' || c == L'\u0085' || c == L'\u2028' || c == L'\u2029';
}

// One character can finish two lines, when a word wraps and a line end follows it, so finished
// lines queue in ready_ and are handed out before more text is read.
bool TextLineBreaker::next(std::wstring& line) {
    while (ready_next_ >= ready_.size() && !finished_) {
        ready_.clear();
        ready_next_ = 0;
        if (pos_ >= text_.size()) {
            // The end of the text always closes a line: empty text gives one empty line, and text
            // ending in a line feed gives an empty last one.
            flush_word();
            emit_line();
            finished_ = true;
            break;
        }
        const wchar_t c = text_[pos_++];
        // Dropped, so CR LF counts as one line end and a lone CR as none.
        if (c == L'\r') continue;
        if (ends_line(c)) {
            flush_word();
            emit_line();
        } else if (c == L' ' || c == L'\t') {
            // The blank joins the line after the word before it, so a word that wraps later does
            // not take it along. A tab is kept as one space.
            flush_word();
            // White space never wraps; far past the edge, or past the longest line, it
            // cannot show and is not kept.
            if (line_.size() < kMaxLineChars &&
                (line_.size() < kLongWord || estimate(line_, line_upto_, line_estimate_) <= invisible_from()))
                line_ += L' ';
        } else if (wraps_anywhere(c)) {
            // Each such character is a word of its own: it ends the pending word and may itself
            // start a new line.
            flush_word();
            if (!line_.empty() && line_exceeds_with(std::wstring(1, c), widths_.advance(c))) emit_line();
            line_ += c;
        } else {
            add_word_char(c);
        }
    }
    if (ready_next_ >= ready_.size()) return false;
    line = std::move(ready_[ready_next_++]);
    return true;
}

std::vector<std::wstring> wrap_text_lines(std::wstring_view text, float max_width, const MeasureText& measure) {
    std::vector<std::wstring> lines;
    TextLineBreaker breaker(text, max_width, measure);
    std::wstring line;
    while (breaker.next(line)) lines.push_back(std::move(line));
    return lines;
}

// Keeps line ends at the end of the text from becoming blank lines, which could add a page. The
// result is a view into the caller's text.
std::wstring_view strip_trailing_line_ends(std::wstring_view text) {
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == L'\r' || text[end - 1] == L'\n')) --end;
    return text.substr(0, end);
}

TextPager::Slot TextPager::place() {
    if (pages_ == 0) {
        pages_ = 1;
        y_ = frame_.top;
    }
    // With top 100, bottom 200 and a step of 40, lines go to 100 and 140; the third would end at
    // 220, so it opens the next page at 100.
    if (y_ + frame_.line_step > frame_.bottom) {
        ++pages_;
        y_ = frame_.top;
    }
    Slot slot{pages_ - 1, y_};
    y_ += frame_.line_step;
    return slot;
}

// Only spaces need stripping, since the breaker has already turned tabs into spaces.
std::wstring_view drawn_part(std::wstring_view line) {
    std::size_t end = line.size();
    while (end > 0 && line[end - 1] == L' ') --end;
    return line.substr(0, end);
}

// Pages are numbered from 0, so with max_pages 2 the first line on page 2, the third page, returns
// -1 and the rest of the text is not laid out.
int count_text_pages(std::wstring_view text, const TextFrame& frame, const MeasureText& measure, int max_pages,
                     AdvanceCache* advances) {
    if (max_pages < 1) return -1;
    TextLineBreaker breaker(text, frame.usable_width, measure, advances);
    TextPager pager(frame);
    std::wstring line;
    while (breaker.next(line))
        if (pager.place().page >= max_pages) return -1;
    return pager.pages();
}

int draw_text_lines(std::wstring_view text, const TextFrame& frame, const MeasureText& measure, int max_pages,
                    const std::function<void()>& start_page, const std::function<void()>& end_page,
                    const std::function<void(const std::wstring&, float)>& draw_line, AdvanceCache* advances) {
    if (max_pages < 1) return -1;
    TextLineBreaker breaker(text, frame.usable_width, measure, advances);
    TextPager pager(frame);
    int open = -1;  // the page started last
    std::wstring line;
    while (breaker.next(line)) {
        const TextPager::Slot slot = pager.place();
        // Tested before start_page, so no page past the limit is started; the page already open
        // stays open.
        if (slot.page >= max_pages) return -1;
        // A page is ended only when the next one starts, so the last page is left for the caller
        // to end.
        while (open < slot.page) {
            if (open >= 0) end_page();
            start_page();
            ++open;
        }
        // An empty line takes up its height but draws nothing.
        if (!line.empty()) draw_line(line, slot.y);
    }
    if (open < 0) start_page();
    return pager.pages();
}

}  // namespace sg
