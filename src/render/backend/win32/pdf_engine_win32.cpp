// PDF pages through pdfium.dll, looked for beside the executable and loaded once per process
// on the first PDF job. The library is optional: without it PDF jobs are forwarded as they are.
// The library runs on one thread at a time, so every call into it holds one lock; a page is
// rendered progressively where the library can pause, a slice at a time, so that another job's
// pages get the library between slices and a page can be stopped at its bounds.
#include "render/backend/pdf_engine.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "platform/crash_guard.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "render/backend/gdiplus.h"  // last_error_text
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

// The progressive renderer's pause callback. The callback is a plain C function pointer.
struct PauseHandler {
    int version = 1;
    FPDF_BOOL (*need_to_pause_now)(PauseHandler* self) = nullptr;
    void* user = nullptr;
};
constexpr int kRenderToBeContinued = 1;  // FPDF_RENDER_TOBECONTINUED
constexpr int kRenderDone = 2;           // FPDF_RENDER_DONE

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
    // Optional, all three or none: progressive rendering.
    int(SG_FPDF_CALL* RenderPageBitmapStart)(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x,
                                             int size_y, int rotate, int flags, PauseHandler* pause) = nullptr;
    int(SG_FPDF_CALL* RenderPageContinue)(FPDF_PAGE page, PauseHandler* pause) = nullptr;
    void(SG_FPDF_CALL* RenderPageClose)(FPDF_PAGE page) = nullptr;
};

// Held around every call into the library once it is loaded. Taken in turn: a job that renders
// slice after slice must not take it back ahead of another job's thread already waiting for it.
class TurnLock {
public:
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        const unsigned long long ticket = next_++;
        turn_.wait(guard, [&] { return serving_ == ticket; });
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    unsigned long long next_ = 0;
    unsigned long long serving_ = 0;
};

TurnLock& library_lock() {
    static TurnLock l;
    return l;
}

// Runs `call` under the library lock and inside the crash guard, so that a fault in the library
// cannot leave the lock held for every later job; the fault is then raised again, past the lock,
// for the caller's own guard.
template <typename Call>
void locked(Call&& call) {
    std::uint32_t code = 0;
    bool returned = false;
    {
        std::lock_guard<TurnLock> lock(library_lock());
        returned = run_crash_guarded(call, code);
    }
    if (!returned) ::RaiseException(code, 0, 0, nullptr);  // continuable: the guard resumes it elsewhere
}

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
    bool progressive = resolve(library, a.RenderPageBitmapStart, "FPDF_RenderPageBitmap_Start");
    progressive &= resolve(library, a.RenderPageContinue, "FPDF_RenderPage_Continue");
    progressive &= resolve(library, a.RenderPageClose, "FPDF_RenderPage_Close");
    if (!progressive) {
        a.RenderPageBitmapStart = nullptr;
        a.RenderPageContinue = nullptr;
        a.RenderPageClose = nullptr;
    }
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
                std::lock_guard<TurnLock> held(library_lock());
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
        locked([&] {
            close_page();
            api_.CloseDocument(document_);
        });
    }

    int page_count() const override {
        int count = 0;
        locked([&] { count = api_.GetPageCount(document_); });
        return count;
    }

    bool page_size_points(int index, double& width, double& height) const override {
        bool loaded = false;
        locked([&] {
            const FPDF_PAGE page = page_at(index);
            if (page == nullptr) return;
            loaded = true;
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
        });
        return loaded;
    }

    PageOutcome render(int index, double, int width, int height, std::string& pixels,
                       const PageLimits& limits) const override {
        if (width <= 0 || height <= 0 || width > INT_MAX / 4) return PageOutcome::Failed;
        pixels.assign(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height), '\0');
        FPDF_PAGE page = nullptr;
        FPDF_BITMAP bitmap = nullptr;
        locked([&] {
            page = page_at(index);
            if (page == nullptr) return;
            bitmap = api_.BitmapCreateEx(width, height, kBitmapBgra, pixels.data(), width * 4);
            if (bitmap == nullptr) {
                close_page();
                return;
            }
            api_.BitmapFillRect(bitmap, 0, 0, width, height, kWhite);
        });
        if (page == nullptr || bitmap == nullptr) {
            pixels.clear();
            return PageOutcome::Failed;
        }
        PageOutcome outcome = PageOutcome::Rendered;
        if (api_.RenderPageBitmapStart == nullptr) {
            // Without the progressive renderer the page runs to its end in one call.
            locked([&] { api_.RenderPageBitmap(bitmap, page, 0, 0, width, height, 0, kRenderAnnotations); });
        } else {
            outcome = render_progressively(page, bitmap, width, height, limits);
        }
        locked([&] {
            api_.BitmapDestroy(bitmap);  // the pixels stay with the caller
            close_page();
        });
        if (outcome != PageOutcome::Rendered) pixels.clear();
        return outcome;
    }

private:
    // Each slice runs until the library offers to pause past kSlice; between slices the lock is
    // free for other jobs and the page's bounds are checked. A single drawing operation the
    // library cannot pause inside still runs to its end.
    PageOutcome render_progressively(FPDF_PAGE page, FPDF_BITMAP bitmap, int width, int height,
                                     const PageLimits& limits) const {
        constexpr auto kSlice = std::chrono::milliseconds(50);
        struct Pause : PauseHandler {
            std::chrono::steady_clock::time_point until;
        } pause;
        pause.need_to_pause_now = [](PauseHandler* self) -> FPDF_BOOL {
            return std::chrono::steady_clock::now() >= static_cast<Pause*>(self)->until ? 1 : 0;
        };
        auto slice_end = [&] { return std::min(std::chrono::steady_clock::now() + kSlice, limits.deadline); };
        int status = 0;
        pause.until = slice_end();
        locked([&] {
            status = api_.RenderPageBitmapStart(bitmap, page, 0, 0, width, height, 0, kRenderAnnotations, &pause);
        });
        PageOutcome outcome = PageOutcome::Rendered;
        while (status == kRenderToBeContinued) {
            if (std::chrono::steady_clock::now() >= limits.deadline) {
                outcome = PageOutcome::TimedOut;
                break;
            }
            if (limits.stopping && limits.stopping()) {
                outcome = PageOutcome::Stopped;
                break;
            }
            pause.until = slice_end();
            locked([&] { status = api_.RenderPageContinue(page, &pause); });
        }
        if (outcome == PageOutcome::Rendered && status != kRenderDone) outcome = PageOutcome::Failed;
        locked([&] { api_.RenderPageClose(page); });
        return outcome;
    }

    // Called with the library lock held.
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
    FPDF_DOCUMENT document = nullptr;
    locked([&] { document = api->LoadMemDocument(bytes.data(), static_cast<int>(bytes.size()), nullptr); });
    if (document == nullptr) return nullptr;
    try {
        return std::make_unique<PdfiumDocument>(*api, document);
    } catch (...) {
        locked([&] { api->CloseDocument(document); });
        throw;
    }
}

}  // namespace sg::pdf_engine
