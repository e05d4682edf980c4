// The render trace: where the rendering code of one server writes its "[render-trace]" and
// "[render-diag]" lines. The server owns it and hands it to the page printers.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "formats/render_document.h"
#include "render/page_layout.h"

namespace sg {

inline constexpr const wchar_t* kRenderDumpName = L"Spoolgate_render_dump.bmp";

class RenderTrace {
public:
    using Sink = std::function<void(const std::wstring&)>;

    // Without a sink the lines are dropped. The sink is called from every job's thread.
    explicit RenderTrace(Sink sink = {}) : sink_(std::move(sink)) {}
    RenderTrace(const RenderTrace&) = delete;
    RenderTrace& operator=(const RenderTrace&) = delete;

    void line(const std::wstring& text) const {
        if (sink_) sink_(text);
    }

    // Pixel statistics of a raster page; on the first raster page of this trace, and on any
    // entirely white one, also the geometry and a BMP dump of the page in TEMP.
    void diag(const RenderPage& page, const PageGeometry& geometry);

private:
    Sink sink_;
    // One dump per trace, of the first raster page: a page can be tens of MiB, and a job of
    // blank pages must not write one per page. Atomic because two documents may print at once.
    std::atomic<bool> dump_taken_{false};
};

// The dump file: 32-bit top-down BMP of the first width x height x 4 pixel bytes.
std::string render_dump_bmp(const RenderPage& page);

}  // namespace sg
