// A line shaped once must measure and draw as the one-line PangoLayout it replaces: the
// wrapping decides on its width, and the page shows its glyphs.
#ifndef _WIN32

#include "render/backend/posix/pango_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace sg {
namespace {

using pdfprint::ShapedLine;

struct Unref {
    void operator()(void* o) const { g_object_unref(o); }
};

// Draws with `draw` on a white 1400 x 120 image and returns its pixels.
template <typename Draw>
std::vector<unsigned char> pixels_of(Draw draw) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1400, 120);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    draw(cr);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<unsigned char> out(data, data + cairo_image_surface_get_stride(surface) * 120);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return out;
}

bool inked(const std::vector<unsigned char>& pixels) {
    for (unsigned char b : pixels)
        if (b != 0xFF) return true;
    return false;
}

TEST(ShapedLine, MeasuresAndDrawsLikeAOneLineLayout) {
    // Latin with kerning pairs, CJK, both mixed, right-to-left runs (whose order on the line
    // is visual), a fallback font with another ascent, combining and zero-width characters,
    // blanks only.
    const char* texts[] = {
        "AVAWAY To. The quick brown fox jumps over the lazy dog.",
        "\xE6\x89\x93\xE5\x8D\xB0\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8\xE6\xB5\x8B\xE8\xAF\x95\xEF\xBC\x8C",
        "Page 1: fox \xE6\x89\x93\xE5\x8D\xB0 line 2 \xE4\xB8\xAD\xE8\x8B\xB1\xE6\x96\x87",
        "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D abc \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D 12",
        "left \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\xA8\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD9\x84\xD9\x85 right",
        "e\xCC\x81t\xC3\xA9 a\xE2\x80\x8B" "b\xE2\x80\x8B\xE2\x80\x8B" "c",
        "   ",
    };
    std::unique_ptr<PangoFontMap, Unref> map(pango_cairo_font_map_new());
    for (const bool rounded : {true, false}) {
        std::unique_ptr<PangoContext, Unref> context(pango_font_map_create_context(map.get()));
        pango_context_set_round_glyph_positions(context.get(), rounded);
        pango_context_set_language(context.get(), pango_language_from_string("zh-cn"));
        PangoFontDescription* font = pango_font_description_from_string("WenQuanYi Micro Hei");
        pango_font_description_set_absolute_size(font, 30.5 * PANGO_SCALE);
        pango_context_set_font_description(context.get(), font);
        pango_font_description_free(font);
        std::unique_ptr<PangoLayout, Unref> layout(pango_layout_new(context.get()));
        for (const char* text : texts) {
            const std::string what = std::string(text) + (rounded ? " (rounded)" : " (unrounded)");
            pango_layout_set_text(layout.get(), text, -1);
            PangoRectangle logical{};
            pango_layout_get_extents(layout.get(), nullptr, &logical);
            const ShapedLine line = ShapedLine::shape(context.get(), text);
            EXPECT_EQ(line.text(), text);
            EXPECT_EQ(line.width(), logical.width) << what;
            EXPECT_EQ(line.baseline(), pango_layout_get_baseline(layout.get())) << what;
            const auto expected = pixels_of([&](cairo_t* cr) {
                cairo_move_to(cr, 10.25, 20.5);
                pango_cairo_show_layout(cr, layout.get());
            });
            const auto drawn = pixels_of([&](cairo_t* cr) { line.show(cr, 10.25, 20.5); });
            EXPECT_TRUE(expected == drawn) << what;
            if (std::strspn(text, " ") != std::strlen(text)) {
                EXPECT_TRUE(inked(drawn)) << what;
            }
        }
    }
    // Nothing to shape: no width, nothing drawn.
    std::unique_ptr<PangoContext, Unref> context(pango_font_map_create_context(map.get()));
    const ShapedLine empty = ShapedLine::shape(context.get(), "");
    EXPECT_EQ(empty.width(), 0);
    EXPECT_FALSE(inked(pixels_of([&](cairo_t* cr) { empty.show(cr, 0, 0); })));
}

}  // namespace
}  // namespace sg

#endif
