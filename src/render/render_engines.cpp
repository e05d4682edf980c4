#include "render/render_engines.h"

#include "render/ghostpdl.h"
#include "render/render_document.h"

namespace sg {

bool ghostpdl_available() {
    return !discover_ghostpdl_engines().empty();
}

std::wstring describe_ghostpdl_engines() {
    return describe_ghostpdl_engines(discover_ghostpdl_engines());
}

bool rasterise_with_ghostpdl(std::string_view payload, int dpi, std::vector<RenderPage>& pages, std::wstring& error) {
    return rasterise_with_ghostpdl(payload, dpi, &pages, &error, GhostPdlSettings{});
}

// ghostpdl_diagnostic is in ghostpdl.cpp, beside the thread's text.

bool pdf_rasteriser_available() {
    return false;
}

std::wstring pdf_rasteriser_status() {
    return L"pdfium.dll was not found. Place it next to the executable, or in the third_party folder, to enable "
           L"PDF printing.";
}

bool rasterise_pdf(std::string_view payload, int, std::vector<PdfRasterPage>& pages, std::wstring* error) {
    pages.clear();
    if (error) *error = payload.empty() ? L"The PDF job carried no data." : pdf_rasteriser_status();
    return false;
}

// The label functions live in label_encoding.cpp.

}  // namespace sg
