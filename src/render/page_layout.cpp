#include "render/page_layout.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "common/text.h"

namespace sg {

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
    g.physical_width = c.physical_width < 1 ? 0.0f : static_cast<float>(c.physical_width);
    g.physical_height = c.physical_height < 1 ? 0.0f : static_cast<float>(c.physical_height);
    return g;
}

float picture_scale(double scale_percent) {
    const float s = static_cast<float>(scale_percent / 100.0);
    return s > 0.0f && std::fabs(s - 1.0f) > kScaleTolerance ? s : 1.0f;
}

PlacedRect place_picture(int width, int height, float resolution_x, float resolution_y, const RenderOptions& options,
                         const PageGeometry& g) {
    const float rx = resolution_x > 0.0f ? resolution_x : kDefaultPictureDpi;
    const float ry = resolution_y > 0.0f ? resolution_y : kDefaultPictureDpi;
    const float s = picture_scale(options.scale);
    float w = static_cast<float>(width) / rx * g.dpi_x * s;
    float h = static_cast<float>(height) / ry * g.dpi_y * s;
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
    f.line_step = std::max(height * kLineSpacing, 1.0f);
    const float m = static_cast<float>(options.margin) * g.dpi_x;
    f.left = m + g.offset_x;
    f.top = m + g.offset_y;
    f.usable_width = std::max(g.printable_width - 2.0f * m, 1.0f);
    f.usable_height = std::max(g.printable_height - 2.0f * m, 1.0f);
    f.bottom = g.offset_y + m + f.usable_height;
    return f;
}

bool wraps_anywhere(wchar_t c) {
    const auto u = static_cast<unsigned long>(c);
    return (u >= 0x2E80 && u <= 0x9FFF) || (u >= 0xAC00 && u <= 0xD7AF) || (u >= 0xF900 && u <= 0xFAFF) ||
           (u >= 0xFF00 && u <= 0xFF60);
}

namespace {

// Decides "wider than the line" mostly without measuring: one measurement per distinct
// character gives its advance, their sum estimates a string, and only strings whose
// estimate lies near the limit are measured exactly. A page of text then costs a few
// hundred measurements instead of one per word and per CJK character.
class WidthJudge {
public:
    WidthJudge(const MeasureText& measure, float max_width) : measure_(measure), max_(max_width) {}

    bool exceeds(const std::wstring& s) {
        if (s.empty() || !measure_) return 0.0f > max_;
        float estimate = 0.0f;
        bool known = true;
        for (wchar_t c : s) {
            const float a = advance(c);
            if (a < 0.0f) known = false;
            estimate += a;
        }
        estimate += padding_;
        if (known && estimate < max_ * (1.0f - kMargin)) return false;
        if (known && estimate > max_ * (1.0f + kMargin)) return true;
        return measure_(s) > max_;
    }

private:
    static constexpr float kMargin = 0.1f;
    static constexpr float kUnknown = -1.0f;  // no usable width: strings with it are measured

    float advance(wchar_t c) {
        auto it = advances_.find(c);
        if (it != advances_.end()) return it->second;
        // A measurement leaves out trailing white space, so white space is measured
        // between two letters.
        const bool blank = c == L' ' || c == L'\t';
        const float w1 = measure_(blank ? std::wstring(L"aa") : std::wstring(1, c));
        const float w2 = measure_(blank ? std::wstring{L'a', c, L'a'} : std::wstring(2, c));
        const float a = w2 - w1;
        float stored = kUnknown;
        if (blank && w1 > 0.0f && a > 0.0f) {
            stored = a;
        } else if (w1 > 0.0f && a > 0.0f) {
            stored = a;
            // What one measurement adds beyond the advances (GDI+ pads both ends).
            const float pad = std::max(w1 - a, 0.0f);
            padding_ = have_padding_ ? std::min(padding_, pad) : pad;
            have_padding_ = true;
        }
        advances_.emplace(c, stored);
        return stored;
    }

    const MeasureText& measure_;
    float max_;
    float padding_ = 0.0f;
    bool have_padding_ = false;
    std::unordered_map<wchar_t, float> advances_;
};

}  // namespace

std::vector<std::wstring> wrap_text_lines(std::wstring_view text, float max_width, const MeasureText& measure) {
    std::vector<std::wstring> lines;
    std::wstring line, word;
    WidthJudge judge(measure, max_width);
    auto flush_word = [&] {
        if (word.empty()) return;
        if (!line.empty() && judge.exceeds(line + word)) {
            lines.push_back(std::move(line));
            line = std::move(word);
        } else {
            line += word;
        }
        word.clear();
    };
    for (const wchar_t c : text) {
        if (c == L'\r') continue;
        if (c == L'\n') {
            flush_word();
            lines.push_back(std::move(line));
            line.clear();
        } else if (c == L' ' || c == L'\t') {
            flush_word();
            line += L' ';
        } else if (wraps_anywhere(c)) {
            flush_word();
            if (!line.empty() && judge.exceeds(line + c)) {
                lines.push_back(std::move(line));
                line.clear();
            }
            line += c;
        } else {
            word += c;
        }
    }
    flush_word();
    lines.push_back(std::move(line));
    return lines;
}

std::wstring strip_trailing_line_ends(std::wstring_view text) {
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == L'\r' || text[end - 1] == L'\n')) --end;
    return std::wstring(text.substr(0, end));
}

TextLayout layout_text_lines(std::size_t line_count, const TextFrame& frame) {
    TextLayout layout;
    layout.lines.reserve(line_count);
    int pages = 0;
    float y = frame.top;
    for (std::size_t i = 0; i < line_count; ++i) {
        if (pages == 0) {
            pages = 1;
            y = frame.top;
        }
        if (y + frame.line_step > frame.bottom) {
            ++pages;
            y = frame.top;
        }
        layout.lines.push_back(LineSlot{pages - 1, y});
        y += frame.line_step;
    }
    layout.pages = pages == 0 ? 1 : pages;
    return layout;
}

}  // namespace sg
