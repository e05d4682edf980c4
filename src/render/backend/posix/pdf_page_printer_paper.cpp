#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/text.h"
#include "render/backend/posix/pdf_page_printer.h"
#include "render/devmode.h"

namespace sg::pdfprint {
namespace {

constexpr double kMmPerInch = 25.4;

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

// XResolution and YResolution of an Exif block's first image directory (a TIFF structure).
Resolution exif_resolution(std::string_view t) {
    Resolution r;
    if (t.size() < 8 || (t.substr(0, 2) != "II" && t.substr(0, 2) != "MM")) return r;
    const bool little = t[0] == 'I';
    auto u8 = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(t[i])); };
    auto u16 = [&](std::size_t i) { return little ? u8(i) | u8(i + 1) << 8 : u8(i) << 8 | u8(i + 1); };
    auto u32 = [&](std::size_t i) { return little ? u16(i) | u16(i + 2) << 16 : u16(i) << 16 | u16(i + 2); };
    const std::size_t ifd = u32(4);
    if (ifd > t.size() - 2) return r;
    const std::size_t count = u16(ifd);
    double x = 0, y = 0, per_inch = 1.0;
    for (std::size_t i = 0; i < count && ifd + 2 + (i + 1) * 12 <= t.size(); ++i) {
        const std::size_t e = ifd + 2 + i * 12;
        const std::uint32_t tag = u16(e), type = u16(e + 2);
        if ((tag == 0x011A || tag == 0x011B) && type == 5) {  // RATIONAL, stored at an offset
            const std::size_t at = u32(e + 8);
            if (at > t.size() - 8 || u32(at + 4) == 0) continue;
            (tag == 0x011A ? x : y) = static_cast<double>(u32(at)) / u32(at + 4);
        } else if (tag == 0x0128 && type == 3) {
            const std::uint32_t unit = u16(e + 8);
            per_inch = unit == 3 ? 2.54 : (unit == 2 ? 1.0 : 0.0);
        }
    }
    r.x = static_cast<float>(x * per_inch);
    r.y = static_cast<float>(y * per_inch);
    return r;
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
    for (const auto& p : kPaperSizes)
        if (name == to_lower(p.name)) return paper_number_size(p.number);
    // PWG 5101.1: class_name_WxHunit, the size always the last part.
    const std::size_t last = name.rfind(L'_');
    if (last == std::wstring::npos) return std::nullopt;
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
    if (!prepare_devmode(fields, options, &report)) {
        error = report;
        return false;
    }
    constexpr std::uint32_t kCustom = kDmPaperWidth | kDmPaperLength;
    if ((fields.fields & (kCustom | kDmPaperSize)) != 0) {
        std::optional<PaperSize> chosen;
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
        paper = *queue_default;
    } else {
        paper = *paper_number_size(kPaperA4);
    }
    const bool landscape = (fields.fields & kDmOrientation) != 0 && fields.orientation == kOrientLandscape;
    if (landscape && paper.width_mm < paper.height_mm) std::swap(paper.width_mm, paper.height_mm);
    return true;
}

int paper_pixels(double mm) {
    return std::max(1, static_cast<int>(std::lround(mm / kMmPerInch * kDeviceDpi)));
}

Resolution declared_resolution(std::string_view f) {
    auto u8 = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(f[i])); };
    auto be16 = [&](std::size_t i) { return u8(i) << 8 | u8(i + 1); };
    auto be32 = [&](std::size_t i) { return be16(i) << 16 | be16(i + 2); };
    auto le32 = [&](std::size_t i) { return u8(i) | u8(i + 1) << 8 | u8(i + 2) << 16 | u8(i + 3) << 24; };
    Resolution r;
    if (f.size() >= 8 && f.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
        // Chunks until the first image data; pHYs must come before it.
        for (std::size_t at = 8; at + 8 <= f.size();) {
            const std::size_t length = be32(at);
            const std::string_view type = f.substr(at + 4, 4);
            if (type == "IDAT" || type == "IEND" || length > f.size() - at - 8) break;
            if (type == "pHYs" && length == 9 && u8(at + 16) == 1) {
                r.x = static_cast<float>(be32(at + 8) * 0.0254);
                r.y = static_cast<float>(be32(at + 12) * 0.0254);
                break;
            }
            at += 12 + length;
        }
    } else if (f.size() >= 4 && u8(0) == 0xFF && u8(1) == 0xD8) {
        // Markers up to the first frame; JFIF's APP0 gives the density, else Exif's APP1.
        Resolution exif;
        for (std::size_t at = 2; at + 4 <= f.size() && u8(at) == 0xFF;) {
            const unsigned marker = u8(at + 1);
            const std::size_t length = be16(at + 2);
            if (marker == 0xDA || (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                                   marker != 0xCC))
                break;
            if (marker == 0xE0 && length >= 14 && at + 2 + length <= f.size() && f.substr(at + 4, 5) == std::string_view("JFIF\0", 5)) {
                const unsigned units = u8(at + 11);
                const float dx = static_cast<float>(be16(at + 12)), dy = static_cast<float>(be16(at + 14));
                if (units == 1) r = {dx, dy};
                else if (units == 2) r = {dx * 2.54f, dy * 2.54f};
                if (units == 1 || units == 2) break;
            }
            if (marker == 0xE1 && length >= 16 && at + 2 + length <= f.size() &&
                f.substr(at + 4, 6) == std::string_view("Exif\0\0", 6))
                exif = exif_resolution(f.substr(at + 10, length - 8));
            at += 2 + length;
        }
        if (r.x <= 0 && r.y <= 0) r = exif;
    } else if (f.size() >= 54 && f[0] == 'B' && f[1] == 'M' && le32(14) >= 40) {
        const auto ppm_x = static_cast<std::int32_t>(le32(38)), ppm_y = static_cast<std::int32_t>(le32(42));
        if (ppm_x > 0) r.x = static_cast<float>(ppm_x * 0.0254);
        if (ppm_y > 0) r.y = static_cast<float>(ppm_y * 0.0254);
    }
    return r;
}

std::vector<std::uint32_t> rgba_over_white(const std::uint8_t* rgba, int width, int height) {
    std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t* p = rgba + i * 4;
        const unsigned a = p[3];
        auto over = [a](unsigned c) { return (c * a + 255u * (255u - a) + 127u) / 255u; };
        out[i] = over(p[0]) << 16 | over(p[1]) << 8 | over(p[2]);
    }
    return out;
}

std::vector<std::uint32_t> rgb_words(const std::uint8_t* rgb, int width, int height, std::ptrdiff_t stride) {
    std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* p = rgb + stride * y;
        std::uint32_t* o = out.data() + static_cast<std::size_t>(width) * y;
        for (int x = 0; x < width; ++x, p += 3) o[x] = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    }
    return out;
}

void to_one_bit(std::vector<std::uint32_t>& pixels) {
    for (std::uint32_t& px : pixels) {
        const unsigned luma = (((px >> 16) & 0xFF) * 299u + ((px >> 8) & 0xFF) * 587u + (px & 0xFF) * 114u) / 1000u;
        px = luma < 128 ? 0x000000u : 0xFFFFFFu;
    }
}

}  // namespace sg::pdfprint
