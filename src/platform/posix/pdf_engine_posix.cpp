/*
 * Opens PDF documents held in memory and turns their pages into pixels through Poppler. open loads
 * the bytes and wraps the result in a Document, which answers page counts and sizes and renders
 * single pages. A page object is created for one call and dropped at its end, so the loaded
 * document is the lasting state. Load, page and render failures come back as null or false.
 */
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/pdf_engine.h"

namespace sg::pdf_engine {
namespace {

class PopplerDocument : public Document {
public:
    // Takes ownership of doc, which must not be null because the methods use it unchecked; open
    // makes sure of that.
    explicit PopplerDocument(poppler::document* doc) : doc_(doc) {}
    int page_count() const override { return doc_->pages(); }
    bool page_size_points(int index, double& width, double& height) const override {
        std::unique_ptr<poppler::page> page(doc_->create_page(index));
        if (!page) return false;
        const poppler::rectf box = page->page_rect();
        const bool turned =
            page->orientation() == poppler::page::landscape || page->orientation() == poppler::page::seascape;
        // The page box is measured before rotation, so a page turned by a quarter swaps its sides:
        // a 595 by 842 box shown as landscape reports 842 by 595.
        width = turned ? box.height() : box.width();
        height = turned ? box.width() : box.height();
        return true;
    }
    bool render(int index, double dpi, int width, int height, std::string& pixels) const override {
        std::unique_ptr<poppler::page> page(doc_->create_page(index));
        if (!page) return false;
        poppler::page_renderer renderer;
        // Opaque white, so parts of the page that draw nothing come out as blank paper.
        renderer.set_paper_color(0xFFFFFFFF);
        renderer.set_render_hint(poppler::page_renderer::antialiasing);
        renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
        renderer.set_image_format(poppler::image::format_argb32);
        const poppler::image image = renderer.render_page(page.get(), dpi, dpi, 0, 0, width, height);
        if (!image.is_valid() || image.format() != poppler::image::format_argb32) return false;
        // Starts as opaque white, so whatever the image does not cover stays white. The casts come
        // before the multiplication because the product could overflow an int. On the failures
        // above, pixels is left untouched.
        pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, '\xFF');
        const int rows = std::min(height, image.height());
        // Copies row by row because the image may pad its rows: bytes_per_row can exceed the
        // tightly packed width * 4 of the result.
        const std::size_t row_bytes = static_cast<std::size_t>(std::min(width, image.width())) * 4;
        // argb32 is a native-endian 32-bit value: B G R A in memory on this platform.
        for (int y = 0; y < rows; ++y)
            std::memcpy(pixels.data() + static_cast<std::size_t>(y) * width * 4,
                        image.const_data() + static_cast<std::size_t>(y) * image.bytes_per_row(), row_bytes);
        return true;
    }

private:
    std::unique_ptr<poppler::document> doc_;
};

}  // namespace

bool available(std::wstring& status) {
    status = L"Poppler is available for PDF printing.";
    return true;
}

std::unique_ptr<Document> open(std::string_view bytes) {
    // The library's own complaints ("Couldn't find trailer dictionary") would go to
    // standard error; the caller reports the outcome in its own words.
    static const bool quiet = [] {
        poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
        return true;
    }();
    (void)quiet;
    // The length is passed on as an int, hence the upper bound.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    // Poppler uses raw data in place without copying it, so the caller must keep bytes alive as
    // long as the returned Document.
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    // A locked document still needs a password, so it is refused like one that fails to load.
    if (!doc || doc->is_locked()) return nullptr;
    return std::make_unique<PopplerDocument>(doc.release());
}

}  // namespace sg::pdf_engine
