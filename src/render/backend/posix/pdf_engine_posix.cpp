// Poppler's core library with its Splash rasteriser, the one its own command-line tools
// use. Each handle keeps one output device for the life of the document: its font engine
// holds the glyph cache, and its bitmap is reused from page to page, so a page costs one
// rendering and one copy into the caller's buffer. A page is bounded through the device: it
// counts the saved graphics states and watches the clock at every save and every few
// operators, and once a bound is passed it makes the rest of the page cheap (forms and images
// are skipped) while the library unwinds and frees what the page built.
#include <GfxState.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Page.h>
#include <SplashOutputDev.h>
#include <Stream.h>
#include <splash/SplashBitmap.h>
#include <sched.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>

#include "render/backend/pdf_engine.h"

namespace sg::pdf_engine {
namespace {

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!globalParams) globalParams = std::make_unique<GlobalParams>();
        // The library's own complaints ("Couldn't find trailer dictionary") would go to
        // standard error; the caller reports the outcome in its own words.
        setErrorCallback([](ErrorCategory, Goffset, const char*) {});
        // The first drawing state fills the library's shared colour profiles, unguarded:
        // done here once, before documents are rendered on several threads.
        const PDFRectangle box(0, 0, 72, 72);
        const GfxState warm_up(72, 72, &box, 0, true);
    });
}

std::unique_ptr<PDFDoc> load(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    init_library();
    // The stream reads the caller's bytes in place; the document owns the stream.
    auto doc = std::make_unique<PDFDoc>(
        new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull)));
    if (!doc->isOk()) return nullptr;  // damaged, or encrypted with a user password
    return doc;
}

int usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return 1;
}

// The output device with the page's bounds.
class BoundedOutputDev : public SplashOutputDev {
public:
    using SplashOutputDev::SplashOutputDev;

    void begin_page(const PageLimits& limits) {
        limits_ = &limits;
        depth_ = 0;
        outcome_ = PageOutcome::Rendered;
    }
    PageOutcome end_page() {
        limits_ = nullptr;
        return outcome_;
    }
    bool stopped() const { return outcome_ != PageOutcome::Rendered; }

    // The library asks this every few operators.
    static bool abort_check(void* self) { return static_cast<BoundedOutputDev*>(self)->check(); }

    void saveState(GfxState* state) override {
        SplashOutputDev::saveState(state);
        ++depth_;
        if (limits_ && limits_->max_state_depth > 0 && depth_ > limits_->max_state_depth) stop(PageOutcome::TooDeep);
        check();
    }
    void restoreState(GfxState* state) override {
        SplashOutputDev::restoreState(state);
        --depth_;
    }
    // Once stopped, a form is handed to drawForm, which draws nothing.
    bool useDrawForm() override { return stopped(); }
    void drawImageMask(GfxState* state, Object* ref, Stream* str, int width, int height, bool invert, bool interpolate,
                       bool inline_img) override {
        if (check()) return OutputDev::drawImageMask(state, ref, str, width, height, invert, interpolate, inline_img);
        SplashOutputDev::drawImageMask(state, ref, str, width, height, invert, interpolate, inline_img);
    }
    void drawImage(GfxState* state, Object* ref, Stream* str, int width, int height, GfxImageColorMap* color_map,
                   bool interpolate, const int* mask_colors, bool inline_img) override {
        // The plain device's version only reads past inline image data.
        if (check())
            return OutputDev::drawImage(state, ref, str, width, height, color_map, interpolate, mask_colors, inline_img);
        SplashOutputDev::drawImage(state, ref, str, width, height, color_map, interpolate, mask_colors, inline_img);
    }
    void drawMaskedImage(GfxState* state, Object* ref, Stream* str, int width, int height, GfxImageColorMap* color_map,
                         bool interpolate, Stream* mask_str, int mask_width, int mask_height, bool mask_invert,
                         bool mask_interpolate) override {
        if (check()) return;
        SplashOutputDev::drawMaskedImage(state, ref, str, width, height, color_map, interpolate, mask_str, mask_width,
                                         mask_height, mask_invert, mask_interpolate);
    }
    void drawSoftMaskedImage(GfxState* state, Object* ref, Stream* str, int width, int height,
                             GfxImageColorMap* color_map, bool interpolate, Stream* mask_str, int mask_width,
                             int mask_height, GfxImageColorMap* mask_color_map, bool mask_interpolate) override {
        if (check()) return;
        SplashOutputDev::drawSoftMaskedImage(state, ref, str, width, height, color_map, interpolate, mask_str,
                                             mask_width, mask_height, mask_color_map, mask_interpolate);
    }

private:
    void stop(PageOutcome why) {
        if (!stopped()) outcome_ = why;
    }
    // True once the page is stopped.
    bool check() {
        if (stopped()) return true;
        if (!limits_) return false;
        if (std::chrono::steady_clock::now() >= limits_->deadline)
            stop(PageOutcome::TimedOut);
        else if (limits_->stopping && limits_->stopping())
            stop(PageOutcome::Stopped);
        return stopped();
    }

    const PageLimits* limits_ = nullptr;
    int depth_ = 0;
    PageOutcome outcome_ = PageOutcome::Rendered;
};

class PopplerDocument : public Document {
public:
    PopplerDocument(std::string_view bytes, std::unique_ptr<PDFDoc> doc) : bytes_(bytes), doc_(std::move(doc)) {}

    int page_count() const override { return doc_->getNumPages(); }

    bool page_size_points(int index, double& width, double& height) const override {
        Page* page = index >= 0 && index < page_count() ? doc_->getPage(index + 1) : nullptr;
        if (!page) return false;
        const bool turned = page->getRotate() == 90 || page->getRotate() == 270;
        width = turned ? page->getCropHeight() : page->getCropWidth();
        height = turned ? page->getCropWidth() : page->getCropHeight();
        return true;
    }

    PageOutcome render(int index, double dpi, int width, int height, std::string& pixels,
                       const PageLimits& limits) const override {
        SplashBitmap* bitmap = nullptr;
        const PageOutcome outcome = render_bitmap(index, dpi, width, height, limits, bitmap);
        if (outcome == PageOutcome::Rendered) copy_out(*bitmap, width, height, pixels);
        return outcome;
    }

    // The device's own bitmap is handed on where it is: no page-sized copy per thread.
    PageOutcome render_in_place(int index, double dpi, int width, int height, const PageLimits& limits,
                                const std::function<void(const char*, std::size_t)>& use) const override {
        SplashBitmap* bitmap = nullptr;
        const PageOutcome outcome = render_bitmap(index, dpi, width, height, limits, bitmap);
        if (outcome != PageOutcome::Rendered) return outcome;
        if (!fits(*bitmap, width, height)) {
            std::string pixels;
            copy_out(*bitmap, width, height, pixels);
            use(pixels.data(), static_cast<std::size_t>(width) * 4);
            return PageOutcome::Rendered;
        }
        use(reinterpret_cast<const char*>(bitmap->getDataPtr()), static_cast<std::size_t>(bitmap->getRowSize()));
        return PageOutcome::Rendered;
    }

    int parallel_renders() const override { return usable_processors(); }

    std::unique_ptr<Document> open_another() const override {
        std::unique_ptr<PDFDoc> doc = load(bytes_);
        if (!doc) return nullptr;
        return std::make_unique<PopplerDocument>(bytes_, std::move(doc));
    }

private:
    static bool fits(const SplashBitmap& bitmap, int width, int height) {
        return bitmap.getWidth() == width && bitmap.getHeight() == height &&
               static_cast<std::size_t>(bitmap.getRowSize()) == static_cast<std::size_t>(width) * 4;
    }

    // XBGR8 is B G R X in memory with X = 255: the raster's B G R A over white.
    static void copy_out(const SplashBitmap& bitmap, int width, int height, std::string& pixels) {
        const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
        const auto* data = reinterpret_cast<const char*>(bitmap.getDataPtr());
        if (fits(bitmap, width, height)) {
            pixels.assign(data, row_bytes * static_cast<std::size_t>(height));
            return;
        }
        pixels.assign(row_bytes * static_cast<std::size_t>(height), '\xFF');
        const int rows = std::min(height, bitmap.getHeight());
        const std::size_t copy = static_cast<std::size_t>(std::min(width, bitmap.getWidth())) * 4;
        for (int y = 0; y < rows; ++y)
            std::memcpy(pixels.data() + static_cast<std::size_t>(y) * row_bytes,
                        data + static_cast<std::size_t>(y) * bitmap.getRowSize(), copy);
    }

    // The page drawn into the device's bitmap, which stays the device's.
    PageOutcome render_bitmap(int index, double dpi, int width, int height, const PageLimits& limits,
                              SplashBitmap*& bitmap) const {
        if (index < 0 || index >= page_count() || !doc_->getPage(index + 1)) return PageOutcome::Failed;
        if (!out_) {
            SplashColor white = {0xFF, 0xFF, 0xFF, 0xFF};
            out_ = std::make_unique<BoundedOutputDev>(splashModeXBGR8, 4, false, white);
            out_->setFontAntialias(true);
            out_->setVectorAntialias(true);
            out_->setFreeTypeHinting(false, false);
            out_->startDoc(doc_.get());
        }
        out_->begin_page(limits);
        doc_->displayPageSlice(out_.get(), index + 1, dpi, dpi, 0, false, true, false, 0, 0, width, height,
                               &BoundedOutputDev::abort_check, out_.get());
        const PageOutcome outcome = out_->end_page();
        if (outcome != PageOutcome::Rendered) {
#if defined(__GLIBC__)
            malloc_trim(0);  // what the stopped page built goes back to the system, not only to the heap
#endif
            return outcome;
        }
        bitmap = out_->getBitmap();
        if (!bitmap || bitmap->getMode() != splashModeXBGR8 || !bitmap->getDataPtr()) return PageOutcome::Failed;
        return PageOutcome::Rendered;
    }

    std::string_view bytes_;
    std::unique_ptr<PDFDoc> doc_;
    // Made on the first rendered page and kept: a handle is used by one thread at a time.
    mutable std::unique_ptr<BoundedOutputDev> out_;
};

}  // namespace

bool available(std::wstring& status) {
    status = L"Poppler is available for PDF printing.";
    return true;
}

std::unique_ptr<Document> open(std::string_view bytes) {
    std::unique_ptr<PDFDoc> doc = load(bytes);
    if (!doc) return nullptr;
    return std::make_unique<PopplerDocument>(bytes, std::move(doc));
}

}  // namespace sg::pdf_engine
