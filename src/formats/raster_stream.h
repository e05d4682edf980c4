// Reading the two page raster formats that driverless clients send: PWG raster ("RaS2")
// and Apple raster ("UNIRAST"). Both are a stream of pages, each a header and run-length
// compressed lines. Every header is checked before anything is allocated for its page, and
// pages are read one at a time, so a caller holds one page, never the document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sg {

enum class RasterStreamFormat { PwgRaster, AppleRaster };

// The colour spaces read, as their samples are stored.
enum class RasterColorSpace {
    SGray,     // 0 black .. max white
    Black,     // 0 white .. max black (ink)
    SRgb,
    AdobeRgb,  // read as sRGB: the printers take device RGB either way
    Cmyk,      // ink amounts, converted to RGB without a profile
};

struct RasterPageHeader {
    std::uint32_t width = 0, height = 0;  // pixels
    std::uint32_t x_dpi = 0, y_dpi = 0;
    int bits_per_color = 0;               // 1, 8 or 16
    int colors = 0;                       // samples per pixel as stored: 1, 3 or 4
    std::uint32_t bytes_per_line = 0;     // as stored
    RasterColorSpace color_space = RasterColorSpace::SGray;
    bool duplex = false, tumble = false;  // tumble: bound on the short edge
    std::uint32_t total_pages = 0;        // as the page header declares (0: not said)

    // Samples per decoded pixel: 1 (8-bit gray) or 3 (8-bit R, G, B).
    int decoded_channels() const { return colors == 1 ? 1 : 3; }
    std::uint64_t pixels() const { return std::uint64_t{width} * height; }
    std::uint64_t decoded_bytes() const { return pixels() * static_cast<unsigned>(decoded_channels()); }
};

struct RasterStreamLimits {
    std::uint64_t max_page_pixels = 64ull * 1024 * 1024;  // a Letter page at 600 dpi fits twice
    unsigned max_pages = 1000;
    std::uint32_t min_dpi = 72, max_dpi = 1200;
};

// A decoded page: 8-bit gray or 8-bit RGB samples, rows top-down, no padding.
struct RasterStreamPage {
    RasterPageHeader header;
    std::string samples;  // header.decoded_bytes() bytes
};

// The format the bytes start like, by their signature alone; false for neither.
bool raster_stream_format_of(std::string_view bytes, RasterStreamFormat& format);

class RasterStreamReader {
public:
    enum class Next { Page, End, Error };

    // `bytes` must outlive the reader.
    RasterStreamReader(std::string_view bytes, const RasterStreamLimits& limits = {});

    // The next page's header, read and checked, without decoding it: Page, End after the last
    // page, or Error with `error` set (then every later call is Error too).
    Next next_page(RasterPageHeader& header, std::wstring* error);
    // The page whose header next_page gave, decoded into `out` (its buffer reused). Runs or
    // line repeats past the line or the page, and data cut short, are errors.
    bool read_page(std::string& out, std::wstring* error) { return decode_page(&out, error); }
    // The same page read past, checked as read_page checks it, without decoding its samples.
    bool skip_page(std::wstring* error) { return decode_page(nullptr, error); }

    RasterStreamFormat format() const { return format_; }
    unsigned pages_read() const { return pages_; }

private:
    bool fail(std::wstring* error, std::wstring text);
    bool decode_page(std::string* out, std::wstring* error);
    bool read_file_header(std::wstring* error);
    bool read_pwg_header(RasterPageHeader& h, std::wstring* error);
    bool read_urf_header(RasterPageHeader& h, std::wstring* error);
    bool check_header(const RasterPageHeader& h, std::wstring* error);

    std::string_view bytes_;
    RasterStreamLimits limits_;
    RasterStreamFormat format_ = RasterStreamFormat::PwgRaster;
    std::size_t pos_ = 0;
    bool started_ = false, failed_ = false, header_pending_ = false;
    std::uint32_t declared_pages_ = 0;  // Apple raster's file header (0: read to the end)
    unsigned pages_ = 0;
    RasterPageHeader current_;
    std::string line_;  // one stored line
};

// What a printer that prints through this reader advertises: the resolutions it takes
// (the pages are drawn at 300 dpi; 600 dpi is averaged down) and its type keywords.
struct RasterDocumentSupport {
    std::vector<std::uint32_t> resolutions;            // dpi, both axes alike
    std::vector<std::string> pwg_types;                // pwg-raster-document-type-supported
    std::vector<std::string> urf;                      // urf-supported
    std::string pwg_sheet_back;                        // pwg-raster-document-sheet-back
};
RasterDocumentSupport raster_document_support(bool color, bool duplex);

}  // namespace sg
