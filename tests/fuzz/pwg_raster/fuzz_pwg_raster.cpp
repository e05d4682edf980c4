// PWG raster documents: any bytes after the sync word, read page by page, and what a page
// that decodes is drawn as. The seeds are files without their "RaS2".
#include <cstddef>
#include <cstdint>
#include <string>

#include "pwg_raster/raster_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sg::fuzz_raster_document(std::string("RaS2", 4), data, size);
    return 0;
}
