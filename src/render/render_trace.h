// The render trace: one process-wide hook through which the rendering code writes its
// "[render-trace]" and "[render-diag]" lines into the server log.
#pragma once

#include <functional>
#include <string>

#include "render/page_layout.h"
#include "formats/render_document.h"

namespace sg {

inline constexpr const wchar_t* kRenderDumpName = L"Spoolgate_render_dump.bmp";

using RenderTraceHook = std::function<void(const std::wstring&)>;

// Installs (or, with an empty hook, clears) the hook. The hook runs under the trace
// mutex and must not call render_trace.
void set_render_trace_hook(RenderTraceHook hook);
// Hands the line to the hook; dropped when none is installed.
void render_trace(const std::wstring& line);

// Pixel statistics of a raster page; on the first raster page, and on any entirely white
// one, also the geometry and a BMP dump of the page in TEMP.
void render_diag(const RenderPage& page, const PageGeometry& geometry);

// The dump file: 32-bit top-down BMP of the first width x height x 4 pixel bytes.
std::string render_dump_bmp(const RenderPage& page);

}  // namespace sg
