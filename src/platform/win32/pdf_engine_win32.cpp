// PDF pages through pdfium.dll, looked for beside the executable and loaded once per process
// on the first PDF job. The library is optional: without it PDF jobs are forwarded as they are.
#include "platform/pdf_engine.h"

#include <climits>
#include <cmath>
#include <mutex>

#include "common/paths.h"
#include "platform/fs.h"
#include "platform/gdiplus.h"  // last_error_text
#include "platform/win32/win_util.h"

namespace sg::pdf_engine {
namespace {

// The library's C interface, declared from its documented signatures. FPDF_CALLCONV is
// __stdcall on 32-bit Windows and has no effect on x64.
#define SG_FPDF_CALL __stdcall
struct FpdfDocumentTag;
struct FpdfPageTag;
struct FpdfBitmapTag;
using FPDF_DOCUMENT = FpdfDocumentTag*;
using FPDF_PAGE = FpdfPageTag*;
using FPDF_BITMAP = FpdfBitmapTag*;
using FPDF_DWORD = unsigned long;
using FPDF_BOOL = int;

constexpr int kBitmapBgra = 4;          // FPDFBitmap_BGRA
constexpr int kRenderAnnotations = 1;   // FPDF_ANNOT
constexpr FPDF_DWORD kWhite = 0xFFFFFFFF;

struct Api {
    void(SG_FPDF_CALL* InitLibrary)() = nullptr;
    void(SG_FPDF_CALL* DestroyLibrary)() = nullptr;  // resolved only: the library stays initialised
    FPDF_DOCUMENT(SG_FPDF_CALL* LoadMemDocument)(const void* data, int size, const char* password) = nullptr;
    void(SG_FPDF_CALL* CloseDocument)(FPDF_DOCUMENT document) = nullptr;
    int(SG_FPDF_CALL* GetPageCount)(FPDF_DOCUMENT document) = nullptr;
    FPDF_PAGE(SG_FPDF_CALL* LoadPage)(FPDF_DOCUMENT document, int page_index) = nullptr;
    void(SG_FPDF_CALL* ClosePage)(FPDF_PAGE page) = nullptr;
    double(SG_FPDF_CALL* GetPageWidth)(FPDF_PAGE page) = nullptr;   // optional, with GetPageHeight
    double(SG_FPDF_CALL* GetPageHeight)(FPDF_PAGE page) = nullptr;  // optional, with GetPageWidth
    void(SG_FPDF_CALL* RenderPageBitmap)(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x,
                                         int size_y, int rotate, int flags) = nullptr;
    FPDF_BITMAP(SG_FPDF_CALL* BitmapCreateEx)(int width, int height, int format, void* first_scan,
                                              int stride) = nullptr;
    // Older builds return nothing; the result is not used.
    FPDF_BOOL(SG_FPDF_CALL* BitmapFillRect)(FPDF_BITMAP bitmap, int left, int top, int width, int height,
                                            FPDF_DWORD color) = nullptr;
    void(SG_FPDF_CALL* BitmapDestroy)(FPDF_BITMAP bitmap) = nullptr;
};

struct Loader {
    std::mutex mutex;
    HMODULE library = nullptr;
    bool attempted = false;
    bool available = false;
    std::wstring status;
    Api api;
};

Loader& loader() {
    static Loader l;
    return l;
}

// The first of pdfium.dll, third_party\pdfium.dll and third_party\pdfium\pdfium.dll beside
// the executable (relative to the current folder when its folder is unknown); empty when none.
std::wstring find_pdfium_library() {
    const std::wstring directory = directory_of(fs::executable_path());
    const std::wstring base = directory.empty() ? std::wstring() : directory + L"\\";
    for (const wchar_t* name : {L"pdfium.dll", L"third_party\\pdfium.dll", L"third_party\\pdfium\\pdfium.dll"}) {
        const std::wstring candidate = base + name;
        if (fs::exists(candidate) && !fs::is_directory(candidate)) return candidate;
    }
    return {};
}

// Whether the eleven required entry points are there; the page-size pair may be missing.
bool resolve_all(HMODULE library, Api& a) {
    bool ok = true;
    ok &= resolve(library, a.InitLibrary, "FPDF_InitLibrary");
    ok &= resolve(library, a.DestroyLibrary, "FPDF_DestroyLibrary");
    ok &= resolve(library, a.LoadMemDocument, "FPDF_LoadMemDocument");
    ok &= resolve(library, a.CloseDocument, "FPDF_CloseDocument");
    ok &= resolve(library, a.GetPageCount, "FPDF_GetPageCount");
    ok &= resolve(library, a.LoadPage, "FPDF_LoadPage");
    ok &= resolve(library, a.ClosePage, "FPDF_ClosePage");
    ok &= resolve(library, a.RenderPageBitmap, "FPDF_RenderPageBitmap");
    ok &= resolve(library, a.BitmapCreateEx, "FPDFBitmap_CreateEx");
    ok &= resolve(library, a.BitmapFillRect, "FPDFBitmap_FillRect");
    ok &= resolve(library, a.BitmapDestroy, "FPDFBitmap_Destroy");
    resolve(library, a.GetPageWidth, "FPDF_GetPageWidth");
    resolve(library, a.GetPageHeight, "FPDF_GetPageHeight");
    return ok;
}

// The one-time load; every later call answers with its stored outcome.
const Api* load(std::wstring* status) {
    Loader& l = loader();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (!l.attempted) {
        l.attempted = true;
        const std::wstring path = find_pdfium_library();
        if (path.empty()) {
            l.status =
                L"pdfium.dll was not found. Place it next to the executable, or in the third_party folder, to "
                L"enable PDF printing.";
        } else {
            // A server that runs unattended must not wait on a system message box about a bad file.
            DWORD previous_mode = 0;
            const bool mode_set =
                ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode) != 0;
            l.library = ::LoadLibraryW(path.c_str());
            const DWORD code = ::GetLastError();
            if (mode_set) ::SetThreadErrorMode(previous_mode, nullptr);
            if (l.library == nullptr) {
                if (code == ERROR_BAD_EXE_FORMAT) {
                    l.status =
                        L"pdfium.dll could not be loaded: the file has the wrong architecture (likely 32-bit). "
                        L"Replace it with the 64-bit (x64) pdfium.dll shipped in third_party\\pdfium\\.";
                } else {
                    ::SetLastError(code);
                    l.status = L"pdfium.dll could not be loaded: " + last_error_text();
                }
            } else if (!resolve_all(l.library, l.api)) {
                ::FreeLibrary(l.library);
                l.library = nullptr;
                l.api = Api{};
                l.status =
                    L"pdfium.dll does not export the expected PDFium API. A different PDFium build may be required.";
            } else {
                l.api.InitLibrary();
                l.available = true;
                l.status = L"PDFium is available for PDF printing.";
            }
        }
    }
    if (status) *status = l.status;
    // After the load the table is never written again, so it is read without the lock.
    return l.available ? &l.api : nullptr;
}

// One open document. The page whose size was asked last stays loaded for its rendering,
// so each page is loaded once; it is closed after rendering, or with the document.
class PdfiumDocument : public Document {
public:
    PdfiumDocument(const Api& api, FPDF_DOCUMENT document) : api_(api), document_(document) {}
    PdfiumDocument(const PdfiumDocument&) = delete;
    PdfiumDocument& operator=(const PdfiumDocument&) = delete;
    ~PdfiumDocument() override {
        close_page();
        api_.CloseDocument(document_);
    }

    int page_count() const override { return api_.GetPageCount(document_); }

    bool page_size_points(int index, double& width, double& height) const override {
        const FPDF_PAGE page = page_at(index);
        if (page == nullptr) return false;
        width = 0;
        height = 0;  // unknown: the caller takes 612 x 792 points
        if (api_.GetPageWidth != nullptr && api_.GetPageHeight != nullptr) {
            const double w = api_.GetPageWidth(page);
            const double h = api_.GetPageHeight(page);
            if (std::isfinite(w) && std::isfinite(h)) {
                width = w;
                height = h;
            }
        }
        return true;
    }

    bool render(int index, double, int width, int height, std::string& pixels) const override {
        const FPDF_PAGE page = page_at(index);
        if (page == nullptr || width <= 0 || height <= 0 || width > INT_MAX / 4) return false;
        pixels.assign(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height), '\0');
        const FPDF_BITMAP bitmap = api_.BitmapCreateEx(width, height, kBitmapBgra, pixels.data(), width * 4);
        if (bitmap == nullptr) {
            close_page();
            pixels.clear();
            return false;
        }
        api_.BitmapFillRect(bitmap, 0, 0, width, height, kWhite);
        api_.RenderPageBitmap(bitmap, page, 0, 0, width, height, 0, kRenderAnnotations);
        api_.BitmapDestroy(bitmap);  // the pixels stay with the caller
        close_page();
        return true;
    }

private:
    FPDF_PAGE page_at(int index) const {
        if (page_ != nullptr && page_index_ == index) return page_;
        close_page();
        page_ = api_.LoadPage(document_, index);
        page_index_ = page_ != nullptr ? index : -1;
        return page_;
    }
    void close_page() const {
        if (page_ != nullptr) api_.ClosePage(page_);
        page_ = nullptr;
        page_index_ = -1;
    }

    const Api& api_;
    FPDF_DOCUMENT document_;
    mutable FPDF_PAGE page_ = nullptr;
    mutable int page_index_ = -1;
};

}  // namespace

bool available(std::wstring& status) {
    return load(&status) != nullptr;
}

std::unique_ptr<Document> open(std::string_view bytes) {
    const Api* api = load(nullptr);
    // The library takes the length as a 32-bit int: a longer payload is refused, not cut.
    if (api == nullptr || bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    const FPDF_DOCUMENT document = api->LoadMemDocument(bytes.data(), static_cast<int>(bytes.size()), nullptr);
    if (document == nullptr) return nullptr;
    try {
        return std::make_unique<PdfiumDocument>(*api, document);
    } catch (...) {
        api->CloseDocument(document);
        throw;
    }
}

}  // namespace sg::pdf_engine
