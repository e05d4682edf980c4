// A ServerContext for tests of code that only logs and spools: English messages, log
// lines collected, a fake spooler, no printers configured.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "server/server_context.h"
#include "support/fake_spooler.h"

namespace sg::testing {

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

    bool logged(const std::wstring& line) const {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }

    std::atomic<std::int64_t> in_flight{0};
    std::vector<std::wstring> lines;
    FakeSpooler spool;
};

}  // namespace sg::testing
