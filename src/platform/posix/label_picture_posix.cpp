/*
 * Decodes a picture held in memory and renders it as BGRA pixels on white, at the requested or its
 * own size. Both entry points go through check_size, which reads the header and applies the size
 * limits before any pixel is decoded. Errors go through fail, which accepts a null error pointer.
 */
#include <stb_image.h>
#include <stb_image_resize.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "common/text.h"
#include "platform/label_picture.h"

namespace sg {
namespace {

// A decoded picture larger than this is refused rather than allocated.
constexpr std::uint64_t kMaxPictureBytes = 256ull * 1024 * 1024;

bool fail(std::wstring* error, const std::wstring& text) {
    if (error) *error = text;
    return false;
}

bool check_size(std::string_view bytes, int& width, int& height, std::wstring* error) {
    if (bytes.empty()) return fail(error, L"The picture payload is empty.");
    // stb_image takes the length as an int, so a larger payload could not be passed on intact.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return fail(error, L"Out of memory while decoding the picture.");
    int channels = 0;
    if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &width,
                              &height, &channels) == 0)
        return fail(error, L"The picture could not be decoded (" + utf8_to_wide(stbi_failure_reason()) + L").");
    if (width <= 0 || height <= 0) return fail(error, L"The picture has invalid dimensions.");
    // Computed in 64 bits so the product cannot wrap in int. 8192 x 8192 x 4 is exactly the limit
    // and passes.
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 > kMaxPictureBytes)
        return fail(error, L"Out of memory while decoding the picture.");
    return true;
}

}  // namespace

bool label_picture_size(std::string_view bytes, int& width, int& height, std::wstring* error) {
    return check_size(bytes, width, height, error);
}

// Width and height are both input and output: if either is not positive, both are replaced by the
// picture's own size. Pixels is assigned at the very end, so a failure leaves it as it was.
bool draw_label_picture(std::string_view bytes, int& width, int& height, std::string& pixels, std::wstring* error) {
    int own_width = 0;
    int own_height = 0;
    if (!check_size(bytes, own_width, own_height, error)) return false;
    int channels = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> rgba(
        stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                              &own_width, &own_height, &channels, 4),
        stbi_image_free);
    if (!rgba) return fail(error, L"The picture could not be decoded (" + utf8_to_wide(stbi_failure_reason()) + L").");
    if (width <= 0 || height <= 0) {
        width = own_width;
        height = own_height;
    }
    // Over white first, so transparent parts print as paper.
    const std::size_t count = static_cast<std::size_t>(own_width) * static_cast<std::size_t>(own_height);
    stbi_uc* p = rgba.get();
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        const unsigned a = p[3];
        // The 127 rounds the division to the nearest value. Black at alpha 128 gives (0 + 255 *
        // 127 + 127) / 255 = 127, and alpha 0 gives 255, plain white.
        for (int c = 0; c < 3; ++c) p[c] = static_cast<stbi_uc>((p[c] * a + 255u * (255u - a) + 127u) / 255u);
        p[3] = 255;
    }
    std::string scaled(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, '\0');
    auto* out = reinterpret_cast<unsigned char*>(scaled.data());
    // An unscaled picture is copied, so its pixels do not pass through the resampling filter.
    if (width == own_width && height == own_height) {
        std::copy(rgba.get(), rgba.get() + count * 4, out);
    } else if (stbir_resize_uint8(rgba.get(), own_width, own_height, 0, out, width, height, 0, 4) == 0) {
        return fail(error, L"The picture could not be drawn onto the label bitmap.");
    }
    for (std::size_t i = 0; i + 3 < scaled.size(); i += 4) std::swap(scaled[i], scaled[i + 2]);  // RGBA to BGRA
    pixels = std::move(scaled);
    return true;
}

}  // namespace sg
