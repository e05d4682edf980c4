// The library that turns PDF pages into pixels: Poppler on Linux, pdfium.dll (found beside
// the executable and loaded at run time) on Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sg::pdf_engine {

// Whether documents can be opened; `status` is the one-line status text.
bool available(std::wstring& status);

// Bounds on rendering one page. A page that reaches one is stopped part way and fails.
struct PageLimits {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Saved graphics states open at once (each costs the library a few KB); 0: unbounded.
    int max_state_depth = 0;
    // Asked while the page renders; true stops it.
    std::function<bool()> stopping;
};

enum class PageOutcome {
    Rendered,
    Failed,    // the page could not be loaded or no surface could be made
    TimedOut,  // the deadline passed
    TooDeep,   // past max_state_depth
    Stopped,   // `stopping` answered true
};

class Document {
public:
    virtual ~Document() = default;
    virtual int page_count() const = 0;
    // False when the page cannot be loaded; a size of 0 or less means "unknown".
    virtual bool page_size_points(int index, double& width, double& height) const = 0;
    // `width` x `height` pixels at `dpi` over white, B G R A, rows top-down.
    virtual PageOutcome render(int index, double dpi, int width, int height, std::string& pixels,
                               const PageLimits& limits) const = 0;
    bool render(int index, double dpi, int width, int height, std::string& pixels) const {
        return render(index, dpi, width, height, pixels, PageLimits{}) == PageOutcome::Rendered;
    }
    // The same with the rendered pixels handed to `use` where they are (rows `stride` bytes
    // apart, valid during the call) instead of copied out; by default they are rendered into a
    // buffer of the call's own.
    virtual PageOutcome render_in_place(int index, double dpi, int width, int height, const PageLimits& limits,
                                        const std::function<void(const char* pixels, std::size_t stride)>& use) const {
        std::string pixels;
        const PageOutcome outcome = render(index, dpi, width, height, pixels, limits);
        if (outcome == PageOutcome::Rendered) use(pixels.data(), static_cast<std::size_t>(width) * 4);
        return outcome;
    }

    // How many pages may be rendered at once, each through its own handle from
    // open_another(); 1 where the library renders one page at a time.
    virtual int parallel_renders() const { return 1; }
    // A second handle on the same bytes for another thread, or nullptr.
    virtual std::unique_ptr<Document> open_another() const { return nullptr; }
};

// The document in `bytes` (which must outlive it), or nullptr when it cannot be opened
// without a password.
std::unique_ptr<Document> open(std::string_view bytes);

}  // namespace sg::pdf_engine
