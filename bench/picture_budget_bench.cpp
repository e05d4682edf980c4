// Several picture jobs at once through the render pipeline and the real page printer
// (Linux: stb_image or libtiff, cairo), printed to the directory spooler under a raster
// budget of the given size. The picture is a PNG made here (a gradient, so it stays small
// on the wire while decoding to its full size). Run it under /usr/bin/time for the peak
// memory; it prints the most the budget ever held.
//   SPOOLGATE_SPOOL_DIR=/tmp/spool picture_budget_bench --jobs 16 --budget-mib 2048
//     --width 8192 --height 8192 --colour 6 --depth 8
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "render/raster_budget.h"
#include "render/render_trace.h"
#include "server/render_pipeline.h"
#include "support/picture_fixtures.h"

int main(int argc, char** argv) {
    int jobs = 16, colour = 6, depth = 8;
    std::uint32_t width = 8192, height = 8192;
    std::uint64_t budget_mib = 0, extra = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char* v = argv[i + 1];
        if (flag == "--jobs") jobs = std::atoi(v);
        if (flag == "--budget-mib") budget_mib = std::strtoull(v, nullptr, 10);
        if (flag == "--width") width = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
        if (flag == "--height") height = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
        if (flag == "--colour") colour = std::atoi(v);
        if (flag == "--depth") depth = std::atoi(v);
        if (flag == "--extra-mib") extra = std::strtoull(v, nullptr, 10) << 20;  // a bomb's surplus
    }
    const char* spool = std::getenv("SPOOLGATE_SPOOL_DIR");
    if (spool == nullptr) {
        std::fprintf(stderr, "set SPOOLGATE_SPOOL_DIR to a scratch folder\n");
        return 2;
    }
    std::filesystem::create_directories(std::filesystem::path(spool) / "Bench");
    const std::string png = sg::testing::make_png(width, height, colour, depth, false, extra);

    sg::RasterBudget budget(budget_mib == 0 ? std::numeric_limits<std::uint64_t>::max() : budget_mib << 20,
                            std::chrono::minutes(10));
    sg::bench::BenchServer server(&budget);
    const sg::RenderBackends& backends = sg::default_render_backends();
    const sg::bench::JobsRun run = sg::bench::run_jobs_at_once(server, budget, png, jobs, backends);
    std::printf("%d jobs of a %ux%u PNG (colour %d, %d-bit, %zu bytes), budget %s, %.2f s, most reserved %llu MiB, "
                "%d wait line(s), %d failed\n",
                jobs, width, height, colour, depth, png.size(),
                budget_mib == 0 ? "none" : (std::to_string(budget_mib) + " MiB").c_str(), run.seconds,
                static_cast<unsigned long long>(run.most_held >> 20), server.waits.load(), run.failed);
    return run.failed == 0 ? 0 : 1;
}
