// Printing a list of render pages: through the printer's own driver with GDI and GDI+ on
// Windows; on Linux as one PDF document drawn with cairo and Pango, handed to the spooler.
#pragma once

#include <string>
#include <vector>

#include "formats/render_document.h"
#include "formats/render_options.h"
#include "platform/spooler.h"
#include "render/page_document.h"

namespace sg {

class RenderTrace;

// One spooler document "Spoolgate Render Job" holding every page, or nothing at all: the
// first failing page aborts the document. `spooler` is the server's (Linux; nullptr: the
// system spooler); Windows prints through the driver's own spooler. The steps and the raster
// pages are traced into `trace`.
GdiRenderResult print_pages_gdi(const std::vector<RenderPage>& pages, const std::wstring& printer_name,
                                const RenderOptions& options, spool::Spooler* spooler, RenderTrace& trace);
// The same for pages printed as they are made (print_page_stream): the printer is opened and
// the document started before the first page is asked for.
GdiRenderResult print_pages_gdi(PageStream& pages, const std::wstring& printer_name, const RenderOptions& options,
                                spool::Spooler* spooler, RenderTrace& trace);

// Loads what text pages in the default font need (fonts, shaping data) by drawing a short
// text into a document that goes nowhere, so that the first text job does not wait for it.
// Safe beside jobs that print; prints and logs nothing.
void prepare_text_pages();

}  // namespace sg
