// The properties both raster document targets check, after their own signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "formats/raster_stream.h"
#include "render/raster_document_pages.h"

namespace sg {

// The caller passes the signature in file and the fuzzed bytes are appended to it, so the walk
// starts behind a valid signature. It stops at the end of the document, at an error or at a page
// that cannot be read.
inline void fuzz_raster_document(std::string file, const std::uint8_t* data, std::size_t size) {
    file.append(reinterpret_cast<const char*>(data), size);
    RasterStreamLimits limits;  // small, so that each input runs fast
    limits.max_page_pixels = 1u << 20;
    limits.max_pages = 20;
    RasterStreamReader reader(file, limits);
    // One buffer serves all pages, so the size check after read_page also catches samples left
    // over from the page before.
    std::string samples;
    for (;;) {
        RasterPageHeader h;
        std::wstring error;
        const auto next = reader.next_page(h, &error);
        if (next != RasterStreamReader::Next::Page) {
            FUZZ_CHECK((next == RasterStreamReader::Next::Error) == !error.empty());
            // An end without an error needs a page before it: a bare signature must be an error.
            FUZZ_CHECK(next == RasterStreamReader::Next::Error || reader.pages_read() > 0);
            return;
        }
        FUZZ_CHECK(h.pixels() > 0 && h.pixels() <= limits.max_page_pixels);
        FUZZ_CHECK(h.x_dpi >= limits.min_dpi && h.x_dpi <= limits.max_dpi);
        FUZZ_CHECK(reader.pages_read() < limits.max_pages);
        if (!reader.read_page(samples, &error)) {
            FUZZ_CHECK(!error.empty());
            return;
        }
        FUZZ_CHECK(samples.size() == h.decoded_bytes());
        // Larger pages are decoded but not converted, which keeps inputs fast.
        if (h.pixels() <= 4096) {
            RenderPage page;
            if (raster_samples_to_page(h, samples, page, &error))
                FUZZ_CHECK(page.pixels.size() == std::size_t(page.width) * std::size_t(page.height) * 4);
        }
    }
}

}  // namespace sg
