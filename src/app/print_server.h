// The print server: the held configuration, the raw and web listeners, the connection
// slots and the in-memory job budget, the driver profiles and the log.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "config/log.h"
#include "discovery/mdns.h"
#include "platform/net.h"
#include "platform/spooler.h"
#include "render/engine_slots.h"
#include "render/raster_budget.h"
#include "render/render_trace.h"
#include "server/connection_guard.h"
#include "server/driver_profile.h"
#include "server/firewall.h"
#include "server/held_jobs.h"
#include "server/listener.h"
#include "server/lpd.h"
#include "server/printer.h"
#include "server/raw_intake.h"
#include "server/server_context.h"

namespace sg {

// The services a server uses; tests replace them.
struct ServerEnvironment {
    std::wstring config_path;                        // empty: config.json beside the program
    spool::Spooler* spooler = nullptr;               // nullptr: the system spooler
    LogLocation log_location = default_log_location();
    // TEMP for the job archive (nothing: unset); empty: read from the environment on every use.
    std::function<std::optional<std::wstring>()> temp_folder;
    int io_timeout_ms = 30000;
    // How long stop lets connection workers finish on their own before it interrupts those
    // still waiting on their clients.
    int stop_grace_ms = 10000;
    // Connections from 127.0.0.1 and ::1 (this machine: local programs, LPD clients on it) count
    // against the pools only, not against a per-address share.
    bool loopback_unshared = true;
    std::function<bool()> ghostpdl_available;        // empty: the render engines' answer
    FirewallHooks firewall = system_firewall_hooks();
    drivers::DriverStore* driver_store = nullptr;    // nullptr: the system's driver store
    MdnsSettings mdns;                               // where announcements go (tests: loopback)
    RasterBudget* raster_budget = nullptr;           // nullptr: the server's own
    HoldLimits hold_limits;                          // jobs held while the spooler is unreachable
    ThreadStarter worker_threads;                    // empty: std::thread for connection workers
    // How often created IPP jobs still waiting for their document past the time-out are
    // ended when no IPP request comes to do it.
    std::chrono::milliseconds ipp_expiry_period{5000};
};

// One bound raw port of one shared printer.
struct RawListener {
    net::Socket socket;
    Printer printer;
    bool ipv6 = false;
};

class PrintServer : public ServerContext {
public:
    using LogCallback = std::function<void(const std::wstring&)>;

    explicit PrintServer(LogCallback log_callback = {}, ServerEnvironment environment = {});
    ~PrintServer() override;
    PrintServer(const PrintServer&) = delete;
    PrintServer& operator=(const PrintServer&) = delete;

    bool start();
    void stop();
    bool is_running() const { return running_.load(); }

    // Configuration accessors, each under config_mutex.
    AppConfig config_snapshot() const override;
    void replace_config(const AppConfig& config);
    bool save_config();
    const std::wstring& config_path() const { return config_path_; }

    std::vector<PrinterEntry> printers_snapshot() const override;
    int web_port() const override;
    std::wstring setup_url() const override;
    // The line in the configured message language ("tw", "zh-cn" and their aliases through
    // the log-line translation), stamped, written to the log file and handed to the callback.
    void log(const std::wstring& line) override;

    bool stop_requested() const override { return stop_requested_.load(); }
    // A raw slot with no peer address (counted against the pools only).
    bool acquire_connection_slot() override;
    void release_connection_slot() override;
    Admission admit_connection(ConnectionKind kind, const std::wstring& peer,
                               const std::wstring& printer = {}) override;
    Admission try_admit_connection(ConnectionKind kind, const std::wstring& peer,
                                   const std::wstring& printer = {}) override;
    bool await_connection_slot(ConnectionKind kind, const std::wstring& peer,
                               const std::wstring& printer = {}) override;
    void release_connection(ConnectionKind kind, const std::wstring& peer, const std::wstring& printer = {}) override;
    void give_up_connection_wait(ConnectionKind kind, const std::wstring& peer,
                                 const std::wstring& printer = {}) override;
    void watch_socket(net::Socket& socket) override;
    void unwatch_socket(net::Socket& socket) override;
    bool connections_waiting() const override;
    WorkerPool* connection_workers() override { return workers_.get(); }
    int active_connections() const;
    int waiting_connections() const;
    std::atomic<std::int64_t>& in_flight_bytes() override { return in_flight_bytes_; }

    spool::Spooler& spooler() override { return *spooler_; }
    HeldJobs* held_jobs() override { return held_.get(); }
    int io_timeout_ms() const override { return environment_.io_timeout_ms; }
    std::optional<std::wstring> temp_folder() const override;
    std::mutex& package_mutex() override { return package_mutex_; }
    drivers::DriverStore& driver_store() override {
        return environment_.driver_store != nullptr ? *environment_.driver_store : drivers::system_driver_store();
    }
    RasterBudget& raster_budget() override {
        return environment_.raster_budget != nullptr ? *environment_.raster_budget : raster_budget_;
    }
    EngineSlots& engine_slots() override { return engine_slots_; }
    RenderTrace& render_trace() override { return render_trace_; }

    // The shared printers as the last start made them, and one of them by name.
    std::vector<Printer> printers() const;
    std::optional<Printer> printer(const std::wstring& printer_name) const;
    // The probe result for a printer; the all-default profile when none was stored.
    DriverProfile driver_profile(const std::wstring& printer_name) const override;
    bool ghostpdl_available() const override;
    bool installer_script(const WebPrinterInfo& printer, std::wstring& script) override;
    bool driver_package(const WebPrinterInfo& printer, std::wstring& path, std::wstring& error) override;
    // Ports the listeners are bound to (port 0 in a test entry binds a free port).
    std::vector<int> bound_raw_ports() const;
    int bound_web_port() const;
    // The IPP port's listener while it listens; 0 when IPP is off or its port could not be bound.
    int bound_ipp_port() const override { return bound_ipp_port_.load(); }

private:
    void close_listeners(std::vector<std::unique_ptr<RawListener>>& listeners);
    // The steps of start, in its order.
    void probe_printers(const std::vector<PrinterEntry>& entries);
    bool open_raw_listeners(const std::vector<Printer>& printers, std::vector<bool>& has_v6);
    bool start_raw_accepting();
    void log_raw_listeners(const std::vector<Printer>& printers, const std::vector<bool>& has_v6);
    void start_web(int web);
    void start_ipp(int port);
    // An IPv4 listener on `port` and an IPv6 one beside it where the system has IPv6, both
    // accepted on by `accept`. False (both closed) when the IPv4 one could not be had, logged
    // as `failed_because` (port, the system's reason) or, when nothing could accept on a bound
    // socket, `failed` (port).
    bool listen_pair(int port, net::Socket& v4, net::Socket& v6, std::vector<AcceptLoop::Id>& ids,
                     const AcceptLoop::OnAccept& accept, const wchar_t* failed_because, const wchar_t* failed);
    void start_lpd(const std::vector<Printer>& printers, int lpd_port);
    void start_mdns(const std::vector<Printer>& printers, int advertised_lpd_port);
    int advertised_ipp_port() const;

    std::wstring config_path_;
    mutable std::mutex config_mutex_;
    std::mutex package_mutex_;
    // The shared printers of the last start, their driver profiles probed then.
    mutable std::mutex printers_mutex_;
    std::vector<Printer> printers_;
    LogCallback log_callback_;
    AppConfig config_;
    // One thread accepts for every listener: raw, web and LPD.
    AcceptLoop accept_loop_;
    std::vector<std::unique_ptr<RawListener>> listeners_;
    std::vector<AcceptLoop::Id> raw_accepting_;
    net::Socket web_socket_v4_, web_socket_v6_;
    std::vector<AcceptLoop::Id> web_accepting_;
    net::Socket ipp_socket_v4_, ipp_socket_v6_;
    std::vector<AcceptLoop::Id> ipp_accepting_;
    std::atomic<int> bound_ipp_port_{0};
    std::thread package_thread_;
    // Ends waiting IPP jobs past their time-out between requests; runs while IPP is on.
    void start_ipp_expiry();
    void stop_ipp_expiry();
    std::thread ipp_expiry_thread_;
    std::mutex ipp_expiry_mutex_;
    std::condition_variable ipp_expiry_cv_;
    bool ipp_expiry_quit_ = false;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    // The peer address as the slots count it (empty: no per-address share).
    std::wstring slot_peer(const std::wstring& peer) const;
    Connections connections_;
    // Serve every connection, raw, web and LPD; made at each start, joined by stop.
    std::unique_ptr<WorkerPool> workers_;
    LpdService lpd_;
    std::atomic<std::int64_t> in_flight_bytes_{0};
    // The web listener's port while it listens (workers read it for the setup address).
    std::atomic<int> bound_web_port_{0};

    ServerEnvironment environment_;
    spool::Spooler* spooler_;
    LogSink sink_;
    std::unique_ptr<HeldJobs> held_;
    RasterBudget raster_budget_;
    EngineSlots engine_slots_;
    RenderTrace render_trace_{[this](const std::wstring& line) { log(line); }};
    MdnsAdvertiser mdns_;
    bool sockets_started_ = false;
};

}  // namespace sg
