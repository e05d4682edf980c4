#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "platform/engine_process.h"
#include "platform/fs.h"
#include "render/render_engines.h"
#include "support/temp_dir.h"

namespace sg {
namespace {

#ifndef _WIN32
// A PDF with one page per entry: its size in points and a black square 100 points in
// from the bottom left corner when `mark` is set. Offsets in the table are exact.
struct PdfPage {
    int width;
    int height;
    bool mark;
};

std::string make_pdf(const std::vector<PdfPage>& pages) {
    std::vector<std::string> objects;
    std::string kids;
    const int first_page = 3;
    for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(first_page + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const std::string content = pages[i].mark ? "0 g 100 100 144 144 re f" : "";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(pages[i].width) + " " +
                          std::to_string(pages[i].height) + "] /Contents " + std::to_string(first_page + 2 * i + 1) +
                          " 0 R /Resources << >> >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

std::string pixel(const PdfRasterPage& p, int x, int y) {
    return p.pixels.substr((static_cast<std::size_t>(y) * p.width + x) * 4, 4);
}

TEST(RasterisePdf, PagesAtThreeHundredDpiOverWhite) {
    std::vector<PdfRasterPage> pages;
    std::wstring error;
    ASSERT_TRUE(rasterise_pdf(make_pdf({{612, 792, true}, {612, 792, false}}), 300, pages, &error))
        << wide_to_utf8(error);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].width, 2550);
    EXPECT_EQ(pages[0].height, 3300);
    ASSERT_EQ(pages[0].pixels.size(), 2550u * 3300 * 4);
    const std::string black("\0\0\0\xFF", 4), white("\xFF\xFF\xFF\xFF", 4);
    // (100 + 72) points from the bottom left is 716 px right and 3300 - 716 down.
    EXPECT_EQ(pixel(pages[0], 716, 3300 - 716), black);
    EXPECT_EQ(pixel(pages[0], 500, 3300 - 500), black);
    EXPECT_EQ(pixel(pages[0], 400, 3300 - 400), white);  // 96 points: outside
    EXPECT_EQ(pixel(pages[0], 300, 300), white);
    EXPECT_EQ(pixel(pages[1], 716, 3300 - 716), white);

    ASSERT_TRUE(rasterise_pdf(make_pdf({{612, 792, true}}), 0, pages, &error));  // below 1: 300 dpi
    EXPECT_EQ(pages[0].width, 2550);
    ASSERT_TRUE(rasterise_pdf(make_pdf({{10000, 100, false}}), 72, pages, &error));
    EXPECT_EQ(pages[0].width, 10000);
    ASSERT_TRUE(rasterise_pdf(make_pdf({{10000, 100, false}}), 150, pages, &error));
    EXPECT_EQ(pages[0].width, 20000);  // the side cap
    EXPECT_EQ(pages[0].height, 208);
}

TEST(RasterisePdf, RefusalsNamePagesAndLeaveNothing) {
    std::vector<PdfRasterPage> pages;
    std::wstring error;
    EXPECT_FALSE(rasterise_pdf(make_pdf({{612, 792, true}, {2000, 2000, false}}), 300, pages, &error));
    EXPECT_EQ(error,
              L"Page 2 is too large to rasterise at the requested resolution. Print at a lower resolution or "
              L"use a printer whose driver supports the PDF directly.");
    EXPECT_TRUE(pages.empty());
    EXPECT_FALSE(rasterise_pdf("", 300, pages, &error));
    EXPECT_EQ(error, L"The PDF job carried no data.");
    EXPECT_FALSE(rasterise_pdf("%PDF-1.4\nnot really", 300, pages, &error));
    EXPECT_EQ(error, L"The PDF document could not be opened. It may be damaged or password protected.");

    // Three Letter pages against a bound of two: fails at page 3, nothing kept.
    EXPECT_FALSE(rasterise_pdf(make_pdf({{612, 792, true}, {612, 792, true}, {612, 792, true}}), 300, pages, &error,
                               2ull * 2550 * 3300 * 4));
    EXPECT_NE(error.find(L"at page 3 of 3"), std::wstring::npos) << wide_to_utf8(error);
    EXPECT_TRUE(pages.empty());
}

// A password-protected PDF made by Ghostscript's pdfwrite.
TEST(RasterisePdf, PasswordProtectedDocumentIsRefused) {
    const std::wstring gs = engine::find_program(L"gs");
    if (gs.empty()) GTEST_SKIP() << "gs is not installed";
    testing::TempDir dir;
    ASSERT_TRUE(testing::write_bytes(dir.file(L"in.pdf"), make_pdf({{612, 792, true}})));
    const engine::ChildRun run = engine::run_hidden_child(
        gs,
        L" -q -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOwnerPassword=owner -sUserPassword=secret -sOutputFile=\"" +
            dir.file(L"locked.pdf") + L"\" \"" + dir.file(L"in.pdf") + L"\"",
        dir.path(), dir.file(L"gs.log"), 60000);
    ASSERT_EQ(run.status, engine::ChildStatus::Exited);
    ASSERT_EQ(run.exit_code, 0u) << testing::read_bytes(dir.file(L"gs.log"));
    std::vector<PdfRasterPage> pages;
    std::wstring error;
    EXPECT_FALSE(rasterise_pdf(testing::read_bytes(dir.file(L"locked.pdf")), 300, pages, &error));
    EXPECT_EQ(error, L"The PDF document could not be opened. It may be damaged or password protected.");
}
#endif

TEST(RasterisePdf, PipelineStatus) {
#ifdef _WIN32
    EXPECT_FALSE(pdf_rasteriser_available());  // no pdfium.dll beside the test program
    EXPECT_EQ(pdf_rasteriser_status(), L"pdfium.dll was not found. Place it next to the executable, or in the "
                                       L"third_party folder, to enable PDF printing.");
#else
    EXPECT_TRUE(pdf_rasteriser_available());
    EXPECT_EQ(pdf_rasteriser_status(), L"Poppler is available for PDF printing.");
    EXPECT_STREQ(pdf_rasteriser_name(), L"Poppler");
#endif
}

}  // namespace
}  // namespace sg
