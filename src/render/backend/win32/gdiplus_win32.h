// The GDI+ flat API table and owners for its objects, for the Win32 drawing code.
#pragma once

// windows.h first, then the COM stream types GDI+ needs.
// clang-format off
#include "platform/win32/win_util.h"
#include <objidl.h>
#include <gdiplus.h>
// clang-format on

#include <string>
#include <string_view>

#include "render/backend/gdiplus.h"

namespace sg::gdiplus {

namespace gp = Gdiplus::DllExports;
using Gdiplus::GpStatus;

struct Api {
    decltype(&gp::GdipCreateBitmapFromStream) CreateBitmapFromStream = nullptr;
    decltype(&gp::GdipCreateBitmapFromScan0) CreateBitmapFromScan0 = nullptr;
    decltype(&gp::GdipCreateHBITMAPFromBitmap) CreateHBITMAPFromBitmap = nullptr;
    decltype(&gp::GdipCreateFromHDC) CreateFromHDC = nullptr;
    decltype(&gp::GdipGetImageGraphicsContext) GetImageGraphicsContext = nullptr;
    decltype(&gp::GdipDeleteGraphics) DeleteGraphics = nullptr;
    decltype(&gp::GdipDeleteFont) DeleteFont = nullptr;
    decltype(&gp::GdipDeleteFontFamily) DeleteFontFamily = nullptr;
    decltype(&gp::GdipDeleteStringFormat) DeleteStringFormat = nullptr;
    decltype(&gp::GdipDeleteBrush) DeleteBrush = nullptr;
    decltype(&gp::GdipDisposeImage) DisposeImage = nullptr;  // or GdipDeleteBitmap
    decltype(&gp::GdipGetImageWidth) GetImageWidth = nullptr;
    decltype(&gp::GdipGetImageHeight) GetImageHeight = nullptr;
    decltype(&gp::GdipGetImageHorizontalResolution) GetImageHorizontalResolution = nullptr;
    decltype(&gp::GdipGetImageVerticalResolution) GetImageVerticalResolution = nullptr;
    decltype(&gp::GdipSetInterpolationMode) SetInterpolationMode = nullptr;
    decltype(&gp::GdipDrawImageRectI) DrawImageRectI = nullptr;
    decltype(&gp::GdipFlush) Flush = nullptr;
    decltype(&gp::GdipCreateFontFamilyFromName) CreateFontFamilyFromName = nullptr;
    decltype(&gp::GdipCreateFont) CreateFont = nullptr;
    decltype(&gp::GdipGetFontHeight) GetFontHeight = nullptr;
    decltype(&gp::GdipCreateStringFormat) CreateStringFormat = nullptr;
    decltype(&gp::GdipSetStringFormatFlags) SetStringFormatFlags = nullptr;
    decltype(&gp::GdipMeasureString) MeasureString = nullptr;
    decltype(&gp::GdipDrawString) DrawString = nullptr;
    decltype(&gp::GdipCreateSolidFill) CreateSolidFill = nullptr;
    decltype(&gp::GdipSetTextRenderingHint) SetTextRenderingHint = nullptr;
    decltype(&gp::GdipSetSmoothingMode) SetSmoothingMode = nullptr;
    // Device pixels as the drawing unit: on a printer the default unit is 1/100 inch.
    decltype(&gp::GdipSetPageUnit) SetPageUnit = nullptr;
    decltype(&Gdiplus::GdiplusStartup) Startup = nullptr;
    decltype(&Gdiplus::GdiplusShutdown) Shutdown = nullptr;
    // Optional: tells which pictures carry transparency. Without it every picture is
    // flattened onto white before it is drawn.
    decltype(&gp::GdipGetImagePixelFormat) GetImagePixelFormat = nullptr;
    // Optional: direct access to decoded pixels, to shrink large pictures without the
    // copies a GDI+ drawing call makes. Without them GDI+ draws the reduced copy.
    decltype(&gp::GdipBitmapLockBits) BitmapLockBits = nullptr;
    decltype(&gp::GdipBitmapUnlockBits) BitmapUnlockBits = nullptr;
};

// The table, after load(); use it only after start() succeeded.
const Api& api();

// Releases one GDI+ object through its delete entry; an empty owner does nothing.
template <typename T, GpStatus (WINGDIPAPI* Api::*Release)(T*)>
class Owned {
public:
    Owned() = default;
    explicit Owned(T* p) : p_(p) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& o) noexcept : p_(o.release()) {}
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.release();
        }
        return *this;
    }
    ~Owned() { reset(); }
    T* get() const { return p_; }
    T** out() {
        reset();
        return &p_;
    }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        if (p_ != nullptr) (api().*Release)(p_);
        p_ = nullptr;
    }
    T* release() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T* p_ = nullptr;
};

using Graphics = Owned<Gdiplus::GpGraphics, &Api::DeleteGraphics>;
using Image = Owned<Gdiplus::GpImage, &Api::DisposeImage>;
using FontFamily = Owned<Gdiplus::GpFontFamily, &Api::DeleteFontFamily>;
using Font = Owned<Gdiplus::GpFont, &Api::DeleteFont>;
using StringFormat = Owned<Gdiplus::GpStringFormat, &Api::DeleteStringFormat>;
using Brush = Owned<Gdiplus::GpBrush, &Api::DeleteBrush>;

// The picture decoder on Windows, for page printing and label pictures alike (GDI+ must
// be started). PNG, JPEG, BMP, GIF and TIFF are sized and checked from their headers before
// GDI+ sees them; metafiles (EMF, placeable WMF) go to GDI+ as they are, to be drawn;
// anything else is refused. False with `error` set (when given).
bool decode_picture(std::string_view bytes, Image& out, UINT& width, UINT& height, std::wstring* error);

}  // namespace sg::gdiplus
