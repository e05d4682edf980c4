/*
 * Turns a job's paper choice into a size in millimetres and device pixels, and decoded picture
 * bytes into 32-bit RGB words. job_paper leads the paper side: the options go through
 * prepare_devmode, then a custom size, a paper number, the queue's media name or A4 gives the
 * size, in that order. The pixel side builds fresh word buffers, which to_one_bit can then reduce
 * to black and white in place. Nothing here keeps state between calls.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/text.h"
#include "render/backend/posix/pdf_page_printer.h"
#include "render/devmode.h"
#include "render/picture_reduce.h"

namespace sg::pdfprint {
namespace {

constexpr double kMmPerInch = 25.4;

// An entry may be wider than tall: number 4 is number 3 on its side.
struct NumberedPaper {
    int number;
    double width_mm, height_mm;
};
// The paper numbers of the paper table, and a few common ones a raw number may give.
// clang-format off
constexpr NumberedPaper kNumberedPapers[] = {
    {1, 215.9, 279.4},  {2, 215.9, 279.4},  {3, 279.4, 431.8},  {4, 431.8, 279.4},  {5, 215.9, 355.6},
    {6, 139.7, 215.9},  {7, 184.15, 266.7}, {8, 297, 420},      {9, 210, 297},      {10, 210, 297},
    {11, 148, 210},     {12, 250, 354},     {13, 182, 257},     {14, 215.9, 330.2}, {15, 215, 275},
    {20, 104.775, 241.3}, {27, 110, 220},   {28, 162, 229},     {29, 324, 458},     {30, 229, 324},
    {31, 114, 162},     {34, 250, 353},     {47, 220, 220},     {66, 420, 594},     {70, 105, 148},
};
// clang-format on

// "210", "8.5": a positive decimal number without sign or exponent.
std::optional<double> decimal(std::wstring_view s) {
    // Only digits and one dot reach strtod, so it never meets a sign, an exponent or a hex prefix.
    // "5." and ".5" pass, "." fails for want of a digit, and "0" fails the test for a positive
    // value.
    if (s.empty() || s.size() > 16) return std::nullopt;
    bool dot = false, digit = false;
    for (wchar_t c : s) {
        if (c == L'.' && !dot) {
            dot = true;
        } else if (c >= L'0' && c <= L'9') {
            digit = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digit) return std::nullopt;
    const double v = std::strtod(wide_to_utf8(std::wstring(s)).c_str(), nullptr);
    return v > 0 ? std::optional<double>(v) : std::nullopt;
}

}  // namespace

std::optional<PaperSize> paper_number_size(int number) {
    for (const auto& p : kNumberedPapers)
        if (p.number == number) return PaperSize{p.width_mm, p.height_mm};
    return std::nullopt;
}

std::optional<PaperSize> media_size(std::wstring_view media) {
    const std::wstring name = to_lower(trim(std::wstring(media)));
    if (name.empty()) return std::nullopt;
    // Table names are tried first, as a plain name such as "A4" has no size part to parse.
    for (const auto& p : kPaperSizes)
        if (name == to_lower(p.name)) return paper_number_size(p.number);
    // PWG 5101.1: class_name_WxHunit, the size always the last part.
    const std::size_t last = name.rfind(L'_');
    if (last == std::wstring::npos) return std::nullopt;
    // The view is taken over name itself; name.substr would return a temporary string and leave
    // dims dangling.
    std::wstring_view dims = std::wstring_view(name).substr(last + 1);
    double unit = 0;
    if (dims.size() > 2 && dims.substr(dims.size() - 2) == L"mm") {
        unit = 1.0;
    } else if (dims.size() > 2 && dims.substr(dims.size() - 2) == L"in") {
        unit = kMmPerInch;
    } else {
        return std::nullopt;
    }
    dims.remove_suffix(2);
    // The split is at the first x, so a second one lands in the height and decimal refuses it.
    // "8.5x11in" gives 8.5 * 25.4 = 215.9 mm by 279.4 mm.
    const std::size_t x = dims.find(L'x');
    if (x == std::wstring_view::npos) return std::nullopt;
    const auto w = decimal(dims.substr(0, x));
    const auto h = decimal(dims.substr(x + 1));
    if (!w || !h) return std::nullopt;
    return PaperSize{*w * unit, *h * unit};
}

bool job_paper(const RenderOptions& options, std::wstring_view default_media, PaperSize& paper, std::wstring& error) {
    DeviceModeFields fields;
    std::wstring report;
    // On failure the report becomes the job's error and paper is left untouched.
    if (!prepare_devmode(fields, options, &report)) {
        error = report;
        return false;
    }
    constexpr std::uint32_t kCustom = kDmPaperWidth | kDmPaperLength;
    if ((fields.fields & (kCustom | kDmPaperSize)) != 0) {
        std::optional<PaperSize> chosen;
        // A custom size needs both its width and length bits and is given in tenths of a
        // millimetre, so 2100 means 210 mm. With only one of the bits set, the paper number
        // decides.
        if ((fields.fields & kCustom) == kCustom)
            chosen = PaperSize{fields.paper_width / 10.0, fields.paper_length / 10.0};
        else
            chosen = paper_number_size(fields.paper_size);
        if (!chosen) {
            error = L"Unknown paper size: " + trim(options.paper);
            return false;
        }
        paper = *chosen;
    } else if (auto queue_default = media_size(default_media)) {
        // A default media name that can't be read is no error; the job falls through to A4.
        paper = *queue_default;
    } else {
        // Dereferenced without a check, so kNumberedPapers must keep an entry for kPaperA4.
        paper = *paper_number_size(kPaperA4);
    }
    const bool landscape = (fields.fields & kDmOrientation) != 0 && fields.orientation == kOrientLandscape;
    // Swaps only a portrait size, so a paper that is already wide isn't turned back upright.
    if (landscape && paper.width_mm < paper.height_mm) std::swap(paper.width_mm, paper.height_mm);
    return true;
}

int paper_pixels(double mm) {
    // A4's 210 mm gives 2480.3, so 2480 pixels; the floor of 1 keeps a tiny size from becoming an
    // empty page.
    return std::max(1, static_cast<int>(std::lround(mm / kMmPerInch * kDeviceDpi)));
}

std::vector<std::uint32_t> rgba_over_white(const std::uint8_t* rgba, int width, int height) {
    std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t* p = rgba + i * 4;
        const unsigned a = p[3];
        // Adding 127 before the division rounds to nearest: black at alpha 128 gives (0 + 32385 +
        // 127) / 255 = 127. The result can't pass 255, so no channel spills into its neighbour
        // when shifted.
        auto over = [a](unsigned c) { return (c * a + 255u * (255u - a) + 127u) / 255u; };
        out[i] = over(p[0]) << 16 | over(p[1]) << 8 | over(p[2]);
    }
    return out;
}

std::vector<std::uint32_t> rgb_words(const std::uint8_t* rgb, int width, int height, std::ptrdiff_t stride) {
    std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        // Source rows start stride bytes apart, which lets them carry padding; the output rows are
        // packed.
        const std::uint8_t* p = rgb + stride * y;
        std::uint32_t* o = out.data() + static_cast<std::size_t>(width) * y;
        for (int x = 0; x < width; ++x, p += 3) o[x] = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    }
    return out;
}

void to_one_bit(std::vector<std::uint32_t>& pixels) {
    for (std::uint32_t& px : pixels) {
        // Luma 127 turns black and 128 turns white.
        px = luma601((px >> 16) & 0xFF, (px >> 8) & 0xFF, px & 0xFF) < 128 ? 0x000000u : 0xFFFFFFu;
    }
}

}  // namespace sg::pdfprint
