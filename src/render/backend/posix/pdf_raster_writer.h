// A PDF of raster pages written as the pages come: each page one Flate-compressed RGB image,
// compressed before it reaches the writer (on the threads that render the pages), so writing
// a page is only copying its bytes out. The page printer uses it for documents that are all
// raster pages; text and pictures are drawn by cairo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sg::pdfprint {

// B G R A rows (`stride` bytes apart) as the data of a PDF image of 8-bit DeviceRGB samples,
// compressed for /FlateDecode at zlib's fastest level: the bytes only go as far as the
// spooler, and a mostly white page shrinks well even so (a Letter page of text to about 1 MB
// of its 25 MB).
bool deflate_rgb(const char* bgra, std::size_t stride, int width, int height, std::string& out);
// The same as 8-bit DeviceGray samples, Rec. 601 luma: a monochrome page keeps its grey
// levels and is a third of the colour page's bytes.
bool deflate_grey(const char* bgra, std::size_t stride, int width, int height, std::string& out);

// Where a page's image is drawn, in PDF points from the paper's bottom left corner.
struct ImagePlacement {
    double x = 0, y = 0, width = 0, height = 0;
};

class RasterPdfWriter {
public:
    // Takes the document's bytes in order; false stops the writer (every later call fails).
    using Write = std::function<bool(const char* data, std::size_t size)>;
    RasterPdfWriter(Write write, double paper_width_pt, double paper_height_pt);

    // The image object of a `width` x `height` picture from deflate_rgb's data (deflate_grey's
    // with `grey`); 0 when writing failed.
    int add_image(int width, int height, const std::string& flate, bool grey = false);
    // A page showing image object `image` (from add_image, possibly shown on earlier pages).
    bool add_page(int image, const ImagePlacement& at);
    // The page tree, the document's facts and the cross-reference table; the document ends.
    bool finish(const std::string& title, const std::string& creator);

    std::size_t pages() const { return pages_.size(); }

private:
    bool emit(const std::string& text);
    bool emit(const char* data, std::size_t size);
    int begin_object();             // its number; its offset is noted
    void begin_object(int number);  // a number reserved in advance

    Write write_;
    const double width_pt_, height_pt_;
    bool failed_ = false;
    std::uint64_t offset_ = 0;
    std::vector<std::uint64_t> offsets_;  // per object number; [0] unused
    std::vector<int> pages_;              // page object numbers
};

}  // namespace sg::pdfprint
