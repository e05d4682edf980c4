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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/spooler.h"
#include "render/raster_budget.h"
#include "render/render_pipeline.h"

namespace {

class BenchServer : public sg::ServerContext {
public:
    explicit BenchServer(sg::RasterBudget& budget) : budget_(budget) {}
    bool stop_requested() const override { return false; }
    bool acquire_connection_slot() override { return true; }
    void release_connection_slot() override {}
    std::vector<sg::PrinterEntry> printers_snapshot() const override { return {}; }
    sg::AppConfig config_snapshot() const override { return {}; }
    int web_port() const override { return 0; }
    std::wstring setup_url() const override { return {}; }
    std::atomic<std::int64_t>& in_flight_bytes() override { return in_flight_; }
    void log(const std::wstring& line) override {
        if (line.rfind(L"Raster memory is busy", 0) == 0) ++waits;
    }
    sg::spool::Spooler& spooler() override { return sg::spool::system_spooler(); }
    int io_timeout_ms() const override { return 30000; }
    sg::RasterBudget& raster_budget() override { return budget_; }

    std::atomic<int> waits{0};

private:
    sg::RasterBudget& budget_;
    std::atomic<std::int64_t> in_flight_{0};
};

}  // namespace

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
    BenchServer server(budget);
    sg::RenderBackends backends = sg::default_render_backends();
    std::atomic<std::uint64_t> checksum{0};
    backends.print_pages = [&](const std::vector<sg::RenderPage>& pages, const std::wstring&, const sg::RenderOptions&,
                               sg::spool::Spooler&) {
        std::uint64_t sum = 0;
        for (const auto& p : pages)
            for (std::size_t k = 0; k < p.pixels.size(); k += 4096) sum += static_cast<unsigned char>(p.pixels[k]);
        checksum += sum;
        std::this_thread::sleep_for(std::chrono::milliseconds(print_ms));
        return sg::GdiRenderResult{true, L"", static_cast<int>(pages.size())};
    };

    std::atomic<int> failed{0};
    std::atomic<bool> done{false};
    std::uint64_t most_held = 0;  // sampled every 5 ms
    std::thread sampler([&] {
        while (!done.load()) {
            most_held = std::max(most_held, budget.held());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int j = 0; j < jobs; ++j)
        threads.emplace_back([&] {
            std::wstring error;
            if (!sg::render_print_job(server, pdf, L"Bench", {}, error, backends)) {
                std::fprintf(stderr, "job failed: %ls\n", error.c_str());
                ++failed;
            }
        });
    for (auto& t : threads) t.join();
    done = true;
    sampler.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%d jobs, budget %s, %.2f s, most reserved %llu MiB, %d wait line(s) logged, %d failed, checksum %llu\n",
                jobs, budget_mib == 0 ? "none" : (std::to_string(budget_mib) + " MiB").c_str(), s,
                static_cast<unsigned long long>(most_held >> 20), server.waits.load(), failed.load(),
                static_cast<unsigned long long>(checksum.load()));
    return failed.load() == 0 ? 0 : 1;
}
