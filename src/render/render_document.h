// The pages every rendering path shares, and the step that turns a text, picture or PDF
// payload into them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/payload.h"

namespace sg {

// One page to print: a text page (`text`), a picture page (`image_bytes`, decoded only
// when printed) or a raster page (`pixels`, `width` x `height`, 300 dpi nominal).
struct RenderPage {
    std::string image_bytes;  // the whole encoded picture file of a picture page
    std::wstring text;        // the text of a text page
    bool is_image = false;    // picture and raster pages
    std::string pixels;       // raster: 4 bytes per pixel (B, G, R, A), rows top-down
    std::int32_t width = 0;   // raster width in pixels
    std::int32_t height = 0;  // raster height in pixels
    bool is_raster = false;   // pixels, width and height describe the page
};

inline constexpr int kRasterPageDpi = 300;

class RasterJobScope;

// Clears `pages`, then fills it with at least one page. False with `error` set (when
// given) for an empty payload, an unsupported kind or a PDF the rasteriser refused; false
// without touching `error` when `pages` is missing. A PDF's pages are reserved in `job`,
// whose stop ends them part way.
bool build_render_pages(std::string_view payload, PayloadKind kind, std::vector<RenderPage>* pages,
                        std::wstring* error = nullptr, RasterJobScope* job = nullptr);

// UTF-16 with a byte-order mark (either order), otherwise UTF-8 with replacement
// characters; a UTF-8 byte-order mark stays as U+FEFF.
std::wstring decode_text_payload(std::string_view payload);

// One piece per form feed-separated part; always at least one piece.
std::vector<std::wstring> split_text_pages(std::wstring_view text);

}  // namespace sg
