// One line of text shaped by Pango once: measured from its glyphs and drawn from the same
// glyphs, as a one-line PangoLayout would place them, without the layout's line-break
// analysis (the text layout has already decided where lines end).
#pragma once

#include <pango/pangocairo.h>

#include <string>
#include <vector>

namespace sg::pdfprint {

class ShapedLine {
public:
    ShapedLine() = default;
    ShapedLine(ShapedLine&& other) noexcept;
    ShapedLine& operator=(ShapedLine&& other) noexcept;
    ShapedLine(const ShapedLine&) = delete;
    ShapedLine& operator=(const ShapedLine&) = delete;
    ~ShapedLine();

    // `utf8`, a text without line breaks, in the context's font description, language and
    // direction, with its glyph positions rounded as the context asks.
    static ShapedLine shape(PangoContext* context, std::string utf8);

    const std::string& text() const { return text_; }
    // The logical width and the baseline below the line's top, in Pango units of the context.
    int width() const { return width_; }
    int baseline() const { return ascent_; }
    // Draws the line with its logical top-left corner at `x`, `y` (user space of `cr`).
    void show(cairo_t* cr, double x, double y) const;

private:
    void clear();

    std::string text_;
    std::vector<PangoGlyphItem*> runs_;  // in visual order
    int width_ = 0;
    int ascent_ = 0;
};

}  // namespace sg::pdfprint
