// Rasterises every page of a PDF at 300 dpi through the server's PDF path (Poppler on
// Linux) and prints the milliseconds, the pages and the raster bytes held. pdf_bench.py
// runs it side by side with pdftoppm and Ghostscript on the same file.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "render/render_engines.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pdf_bench FILE.pdf\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string pdf = buffer.str();
    std::vector<sg::PdfRasterPage> pages;
    std::wstring error;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = sg::rasterise_pdf(pdf, 300, pages, &error);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
        std::fprintf(stderr, "failed: %ls\n", error.c_str());
        return 1;
    }
    std::size_t bytes = 0;
    for (const auto& p : pages) bytes += p.pixels.size();
    std::printf("%.1f ms, %zu pages, %zu raster bytes\n", ms, pages.size(), bytes);
    return 0;
}
