// The step that turns a text, picture or PDF payload into the pages the page printer prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "formats/payload.h"
#include "formats/render_document.h"
#include "render/page_document.h"

namespace sg {

class RasterJobScope;

// Clears `pages`, then fills it with at least one page. False with `error` set (when
// given) for an empty payload, an unsupported kind or a PDF the rasteriser refused; false
// without touching `error` when `pages` is missing. A PDF's pages are reserved in `job`,
// whose stop ends them part way.
bool build_render_pages(std::string_view payload, PayloadKind kind, std::vector<RenderPage>* pages,
                        std::wstring* error = nullptr, RasterJobScope* job = nullptr);

// The pages of a PDF payload as raster pages, rendered a few ahead of the one printed and
// reserved in `job` (whose stop ends them part way); each run renders them anew.
class PdfPageStream : public PayloadRasterStream {
public:
    using PayloadRasterStream::PayloadRasterStream;
    bool run_prepared(const RasterPrepare& prepare, const PageSink& sink, std::wstring& error) override;
};

}  // namespace sg
