#include "render/backend/win32/gdi_draw_win32.h"

#include <algorithm>
#include <cstring>

#include "formats/picture_header.h"
#include "render/picture_reduce.h"

namespace sg {
namespace {

using namespace Gdiplus;
using gdiplus::api;

// Wrapping is off because the text reaches DrawString already broken into lines.
constexpr INT kStringFormatFlags = StringFormatFlagsNoFitBlackBox | StringFormatFlagsNoWrap;
constexpr LANGID kChineseSimplified = 0x0804;

// Truncation toward zero, as the placement rectangle is given to the drawing calls.
INT trunc_int(float v) {
    return static_cast<INT>(v);
}

// Whether a picture must be drawn onto white first: paper is white, but some GDI+
// implementations send transparent pixels to the printer as black. Formats with alpha
// and indexed ones (whose palette may hold a transparent entry) qualify; without the
// pixel format query every picture does.
bool needs_flattening(GpImage* image) {
    if (api().GetImagePixelFormat == nullptr) return true;
    PixelFormat format = 0;
    if (api().GetImagePixelFormat(image, &format) != Ok) return true;
    // The format value carries these properties as flag bits, so one mask covers the whole family.
    // Plain 24-bit RGB has none of them and is drawn as it is.
    return (format & (PixelFormatAlpha | PixelFormatPAlpha | PixelFormatIndexed)) != 0;
}

// A picture drawn onto white in a 24-bit buffer we own, wrapped as a GDI+ bitmap.
struct FlatPicture {
    // The GDI+ bitmap reads and writes this buffer directly instead of copying it. The buffer must
    // not be resized after wrap, and being declared before `bitmap` it is destroyed after it.
    std::vector<BYTE> pixels;
    UINT width = 0, height = 0;
    INT stride = 0;
    gdiplus::Image bitmap;

    BYTE* allocate(UINT w, UINT h) {
        width = w;
        height = h;
        stride = static_cast<INT>((w * 3 + 3) & ~3u);
        pixels.assign(static_cast<std::size_t>(stride) * h, 0xFF);
        return pixels.data();
    }
    bool wrap() {
        GpBitmap* b = nullptr;
        if (api().CreateBitmapFromScan0(static_cast<INT>(width), static_cast<INT>(height), stride, PixelFormat24bppRGB,
                                        pixels.data(), &b) != Ok)
            return false;
        bitmap = gdiplus::Image(b);
        return true;
    }
    // Every pixel black or white: Rec. 601 luma against mid grey.
    void to_one_bit() {
        for (UINT y = 0; y < height; ++y) {
            BYTE* px = pixels.data() + static_cast<std::size_t>(stride) * y;
            for (UINT x = 0; x < width; ++x, px += 3) {
                px[0] = px[1] = px[2] = luma601(px[2], px[1], px[0]) < 128 ? 0 : 255;
            }
        }
    }
};

// The picture drawn by GDI+ at `width` x `height` pixels onto white.
bool flatten_picture(GpImage* source, UINT width, UINT height, InterpolationMode interpolation, FlatPicture& out) {
    out.allocate(width, height);
    if (!out.wrap()) return false;
    gdiplus::Graphics g;
    if (api().GetImageGraphicsContext(static_cast<GpBitmap*>(out.bitmap.get()), g.out()) != Ok) return false;
    api().SetInterpolationMode(g.get(), interpolation);
    if (api().DrawImageRectI(g.get(), source, 0, 0, static_cast<INT>(width), static_cast<INT>(height)) != Ok)
        return false;
    // Waits for the drawing to finish, because to_one_bit may read the buffer directly afterwards.
    api().Flush(g.get(), FlushIntentionSync);
    return true;
}

// The decoded picture averaged down to `width` x `height` straight from its pixels, onto
// white. False when its pixel layout is not one read here or GDI+ lacks pixel access.
bool reduce_from_pixels(GpImage* picture, UINT source_w, UINT source_h, UINT width, UINT height, FlatPicture& out) {
    // These entry points may be null. False here, as for an unreadable layout, makes
    // draw_picture_page fall back to flatten_picture.
    if (api().BitmapLockBits == nullptr || api().BitmapUnlockBits == nullptr || api().GetImagePixelFormat == nullptr)
        return false;
    PixelFormat format = 0;
    if (api().GetImagePixelFormat(picture, &format) != Ok) return false;
    PixelSource source;
    if (format == PixelFormat24bppRGB) {
        source.bytes_per_pixel = 3;
    } else if (format == PixelFormat32bppRGB || format == PixelFormat32bppARGB) {
        source.bytes_per_pixel = 4;
        // Both 32-bit layouts have a fourth byte, but it means alpha only in the ARGB one; in the
        // other it must not affect the colour.
        source.alpha = format == PixelFormat32bppARGB;
    } else {
        return false;
    }
    auto* bitmap = static_cast<GpBitmap*>(picture);
    const Rect all(0, 0, static_cast<INT>(source_w), static_cast<INT>(source_h));
    BitmapData data{};
    // Locking in the picture's own format lets the pixels be read without a conversion.
    if (api().BitmapLockBits(bitmap, &all, ImageLockModeRead, format, &data) != Ok) return false;
    source.pixels = static_cast<const std::uint8_t*>(data.Scan0);
    source.width = static_cast<int>(source_w);
    source.height = static_cast<int>(source_h);
    source.stride = data.Stride;
    BYTE* target = out.allocate(width, height);
    const bool reduced = reduce_picture(source, target, static_cast<int>(width), static_cast<int>(height), out.stride);
    // Unlocked before the result is looked at, so a failed reduction does not leave the picture
    // locked.
    api().BitmapUnlockBits(bitmap, &data);
    return reduced && out.wrap();
}

// Raster pages: stretched with GDI, centred on the physical page.
bool stretch_raster(HDC dc, const RenderPage& page, const std::vector<BYTE>& bottom_up, const PlacedRect& r) {
    if (dc == nullptr || bottom_up.empty()) return false;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = page.width;
    // A positive height means the bottom row comes first, which is why the caller passes the rows
    // reversed.
    info.bmiHeader.biHeight = page.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP section = ::CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (section == nullptr || bits == nullptr) {
        if (section != nullptr) ::DeleteObject(section);
        return false;
    }
    // The sizes agree because 32-bit rows need no padding: both sides hold width * 4 bytes for
    // each row.
    std::memcpy(bits, bottom_up.data(), bottom_up.size());
    HDC memory = ::CreateCompatibleDC(dc);
    if (memory == nullptr) {
        ::DeleteObject(section);
        return false;
    }
    // The old bitmap is kept so it can be put back before the cleanup; a bitmap still selected
    // into a device context cannot be deleted.
    HGDIOBJ previous = ::SelectObject(memory, section);
    ::SetStretchBltMode(dc, HALFTONE);
    ::SetBrushOrgEx(dc, 0, 0, nullptr);
    // HALFTONE averages source pixels when shrinking, and Windows requires the brush origin to be
    // set again after choosing it. The result is kept until the objects are released.
    const BOOL ok = ::StretchBlt(dc, trunc_int(r.x), trunc_int(r.y), trunc_int(r.w), trunc_int(r.h), memory, 0, 0,
                                 page.width, page.height, SRCCOPY);
    ::GdiFlush();
    ::SelectObject(memory, previous);
    ::DeleteDC(memory);
    ::DeleteObject(section);
    return ok != FALSE;
}

}  // namespace

// Null on failure; otherwise the caller owns the graphics and has to delete it. Pixel units are
// set because a printer's default page unit is not the device pixel.
GpGraphics* create_page_graphics(HDC dc) {
    GpGraphics* g = nullptr;
    if (api().CreateFromHDC(dc, &g) != Ok) return nullptr;
    api().SetPageUnit(g, UnitPixel);
    api().SetTextRenderingHint(g, TextRenderingHintAntiAliasGridFit);
    api().SetSmoothingMode(g, SmoothingModeHighSpeed);
    return g;
}

bool draw_picture_page(GpGraphics* graphics, HDC dc, const RenderPage& page, const RenderOptions& options,
                       const PageGeometry& geometry) {
    gdiplus::Image picture;
    std::vector<BYTE> bottom_up;
    UINT width = 0, height = 0;
    REAL res_x = kRasterDpi, res_y = kRasterDpi;
    if (page.is_raster) {
        if (page.width <= 0 || page.height <= 0) return false;
        const std::size_t row = static_cast<std::size_t>(page.width) * 4;
        if (page.pixels.size() < row * static_cast<std::size_t>(page.height)) return false;
        bottom_up.resize(row * static_cast<std::size_t>(page.height));
        for (int y = 0; y < page.height; ++y)
            std::memcpy(bottom_up.data() + row * static_cast<std::size_t>(page.height - 1 - y),
                        page.pixels.data() + row * static_cast<std::size_t>(y), row);
        if (options.monochrome) {
            // Grey levels in the copy the page is stretched from: the page is at the printer's
            // pixels already, and the driver prints grey as it prints it best.
            for (std::size_t i = 0; i < bottom_up.size(); i += 4) {
                BYTE* px = bottom_up.data() + i;
                px[0] = px[1] = px[2] = luma601(px[2], px[1], px[0]);
            }
            return stretch_raster(dc, page, bottom_up, place_raster(page.width, page.height, options, geometry));
        }
        GpBitmap* bitmap = nullptr;
        if (api().CreateBitmapFromScan0(page.width, page.height, page.width * 4, PixelFormat32bppARGB,
                                        reinterpret_cast<BYTE*>(const_cast<char*>(page.pixels.data())), &bitmap) != Ok)
            return false;
        picture = gdiplus::Image(bitmap);
        width = static_cast<UINT>(page.width);
        height = static_cast<UINT>(page.height);
    } else {
        if (!gdiplus::decode_picture(page.image_bytes, picture, width, height, nullptr)) return false;
        if (api().GetImageHorizontalResolution(picture.get(), &res_x) != Ok) res_x = 0;
        if (api().GetImageVerticalResolution(picture.get(), &res_y) != Ok) res_y = 0;
    }

    if (page.is_raster)
        return stretch_raster(dc, page, bottom_up, place_raster(page.width, page.height, options, geometry));

    const PlacedRect r =
        place_picture(static_cast<int>(width), static_cast<int>(height), res_x, res_y, options, geometry);
    // A picture with more pixels than its place on the page is reduced to the device size
    // first: the printer path then carries the device-size copy, not the whole source (for
    // a 6000 x 4000 photo on a page a tenth of its pixels). Transparent and monochrome
    // pictures are drawn onto white on the way.
    const UINT device_w = static_cast<UINT>(std::max(trunc_int(r.w), 1));
    const UINT device_h = static_cast<UINT>(std::max(trunc_int(r.h), 1));
    const bool reduce =
        device_w <= width && device_h <= height &&
        static_cast<unsigned long long>(device_w) * device_h < static_cast<unsigned long long>(width) * height;
    FlatPicture flat;
    GpImage* drawn = picture.get();
    if (reduce && reduce_from_pixels(picture.get(), width, height, device_w, device_h, flat)) {
        drawn = flat.bitmap.get();
    } else if (reduce || options.monochrome || needs_flattening(picture.get())) {
        if (!flatten_picture(picture.get(), reduce ? device_w : width, reduce ? device_h : height,
                             options.monochrome ? InterpolationModeDefault : InterpolationModeHighQualityBicubic, flat))
            return false;
        drawn = flat.bitmap.get();
    }
    if (options.monochrome) {
        flat.to_one_bit();
        // Nearest neighbour keeps the picture strictly black and white when it is scaled.
        api().SetInterpolationMode(graphics, InterpolationModeNearestNeighbor);
    } else {
        api().SetInterpolationMode(graphics, InterpolationModeHighQualityBicubic);
    }
    return api().DrawImageRectI(graphics, drawn, trunc_int(r.x), trunc_int(r.y), trunc_int(r.w), trunc_int(r.h)) == Ok;
}

namespace {

// The returned function keeps the bare handles, so graphics, font and format must outlive it. A
// null handle or a failed measurement counts as width 0.
MeasureText gdiplus_measure(GpGraphics* graphics, GpFont* font, GpStringFormat* format) {
    return [=](const std::wstring& s) -> float {
        if (s.empty() || graphics == nullptr || font == nullptr || format == nullptr) return 0.0f;
        // Far larger than a line of text, so the measured width is not cut by the layout box.
        const RectF layout(0, 0, 100000, 100000);
        RectF box;
        if (api().MeasureString(graphics, s.c_str(), -1, font, &layout, format, &box, nullptr, nullptr) != Ok)
            return 0.0f;
        return box.Width;
    };
}

}  // namespace

std::vector<std::wstring> wrap_text_lines(GpGraphics* graphics, GpFont* font, GpStringFormat* format,
                                          const std::wstring& text, float max_width) {
    return wrap_text_lines(text, max_width, gdiplus_measure(graphics, font, format));
}

namespace {

// The font, format and brush of a text page, and its frame.
struct TextTools {
    gdiplus::FontFamily family;
    gdiplus::Font font;
    gdiplus::StringFormat format;
    gdiplus::Brush brush;
    TextFrame frame;

    // Each step needs the ones before it: the font needs the family, and the frame needs the
    // font's line height. After false the tools are incomplete and must not be used.
    bool make(GpGraphics* document_graphics, const RenderOptions& options, const PageGeometry& geometry) {
        const std::wstring family_name = text_font_family(options);
        if (api().CreateFontFamilyFromName(family_name.c_str(), nullptr, family.out()) != Ok) return false;
        const float em = text_em_pixels(options, geometry);
        // The em size is in pixels, matching the page unit set by create_page_graphics.
        if (api().CreateFont(family.get(), em, FontStyleRegular, UnitPixel, font.out()) != Ok) return false;
        if (api().CreateStringFormat(0, kChineseSimplified, format.out()) != Ok) return false;
        api().SetStringFormatFlags(format.get(), kStringFormatFlags);
        GpSolidFill* fill = nullptr;
        if (api().CreateSolidFill(0xFF000000, &fill) != Ok) return false;
        brush = gdiplus::Brush(fill);
        REAL line_height = 0;
        // A failed query is passed on as height 0, with `em` beside it for text_frame to work
        // from.
        if (api().GetFontHeight(font.get(), document_graphics, &line_height) != Ok) line_height = 0;
        frame = text_frame(options, geometry, line_height, em);
        return true;
    }
};

}  // namespace

int count_text_page(GpGraphics* document_graphics, std::wstring_view text, const RenderOptions& options,
                    const PageGeometry& geometry, int max_pages, AdvanceCache* advances) {
    TextTools t;
    if (!t.make(document_graphics, options, geometry)) return 0;
    return count_text_pages(text, t.frame, gdiplus_measure(document_graphics, t.font.get(), t.format.get()),
                            max_pages, advances);
}

int draw_text_page(GpGraphics* document_graphics, GpGraphics*& slot, std::wstring_view text,
                   const RenderOptions& options, const PageGeometry& geometry, int max_pages,
                   const std::function<void()>& start_page, const std::function<void()>& end_page,
                   AdvanceCache* advances) {
    TextTools t;
    if (!t.make(document_graphics, options, geometry)) return 0;
    return draw_text_lines(
        text, t.frame, gdiplus_measure(document_graphics, t.font.get(), t.format.get()), max_pages, start_page,
        end_page,
        [&](const std::wstring& line, float y) {
            if (slot == nullptr) return;
            const RectF rect(t.frame.left, y, t.frame.usable_width, t.frame.line_step);
            api().DrawString(slot, line.c_str(), -1, t.font.get(), &rect, t.format.get(), t.brush.get());
        },
        advances);
}

}  // namespace sg
