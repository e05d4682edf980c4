// Picture headers and the checks in front of the decoders: any bytes, and what a picture
// that passes them is reserved at.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "formats/picture_header.h"
#include "render/backend/label_picture.h"

using namespace sg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    PictureHeader header;
    const bool readable = read_picture_header(bytes, header);
    FUZZ_CHECK(!readable || is_sized_picture(bytes));
    FUZZ_CHECK(!readable || (header.width > 0 && header.height > 0));
    PictureHeader checked;
    std::wstring error;
    const bool passed = check_picture(bytes, checked, &error);
    FUZZ_CHECK(passed ? readable && checked.pixels() <= kMaxPicturePixels : !error.empty());
    std::uint64_t need = 0;
    const bool sized = picture_decode_bytes(bytes, need, &error);
    FUZZ_CHECK(sized == (passed || !readable));
    FUZZ_CHECK(!passed || need >= checked.pixels() * 4);
    return 0;
}
