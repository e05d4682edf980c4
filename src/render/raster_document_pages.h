// The pages of a PWG raster or Apple raster document as raster pages: decoded one at a time,
// each drawn at kRasterPageDpi and handed on before the next is decoded.
#pragma once

#include <string>
#include <string_view>

#include "formats/raster_stream.h"
#include "formats/render_document.h"
#include "render/page_document.h"

namespace sg {

class RasterJobScope;

// The decoded samples of `header`'s page (8-bit gray or RGB) as a B G R A page at
// kRasterPageDpi, the same paper size: averaged down from a finer resolution, repeated up
// from a coarser one. False when the page would be larger than a raster page may be.
bool raster_samples_to_page(const RasterPageHeader& header, const std::string& samples, RenderPage& page,
                            std::wstring* error);

// Each page is reserved in `job` (what it decodes and what it draws) before it is decoded, and
// replaces the page before it there; the job's stop ends it between pages. The whole document
// is bounded like a PDF job: kMaxJobPages pages and kMaxJobRasterBytes of drawn pages.
class RasterDocumentStream : public PayloadRasterStream {
public:
    using PayloadRasterStream::PayloadRasterStream;
    bool run_prepared(const RasterPrepare& prepare, const PageSink& sink, std::wstring& error) override;
};

}  // namespace sg
