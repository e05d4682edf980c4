/*
 * Reads PWG and Apple raster documents page by page, and lists what the program announces for
 * them. next_page parses and checks a header, then decode_page must consume that page's data
 * before next_page is called again, since only walking the runs shows where the next header
 * starts. The two share the read position, the accepted header and a flag that a page is pending.
 * The first failure is kept, and every later call fails too. Headers are held against the limits
 * before decode_page sizes a buffer from them.
 */
#include "formats/raster_stream.h"

#include <algorithm>
#include <cstring>

namespace sg {
namespace {

constexpr std::string_view kPwgSync{"RaS2", 4};
constexpr std::string_view kUrfSync{"UNIRAST\0", 8};
// Both sizes are checked in next_page before a header is parsed, which covers the fixed offsets
// read below: up to byte 455 for PWG and byte 23 for Apple raster.
constexpr std::size_t kPwgHeaderBytes = 1796;
constexpr std::size_t kUrfHeaderBytes = 32;

// Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would not fit a
// signed int. Example: 00 00 02 58 gives 600. The caller guarantees four bytes.
std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

int colors_of(RasterColorSpace cs) {
    switch (cs) {
        case RasterColorSpace::SGray:
        case RasterColorSpace::Black: return 1;
        case RasterColorSpace::Cmyk: return 4;
        default: return 3;
    }
}

std::wstring num(std::uint64_t v) { return std::to_wstring(v); }

// One stored line (big-endian samples) as 8-bit gray or RGB.
void convert_line(const RasterPageHeader& h, const unsigned char* in, unsigned char* out) {
    const std::uint32_t w = h.width;
    if (h.bits_per_color == 1) {  // gray or black only
        // A set bit means ink in the black space but white in the gray one, hence the comparison
        // of the two flags below.
        const bool ink = h.color_space == RasterColorSpace::Black;
        for (std::uint32_t x = 0; x < w; ++x) {
            // The leftmost pixel is the highest bit: pixel 10 is in byte 1, shifted right by 5.
            const bool set = (in[x >> 3] >> (7 - (x & 7))) & 1;
            out[x] = (set != ink) ? 255 : 0;
        }
        return;
    }
    // Samples are big-endian, so stepping by two lands on the high byte of each 16-bit sample; the
    // low byte is dropped.
    const int step = h.bits_per_color / 8;  // the high byte of a 16-bit sample
    auto sample = [&](std::uint32_t i) { return in[static_cast<std::size_t>(i) * step]; };
    switch (h.color_space) {
        case RasterColorSpace::SGray:
            for (std::uint32_t x = 0; x < w; ++x) out[x] = sample(x);
            break;
        case RasterColorSpace::Black:
            // Black counts ink, so 255 has to come out as 0.
            for (std::uint32_t x = 0; x < w; ++x) out[x] = static_cast<unsigned char>(255 - sample(x));
            break;
        case RasterColorSpace::Cmyk:
            for (std::uint32_t x = 0; x < w; ++x) {
                const int k = sample(x * 4 + 3);
                // Black is added to each ink and the sum capped before inverting: cyan 100 with
                // black 50 gives red 105, cyan 200 with black 100 gives 0.
                for (int c = 0; c < 3; ++c)
                    out[x * 3 + c] = static_cast<unsigned char>(255 - std::min(255, sample(x * 4 + c) + k));
            }
            break;
        // Both RGB spaces are copied as they are; Adobe RGB values are not converted to sRGB.
        default:
            for (std::uint32_t i = 0; i < w * 3; ++i) out[i] = sample(i);
            break;
    }
}

}  // namespace

bool raster_stream_format_of(std::string_view bytes, RasterStreamFormat& format) {
    // substr shortens itself at the end of the data, so input shorter than the signature simply
    // compares unequal. format is written only on a match.
    if (bytes.substr(0, kPwgSync.size()) == kPwgSync) {
        format = RasterStreamFormat::PwgRaster;
        return true;
    }
    if (bytes.substr(0, kUrfSync.size()) == kUrfSync) {
        format = RasterStreamFormat::AppleRaster;
        return true;
    }
    return false;
}

RasterStreamReader::RasterStreamReader(std::string_view bytes, const RasterStreamLimits& limits)
    : bytes_(bytes), limits_(limits) {}

// Returns false in every case so that callers can return it directly. Sets the flag that makes
// next_page and decode_page refuse from then on; error may be null.
bool RasterStreamReader::fail(std::wstring* error, std::wstring text) {
    failed_ = true;
    if (error) *error = std::move(text);
    return false;
}

bool RasterStreamReader::read_file_header(std::wstring* error) {
    started_ = true;
    if (!raster_stream_format_of(bytes_, format_)) return fail(error, L"The raster document has no PWG or Apple raster signature.");
    if (format_ == RasterStreamFormat::PwgRaster) {
        // This format has no page count in front: the first page header follows the four signature
        // bytes.
        pos_ = kPwgSync.size();
        return true;
    }
    if (bytes_.size() < kUrfSync.size() + 4) return fail(error, L"The Apple raster document is cut short in its file header.");
    // Zero is accepted and makes next_page read until the data ends.
    declared_pages_ = be32(reinterpret_cast<const unsigned char*>(bytes_.data()) + kUrfSync.size());
    if (declared_pages_ > limits_.max_pages)
        return fail(error, L"The Apple raster document declares " + num(declared_pages_) + L" pages, more than " +
                               num(limits_.max_pages) + L".");
    pos_ = kUrfSync.size() + 4;
    return true;
}

// Needs kPwgHeaderBytes from pos_ on, which next_page has checked. pos_ is not moved here;
// next_page does that once the header has also passed check_header.
bool RasterStreamReader::read_pwg_header(RasterPageHeader& h, std::wstring* error) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data()) + pos_;
    h = {};
    h.duplex = be32(p + 272) != 0;
    // Tumble has a meaning only for two-sided pages, so it is ignored without duplex.
    h.tumble = h.duplex && be32(p + 368) != 0;
    h.x_dpi = be32(p + 276);
    h.y_dpi = be32(p + 280);
    h.width = be32(p + 372);
    h.height = be32(p + 376);
    const std::uint32_t bpc = be32(p + 384), bpp = be32(p + 388), order = be32(p + 396);
    const std::uint32_t space = be32(p + 400), colors = be32(p + 420);
    h.bytes_per_line = be32(p + 392);
    h.total_pages = be32(p + 452);
    switch (space) {
        case 18: h.color_space = RasterColorSpace::SGray; break;
        case 3: h.color_space = RasterColorSpace::Black; break;
        case 1:
        case 19: h.color_space = RasterColorSpace::SRgb; break;
        case 20: h.color_space = RasterColorSpace::AdobeRgb; break;
        case 6: h.color_space = RasterColorSpace::Cmyk; break;
        default: return fail(error, L"The PWG raster page uses colour space " + num(space) + L", which is not supported.");
    }
    // Runs repeat whole pixels and convert_line expects a pixel's samples side by side, so planes
    // or bands could not be decoded.
    if (order != 0) return fail(error, L"The PWG raster page is not in chunky colour order.");
    h.colors = colors_of(h.color_space);
    if (colors != static_cast<std::uint32_t>(h.colors))
        return fail(error, L"The PWG raster page declares " + num(colors) + L" colours for its colour space.");
    // One-bit samples are limited to single-colour spaces because convert_line writes one output
    // byte per pixel for them.
    const bool one_bit_ok = h.colors == 1;
    if (!(bpc == 8 || bpc == 16 || (bpc == 1 && one_bit_ok)))
        return fail(error, L"The PWG raster page uses " + num(bpc) + L" bits per colour, which is not supported.");
    h.bits_per_color = static_cast<int>(bpc);
    // Both factors are already limited, so the product cannot overflow. decode_page derives the
    // length of a run unit from the same two values.
    if (bpp != bpc * colors) return fail(error, L"The PWG raster page's bits per pixel do not match its colours.");
    return true;
}

bool RasterStreamReader::read_urf_header(RasterPageHeader& h, std::wstring* error) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data()) + pos_;
    h = {};
    const int bpp = p[0];
    switch (p[1]) {
        case 0:
        case 4: h.color_space = RasterColorSpace::SGray; break;
        case 1:
        case 5: h.color_space = RasterColorSpace::SRgb; break;
        case 3: h.color_space = RasterColorSpace::AdobeRgb; break;
        case 6: h.color_space = RasterColorSpace::Cmyk; break;
        default:
            return fail(error, L"The Apple raster page uses colour space " + num(p[1]) + L", which is not supported.");
    }
    h.colors = colors_of(h.color_space);
    // Only 8 or 16 bits per sample pass, so sRGB allows 24 or 48 bits per pixel; there is no
    // one-bit form here.
    if (bpp != h.colors * 8 && bpp != h.colors * 16)
        return fail(error, L"The Apple raster page uses " + num(static_cast<unsigned>(bpp)) +
                               L" bits per pixel for its colour space, which is not supported.");
    h.bits_per_color = bpp / h.colors;
    // Value 2 is duplex with tumble, 3 duplex without it; other values are taken as one-sided.
    h.duplex = p[2] == 2 || p[2] == 3;
    h.tumble = p[2] == 2;
    h.width = be32(p + 12);
    h.height = be32(p + 16);
    h.x_dpi = h.y_dpi = be32(p + 20);
    // The header has no line length, so it is computed, in 64 bits and capped. A wrapped 32-bit
    // product could look like a valid short line.
    h.bytes_per_line = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        0xffffffffu, std::uint64_t{h.width} * static_cast<unsigned>(bpp) / 8));
    return true;
}

bool RasterStreamReader::check_header(const RasterPageHeader& h, std::wstring* error) {
    // Checked for both formats before any size is used. Without it, a page of height zero would
    // decode to nothing and still count as a page.
    if (h.width == 0 || h.height == 0) return fail(error, L"The raster page has no pixels.");
    if (h.x_dpi < limits_.min_dpi || h.x_dpi > limits_.max_dpi || h.y_dpi < limits_.min_dpi || h.y_dpi > limits_.max_dpi)
        return fail(error, L"The raster page's resolution " + num(h.x_dpi) + L"x" + num(h.y_dpi) + L" dpi is outside " +
                               num(limits_.min_dpi) + L"-" + num(limits_.max_dpi) + L" dpi.");
    if (h.pixels() > limits_.max_page_pixels)
        return fail(error, L"The raster page of " + num(h.width) + L"x" + num(h.height) + L" pixels is larger than " +
                               num(limits_.max_page_pixels) + L" pixels.");
    // Rounded up to whole bytes: 2550 one-bit pixels need 319. The match must be exact, because
    // convert_line reads by width from a line buffer sized by bytes_per_line.
    const std::uint64_t bits = std::uint64_t{h.width} * static_cast<unsigned>(h.bits_per_color * h.colors);
    if (h.bytes_per_line != (bits + 7) / 8)
        return fail(error, L"The raster page's bytes per line do not match its width.");
    if (h.total_pages > limits_.max_pages)
        return fail(error, L"The raster document declares " + num(h.total_pages) + L" pages, more than " +
                               num(limits_.max_pages) + L".");
    return true;
}

RasterStreamReader::Next RasterStreamReader::next_page(RasterPageHeader& header, std::wstring* error) {
    if (failed_) {
        if (error) *error = L"The raster document could not be read.";
        return Next::Error;
    }
    // Also reached when next_page is called twice in a row. A caller that does not want the pixels
    // still calls decode_page, with a null out.
    if (header_pending_) {  // the previous page was not read: its data cannot be skipped
        fail(error, L"The raster page was not read before the next.");
        return Next::Error;
    }
    if (!started_ && !read_file_header(error)) return Next::Error;
    const bool urf = format_ == RasterStreamFormat::AppleRaster;
    // With a declared count, an Apple raster document ends after that many pages and bytes behind
    // them are ignored. Otherwise it ends exactly at the end of the data, so stray bytes there are
    // taken for another header.
    if (urf && declared_pages_ != 0 ? pages_ == declared_pages_ : pos_ == bytes_.size()) {
        if (pages_ == 0) {
            fail(error, L"The raster document contains no pages.");
            return Next::Error;
        }
        return Next::End;
    }
    // Comes after the end test, so a document of exactly max_pages pages still ends normally.
    if (pages_ >= limits_.max_pages) {
        fail(error, L"The raster document has more than " + num(limits_.max_pages) + L" pages.");
        return Next::Error;
    }
    const std::size_t need = urf ? kUrfHeaderBytes : kPwgHeaderBytes;
    if (bytes_.size() - pos_ < need) {
        fail(error, L"The raster document is cut short in the header of page " + num(pages_ + 1) + L".");
        return Next::Error;
    }
    RasterPageHeader h;
    // The header must parse before it is checked. The failing call has already set the message,
    // which only gets the page number in front.
    if (!(urf ? read_urf_header(h, error) : read_pwg_header(h, error)) || !check_header(h, error)) {
        if (error) *error = L"Page " + num(pages_ + 1) + L": " + *error;
        return Next::Error;
    }
    pos_ += need;
    // decode_page works from this copy, so changes the caller makes to its header have no effect
    // on decoding.
    current_ = h;
    header = h;
    header_pending_ = true;
    return Next::Page;
}

// With a null out the runs are still walked and checked, which moves pos_ to the next header
// without storing pixels. After a failure, out may hold a partly filled page.
bool RasterStreamReader::decode_page(std::string* out, std::wstring* error) {
    if (failed_ || !header_pending_) return fail(error, L"No raster page header was read.");
    header_pending_ = false;
    const RasterPageHeader& h = current_;
    const std::wstring where = L"Page " + num(pages_ + 1) + L": ";
    // The unit of a run: one pixel, or one byte of 1-bit pixels.
    const std::size_t unit = std::max(1, h.bits_per_color * h.colors / 8);
    const std::size_t units = h.bytes_per_line / unit;
    const std::size_t out_row = std::size_t{h.width} * static_cast<unsigned>(h.decoded_channels());
    // Fill of a 128 run: paper white, whichever way the colour space counts.
    const bool ink = h.color_space == RasterColorSpace::Black || h.color_space == RasterColorSpace::Cmyk;
    const char white = ink ? '\0' : '\xff';
    if (out) {
        out->resize(static_cast<std::size_t>(h.decoded_bytes()));
        line_.resize(h.bytes_per_line);
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes_.data());
    const std::size_t size = bytes_.size();
    auto cut = [&] { return fail(error, where + L"the raster data is cut short."); };
    std::uint32_t y = 0;
    while (y < h.height) {
        if (pos_ >= size) return cut();
        // The stored byte is one less than the number of equal lines: 0 means one line, 255 means
        // 256.
        const std::uint32_t repeat = data[pos_++] + 1u;
        if (repeat > h.height - y) return fail(error, where + L"a line repeat runs past the end of the page.");
        std::size_t x = 0;  // in units
        while (x < units) {
            if (pos_ >= size) return cut();
            const unsigned code = data[pos_++];
            // Fills the rest of the line and takes no further bytes from the data.
            if (code == 128) {
                if (out) std::memset(line_.data() + x * unit, white, (units - x) * unit);
                x = units;
            } else if (code < 128) {
                // Codes 0 to 127 repeat a single stored unit 1 to 128 times, so only one unit is
                // consumed whatever the count.
                const std::size_t n = code + 1u;
                if (n > units - x) return fail(error, where + L"a pixel run runs past the end of the line.");
                if (size - pos_ < unit) return cut();
                if (out)
                    for (std::size_t i = 0; i < n; ++i) std::memcpy(line_.data() + (x + i) * unit, data + pos_, unit);
                pos_ += unit;
                x += n;
            } else {
                // Codes 129 to 255 are followed by 128 down to 2 different units: 254 copies
                // three.
                const std::size_t n = 257u - code;
                if (n > units - x) return fail(error, where + L"a pixel run runs past the end of the line.");
                if ((size - pos_) / unit < n) return cut();
                if (out) std::memcpy(line_.data() + x * unit, data + pos_, n * unit);
                pos_ += n * unit;
                x += n;
            }
        }
        // The line is converted once and the finished row copied for its repeats. The check on
        // repeat above keeps these copies inside the page.
        if (out) {
            auto* row = reinterpret_cast<unsigned char*>(out->data()) + std::size_t{y} * out_row;
            convert_line(h, reinterpret_cast<const unsigned char*>(line_.data()), row);
            for (std::uint32_t r = 1; r < repeat; ++r) std::memcpy(row + std::size_t{r} * out_row, row, out_row);
        }
        y += repeat;
    }
    // Counted only when the whole page was read; until then messages use pages_ + 1 as the page's
    // number.
    ++pages_;
    return true;
}

RasterDocumentSupport raster_document_support(bool color, bool duplex) {
    RasterDocumentSupport s;
    s.resolutions = {300, 600};
    // Every type read is listed for PWG raster; Apple raster names the common ones.
    s.pwg_types = {"black_1", "sgray_8", "sgray_16"};
    s.urf = {"V1.4", "CP1", "W8"};
    if (color) {
        s.pwg_types.insert(s.pwg_types.end(), {"srgb_8", "srgb_16", "adobe-rgb_8", "adobe-rgb_16", "cmyk_8", "cmyk_16"});
        s.urf.push_back("SRGB24");
    }
    if (duplex) s.urf.push_back("DM1");
    // Gives the same range as the resolutions set above in Apple raster's own form, so the two
    // have to change together.
    s.urf.push_back("RS300-600");
    // Back sides arrive as they are to be printed: the driver turns them.
    s.pwg_sheet_back = "normal";
    return s;
}

}  // namespace sg
