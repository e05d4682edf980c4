#include "render/render_engines.h"

#include "render/render_document.h"

namespace sg {

bool ghostpdl_available() { return false; }

std::wstring describe_ghostpdl_engines() {
    return L"GhostPDL/Ghostscript engine not found; PCL/PostScript jobs stay on the RAW path. Install gpdl.exe / "
           L"gpcl6win64.exe / gswin64c.exe into third_party\\ghostpdl\\.";
}

bool rasterise_with_ghostpdl(std::string_view, int, std::vector<RenderPage>& pages, std::wstring& error) {
    pages.clear();
    error = L"No GhostPDL/Ghostscript engine found for this payload. Install gpdl.exe, gpcl6win64.exe or "
            L"gswin64c.exe into third_party\\ghostpdl\\ or onto PATH.";
    return false;
}

std::wstring ghostpdl_diagnostic() { return {}; }

bool pdf_rasteriser_available() { return false; }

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
