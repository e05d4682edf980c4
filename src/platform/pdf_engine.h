// The library that turns PDF pages into pixels: Poppler on Linux, pdfium.dll (found beside
// the executable and loaded at run time) on Windows.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace sg::pdf_engine {

// Whether documents can be opened; `status` is the one-line status text.
bool available(std::wstring& status);

class Document {
public:
    virtual ~Document() = default;
    virtual int page_count() const = 0;
    // False when the page cannot be loaded; a size of 0 or less means "unknown".
    virtual bool page_size_points(int index, double& width, double& height) const = 0;
    // `width` x `height` pixels at `dpi` over white, B G R A, rows top-down.
    virtual bool render(int index, double dpi, int width, int height, std::string& pixels) const = 0;
};

// The document in `bytes` (which must outlive it), or nullptr when it cannot be opened
// without a password.
std::unique_ptr<Document> open(std::string_view bytes);

}  // namespace sg::pdf_engine
