// The Linux page printer: paper choice, picture resolution and pixels, and whole documents
// handed to an in-memory spooler.
#ifndef _WIN32

#include "render/backend/posix/pdf_page_printer.h"

#include <gtest/gtest.h>

#include <stb_image_write.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>

#include "common/text.h"
#include "render/backend/label_picture.h"
#include "render/backend/page_printer.h"
#include "render/render_engines.h"
#include "render/render_trace.h"
#include "support/fake_spooler.h"
#include "support/pdf_fixtures.h"
#include "support/picture_fixtures.h"

#if defined(__SANITIZE_ADDRESS__)
// Declared here by hand, and only when the build defines __SANITIZE_ADDRESS__. Code that uses the
// hooks must sit behind the same condition, as the heap counters and the reservation test further
// down do.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                        void (*)(const volatile void*));
// The free hook receives nothing but an address, so the size of the block being released has to be
// asked for through this call.
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);
#endif

namespace sg {
namespace {

using namespace pdfprint;
using testing::FakePrinter;
using testing::FakeSpooler;
using testing::SpoolStep;

// The rows fix an order of precedence: the job's paper, then the queue's default, then A4. The two
// sources fail differently: a default that cannot be read falls back to A4 without an error, while
// a job paper that cannot be read refuses the job.
TEST(PdfPaper, JobPaperQueueDefaultOrA4AndOrientation) {
    // The expected width and height are in millimetres, after the orientation has been applied.
    struct Case {
        const wchar_t* paper;
        const wchar_t* orientation;
        const wchar_t* queue_default;
        double width, height;
    };
    // Landscape swaps the sides only when the sheet is taller than wide: A4 turns from 210 x 297
    // into 297 x 210, but 150 x 100 stays as it is. Blanks around a value and the case of its
    // letters do not count, as " a3 " and " Landscape" show.
    const Case cases[] = {
        {L"", L"", L"", 210, 297},                                // nothing said: A4
        {L"", L"", L"na_letter_8.5x11in", 215.9, 279.4},          // the queue's PWG default
        {L"", L"", L"iso_a5_148x210mm", 148, 210},
        {L"", L"", L"Letter", 215.9, 279.4},                      // a paper name as default
        {L"", L"", L"om_weird", 210, 297},                        // unreadable default: A4
        {L" a3 ", L"", L"na_letter_8.5x11in", 297, 420},          // the job's paper wins
        {L"100x150", L"", L"", 100, 150},                         // custom millimetres
        {L"70", L"", L"", 105, 148},                              // a raw paper number (A6)
        {L"A4", L" Landscape", L"", 297, 210},
        {L"", L"landscape", L"na_letter_8.5x11in", 279.4, 215.9},
        {L"150x100", L"landscape", L"", 150, 100},                // already wide
        {L"A4", L"sideways", L"", 210, 297},                      // unknown orientation: as is
    };
    for (const Case& c : cases) {
        RenderOptions o;
        o.paper = c.paper;
        o.orientation = c.orientation;
        PaperSize paper;
        std::wstring error;
        ASSERT_TRUE(job_paper(o, c.queue_default, paper, error)) << wide_to_utf8(c.paper) << " " << wide_to_utf8(error);
        EXPECT_NEAR(paper.width_mm, c.width, 0.01) << wide_to_utf8(c.paper) << "/" << wide_to_utf8(c.queue_default);
        EXPECT_NEAR(paper.height_mm, c.height, 0.01) << wide_to_utf8(c.paper) << "/" << wide_to_utf8(c.queue_default);
    }
    // One unknown name, one custom size with a capital X where the accepted form has a small one,
    // and one paper number that stands for no size. The message has to repeat the job's text
    // exactly as it was given.
    for (const wchar_t* bad : {L"Postcard", L"210X297", L"9999"}) {
        RenderOptions o;
        o.paper = bad;
        PaperSize paper;
        std::wstring error;
        EXPECT_FALSE(job_paper(o, L"", paper, error)) << wide_to_utf8(bad);
        EXPECT_EQ(error, L"Unknown paper size: " + std::wstring(bad));
    }
    // Millimetres become pixels at 300 dpi, rounded to the nearest: 210 / 25.4 * 300 is 2480.3 and
    // gives 2480, 297 / 25.4 * 300 is 3507.9 and gives 3508. Cutting off the fraction would make
    // the second one 3507.
    EXPECT_EQ(paper_pixels(210), 2480);
    EXPECT_EQ(paper_pixels(297), 3508);
    // A media name is turned down when a side is zero, when its unit is not mm, or when a side is
    // negative. Reading the last one as 210 would hide a malformed default.
    EXPECT_FALSE(media_size(L"iso_a4_0x297mm"));
    EXPECT_FALSE(media_size(L"iso_a4_210x297cm"));
    EXPECT_FALSE(media_size(L"iso_a4_-210x297mm"));
}

// Big-endian, as PNG stores its chunk lengths and pHYs values. Each cast keeps the low eight bits
// of the shifted value.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Little-endian, for the BMP headers and for the "II" form of the TIFF block inside Exif.
std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// A 24-bit bottom-up BMP; `ppm` pixels per metre on both axes (0: none).
std::string bmp(int width, int height, std::uint32_t ppm, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // BMP rows are padded to a multiple of four bytes. A width of 2 needs 6 bytes, and (6 + 3) &
    // ~3 makes that 8; a width of 60 needs 180 and gets no padding.
    const int stride = (width * 3 + 3) & ~3;
    std::string body;
    for (int y = 0; y < height; ++y) {
        std::string row;
        for (int x = 0; x < width; ++x) row += {static_cast<char>(b), static_cast<char>(g), static_cast<char>(r)};
        row.resize(static_cast<std::size_t>(stride), '\0');
        body += row;
    }
    // The pixels start at byte 54, after a 14-byte file header and the 40-byte info header. The
    // file size counts both, so it has to be computed after the body is built.
    std::string out = "BM" + le32(static_cast<std::uint32_t>(54 + body.size())) + le32(0) + le32(54);
    out += le32(40) + le32(static_cast<std::uint32_t>(width)) + le32(static_cast<std::uint32_t>(height));
    // One plane and 24 bits per pixel as two 16-bit fields, no compression, the size of the body,
    // then the resolution for x and y.
    out += std::string{1, 0, 24, 0} + le32(0) + le32(static_cast<std::uint32_t>(body.size())) + le32(ppm) + le32(ppm) +
           le32(0) + le32(0);
    return out + body;
}

TEST(PdfPicture, DeclaredResolutionOfPngJpegAndBmp) {
    // The checksum fields hold zeros, or are left out altogether, so these cases pass only while
    // declared_resolution reads chunks without verifying their checksums.
    const std::string png_head = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + std::string(13, '\0') + be32(0);
    // pHYs counts pixels per metre when its unit byte is 1: 11811 * 0.0254 is 300 dpi and 5906 *
    // 0.0254 is about 150. Different values for the axes show up a swap of x and y.
    const std::string phys = be32(9) + "pHYs" + be32(11811) + be32(5906) + std::string(1, '\1') + be32(0);
    const std::string idat = be32(0) + "IDAT" + be32(0);
    // The start marker and the whole JFIF segment take exactly 20 bytes: 13 up to the version, one
    // for the unit, four for the densities and two for the empty thumbnail. The cases that join
    // JFIF and Exif cut at 20 for that reason, so a change of length here must be carried over to
    // them.
    auto jfif = [](char units, std::uint16_t dx, std::uint16_t dy) {
        return std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\0\x01\x01", 13) + units +
               std::string{static_cast<char>(dx >> 8), static_cast<char>(dx), static_cast<char>(dy >> 8),
                           static_cast<char>(dy), 0, 0} +
               "\xFF\xDA";
    };
    // An Exif block: X and Y resolution as rationals, the unit (2 inch, 3 cm).
    auto exif = [](std::uint32_t x, std::uint32_t y, char unit) {
        // The offsets 50 and 58 follow from the layout: 8 bytes of header, 2 for the entry count,
        // three entries of 12 and 4 for the next-directory link make 50, where the x rational
        // begins; it takes 8 bytes, so y begins at 58. Adding an entry moves both.
        std::string tiff = "II" + std::string("\x2A\0", 2) + le32(8) + std::string("\x03\0", 2);
        tiff += std::string("\x1A\x01\x05\0", 4) + le32(1) + le32(50);
        tiff += std::string("\x1B\x01\x05\0", 4) + le32(1) + le32(58);
        tiff += std::string("\x28\x01\x03\0", 4) + le32(1) + std::string{unit, 0, 0, 0};
        tiff += le32(0) + le32(x) + le32(1) + le32(y) + le32(1);
        // A JPEG segment length includes its own two bytes, and the "Exif" marker with its two
        // zeros adds six, hence 8 more than the TIFF block.
        const std::size_t length = tiff.size() + 8;
        return std::string("\xFF\xD8\xFF\xE1", 4) +
               std::string{static_cast<char>(length >> 8), static_cast<char>(length)} + std::string("Exif\0\0", 6) +
               tiff + "\xFF\xDA";
    };
    struct Case {
        const char* what;
        std::string file;
        float x, y;
    };
    // Zero by zero means that no resolution was declared. Densities per centimetre are multiplied
    // by 2.54, so 118 becomes 299.72 and not 300. In the joined files substr(2) drops the second
    // start marker. The Exif block cut at 40 bytes ends inside its second entry although its
    // length field still promises 74 bytes, so reading has to stop at the real end of the data.
    const Case cases[] = {
        {"PNG 300 x 150 dpi", png_head + phys + idat, 300, 150},
        {"PNG pHYs after the data counts not", png_head + idat + phys, 0, 0},
        {"PNG without pHYs", png_head + idat, 0, 0},
        {"PNG pHYs without unit", png_head + be32(9) + "pHYs" + be32(11811) + be32(11811) + std::string(1, '\0'), 0, 0},
        {"JPEG dots per inch", jfif('\1', 300, 200), 300, 200},
        {"JPEG dots per cm", jfif('\2', 118, 118), 299.72f, 299.72f},
        {"JPEG aspect only", jfif('\0', 1, 1), 0, 0},
        {"JPEG Exif per inch", exif(300, 150, 2), 300, 150},
        {"JPEG Exif per cm", exif(118, 118, 3), 299.72f, 299.72f},
        {"JPEG JFIF aspect, then Exif", jfif('\0', 1, 1).substr(0, 20) + exif(72, 72, 2).substr(2), 72, 72},
        {"JPEG JFIF density wins over Exif", jfif('\1', 200, 200).substr(0, 20) + exif(72, 72, 2).substr(2), 200,
         200},
        {"JPEG Exif cut short", exif(300, 300, 2).substr(0, 40) + "\xFF\xDA", 0, 0},
        {"BMP 3780 per metre", bmp(2, 2, 3780, 0, 0, 0), 96.01f, 96.01f},
        {"BMP without", bmp(2, 2, 0, 0, 0, 0), 0, 0},
        {"truncated PNG", std::string("\x89PNG\r\n\x1a\n", 8) + be32(1000) + "pHYs", 0, 0},
        {"not a picture", "GIF89a", 0, 0},
    };
    for (const Case& c : cases) {
        const Resolution r = declared_resolution(c.file);
        EXPECT_NEAR(r.x, c.x, 0.05) << c.what;
        EXPECT_NEAR(r.y, c.y, 0.05) << c.what;
    }
}

TEST(PdfPicture, TransparencyGoesOverWhiteAndOneBitSplitsAtMidGrey) {
    // Four pixels: opaque red, fully transparent black, half-transparent red and an opaque dark
    // colour. For the third, green and blue become 255 * (255 - 128) / 255 = 127, which is 0x7F,
    // while red stays at 255.
    const std::uint8_t rgba[] = {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 128, 10, 20, 30, 255};
    const auto px = rgba_over_white(rgba, 2, 2);
    EXPECT_EQ(px, (std::vector<std::uint32_t>{0xFF0000, 0xFFFFFF, 0xFF7F7F, 0x0A141E}));
    // The split lies between 0x7F and 0x80. Pure blue and pure green have the same plain average
    // of 85, yet one turns black and the other white, so the brightness must be weighted by
    // channel: roughly 29 for blue and 150 for green.
    std::vector<std::uint32_t> grey = {0x7F7F7F, 0x808080, 0x0000FF, 0x00FF00, 0xFFFFFF};
    to_one_bit(grey);
    EXPECT_EQ(grey, (std::vector<std::uint32_t>{0x000000, 0xFFFFFF, 0x000000, 0xFFFFFF, 0xFFFFFF}));
}

// Document checks on the PDF bytes: its pages and their media box.
int pdf_pages(const std::string& pdf) {
    // "/Type /Page" is also the beginning of "/Type /Pages", the type of a page tree node, so
    // those matches are compared again with the longer text and left out of the count.
    int pages = 0;
    for (std::size_t at = pdf.find("/Type /Page"); at != std::string::npos; at = pdf.find("/Type /Page", at + 1))
        if (pdf.compare(at, 12, "/Type /Pages") != 0) ++pages;
    return pages;
}

RenderPage text_page(const std::wstring& text) {
    RenderPage p;
    p.text = text;
    return p;
}
// The bytes are a whole encoded file that the printer has to decode. A page of ready pixels sets
// is_raster, its sides and pixels instead.
RenderPage picture_page(std::string bytes) {
    RenderPage p;
    p.is_image = true;
    p.image_bytes = std::move(bytes);
    return p;
}

// Each test gets a fresh spooler, but within one test its documents pile up in the order they were
// started. Indexes such as documents()[1] therefore depend on the number of prints before them.
class PdfPrintTest : public ::testing::Test {
protected:
    void SetUp() override { spooler.add_printer(L"Q"); }
    GdiRenderResult print(const std::vector<RenderPage>& pages, const RenderOptions& options = {}) {
        return print_pages_gdi(pages, L"Q", options, &spooler, trace);
    }
    FakeSpooler spooler;
    RenderTrace trace;
};

TEST_F(PdfPrintTest, OnePdfDocumentHoldsEveryPage) {
    RenderPage raster;
    raster.is_image = raster.is_raster = true;
    raster.width = 30;
    raster.height = 20;
    raster.pixels.assign(30 * 20 * 4, '\x40');
    // Between "x" and "y" these 400 line breaks make 401 lines, which must all take up room and
    // spill onto at least one more page. The two breaks at the end of the first text must not add
    // a page.
    const std::wstring blank_lines(400, L'\n');  // dropped at the end of a text only
    const GdiRenderResult r = print({text_page(L"Hello\n\u4E2D\u6587\u6D4B\u8BD5\n\n"), text_page(L""),
                                     picture_page(bmp(60, 40, 11811, 0, 0, 255)), raster,
                                     text_page(L"x" + blank_lines + L"y")});
    ASSERT_TRUE(r.ok) << wide_to_utf8(r.error);
    // 1 + 1 blank + 1 picture + 1 raster + the 401 lines of the last text over two or more.
    const auto docs = spooler.documents();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].name, L"Spoolgate Render Job");
    EXPECT_EQ(docs[0].data_type, L"application/pdf");
    EXPECT_TRUE(docs[0].ended);
    EXPECT_EQ(docs[0].bytes.rfind("%PDF-", 0), 0u);
    EXPECT_EQ(pdf_pages(docs[0].bytes), r.pages);
    EXPECT_GE(r.pages, 6);
    // The page box comes from whole pixels, not from millimetres: 2480 * 72 / 300 is 595.2 and
    // 3508 * 72 / 300 is 841.92.
    EXPECT_NE(docs[0].bytes.find("/MediaBox [ 0 0 595.2 841.92 ]"), std::string::npos)
        << "A4 at 300 dpi in points";
    EXPECT_EQ(spooler.open_queues(), 0);
}

TEST_F(PdfPrintTest, TextPreparedBesideJobsPrintsNothingOfItsOwn) {
    const std::vector<RenderPage> job = {text_page(L"Hello \u4E2D\u6587\n" + std::wstring(200, L'\n') + L"end")};
    const GdiRenderResult alone = print(job);
    ASSERT_TRUE(alone.ok) << wide_to_utf8(alone.error);
    // Preparation runs on another thread while the same job prints a second time. The first run,
    // made alone, supplies the page count to compare with.
    std::thread preparing([] {
        for (int i = 0; i < 3; ++i) prepare_text_pages();
    });
    const GdiRenderResult beside = print(job);
    // The thread has to be joined before the next ASSERT: a failing ASSERT returns from the test,
    // and destroying a thread that is still joinable ends the process.
    preparing.join();
    prepare_text_pages();
    ASSERT_TRUE(beside.ok) << wide_to_utf8(beside.error);
    EXPECT_EQ(beside.pages, alone.pages);
    const auto docs = spooler.documents();
    ASSERT_EQ(docs.size(), 2u);  // the two jobs' documents, no other
    EXPECT_EQ(pdf_pages(docs[1].bytes), alone.pages);
    EXPECT_EQ(spooler.open_queues(), 0);
}

TEST_F(PdfPrintTest, PaperFromTheQueueAndCopiesFromTheJob) {
    FakePrinter letter;
    letter.info.default_media = L"na_letter_8.5x11in";
    // This queue counts copies itself, so the document carries one page and a copy count of 3. On
    // queue Q, which does not, the count stays at 1 and the pages are written out: two pages times
    // three copies gives 6, and the result's page count includes the repeats.
    letter.counts_copies = true;
    spooler.add_printer(L"L", letter);
    RenderOptions o;
    o.copies = 3;
    GdiRenderResult r = print_pages_gdi({text_page(L"one")}, L"L", o, &spooler, trace);
    ASSERT_TRUE(r.ok) << wide_to_utf8(r.error);
    auto docs = spooler.documents();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].copies, 3);
    EXPECT_EQ(pdf_pages(docs[0].bytes), 1);
    EXPECT_NE(docs[0].bytes.find("/MediaBox [ 0 0 612 792 ]"), std::string::npos);
    // A spooler without a copy count gets the pages repeated.
    r = print({text_page(L"one"), text_page(L"two")}, o);
    ASSERT_TRUE(r.ok) << wide_to_utf8(r.error);
    docs = spooler.documents();
    EXPECT_EQ(docs[1].copies, 1);
    EXPECT_EQ(pdf_pages(docs[1].bytes), 6);
    EXPECT_EQ(r.pages, 6);
    o.copies = 1;
    o.paper = L"A5";
    o.orientation = L"landscape";
    ASSERT_TRUE(print({text_page(L"wide")}, o).ok);
    // A5 turned sideways is 210 x 148 mm, or 2480 x 1748 pixels at 300 dpi, which is 595.2 x
    // 419.52 points.
    EXPECT_NE(spooler.documents()[2].bytes.find("/MediaBox [ 0 0 595.2 419.52 ]"), std::string::npos);
}

// A PDF page rasterised as the pipeline does, printed and read back at the same resolution:
// monochrome keeps grey levels (a 60 % grey bar, a red box as its luma), colour keeps the
// colours, on the all-raster road and on the drawn road beside a text page.
TEST_F(PdfPrintTest, MonochromeRasterPagesKeepTheirGreyLevels) {
    std::vector<PdfRasterPage> in;
    std::wstring error;
    // The page is rasterised at 300 dpi, the resolution the printer works at, and the queue's
    // paper has the same size. Its pixels thus land one to one on the sheet, and single pixels can
    // be compared afterwards.
    ASSERT_TRUE(rasterise_pdf(testing::pdf_of_pages({"0.6 g 72 500 300 50 re f 1 0 0 rg 72 300 100 100 re f"}), 300,
                              in, &error))
        << wide_to_utf8(error);
    ASSERT_EQ(in.size(), 1u);
    RenderPage raster;
    raster.is_image = raster.is_raster = true;
    raster.width = in[0].width;
    raster.height = in[0].height;
    raster.pixels = in[0].pixels;
    FakePrinter letter;
    letter.info.default_media = L"na_letter_8.5x11in";
    spooler.add_printer(L"L", letter);

    // B G R of a pixel, each within 3 of the expected value.
    const auto near = [](const PdfRasterPage& p, int x, int y, int b, int g, int r) {
        // Four bytes per pixel with blue first, and rows without padding. The cast to unsigned
        // matters because char may be signed, and 153 or 255 would then read as negative numbers.
        const auto* px = reinterpret_cast<const unsigned char*>(p.pixels.data()) +
                         (static_cast<std::size_t>(y) * p.width + x) * 4;
        const int want[3] = {b, g, r};
        for (int c = 0; c < 3; ++c)
            if (std::abs(px[c] - want[c]) > 3)
                return ::testing::AssertionFailure() << "(" << x << ", " << y << ") channel " << c << " is "
                                                     << int(px[c]) << ", not " << want[c];
        return ::testing::AssertionSuccess();
    };
    const struct {
        const char* name;
        bool with_text;
        bool monochrome;
    } cases[] = {{"raster, monochrome", false, true}, {"raster, colour", false, false},
                 {"beside text, monochrome", true, true}, {"beside text, colour", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RenderOptions o;
        o.monochrome = c.monochrome;
        std::vector<RenderPage> pages = {raster};
        if (c.with_text) pages.push_back(text_page(L"text"));
        // Documents of earlier cases stay in the spooler, so the count before printing is the
        // index of the document this case adds.
        const std::size_t before = spooler.documents().size();
        const GdiRenderResult r = print_pages_gdi(pages, L"L", o, &spooler, trace);
        ASSERT_TRUE(r.ok) << wide_to_utf8(r.error);
        const std::string pdf = spooler.documents().at(before).bytes;
        if (!c.with_text) {
            EXPECT_EQ(pdf.find("/DeviceGray") != std::string::npos, c.monochrome) << "one grey sample per pixel";
        }
        std::vector<PdfRasterPage> out;
        ASSERT_TRUE(rasterise_pdf(pdf, 300, out, &error)) << wide_to_utf8(error);
        ASSERT_EQ(out.size(), pages.size());
        ASSERT_EQ(out[0].width, 2550);
        ASSERT_EQ(out[0].height, 3300);
        // The bar: 72-372 x 242-292 points from the top; the box: 72-172 x 392-492.
        EXPECT_TRUE(near(out[0], 900, 1110, 153, 153, 153));
        if (c.monochrome)
            EXPECT_TRUE(near(out[0], 508, 1840, 76, 76, 76));
        else
            EXPECT_TRUE(near(out[0], 508, 1840, 0, 0, 255));
        EXPECT_TRUE(near(out[0], 200, 200, 255, 255, 255));
    }
}

TEST_F(PdfPrintTest, RepeatedCopiesStopBeforeTheirBytesPassTheBound) {
    std::vector<std::wstring> lines;
    RenderTrace traced([&](const std::wstring& l) { lines.push_back(l); });
    RenderPage raster;
    raster.is_image = raster.is_raster = true;
    raster.width = 200;
    raster.height = 200;
    for (int i = 0; i < 200 * 200; ++i) raster.pixels += std::string{char(i), char(i >> 3), char(i >> 6), '\xFF'};
    RenderOptions o;
    // A single copy under the regular limit is printed first, to learn how many bytes one document
    // takes. The limit for the repeated copies is derived from that size, not fixed.
    GdiRenderResult r = print_pages_pdf({raster}, L"Q", o, &spooler, traced, kCopyBytesLimit);
    ASSERT_TRUE(r.ok) << wide_to_utf8(r.error);
    const std::size_t one = spooler.documents()[0].bytes.size();

    o.copies = 50;
    // Room for six whole documents when fifty copies are asked for, so the limit must take effect.
    // The job still succeeds, with fewer copies, and since it has one page r.pages is also the
    // number of copies printed.
    const std::uint64_t limit = 6 * one;
    r = print_pages_pdf({raster}, L"Q", o, &spooler, traced, limit);
    ASSERT_TRUE(r.ok) << wide_to_utf8(r.error);
    const std::string pdf = spooler.documents()[1].bytes;
    EXPECT_GE(r.pages, 2);
    EXPECT_LE(r.pages, 6);
    EXPECT_EQ(pdf_pages(pdf), r.pages);
    EXPECT_LE(pdf.size(), limit + one) << "one copy is " << one << " bytes";
    bool said = false;
    // Only the beginning of the trace line is compared, because the bytes per copy that follow it
    // depend on the encoded size.
    for (const auto& l : lines)
        said = said || starts_with(l, format_message(L"Copies for Q were limited to %d of 50: each copy adds about ",
                                                     static_cast<int>(r.pages)));
    EXPECT_TRUE(said) << "no line about the copies";
}

TEST_F(PdfPrintTest, FailuresLeaveNoDocument) {
    RenderOptions o;
    struct Case {
        const char* what;
        std::vector<RenderPage> pages;
        RenderOptions options;
        std::wstring error;
    };
    RenderOptions no_font;
    no_font.font = L"Spoolgate No Such Family";
    RenderOptions postcard;
    postcard.paper = L"Postcard";
    RenderOptions huge;  // two lines to an A4 page
    huge.fontsize = 200;
    std::vector<RenderPage> over_bound(kMaxJobPages, text_page(L"page"));
    over_bound.push_back(text_page(L"one too many"));
    // Ten by ten pixels of four bytes need 400 bytes and only 10 are given, so the size has to be
    // checked before the pixels are read.
    RenderPage bad_raster;
    bad_raster.is_image = bad_raster.is_raster = true;
    bad_raster.width = 10;
    bad_raster.height = 10;
    bad_raster.pixels.assign(10, '\0');
    // These failures come to light only after the document was started. The text of 5001 lines, at
    // two lines a page, would need 2501 pages.
    const Case cases[] = {
        {"damaged second picture",
         {text_page(L"first"), picture_page(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, '\0'))},
         o,
         L"The image payload could not be decoded for rendering."},
        {"short raster", {bad_raster}, o, L"The image payload could not be decoded for rendering."},
        {"damaged TIFF", {picture_page(std::string("II*\0\x08\0\0\0", 8) + std::string(64, '\xFF'))}, o,
         L"The image payload could not be decoded for rendering."},
        {"font not installed", {text_page(L"hello")}, no_font, L"The text payload could not be rendered."},
        // Past the page bound nothing prints, however the pages come.
        {"one text of too many lines", {text_page(std::wstring(5000, L'\n') + L"x")}, huge, too_many_pages_text()},
        {"too many texts", over_bound, o, too_many_pages_text()},
    };
    // Counts the documents that were started. Each case must add exactly one, closed but not
    // ended, so the spooler has nothing complete to print.
    std::size_t started = 0;
    for (const Case& c : cases) {
        const GdiRenderResult r = print(c.pages, c.options);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        const auto docs = spooler.documents();
        ASSERT_EQ(docs.size(), ++started) << c.what;
        EXPECT_FALSE(docs.back().ended) << c.what;
        EXPECT_TRUE(docs.back().closed) << c.what;
    }
    // Refused before a document starts.
    EXPECT_EQ(print({text_page(L"x")}, postcard).error, L"Unknown paper size: Postcard");
    // An unknown queue, an empty job and an empty printer name, like the unknown paper above, are
    // refused before a document exists. The count of documents compared below must not have moved.
    EXPECT_EQ(print_pages_gdi({text_page(L"x")}, L"Nope", o, &spooler, trace).error,
              L"OpenPrinter failed: The printer name is invalid.");
    EXPECT_EQ(print({}, o).error, L"The render job contained no pages.");
    EXPECT_EQ(print_pages_gdi({text_page(L"x")}, L"", o, &spooler, trace).error,
              L"No printer was selected for the render job.");
    EXPECT_EQ(spooler.documents().size(), started);
    spooler.fail_at(SpoolStep::StartDocument, L"disk full");
    EXPECT_EQ(print({text_page(L"x")}).error, L"StartDoc failed: disk full");
    spooler.fail_at(SpoolStep::Write, L"queue gone", 1000);
    const GdiRenderResult r = print({text_page(L"x")});
    EXPECT_EQ(r.error, L"The spooler did not take the rendered document: queue gone");
    EXPECT_FALSE(spooler.documents().back().ended);
    // The last case has to get past its writes to reach the failing end of the document, so the
    // write failure set above is taken back with a count of 0.
    spooler.fail_at(SpoolStep::Write, L"", 0);
    spooler.fail_at(SpoolStep::EndDocument, L"rejected");
    EXPECT_EQ(print({text_page(L"x")}).error, L"The spooler did not take the rendered document: rejected");
    EXPECT_EQ(spooler.open_queues(), 0);
}

TEST_F(PdfPrintTest, PartialWritesStillDeliverTheWholeDocument) {
    // With at most 7 bytes taken at a time, the printer has to go on from where the last write
    // stopped. The header at offset 0 and the end marker show that both ends of the document
    // arrived.
    spooler.limit_write(7);
    ASSERT_TRUE(print({text_page(L"partial writes")}).ok);
    const std::string pdf = spooler.documents()[0].bytes;
    EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
    EXPECT_NE(pdf.find("%%EOF"), std::string::npos);
}

#if defined(__SANITIZE_ADDRESS__)
// The heap's high-water mark over a stretch of code, from the sanitizer's allocator.
std::atomic<bool> g_counting{false};
// Signed, because a block allocated before counting began may be freed during it, which can take
// the balance below zero.
std::atomic<long long> g_held{0};
std::atomic<long long> g_peak{0};

// fetch_add returns the old balance, so the size is added again to get the new one. A failed
// exchange reloads peak, and the loop ends once this balance is stored or another thread has
// recorded a higher one. The hook runs inside the allocator, so it must not allocate memory
// itself.
void on_malloc(const volatile void*, std::size_t size) {
    if (!g_counting.load(std::memory_order_relaxed)) return;
    const long long now = g_held.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}
void on_free(const volatile void* p) {
    if (g_counting.load(std::memory_order_relaxed) && p != nullptr)
        g_held.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(p)));
}

bool install_heap_hooks() {
    // A static local installs the hooks once per process, however often a peak is measured. They
    // stay in place afterwards and g_counting switches them on and off.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    return installed;
}

template <typename F>
std::uint64_t heap_peak_of(F&& run) {
    // The hooks come first, then the counters are cleared, and only then does counting start. The
    // result is the growth above the starting point, and it includes allocations by other threads
    // during the run. Calls must not be nested, since they share the counters.
    EXPECT_TRUE(install_heap_hooks());
    g_held = 0;
    g_peak = 0;
    g_counting = true;
    run();
    g_counting = false;
    return static_cast<std::uint64_t>(g_peak.load());
}
#endif

// A baseline JPEG of a gradient, written by the stb encoder.
std::string make_jpeg(int width, int height) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 7 / 3);
    std::string out;
    // The encoder hands over its output piece by piece, so the callback appends. It captures
    // nothing, as it must convert to a plain function pointer, and reaches the string through the
    // context argument.
    stbi_write_jpg_to_func([](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
    }, &out, width, height, 3, rgb.data(), 90);
    return out;
}

// What the budget reserves for a picture covers what printing it really holds: every
// decoded buffer, 16-bit samples and interlacing included. Measured against the same
// format at 1 x 1, so the document's own fixed costs are left out.
TEST_F(PdfPrintTest, PrintingAPictureHoldsNoMoreThanItsReservation) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the heap is measured through the address sanitizer's allocator";
#else
    using testing::make_png;
    struct Case {
        const char* what;
        std::string small, large;
    };
    const Case cases[] = {
        {"PNG RGBA", make_png(1, 1, 6, 8), make_png(600, 500, 6, 8)},
        {"PNG 16-bit RGB", make_png(1, 1, 2, 16), make_png(600, 500, 2, 16)},
        {"PNG 16-bit grey and alpha, Adam7", make_png(1, 1, 4, 16, true), make_png(600, 500, 4, 16, true)},
        {"PNG palette", make_png(1, 1, 3, 8), make_png(600, 500, 3, 8)},
        {"TIFF", testing::make_tiff(1, 1), testing::make_tiff(600, 500)},
        {"BMP", testing::make_bmp(1, 1), testing::make_bmp(600, 500)},
        {"GIF", testing::make_gif(1, 1), testing::make_gif(600, 500)},
        {"JPEG", make_jpeg(1, 1), make_jpeg(600, 500)},
    };
    RenderOptions actual_size;  // drawn at its own pixels: no reduction to a smaller copy
    actual_size.fit = false;
    for (const Case& c : cases) {
        std::uint64_t need = 0;
        std::wstring error;
        ASSERT_TRUE(picture_decode_bytes(c.large, need, &error)) << c.what << ": " << wide_to_utf8(error);
        GdiRenderResult small_result, large_result;
        // The pages, with their copies of the file bytes, are built before counting starts, so
        // only what printing allocates is measured.
        const std::vector<RenderPage> small_pages = {picture_page(c.small)}, large_pages = {picture_page(c.large)};
        const std::uint64_t base = heap_peak_of([&] { small_result = print(small_pages, actual_size); });
        const std::uint64_t peak = heap_peak_of([&] { large_result = print(large_pages, actual_size); });
        ASSERT_TRUE(small_result.ok && large_result.ok) << c.what << ": " << wide_to_utf8(large_result.error);
        // The subtraction stops at zero: both values are unsigned, and a base above the peak would
        // otherwise wrap round to a huge number and fail the comparison.
        EXPECT_LE(peak - std::min(peak, base), need) << c.what << ": held " << peak << " bytes, " << base
                                                     << " for 1 x 1, reserved " << need;
    }
#endif
}

// The 1 x 1 PNG whose data unpacks to megabytes is refused with its reason, no document
// is printed, and nothing near its unpacked size is allocated.
TEST_F(PdfPrintTest, APngBombIsRefusedBeforeDecoding) {
    // The single RGBA pixel needs 5 bytes of unpacked data, a filter byte and four samples, but
    // the stream unpacks to 64 MiB. The 8 MiB bound on the heap below is an eighth of that, so
    // unpacking the whole stream into memory would exceed it.
    const std::string bomb = testing::make_png(1, 1, 6, 8, false, 64u << 20);
    GdiRenderResult r;
    auto print_bomb = [&] { r = print({picture_page(bomb)}); };
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(heap_peak_of(print_bomb), 8u << 20);
#else
    print_bomb();
#endif
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error,
              L"The picture's compressed data unpacks to more than its 1 x 1 pixels need; it was not decoded.");
    // Holds whether the refusal came before a document was started or after; the first branch
    // keeps back() from being called on an empty list.
    EXPECT_FALSE(spooler.documents().empty() ? false : spooler.documents().back().ended);
}

}  // namespace
}  // namespace sg

#endif
