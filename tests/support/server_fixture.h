// A PrintServer on a fake spooler, with its config, log and TEMP in a temporary folder,
// short time-outs, and the log lines collected for assertions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/print_server.h"
#include "platform/net.h"
#include "support/fake_spooler.h"
#include "support/temp_dir.h"

namespace sg::testing {

class LogCollector {
public:
    void add(const std::wstring& stamped);
    // Lines without their time stamp.
    std::vector<std::wstring> lines() const;
    // Waits until a line containing `part` has been logged.
    bool wait_for(const std::wstring& part, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool contains(const std::wstring& part) const;
    int count(const std::wstring& part) const;
    void clear();
    std::string dump() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::wstring> lines_;
};

// A port bindable now on 0.0.0.0 and ::, handed to no other test process (test_ports.h).
int free_port();

struct ServerFixture {
    explicit ServerFixture(int io_timeout_ms = 2000);
    ~ServerFixture();

    // Writes config.json and builds a new server that loads it.
    PrintServer& make_server(const AppConfig& config);
    AppConfig config_with(std::vector<PrinterEntry> printers);

    TempDir dir;
    FakeSpooler spooler;
    LogCollector log;
    std::wstring temp;  // TEMP of the server
    // Not elevated: start logs the one skip line and runs no netsh.
    FirewallHooks firewall{{}, [] { return false; }, true};
    drivers::DriverStore* driver_store = nullptr;  // nullptr: the system's
    int io_timeout_ms;
    int stop_grace_ms = 3000;
    HoldLimits hold_limits;
    // The tests' clients all come from 127.0.0.1: let it hold a share like any address.
    bool loopback_unshared = false;
    MdnsSettings mdns;  // given to the server; point it at loopback before enabling mDNS
    ThreadStarter worker_threads;  // the connection workers' threads (empty: std::thread)
    std::chrono::milliseconds ipp_expiry_period{5000};
    std::unique_ptr<PrintServer> server;
};

// Connects to 127.0.0.1:port, sends `bytes`, ends the stream and closes.
bool send_job(int port, const std::string& bytes);

}  // namespace sg::testing
