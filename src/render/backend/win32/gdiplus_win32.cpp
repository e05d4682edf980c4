#include "render/backend/win32/gdiplus_win32.h"

#include <atomic>
#include <mutex>

#include "render/backend/start_counter.h"

namespace sg {

std::wstring last_error_text() {
    const DWORD code = ::GetLastError();
    if (code == 0) return {};
    wchar_t* buffer = nullptr;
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

ULONG_PTR start_token = 0;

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
    resolve(lib, a.GetImagePixelFormat, "GdipGetImagePixelFormat");
    resolve(lib, a.BitmapLockBits, "GdipBitmapLockBits");
    resolve(lib, a.BitmapUnlockBits, "GdipBitmapUnlockBits");
    return ok;
}

}  // namespace

bool load(std::wstring* report) {
    Loader& l = loader();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (!l.attempted) {
        l.attempted = true;
        l.library = ::LoadLibraryW(L"gdiplus.dll");
        if (l.library == nullptr) {
            l.status = L"gdiplus.dll could not be loaded: " + last_error_text();
        } else if (!resolve_all(l.library, l.table)) {
            ::FreeLibrary(l.library);
            l.library = nullptr;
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
    if (!loaded.load(std::memory_order_acquire)) {
        load();
        loaded.store(true, std::memory_order_release);
    }
    return loader().table;
}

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

}  // namespace gdiplus
}  // namespace sg
