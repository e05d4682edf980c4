#include <cstring>

#include "render/backend/label_picture.h"
#include "formats/picture_header.h"
#include "render/backend/win32/gdiplus_win32.h"

namespace sg {
namespace {

using namespace Gdiplus;
using gdiplus::api;

bool fail(std::wstring* error, const wchar_t* text) {
    if (error) *error = text;
    return false;
}

// One GDI+ start for the length of a call.
class Session {
public:
    explicit Session(std::wstring* error) : ok_(gdiplus::start(error)) {}
    ~Session() {
        if (ok_) gdiplus::stop();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

bool decode(std::string_view bytes, gdiplus::Image& image, int& width, int& height, std::wstring* error) {
    UINT w = 0, h = 0;
    if (!gdiplus::decode_picture(bytes, image, w, h, error)) return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

}  // namespace

bool picture_decode_bytes(std::string_view bytes, std::uint64_t& need, std::wstring* error) {
    need = 0;
    PictureHeader h;
    // Metafiles, and files the decoder will refuse as unreadable too.
    if (!read_picture_header(bytes, h)) return true;
    if (!check_picture(bytes, h, error)) return false;
    // GDI+ holds the decoded bitmap beside its decoder's working copies, and the drawing
    // paths draw it onto a copy of their own: under Wine's GDI+ a label drawing raised the
    // working set by 15 bytes a pixel for 8-bit samples and 20 for 16-bit ones.
    need = h.pixels() * (h.bits == 16 ? 24 : 16);
    return true;
}

bool label_picture_size(std::string_view bytes, int& width, int& height, std::wstring* error) {
    if (is_sized_picture(bytes)) {
        PictureHeader h;
        if (!read_picture_size(bytes, h, error)) return false;
        width = static_cast<int>(h.width);
        height = static_cast<int>(h.height);
        return true;
    }
    Session session(error);
    if (!session.ok()) return false;
    gdiplus::Image image;
    return decode(bytes, image, width, height, error);
}

bool draw_label_picture(std::string_view bytes, int& width, int& height, std::string& pixels, std::wstring* error) {
    Session session(error);
    if (!session.ok()) return false;
    gdiplus::Image image;
    int own_width = 0;
    int own_height = 0;
    if (!decode(bytes, image, own_width, own_height, error)) return false;
    if (width <= 0 || height <= 0) {
        width = own_width;
        height = own_height;
    }
    pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, '\xFF');
    gdiplus::Image target;
    GpBitmap* bitmap = nullptr;
    if (api().CreateBitmapFromScan0(width, height, width * 4, PixelFormat32bppARGB,
                                    reinterpret_cast<BYTE*>(pixels.data()), &bitmap) != Ok ||
        bitmap == nullptr)
        return fail(error, L"Could not allocate the label bitmap.");
    *target.out() = bitmap;
    gdiplus::Graphics graphics;
    if (api().GetImageGraphicsContext(target.get(), graphics.out()) != Ok || !graphics)
        return fail(error, L"Could not create the drawing surface.");
    bool drawn = api().SetInterpolationMode(graphics.get(), InterpolationModeHighQualityBicubic) == Ok;
    drawn = drawn && api().DrawImageRectI(graphics.get(), image.get(), 0, 0, width, height) == Ok;
    drawn = drawn && api().Flush(graphics.get(), FlushIntentionFlush) == Ok;
    graphics.reset();
    if (!drawn) {
        if (error && error->empty()) *error = L"The picture could not be drawn onto the label bitmap.";
        return false;
    }
    return true;
}

}  // namespace sg
