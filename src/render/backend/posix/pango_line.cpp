/*
 * Turns a line of UTF-8 text into Pango glyph items and later draws those same items with cairo.
 * The shape step itemizes, reorders and shapes the text, summing width and ascent, and show walks
 * the stored runs from left to right. Each line owns its runs, so moves hand them over and clear
 * frees them.
 */
#include "render/backend/posix/pango_line.h"

#include <algorithm>
#include <utility>

namespace sg::pdfprint {

ShapedLine::ShapedLine(ShapedLine&& other) noexcept
    : text_(std::move(other.text_)), runs_(std::move(other.runs_)), width_(other.width_), ascent_(other.ascent_) {
    // The source must keep no runs, or its destructor would free the same glyph items a second
    // time.
    other.runs_.clear();
}

ShapedLine& ShapedLine::operator=(ShapedLine&& other) noexcept {
    if (this != &other) {
        // Frees the runs held so far, whose pointers the next assignments overwrite.
        clear();
        text_ = std::move(other.text_);
        runs_ = std::move(other.runs_);
        other.runs_.clear();
        width_ = other.width_;
        ascent_ = other.ascent_;
    }
    return *this;
}

ShapedLine::~ShapedLine() {
    clear();
}

void ShapedLine::clear() {
    for (PangoGlyphItem* run : runs_) pango_glyph_item_free(run);
    runs_.clear();
}

ShapedLine ShapedLine::shape(PangoContext* context, std::string utf8) {
    ShapedLine line;
    line.text_ = std::move(utf8);
    const char* text = line.text_.c_str();
    const int length = static_cast<int>(line.text_.size());
    // An empty line has no runs and zero width and ascent.
    if (length == 0) return line;
    // The direction a layout gives a paragraph: its first strong character's, else the
    // context's (found by the call the layout itself makes).
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    PangoDirection direction = pango_find_base_dir(text, length);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (direction == PANGO_DIRECTION_NEUTRAL) direction = pango_context_get_base_dir(context);
    PangoAttrList* attrs = pango_attr_list_new();
    GList* items = pango_itemize_with_base_dir(context, direction, text, 0, length, attrs, nullptr);
    pango_attr_list_unref(attrs);
    const PangoShapeFlags flags =
        pango_context_get_round_glyph_positions(context) ? PANGO_SHAPE_ROUND_POSITIONS : PANGO_SHAPE_NONE;
    GList* visual = pango_reorder_items(items);  // new list of the same items
    g_list_free(items);
    for (GList* l = visual; l != nullptr; l = l->next) {
        auto* item = static_cast<PangoItem*>(l->data);
        PangoGlyphString* glyphs = pango_glyph_string_new();
        // The item holds a byte offset into the whole line, so the full text is passed, not the
        // item's part.
        pango_shape_item(item, text, length, nullptr, glyphs, flags);
        PangoRectangle logical{};
        pango_glyph_string_extents(glyphs, item->analysis.font, nullptr, &logical);
        line.width_ += logical.width;
        // Logical y is negative above the baseline: -12288 gives an ascent of 12288. The tallest
        // run sets the line's.
        line.ascent_ = std::max(line.ascent_, -logical.y);
        auto* run = g_slice_new(PangoGlyphItem);
        run->item = item;  // the run owns the item from here on
        run->glyphs = glyphs;
        run->y_offset = 0;
        run->start_x_offset = 0;
        run->end_x_offset = 0;
        line.runs_.push_back(run);
    }
    g_list_free(visual);
    return line;
}

void ShapedLine::show(cairo_t* cr, double x, double y) const {
    double pen = x;
    // With y = 100 and an ascent of 12288, the baseline is 100 + 12288 / 1024 = 112.
    const double baseline = y + static_cast<double>(ascent_) / PANGO_SCALE;
    for (PangoGlyphItem* run : runs_) {
        cairo_move_to(cr, pen, baseline);
        pango_cairo_show_glyph_item(cr, text_.c_str(), run);
        pen += static_cast<double>(pango_glyph_string_get_width(run->glyphs)) / PANGO_SCALE;
    }
}

}  // namespace sg::pdfprint
