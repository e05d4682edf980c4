// Apple raster documents: any bytes after the signature (page count, page headers, lines),
// read page by page. The seeds are files without their "UNIRAST\0".
#include <cstddef>
#include <cstdint>
#include <string>

#include "pwg_raster/raster_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sg::fuzz_raster_document(std::string("UNIRAST\0", 8), data, size);
    return 0;
}
