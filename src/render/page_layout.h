// Where pictures, raster pages and text lines go on a printer page, in device pixels.
// Plain arithmetic: text width comes from a measuring callback, so the same rules serve
// every drawing back end.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "render/render_options.h"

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
// Words are never split (a word wider than the line stands alone); CJK characters wrap
// between any two; a line feed ends a line; carriage returns are dropped; a tab counts as
// a space. The measure of an empty string is taken as 0.
std::vector<std::wstring> wrap_text_lines(std::wstring_view text, float max_width, const MeasureText& measure);

// The text without the carriage returns and line feeds at its end.
std::wstring strip_trailing_line_ends(std::wstring_view text);

struct LineSlot {
    int page = 0;  // 0-based printer page of this text page
    float y = 0;   // top of the line
};
struct TextLayout {
    std::vector<LineSlot> lines;
    int pages = 1;  // printer pages started, at least 1
};
// Lines from the top of the frame; a line that does not fit above the bottom starts a
// fresh page (also the first line, so a line taller than the page leaves page 0 empty).
TextLayout layout_text_lines(std::size_t line_count, const TextFrame& frame);

}  // namespace sg
