// Drawing one render page onto a printer device context: pictures and raster pages as one
// placed image, text as wrapped lines that may flow over several printer pages.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/render_document.h"
#include "formats/render_options.h"
#include "render/backend/win32/gdiplus_win32.h"
#include "render/page_layout.h"

namespace sg {

// A GDI+ graphics object on the device context with the page settings, or nullptr.
Gdiplus::GpGraphics* create_page_graphics(HDC dc);

bool draw_picture_page(Gdiplus::GpGraphics* graphics, HDC dc, const RenderPage& page, const RenderOptions& options,
                       const PageGeometry& geometry);

// Returns the printer pages started (0 when the font, format or brush cannot be made, -1
// when the text needs more than `max_pages`). Lines are laid out and drawn page by page.
// `start_page` begins a printer page and fills `slot`; `end_page` flushes and deletes
// the slot's graphics and ends the printer page. The last page is left open.
// `advances` (may be null) keeps the character measurements for the document's other text
// pages and passes, which share its options and geometry.
int draw_text_page(Gdiplus::GpGraphics* document_graphics, Gdiplus::GpGraphics*& slot, std::wstring_view text,
                   const RenderOptions& options, const PageGeometry& geometry, int max_pages,
                   const std::function<void()>& start_page, const std::function<void()>& end_page,
                   AdvanceCache* advances = nullptr);

// The printer pages draw_text_page would start, laid out on the document graphics without
// drawing: -1 past `max_pages`, 0 when the font, format or brush cannot be made.
int count_text_page(Gdiplus::GpGraphics* document_graphics, std::wstring_view text, const RenderOptions& options,
                    const PageGeometry& geometry, int max_pages, AdvanceCache* advances = nullptr);

std::vector<std::wstring> wrap_text_lines(Gdiplus::GpGraphics* graphics, Gdiplus::GpFont* font,
                                          Gdiplus::GpStringFormat* format, const std::wstring& text, float max_width);

}  // namespace sg
