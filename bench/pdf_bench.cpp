// Rasterises every page of a PDF at 300 dpi through the server's PDF path (Poppler on
// Linux) and prints the milliseconds, the pages and the raster bytes held; with --digest
// also a digest of the pages, so two builds can be checked for the same output.
// pdf_bench.py runs it side by side with pdftoppm and Ghostscript on the same file.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "render/render_engines.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pdf_bench FILE.pdf [--digest]\n");
        return 2;
    }
    const bool want_digest = argc > 2 && std::string(argv[2]) == "--digest";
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
    std::uint64_t digest = 14695981039346656037ull;
    for (const auto& p : pages) {
        bytes += p.pixels.size();
        if (want_digest)
            for (unsigned char c : p.pixels) digest = (digest ^ c) * 1099511628211ull;
    }
    std::printf("%.1f ms, %zu pages, %zu raster bytes", ms, pages.size(), bytes);
    if (want_digest) std::printf(", digest %016llx", static_cast<unsigned long long>(digest));
    std::printf("\n");
    return 0;
}
