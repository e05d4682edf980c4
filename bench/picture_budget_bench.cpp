// Several picture jobs at once through the render pipeline and the real page printer
// (Linux: stb_image or libtiff, cairo), printed to the directory spooler under a raster
// budget of the given size. The picture is a PNG made here (a gradient, so it stays small
// on the wire while decoding to its full size). Run it under /usr/bin/time for the peak
// memory; it prints the most the budget ever held.
//   SPOOLGATE_SPOOL_DIR=/tmp/spool picture_budget_bench --jobs 16 --budget-mib 2048 \
//     --width 8192 --height 8192 --colour 6 --depth 8
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/spooler.h"
#include "render/raster_budget.h"
#include "render/render_pipeline.h"
#include "support/picture_fixtures.h"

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
    BenchServer server(budget);
    const sg::RenderBackends& backends = sg::default_render_backends();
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
            if (!sg::render_print_job(server, png, L"Bench", {}, error, backends)) {
                std::fprintf(stderr, "job failed: %ls\n", error.c_str());
                ++failed;
            }
        });
    for (auto& t : threads) t.join();
    done = true;
    sampler.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%d jobs of a %ux%u PNG (colour %d, %d-bit, %zu bytes), budget %s, %.2f s, most reserved %llu MiB, "
                "%d wait line(s), %d failed\n",
                jobs, width, height, colour, depth, png.size(),
                budget_mib == 0 ? "none" : (std::to_string(budget_mib) + " MiB").c_str(), s,
                static_cast<unsigned long long>(most_held >> 20), server.waits.load(), failed.load());
    return failed.load() == 0 ? 0 : 1;
}
