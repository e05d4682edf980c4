// The step that turns a text, picture or PDF payload into the pages the page printer prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "formats/payload.h"
#include "formats/render_document.h"

namespace sg {

class RasterJobScope;

// Clears `pages`, then fills it with at least one page. False with `error` set (when
// given) for an empty payload, an unsupported kind or a PDF the rasteriser refused; false
// without touching `error` when `pages` is missing. A PDF's pages are reserved in `job`,
// whose stop ends them part way.
bool build_render_pages(std::string_view payload, PayloadKind kind, std::vector<RenderPage>* pages,
                        std::wstring* error = nullptr, RasterJobScope* job = nullptr);

}  // namespace sg
