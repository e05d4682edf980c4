// What the render benches share: a server context that prints through the system spooler
// (the directory spooler under SPOOLGATE_SPOOL_DIR), counts its log lines and the raster
// waits among them, and a sampler of the most a raster budget held.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/spooler.h"
#include "render/engine_slots.h"
#include "render/raster_budget.h"
#include "render/render_trace.h"
#include "server/render_pipeline.h"
#include "server/server_context.h"

namespace sg::bench {

class BenchServer : public ServerContext {
public:
    // Without a budget one of its own with the server's default size applies.
    explicit BenchServer(RasterBudget* budget = nullptr) : budget_(budget) {}
    bool stop_requested() const override { return false; }
    bool acquire_connection_slot() override { return true; }
    void release_connection_slot() override {}
    std::vector<PrinterEntry> printers_snapshot() const override { return {}; }
    AppConfig config_snapshot() const override { return {}; }
    int web_port() const override { return 0; }
    std::wstring setup_url() const override { return {}; }
    std::atomic<std::int64_t>& in_flight_bytes() override { return in_flight_; }
    void log(const std::wstring& line) override {
        ++lines;
        if (line.rfind(L"Raster memory is busy", 0) == 0) ++waits;
    }
    spool::Spooler& spooler() override { return spool::system_spooler(); }
    int io_timeout_ms() const override { return 30000; }
    RasterBudget& raster_budget() override { return budget_ ? *budget_ : own_budget_; }
    std::mutex& package_mutex() override { return packages_; }
    EngineSlots& engine_slots() override { return engines_; }
    RenderTrace& render_trace() override { return trace_; }

    std::atomic<long> lines{0};
    std::atomic<int> waits{0};

private:
    RasterBudget* budget_;
    RasterBudget own_budget_;
    std::mutex packages_;
    EngineSlots engines_;
    RenderTrace trace_{[this](const std::wstring& line) { log(line); }};
    std::atomic<std::int64_t> in_flight_{0};
};

// Samples budget.held() every 5 ms from construction until stop().
class HeldSampler {
public:
    explicit HeldSampler(const RasterBudget& budget)
        : thread_([this, &budget] {
              while (!done_.load()) {
                  most_ = std::max(most_.load(), budget.held());
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    ~HeldSampler() { stop(); }
    // Ends the sampling; returns the most held.
    std::uint64_t stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return most_.load();
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> most_{0};
    std::thread thread_;
};

// `jobs` threads print `payload` through the render pipeline at once.
struct JobsRun {
    int failed = 0;
    std::uint64_t most_held = 0;  // the most `budget` held meanwhile
    double seconds = 0;
};
inline JobsRun run_jobs_at_once(ServerContext& server, const RasterBudget& budget, const std::string& payload,
                                int jobs, const RenderBackends& backends) {
    std::atomic<int> failed{0};
    HeldSampler sampler(budget);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int j = 0; j < jobs; ++j)
        threads.emplace_back([&] {
            std::wstring error;
            if (!render_print_job(server, payload, L"Bench", {}, error, backends)) {
                std::fprintf(stderr, "job failed: %ls\n", error.c_str());
                ++failed;
            }
        });
    for (auto& t : threads) t.join();
    JobsRun run;
    run.most_held = sampler.stop();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.failed = failed.load();
    return run;
}

}  // namespace sg::bench
