// Printing a list of render pages through a printer's own driver: GDI and GDI+ on
// Windows. Linux has no driver path yet and says so.
#pragma once

#include <string>
#include <vector>

#include "render/page_document.h"
#include "render/render_document.h"
#include "render/render_options.h"

namespace sg {

// One spooler document "Spoolgate Render Job" holding every page, or nothing at all: the
// first failing page aborts the document.
// Whether print_pages_gdi can print at all here; without it the engines that only make
// pages (PDF, PostScript) are not offered and such jobs keep their raw path.
bool driver_printing_available();

GdiRenderResult print_pages_gdi(const std::vector<RenderPage>& pages, const std::wstring& printer_name,
                                const RenderOptions& options);

}  // namespace sg
