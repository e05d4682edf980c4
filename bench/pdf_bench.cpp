// Rasterises every page of a PDF at 300 dpi through the server's PDF path (Poppler on
// Linux) and prints the milliseconds, the pages and the raster bytes held; with --digest
// also a digest of the pages, so two builds can be checked for the same output.
// With --beside OTHER.pdf, OTHER is rasterised on a second thread once the first job has
// started, and its own time is printed when it ends: how long one job waits on another.
// With --print SPOOL, the whole job instead: the pages print as they are rasterised through the
// page printer into the directory spooler rooted at SPOOL (its printer folder "Bench" is made),
// as the server prints a PDF job; the milliseconds run to the finished file.
// pdf_bench.py runs it side by side with pdftoppm and Ghostscript on the same file;
// pdf_bombs.py runs it on hostile documents.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/render_options.h"
#include "platform/spooler.h"
#include "render/backend/page_printer.h"
#include "render/render_engines.h"
#include "render/render_pages.h"
#include "render/render_trace.h"

namespace {

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pdf_bench FILE.pdf [--digest] [--beside OTHER.pdf] [--print SPOOL]\n");
        return 2;
    }
    bool want_digest = false;
    const char* beside = nullptr;
    const char* spool = nullptr;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--digest") want_digest = true;
        if (arg == "--beside" && i + 1 < argc) beside = argv[++i];
        if (arg == "--print" && i + 1 < argc) spool = argv[++i];
    }
    const std::string pdf = read_file(argv[1]);
    if (spool != nullptr) {
        const std::string folder = std::string(spool) + "/Bench";
        std::filesystem::create_directories(folder);
        ::setenv("SPOOLGATE_SPOOL_DIR", spool, 1);
        sg::RenderTrace trace;
        sg::PdfPageStream pages(pdf, nullptr);
        const auto t0 = std::chrono::steady_clock::now();
        const sg::GdiRenderResult r =
            sg::print_pages_gdi(pages, L"Bench", sg::RenderOptions{}, &sg::spool::system_spooler(L"directory"), trace);
        const double ms = ms_since(t0);
        if (!r.ok) {
            std::fprintf(stderr, "failed after %.1f ms: %ls\n", ms, r.error.c_str());
            return 1;
        }
        std::uintmax_t bytes = 0;
        for (const auto& e : std::filesystem::directory_iterator(folder)) bytes += e.file_size();
        std::printf("%.1f ms, %d pages printed, %ju bytes spooled\n", ms, r.pages, bytes);
        return 0;
    }
    std::thread other;
    if (beside) {
        other = std::thread([path = beside] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first job is inside
            const std::string doc = read_file(path);
            std::vector<sg::PdfRasterPage> pages;
            std::wstring error;
            const auto t0 = std::chrono::steady_clock::now();
            const bool ok = sg::rasterise_pdf(doc, 300, pages, &error);
            std::printf("beside: %.1f ms, %s\n", ms_since(t0), ok ? "printed" : "failed");
            std::fflush(stdout);
        });
    }
    std::vector<sg::PdfRasterPage> pages;
    std::wstring error;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = sg::rasterise_pdf(pdf, 300, pages, &error);
    const double ms = ms_since(t0);
    if (other.joinable()) other.join();
    if (!ok) {
        std::fprintf(stderr, "failed after %.1f ms: %ls\n", ms, error.c_str());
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
