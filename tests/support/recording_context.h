// A ServerContext for tests of code that only logs and spools: English messages, log
// lines collected (the render trace's too), a fake spooler, no printers configured, and
// budgets of its own.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "render/engine_slots.h"
#include "render/raster_budget.h"
#include "render/render_trace.h"
#include "server/server_context.h"
#include "support/fake_spooler.h"

namespace sg::testing {

// Answers the server's questions with fixed values, so code that needs a ServerContext runs
// without a server. Stop is never requested, a connection slot is always granted, and the printer
// list and configuration are empty. What the code under test does shows up in the public members:
// log and the render trace both append to lines, and print jobs reach spool.
class RecordingContext : public ServerContext {
public:
    bool stop_requested() const override { return false; }
    bool acquire_connection_slot() override { return true; }
    void release_connection_slot() override {}
    std::vector<PrinterEntry> printers_snapshot() const override { return {}; }
    AppConfig config_snapshot() const override { return {}; }
    int web_port() const override { return 80; }
    std::wstring setup_url() const override { return L"http://127.0.0.1"; }
    std::atomic<std::int64_t>& in_flight_bytes() override { return in_flight; }
    void log(const std::wstring& line) override { lines.push_back(line); }
    spool::Spooler& spooler() override { return spool; }
    int io_timeout_ms() const override { return 200; }
    std::mutex& package_mutex() override { return packages; }
    RasterBudget& raster_budget() override { return raster; }
    EngineSlots& engine_slots() override { return engines; }
    RenderTrace& render_trace() override { return trace; }

    // Matches the whole line, not a part of it.
    bool logged(const std::wstring& line) const {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }

    std::atomic<std::int64_t> in_flight{0};
    std::vector<std::wstring> lines;
    FakeSpooler spool;
    std::mutex packages;
    RasterBudget raster;
    EngineSlots engines;
    // Holds a pointer to this object and writes through log, so lines is declared earlier and
    // outlives it.
    RenderTrace trace{[this](const std::wstring& line) { log(line); }};
};

}  // namespace sg::testing
