/*
 * Binds the GDI+ flat API at run time, manages its startup and shutdown, and turns picture bytes
 * into GDI+ images. The library is loaded at most once per process into one shared table of
 * function pointers, and the outcome, good or bad, is kept for later callers. start() loads the
 * table before it calls through it, and each successful start() needs a matching stop().
 * decode_picture relies on both: it checks the header first, then hands GDI+ a private copy of the
 * bytes as a stream.
 */
#include "render/backend/win32/gdiplus_win32.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "formats/picture_header.h"
#include "render/backend/start_counter.h"

namespace sg {

// Reads the thread's last error, so call it before any other Windows call can change the code.
// Trailing line ends, spaces and full stops are cut so the text can end a longer message. Code 0
// gives an empty string, and a code without a system message gives its number, such as "error
// 12345".
std::wstring last_error_text() {
    const DWORD code = ::GetLastError();
    if (code == 0) return {};
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, hence the LocalFree below. IGNORE_INSERTS is needed because no arguments are
    // supplied for placeholders in the message.
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                         nullptr, code, LANG_USER_DEFAULT, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (n > 0 && buffer != nullptr) text.assign(buffer, n);
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    return text.empty() ? L"error " + std::to_wstring(code) : text;
}

namespace gdiplus {
namespace {

// The mutex guards the one load attempt. After a successful load the library is never freed,
// because the table points into it.
struct Loader {
    std::mutex mutex;
    HMODULE library = nullptr;
    bool attempted = false;
    bool available = false;
    std::wstring status;
    Api table;
};

Loader& loader() {
    static Loader l;
    return l;
}

StartCounter& starts() {
    static StartCounter c;
    return c;
}

// Startup's token, which Shutdown needs back; zero while none is stored.
ULONG_PTR start_token = 0;

// Uses &= rather than &&, so a missing entry does not stop the remaining lookups; one missing
// required entry still makes the result false.
bool resolve_all(HMODULE lib, Api& a) {
    bool ok = true;
    ok &= resolve(lib, a.CreateBitmapFromStream, "GdipCreateBitmapFromStream");
    ok &= resolve(lib, a.CreateBitmapFromScan0, "GdipCreateBitmapFromScan0");
    ok &= resolve(lib, a.CreateHBITMAPFromBitmap, "GdipCreateHBITMAPFromBitmap");
    ok &= resolve(lib, a.CreateFromHDC, "GdipCreateFromHDC");
    ok &= resolve(lib, a.GetImageGraphicsContext, "GdipGetImageGraphicsContext");
    ok &= resolve(lib, a.DeleteGraphics, "GdipDeleteGraphics");
    ok &= resolve(lib, a.DeleteFont, "GdipDeleteFont");
    ok &= resolve(lib, a.DeleteFontFamily, "GdipDeleteFontFamily");
    ok &= resolve(lib, a.DeleteStringFormat, "GdipDeleteStringFormat");
    ok &= resolve(lib, a.DeleteBrush, "GdipDeleteBrush");
    // Either export will do for this slot; the result turns false only when both are missing.
    if (!resolve(lib, a.DisposeImage, "GdipDisposeImage")) ok &= resolve(lib, a.DisposeImage, "GdipDeleteBitmap");
    ok &= resolve(lib, a.GetImageWidth, "GdipGetImageWidth");
    ok &= resolve(lib, a.GetImageHeight, "GdipGetImageHeight");
    ok &= resolve(lib, a.GetImageHorizontalResolution, "GdipGetImageHorizontalResolution");
    ok &= resolve(lib, a.GetImageVerticalResolution, "GdipGetImageVerticalResolution");
    ok &= resolve(lib, a.SetInterpolationMode, "GdipSetInterpolationMode");
    ok &= resolve(lib, a.DrawImageRectI, "GdipDrawImageRectI");
    ok &= resolve(lib, a.Flush, "GdipFlush");
    ok &= resolve(lib, a.CreateFontFamilyFromName, "GdipCreateFontFamilyFromName");
    ok &= resolve(lib, a.CreateFont, "GdipCreateFont");
    ok &= resolve(lib, a.GetFontHeight, "GdipGetFontHeight");
    ok &= resolve(lib, a.CreateStringFormat, "GdipCreateStringFormat");
    ok &= resolve(lib, a.SetStringFormatFlags, "GdipSetStringFormatFlags");
    ok &= resolve(lib, a.MeasureString, "GdipMeasureString");
    ok &= resolve(lib, a.DrawString, "GdipDrawString");
    ok &= resolve(lib, a.CreateSolidFill, "GdipCreateSolidFill");
    ok &= resolve(lib, a.SetTextRenderingHint, "GdipSetTextRenderingHint");
    ok &= resolve(lib, a.SetSmoothingMode, "GdipSetSmoothingMode");
    ok &= resolve(lib, a.SetPageUnit, "GdipSetPageUnit");
    ok &= resolve(lib, a.Startup, "GdiplusStartup");
    ok &= resolve(lib, a.Shutdown, "GdiplusShutdown");
    // These three results are left out of `ok`, so a library without them is still accepted.
    resolve(lib, a.GetImagePixelFormat, "GdipGetImagePixelFormat");
    resolve(lib, a.BitmapLockBits, "GdipBitmapLockBits");
    resolve(lib, a.BitmapUnlockBits, "GdipBitmapUnlockBits");
    return ok;
}

}  // namespace

// A thread arriving during the first load waits on the mutex and gets the finished outcome.
// `report` is written on success too, so a non-empty text does not mean failure.
bool load(std::wstring* report) {
    Loader& l = loader();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (!l.attempted) {
        // Set before the attempt, so a failure is final for the process and is not retried.
        l.attempted = true;
        l.library = ::LoadLibraryW(L"gdiplus.dll");
        if (l.library == nullptr) {
            l.status = L"gdiplus.dll could not be loaded: " + last_error_text();
        } else if (!resolve_all(l.library, l.table)) {
            ::FreeLibrary(l.library);
            l.library = nullptr;
            // A partly filled table would point into the library just freed.
            l.table = Api{};
            l.status = L"gdiplus.dll does not export the expected GDI+ flat API.";
        } else {
            l.available = true;
            l.status = L"GDI+ is available.";
        }
    }
    if (report) *report = l.status;
    return l.available;
}

const Api& api() {
    // Every drawing call comes through here: after the first load the table is read
    // without taking the load mutex.
    static std::atomic<bool> loaded{false};
    // Acquire pairs with the release below, so a thread that sees true also sees the filled table.
    // Several threads may get inside at once, and load() lets only one do the work. The flag is
    // set after a failed load as well, when the entries are null.
    if (!loaded.load(std::memory_order_acquire)) {
        load();
        loaded.store(true, std::memory_order_release);
    }
    return loader().table;
}

// load() comes first because Startup is itself an entry of the table. The token is stored only
// when Startup succeeded.
bool start(std::wstring* report) {
    if (!load(report)) return false;
    return starts().start([&] {
        Gdiplus::GdiplusStartupInput input;  // version 1, no callback, no suppression
        Gdiplus::GdiplusStartupOutput output{};
        ULONG_PTR token = 0;
        if (api().Startup(&token, &input, &output) != Gdiplus::Ok) {
            if (report) *report = L"GDI+ could not be initialised.";
            return false;
        }
        start_token = token;
        return true;
    });
}

void stop() {
    starts().stop([] {
        api().Shutdown(start_token);
        start_token = 0;
    });
}

int start_count() {
    return starts().count();
}

namespace {

bool fail(std::wstring* error, const wchar_t* text) {
    if (error) *error = text;
    return false;
}

}  // namespace

// Writes `out`, `width` and `height` only on success, so a failed call leaves the caller's values
// alone.
bool decode_picture(std::string_view bytes, Image& out, UINT& width, UINT& height, std::wstring* error) {
    if (bytes.empty()) return fail(error, L"The picture payload is empty.");
    const auto format = picture_format_of(bytes);
    if (!format) return fail(error, L"The picture could not be decoded (unreadable header).");
    PictureHeader header;
    if (is_sized_picture(bytes) && !check_picture(bytes, header, error)) return false;
    // CreateStreamOnHGlobal needs a movable block, so the bytes are copied into one.
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (block == nullptr) return fail(error, L"Out of memory while decoding the picture.");
    void* p = ::GlobalLock(block);
    if (p == nullptr) {
        ::GlobalFree(block);
        return fail(error, L"Out of memory while decoding the picture.");
    }
    std::memcpy(p, bytes.data(), bytes.size());
    ::GlobalUnlock(block);
    IStream* stream = nullptr;
    // TRUE hands the block to the stream, which frees it on its last release. Only when no stream
    // was made is it freed by hand.
    if (FAILED(::CreateStreamOnHGlobal(block, TRUE, &stream)) || stream == nullptr) {
        ::GlobalFree(block);
        return fail(error, L"Could not open the picture stream.");
    }
    Gdiplus::GpBitmap* bitmap = nullptr;
    const GpStatus status = api().CreateBitmapFromStream(stream, &bitmap);
    stream->Release();
    if (status != Gdiplus::Ok || bitmap == nullptr) return fail(error, L"The picture could not be decoded by GDI+.");
    // Owned from here on, so the dimension check below can return without leaking the bitmap.
    Image image(bitmap);
    UINT w = 0, h = 0;
    // The upper bound keeps sizes within a signed int, to which the label code casts them:
    // 0x80000000 would become negative.
    if (api().GetImageWidth(image.get(), &w) != Gdiplus::Ok || api().GetImageHeight(image.get(), &h) != Gdiplus::Ok ||
        w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF)
        return fail(error, L"The picture has invalid dimensions.");
    out = std::move(image);
    width = w;
    height = h;
    return true;
}

}  // namespace gdiplus
}  // namespace sg
