// Several PDF jobs rendered at once through the render pipeline (Poppler on Linux), sharing a
// raster budget of the given size (0: no bound). The pages are not printed: a stand-in
// reads every page and holds them for --print-ms, as a spooler hand-off would.
// raster_budget_bench.py runs it under /usr/bin/time for the peak memory.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "render/raster_budget.h"
#include "render/render_trace.h"
#include "server/render_pipeline.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: raster_budget_bench FILE.pdf [--jobs N] [--budget-mib M] [--print-ms T]\n");
        return 2;
    }
    int jobs = 4;
    std::uint64_t budget_mib = 0;
    int print_ms = 500;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--jobs") jobs = std::atoi(argv[i + 1]);
        if (flag == "--budget-mib") budget_mib = std::strtoull(argv[i + 1], nullptr, 10);
        if (flag == "--print-ms") print_ms = std::atoi(argv[i + 1]);
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string pdf = buffer.str();

    sg::RasterBudget budget(budget_mib == 0 ? std::numeric_limits<std::uint64_t>::max() : budget_mib << 20,
                            std::chrono::minutes(10));
    sg::bench::BenchServer server(&budget);
    sg::RenderBackends backends = sg::default_render_backends();
    std::atomic<std::uint64_t> checksum{0};
    backends.print_pages = [&](const std::vector<sg::RenderPage>& pages, const std::wstring&, const sg::RenderOptions&,
                               sg::spool::Spooler&, sg::RenderTrace&) {
        std::uint64_t sum = 0;
        for (const auto& p : pages)
            for (std::size_t k = 0; k < p.pixels.size(); k += 4096) sum += static_cast<unsigned char>(p.pixels[k]);
        checksum += sum;
        std::this_thread::sleep_for(std::chrono::milliseconds(print_ms));
        return sg::GdiRenderResult{true, L"", static_cast<int>(pages.size())};
    };

    const sg::bench::JobsRun run = sg::bench::run_jobs_at_once(server, budget, pdf, jobs, backends);
    std::printf("%d jobs, budget %s, %.2f s, most reserved %llu MiB, %d wait line(s) logged, %d failed, checksum %llu\n",
                jobs, budget_mib == 0 ? "none" : (std::to_string(budget_mib) + " MiB").c_str(), run.seconds,
                static_cast<unsigned long long>(run.most_held >> 20), server.waits.load(), run.failed,
                static_cast<unsigned long long>(checksum.load()));
    return run.failed == 0 ? 0 : 1;
}
