// The Linux page printer's plain parts: which paper a job prints on and how a decoded
// picture becomes page pixels (the picture decoder says what resolution a file declares).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/render_options.h"
#include "platform/spooler.h"
#include "render/backend/posix/picture_decoder.h"
#include "render/page_document.h"

namespace sg {
class RenderTrace;
}

namespace sg::pdfprint {

// The device the layout works in: a PDF page measured in pixels of this resolution.
inline constexpr int kDeviceDpi = 300;
// Where the printable area starts on every side: 1/6 inch, within the unprintable border of
// common office printers.
inline constexpr int kDeviceOffset = kDeviceDpi / 6;

struct PaperSize {
    double width_mm = 0, height_mm = 0;
};

// A Windows paper number's size (the numbers the paper names and raw values select).
std::optional<PaperSize> paper_number_size(int number);

// A spooler's media name: PWG self-describing ("iso_a4_210x297mm", "na_letter_8.5x11in",
// "custom_foo_100x150mm") or a paper name of the paper table ("A4", "letter").
std::optional<PaperSize> media_size(std::wstring_view media);

// The paper of one job: the job's paper, else the queue's default media, else A4; turned
// to landscape when asked. False with "Unknown paper size: <value>" for a paper the job
// names that is neither a known name, a custom size nor a known paper number.
bool job_paper(const RenderOptions& options, std::wstring_view default_media, PaperSize& paper,
               std::wstring& error);

// The page in device pixels.
int paper_pixels(double mm);

// What the copies of one document may write together when the spooler cannot count
// copies and they are printed as repeated pages.
inline constexpr std::uint64_t kCopyBytesLimit = std::uint64_t{1} << 30;

// print_pages_gdi with its bound on repeated copies given: the copies stop, with a line
// that says so, before one more would pass `copy_bytes_limit` (at least one is printed).
GdiRenderResult print_pages_pdf(const std::vector<RenderPage>& pages, const std::wstring& printer_name,
                                const RenderOptions& options, spool::Spooler* spooler, RenderTrace& trace,
                                std::uint64_t copy_bytes_limit);
// The same for pages printed as they are made; each repeated copy runs the stream again.
GdiRenderResult print_pages_pdf(PageStream& pages, const std::wstring& printer_name, const RenderOptions& options,
                                spool::Spooler* spooler, RenderTrace& trace, std::uint64_t copy_bytes_limit);

// Pixels as cairo's 24-bit RGB format holds them (one 32-bit word 0x00RRGGBB per pixel,
// rows `width` words apart), from rows of R G B A bytes composited over white.
std::vector<std::uint32_t> rgba_over_white(const std::uint8_t* rgba, int width, int height);
// The same from rows of R G B bytes.
std::vector<std::uint32_t> rgb_words(const std::uint8_t* rgb, int width, int height, std::ptrdiff_t stride);
// Every pixel black or white: Rec. 601 luma against mid grey, as the Windows path does.
void to_one_bit(std::vector<std::uint32_t>& pixels);

}  // namespace sg::pdfprint
