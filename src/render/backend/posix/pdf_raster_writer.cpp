/*
 * Compresses BGRA rows into flate samples and writes a PDF made of pictures, front to back,
 * through a write callback. A picture goes through deflate_rgb or deflate_grey, then add_image,
 * whose object number add_page places on a page. The writer's methods share the running byte
 * offset, the table of object offsets and a failure flag that stops further writing once set.
 * finish must come last, since it writes the page tree, catalog and info objects and then the
 * cross-reference table that locates every object.
 */
#include "render/backend/posix/pdf_raster_writer.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "render/picture_reduce.h"

namespace sg::pdfprint {
namespace {

// These numbers are fixed up front so that a page can name its parent before the page tree is
// written.
constexpr int kCatalog = 1;
constexpr int kPageTree = 2;
constexpr int kInfo = 3;
constexpr int kFirstFree = 4;

// A number as PDF writes it: no exponent, no locale.
std::string number(double v) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 3);
    std::string text(buffer, r.ptr);
    // Trailing zeros are cut only after a dot, so 841.890 becomes 841.89 and 100.000 becomes 100,
    // not 1.
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    // A tiny negative value rounds to -0.000 and is trimmed to "-0".
    return text == "-0" ? "0" : text;
}

// A text string of the document's facts: printable ASCII, with PDF's escapes.
std::string pdf_text(const std::string& s) {
    std::string out = "(";
    for (unsigned char c : s) {
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        // Bytes outside printable ASCII are dropped, so each byte of a multi-byte UTF-8 character
        // disappears.
        if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
    }
    return out + ")";
}

// B G R A rows as `channels` bytes per pixel (3: R G B, 1: luma), compressed.
bool deflate_samples(const char* bgra, std::size_t stride, int width, int height, int channels, std::string& out) {
    out.clear();
    if (width <= 0 || height <= 0) return false;
    z_stream z{};
    if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) return false;
    const std::size_t row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    // Several rows at a time: fewer calls into zlib.
    const int rows_per_chunk = std::max(1, static_cast<int>((256 * 1024) / row_bytes));
    // A chunk is whole rows within 256 KiB, or a single row if that is larger: at 2480 RGB pixels
    // a row takes 7440 bytes, so 35 rows fit.
    std::vector<unsigned char> rgb(row_bytes * static_cast<std::size_t>(rows_per_chunk));
    std::size_t used = 0;
    // A first guess of a sixteenth of the raw size; the loop below doubles it when it fills up.
    out.resize(std::max<std::size_t>(64 * 1024, row_bytes * static_cast<std::size_t>(height) / 16));
    bool ok = true;
    for (int y = 0; y < height && ok;) {
        const int rows = std::min(rows_per_chunk, height - y);
        unsigned char* o = rgb.data();
        for (int r = 0; r < rows; ++r) {
            const auto* in = reinterpret_cast<const unsigned char*>(bgra + stride * static_cast<std::size_t>(y + r));
            if (channels == 1) {
                for (int x = 0; x < width; ++x, in += 4) *o++ = luma601(in[2], in[1], in[0]);
                continue;
            }
            for (int x = 0; x < width; ++x, in += 4, o += 3) {
                o[0] = in[2];
                o[1] = in[1];
                o[2] = in[0];
            }
        }
        y += rows;
        z.next_in = rgb.data();
        z.avail_in = static_cast<uInt>(row_bytes * static_cast<std::size_t>(rows));
        // y has already moved past this chunk, so only the last chunk asks zlib to finish the
        // stream.
        const int flush = y >= height ? Z_FINISH : Z_NO_FLUSH;
        for (;;) {
            if (used == out.size()) out.resize(out.size() * 2);
            z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
            // zlib counts output space in a uInt, so one call is offered at most 1 GiB of a larger
            // buffer.
            z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - used, 1u << 30));
            const uInt before = z.avail_out;
            const int status = deflate(&z, flush);
            used += before - z.avail_out;
            if (status == Z_STREAM_END) break;
            // Z_BUF_ERROR only means that no progress was possible, which the next turn cures with
            // more output space.
            if (status != Z_OK && status != Z_BUF_ERROR) {
                ok = false;
                break;
            }
            // Input is used up, but zlib may still hold output; later calls collect it, and the
            // last chunk loops until Z_STREAM_END.
            if (flush == Z_NO_FLUSH && z.avail_in == 0) break;
        }
    }
    deflateEnd(&z);
    // A failed run leaves out empty rather than holding a cut-off stream.
    out.resize(ok ? used : 0);
    out.shrink_to_fit();  // the page waits in this form: only its bytes are held
    return ok;
}

}  // namespace

bool deflate_rgb(const char* bgra, std::size_t stride, int width, int height, std::string& out) {
    return deflate_samples(bgra, stride, width, height, 3, out);
}

bool deflate_grey(const char* bgra, std::size_t stride, int width, int height, std::string& out) {
    return deflate_samples(bgra, stride, width, height, 1, out);
}

// offsets_ is indexed by object number: slot 0 is the free entry PDF requires, and slots 1 to 3
// wait for finish. The first object taken with begin_object() is therefore 4.
RasterPdfWriter::RasterPdfWriter(Write write, double paper_width_pt, double paper_height_pt)
    : write_(std::move(write)), width_pt_(paper_width_pt), height_pt_(paper_height_pt), offsets_(kFirstFree, 0) {
    // The binary comment marks the file as binary for programs that look.
    emit(std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"));
}

bool RasterPdfWriter::emit(const char* data, std::size_t size) {
    // A failure is sticky: nothing more reaches write_, so callers may make several emits and test
    // only the last result.
    if (failed_) return false;
    if (size > 0 && !write_(data, size)) failed_ = true;
    offset_ += size;
    return !failed_;
}

bool RasterPdfWriter::emit(const std::string& text) {
    return emit(text.data(), text.size());
}

int RasterPdfWriter::begin_object() {
    const int n = static_cast<int>(offsets_.size());
    // The offset has to be noted before the header is emitted, because the table must point at the
    // object's first byte.
    offsets_.push_back(offset_);
    emit(std::to_string(n) + " 0 obj\n");
    return n;
}

// Fills the slot of a reserved number instead of taking a new one.
void RasterPdfWriter::begin_object(int number) {
    offsets_[static_cast<std::size_t>(number)] = offset_;
    emit(std::to_string(number) + " 0 obj\n");
}

// grey must match how flate was made: deflate_grey yields one byte per pixel, deflate_rgb three.
// Returns the object number, or 0 on failure, which no image can have since numbering starts at 4.
int RasterPdfWriter::add_image(int width, int height, const std::string& flate, bool grey) {
    const int n = begin_object();
    emit("<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " + std::to_string(height) +
         (grey ? " /ColorSpace /DeviceGray" : " /ColorSpace /DeviceRGB") +
         " /BitsPerComponent 8 /Interpolate true /Filter /FlateDecode /Length " +
         std::to_string(flate.size()) + " >>\nstream\n");
    emit(flate.data(), flate.size());
    // The newline before endstream is not part of the Length given above.
    return emit("\nendstream\nendobj\n") ? n : 0;
}

bool RasterPdfWriter::add_page(int image, const ImagePlacement& at) {
    // PDF draws an image in a unit square, so the matrix scales it to the placement's width and
    // height and moves its lower left corner to x, y, in points.
    const std::string content = "q\n" + number(at.width) + " 0 0 " + number(at.height) + " " + number(at.x) + " " +
                                number(at.y) + " cm\n/Im0 Do\nQ\n";
    const int contents = begin_object();
    emit("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream\nendobj\n");
    const int page = begin_object();
    emit("<< /Type /Page /Parent " + std::to_string(kPageTree) + " 0 R /MediaBox [0 0 " + number(width_pt_) + " " +
         number(height_pt_) + "] /Resources << /XObject << /Im0 " + std::to_string(image) + " 0 R >> >> /Contents " +
         std::to_string(contents) + " 0 R >>\nendobj\n");
    // Pages appear in the order of the add_page calls, as finish lists pages_ in sequence.
    pages_.push_back(page);
    return !failed_;
}

bool RasterPdfWriter::finish(const std::string& title, const std::string& creator) {
    begin_object(kPageTree);
    std::string kids;
    for (int p : pages_) kids += std::to_string(p) + " 0 R ";
    emit("<< /Type /Pages /Kids [ " + kids + "] /Count " + std::to_string(pages_.size()) + " >>\nendobj\n");
    begin_object(kCatalog);
    emit("<< /Type /Catalog /Pages " + std::to_string(kPageTree) + " 0 R >>\nendobj\n");
    begin_object(kInfo);
    emit("<< /Title " + pdf_text(title) + " /Creator " + pdf_text(creator) + " /Producer " + pdf_text(creator) +
         " >>\nendobj\n");
    // Taken after the last object and before the table is emitted, since startxref must give the
    // table's own offset.
    const std::uint64_t xref = offset_;
    std::string table = "xref\n0 " + std::to_string(offsets_.size()) + "\n0000000000 65535 f \n";
    char entry[32];
    for (std::size_t n = 1; n < offsets_.size(); ++n) {
        // Each entry must be exactly 20 bytes, as readers seek by multiplying: 10 digits, a space,
        // 5 digits, a space, the letter, then a space and newline.
        std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(offsets_[n]));
        table += entry;
    }
    table += "trailer\n<< /Size " + std::to_string(offsets_.size()) + " /Root " + std::to_string(kCatalog) +
             " 0 R /Info " + std::to_string(kInfo) + " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return emit(table);
}

}  // namespace sg::pdfprint
