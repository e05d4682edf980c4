/*
 * Brings up and takes down a network print service and answers its connection workers' questions
 * about configuration, printers and slots. start() checks the settings, probes the drivers, binds
 * the raw ports and builds the worker pool, then adds the web, IPP, LPD and mDNS services, which
 * may fail without failing the start. One accept loop feeds the listeners' connections to the
 * shared pool. stop() closes the listeners, drains the connections and then joins the threads.
 * config_mutex_ guards the settings and printers_mutex_ the probed printers, while atomics carry
 * the run flags and the bound web and IPP ports.
 */
#include "app/print_server.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/text.h"
#include "discovery/mdns.h"
#include "i18n/log_translate.h"
#include "platform/env.h"
#include "platform/locale.h"
#include "platform/paths.h"
#include "render/backend/page_printer.h"
#include "render/ghostpdl.h"
#include "render/render_engines.h"
#include "server/firewall.h"
#include "server/job_archive.h"
#include "server/job_submit.h"
#include "server/lpd.h"
#include "server/network_identity.h"
#include "server/printer.h"
#include "server/raw_intake.h"
#include "setup/driver_package.h"
#include "setup/installer_script.h"
#include "web/ipp_printer.h"
#include "web/ipp_server.h"
#include "web/web_routes.h"

namespace sg {
namespace {

// Starts `body` on `thread`; false when the system refuses another thread.
template <typename F>
bool start_thread(std::thread& thread, F body) {
    // The std::thread constructor throws system_error when no thread can be made, and `thread`
    // then stays unjoinable, so the joinable() tests elsewhere skip it. The caller must pass a
    // thread that has been joined or never started, because assigning over a joinable one ends the
    // process.
    try {
        thread = std::thread(std::move(body));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

// sink_ is built from log_callback_ and environment_, so both must stay declared before it in the
// class: members are initialised in declaration order, whatever the order of this list. Nothing
// listens yet after construction; that takes start().
PrintServer::PrintServer(LogCallback log_callback, ServerEnvironment environment)
    : log_callback_(std::move(log_callback)),
      environment_(std::move(environment)),
      sink_(log_callback_, environment_.log_location) {
    config_path_ = environment_.config_path.empty() ? config_file_path() : environment_.config_path;
    config_ = load_app_config(config_path_);
    // The configuration has to be loaded by now, since its spooler setting is handed to the system
    // spooler. The pointer is set here once, so replace_config does not change which spooler
    // object is used.
    spooler_ = environment_.spooler != nullptr ? environment_.spooler : &spool::system_spooler(config_.spooler);
    held_ = std::make_unique<HeldJobs>(
        *this,
        [this](std::string_view payload, const std::wstring& printer, std::wstring& reason, int copies,
               const std::wstring& log_prefix) {
            return send_raw_once(*this, payload, printer, reason, copies, log_prefix);
        },
        environment_.hold_limits);
    // Remembered so that the destructor calls net::cleanup() only for a startup that succeeded.
    sockets_started_ = net::startup();
}

// stop() runs first even if the server never started: it joins the threads that use this object,
// and destroying a std::thread that is still joinable would end the process. The network layer is
// released after the sockets are closed.
PrintServer::~PrintServer() {
    stop();
    if (sockets_started_) net::cleanup();
}

// Returns a copy, so the caller can read it at leisure while another thread calls replace_config.
AppConfig PrintServer::config_snapshot() const {
    std::lock_guard<std::mutex> lock(config_mutex_);
    return config_;
}

void PrintServer::replace_config(const AppConfig& config) {
    std::lock_guard<std::mutex> lock(config_mutex_);
    config_ = config;
}

// The lock is held for the whole write, so the file gets one consistent configuration. Anything
// else that needs config_mutex_, log() included, waits until the save is done.
bool PrintServer::save_config() {
    std::lock_guard<std::mutex> lock(config_mutex_);
    return save_app_config(config_path_, config_);
}

std::vector<PrinterEntry> PrintServer::printers_snapshot() const {
    std::lock_guard<std::mutex> lock(config_mutex_);
    return entries_of(shared_printers(config_.printers));
}

// A port outside 1 to 65535 falls back to 80: 8080 stays 8080, while 0 and 70000 both give 80.
// Takes config_mutex_, so it must not be called with that lock held.
int PrintServer::web_port() const {
    std::lock_guard<std::mutex> lock(config_mutex_);
    return config_.web_port >= 1 && config_.web_port <= 65535 ? config_.web_port : 80;
}

// Prefers the port really bound and falls back to the configured one while the web listener is
// down, when bound_web_port() is 0.
std::wstring PrintServer::setup_url() const {
    const int bound = bound_web_port();
    return make_setup_url(lan_ipv4(), bound > 0 ? bound : web_port());
}

// Takes config_mutex_ to read the language, so a caller that holds that mutex would deadlock here.
// The lock is dropped before the sink runs, which leaves the log callback free to read the
// configuration. Case and surrounding blanks in the setting do not matter: " TW " counts as "tw".
void PrintServer::log(const std::wstring& line) {
    std::wstring language;
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        language = to_lower(trim(config_.language));
    }
    const bool traditional = language == L"tw" || language == L"zh-tw";
    const bool simplified = language == L"zh-cn" || language == L"zh-hans";
    if (!traditional && !simplified) return sink_.log(line);
    std::wstring shown = translate_written_line(line);
    // The translation comes first and is then converted to simplified characters. A line the
    // translation left unchanged skips the conversion and is logged as it came.
    if (simplified && shown != line) {
        shown = locale::to_simplified_chinese(shown);
        if (shown.empty()) shown = line;  // no mapping on this system: the English line
    }
    sink_.log(shown);
}

// Pairs with release_connection_slot(), which passes the same kind and the same empty peer so that
// the counts balance.
bool PrintServer::acquire_connection_slot() { return admit_connection(ConnectionKind::Raw, L"") == Admission::Run; }

void PrintServer::release_connection_slot() { release_connection(ConnectionKind::Raw, L""); }

Admission PrintServer::admit_connection(ConnectionKind kind, const std::wstring& peer, const std::wstring& printer) {
    return connections_.slots().admit(kind, slot_peer(peer), stop_requested_, printer);
}

Admission PrintServer::try_admit_connection(ConnectionKind kind, const std::wstring& peer,
                                           const std::wstring& printer) {
    return connections_.slots().admit(kind, slot_peer(peer), stop_requested_, printer, false);
}

bool PrintServer::await_connection_slot(ConnectionKind kind, const std::wstring& peer, const std::wstring& printer) {
    return connections_.slots().await(kind, slot_peer(peer), stop_requested_, printer);
}

// The kind, peer and printer must be those the connection was admitted with, since the slots count
// by them. The release comes before the retry, because a deferred connection can fit only once the
// place is free.
void PrintServer::release_connection(ConnectionKind kind, const std::wstring& peer, const std::wstring& printer) {
    connections_.slots().release(kind, slot_peer(peer), printer);
    accept_loop_.retry_deferred();  // a connection held at its listener may fit now
}

std::wstring PrintServer::slot_peer(const std::wstring& peer) const {
    const bool loopback = peer == L"127.0.0.1" || peer == L"::1";
    return loopback && environment_.loopback_unshared ? std::wstring() : peer;
}

void PrintServer::give_up_connection_wait(ConnectionKind kind, const std::wstring& peer,
                                          const std::wstring& printer) {
    // The wait is called with a private stop flag that is already true, so it ends as it would for
    // a stopping server, but for this connection alone. The server's own stop_requested_ is left
    // as it is.
    const std::atomic<bool> give_up{true};
    connections_.slots().await(kind, slot_peer(peer), give_up, printer);
}

void PrintServer::watch_socket(net::Socket& socket) { connections_.watch(socket); }

void PrintServer::unwatch_socket(net::Socket& socket) { connections_.unwatch(socket); }

// Connections can wait in two places: in the slots' own queue, or still held back at a listener by
// the accept loop. Both count here, while waiting_connections() reports the first alone.
bool PrintServer::connections_waiting() const {
    return connections_.slots().waiting() > 0 || accept_loop_.deferring();
}

int PrintServer::active_connections() const { return connections_.slots().running(); }

int PrintServer::waiting_connections() const { return connections_.slots().waiting(); }

std::optional<std::wstring> PrintServer::temp_folder() const {
    // A replaced lookup has the final word: when it returns nothing, the environment variables are
    // not tried.
    if (environment_.temp_folder) return environment_.temp_folder();
    // A variable that is set but empty counts as unset, and a longer value is cut to its first 260
    // characters.
    if (auto t = env::get(L"TEMP"); t && !t->empty()) return t->substr(0, 260);
#ifndef _WIN32
    // A Linux session rarely sets TEMP; TMPDIR is its counterpart there.
    if (auto t = env::get(L"TMPDIR"); t && !t->empty()) return t->substr(0, 260);
#endif
    return std::nullopt;
}

// Compares names exactly and returns a copy, which stays valid when a later start replaces the
// list.
std::optional<Printer> PrintServer::printer(const std::wstring& printer_name) const {
    std::lock_guard<std::mutex> lock(printers_mutex_);
    for (const auto& p : printers_)
        if (p.name() == printer_name) return p;
    return std::nullopt;
}

std::vector<Printer> PrintServer::printers() const {
    std::lock_guard<std::mutex> lock(printers_mutex_);
    return printers_;
}

DriverProfile PrintServer::driver_profile(const std::wstring& printer_name) const {
    const std::optional<Printer> p = printer(printer_name);
    return p ? p->profile : DriverProfile{};
}

bool PrintServer::ghostpdl_available() const {
    // The sg:: prefix is needed: without it the name would find this member function, which would
    // then call itself without end.
    return environment_.ghostpdl_available ? environment_.ghostpdl_available() : sg::ghostpdl_available();
}

bool PrintServer::installer_script(const WebPrinterInfo& printer, std::wstring& script) {
    // This step reports no failure of its own, so the result is true whenever the script builder
    // returns.
    script = build_installer_script(*this, printer);
    return true;
}

bool PrintServer::driver_package(const WebPrinterInfo& printer, std::wstring& path, std::wstring& error) {
    return ensure_driver_package(*this, printer, path, error);
}

// Gives one port per shared printer, in printer order; IPv6 listeners are skipped because they
// repeat their IPv4 partner's port. listeners_ is read without a lock, so this must not overlap
// start() or stop().
std::vector<int> PrintServer::bound_raw_ports() const {
    std::vector<int> ports;
    for (const auto& l : listeners_)
        if (!l->ipv6) ports.push_back(l->socket.local_port());
    return ports;
}

int PrintServer::bound_web_port() const { return bound_web_port_.load(); }

void PrintServer::close_listeners(std::vector<std::unique_ptr<RawListener>>& listeners) {
    // The accept callbacks hold references to these listeners, so they leave the accept loop
    // before the listeners are destroyed.
    accept_loop_.remove(raw_accepting_);
    raw_accepting_.clear();
    listeners.clear();
}

// The order matters: checks that can refuse come first, then the raw ports, which must all be
// bound, and then the remaining services. On false no raw listener stays open, though printers_
// may already hold the newly probed list.
bool PrintServer::start() {
    if (running_.load()) {
        log(L"Server is already running.");
        return false;
    }
    const std::vector<PrinterEntry> entries = printers_snapshot();
    if (entries.empty()) {
        log(L"No configured printer entries.");
        return false;
    }
    probe_printers(entries);
    const std::vector<Printer> shared = printers();
    bool enable_lpd, enable_mdns, enable_ipp;
    int lpd_port, ipp_port;
    {
        // One lock gives a consistent set of settings. The block must end before web_port() and
        // log(), which take the same mutex.
        std::lock_guard<std::mutex> lock(config_mutex_);
        enable_lpd = config_.enable_lpd;
        lpd_port = config_.lpd_port;
        enable_mdns = config_.enable_mdns;
        enable_ipp = config_.enable_ipp;
        ipp_port = config_.ipp_port;
    }
    const int web = web_port();
    // A service that is switched off is passed as port 0 instead of its configured port, so with
    // LPD off a configured 515 never reaches the check. An empty result means no conflict.
    if (const std::wstring conflict =
            validate_ports(shared, web, enable_lpd ? lpd_port : 0, enable_ipp ? ipp_port : 0);
        !conflict.empty()) {
        log(conflict);
        return false;
    }

    apply_firewall_rules(*this, environment_.firewall);
    archive_housekeeping(*this);

    std::vector<bool> has_v6;
    if (!open_raw_listeners(shared, has_v6)) return false;
    // Every slot and waiting place, and each LPD connection, may hold a worker at once.
    workers_ = std::make_unique<WorkerPool>(kSlotWorkers + (enable_lpd ? kLpdMaxConnections : 0),
                                            environment_.worker_threads);
    // Connections may have been drained by an earlier stop, so they are reopened, and the stop
    // flag cleared, before any listener joins the accept loop. The loop's stopping test reads that
    // flag.
    connections_.reopen();
    stop_requested_.store(false);
    running_.store(true);
    // On failure this step has already reset the flags and closed the raw listeners, so nothing is
    // left to undo here.
    if (!start_raw_accepting()) return false;
    log_raw_listeners(shared, has_v6);
    start_web(web);
    // The expiry thread starts even when the IPP port could not be bound, because IPP jobs can
    // still arrive through the web port.
    if (enable_ipp) {
        start_ipp(ipp_port);
        start_ipp_expiry();
    }

    // A server that was killed left its engines' job folders, with the documents in them.
    if (const unsigned stale = remove_stale_ghostpdl_folders(env::temp_folder()); stale > 0)
        log(format_message(L"Removed %u GhostPDL job folder(s) left by an earlier run.", stale));
    log(L"Server started.");

    // Assigning to a thread that is still joinable would end the process, so any earlier one is
    // joined first.
    if (package_thread_.joinable()) package_thread_.join();
    // One printer in a mode other than "raw" is enough: modes "raw" and "auto" give true, two
    // "raw" printers give false.
    const bool renders =
        std::any_of(shared.begin(), shared.end(), [](const Printer& p) { return p.entry.mode != L"raw"; });
    // Runs beside the server so that the start does not wait for it. The result is ignored because
    // this is work done in advance: driver_package() still calls ensure_driver_package on request.
    // `renders` is captured by value since the thread outlives this call.
    start_thread(package_thread_, [this, renders] {
        if (renders) prepare_text_pages();  // else the first text job would load the fonts
        prepare_driver_packages(*this);
    });

    if (enable_lpd) start_lpd(shared, lpd_port);
    // Comes after the web and IPP listeners because the advertisement names the ports they really
    // got. The LPD port is passed as 0 when LPD is off or its port is below 1.
    if (enable_mdns)
        start_mdns(shared, enable_lpd && lpd_port >= 1 ? lpd_port : 0);
    else
        log(L"mDNS discovery advertisement is disabled.");
    return true;
}

// The shared printers of this start, each with its driver's profile (all defaults when the
// probe fails, which makes automatic mode take the conservative render road).
void PrintServer::probe_printers(const std::vector<PrinterEntry>& entries) {
    // The probing works on a local list without the lock, so readers of printers_ are not held up
    // by slow drivers.
    std::vector<Printer> shared = shared_printers(entries);
    for (Printer& p : shared) {
        std::wstring error;
        if (probe_driver(*spooler_, p.name(), p.profile, error)) {
            log(format_message(L"[AUTO] Driver profile for %s: %s", p.name().c_str(), profile_text(p.profile).c_str()));
        } else {
            // A failed probe may have filled part of the profile, so it is reset to the defaults
            // as a whole.
            p.profile = DriverProfile{};
            log(format_message(L"[AUTO] Driver probe failed for %s: %s (using conservative RENDER default).",
                               p.name().c_str(), error.c_str()));
        }
    }
    // The finished list replaces the old one in one step, so readers see either the last start's
    // printers or this start's, never a half-probed mix.
    std::lock_guard<std::mutex> lock(printers_mutex_);
    printers_ = std::move(shared);
}

// An IPv4 listener per printer (all or none), and an IPv6 one beside each where the system
// has IPv6 (`has_v6` says where).
bool PrintServer::open_raw_listeners(const std::vector<Printer>& printers, std::vector<bool>& has_v6) {
    // New listeners gather here first. An early return destroys those already bound, and
    // listeners_ is touched only when every IPv4 port was had.
    std::vector<std::unique_ptr<RawListener>> fresh;
    for (const auto& p : printers) {
        auto v4 = std::make_unique<RawListener>();
        v4->printer = p;
        std::wstring error;
        if (!net::listen_tcp(net::Family::V4, p.raw_port(), v4->socket, error)) {
            log(format_message(L"Failed to bind RAW port %d: %s", p.raw_port(), error.c_str()));
            log(L"Failed to bind RAW port (IPv4).");
            return false;
        }
        // Accepted connections start with the time-out the raw handler keeps.
        v4->socket.set_receive_timeout(io_timeout_ms());
        // A test entry on port 0 gets a free port; the IPv6 listener follows it.
        const int port = v4->socket.local_port();
        // The port had to be read before this line, because `v4` is null once moved from.
        fresh.push_back(std::move(v4));
        auto v6 = std::make_unique<RawListener>();
        v6->printer = p;
        v6->ipv6 = true;
        const bool ok6 = net::listen_tcp(net::Family::V6, port, v6->socket, error);
        if (ok6) v6->socket.set_receive_timeout(io_timeout_ms());
        if (ok6) fresh.push_back(std::move(v6));
        // One flag is added per printer, so has_v6[i] belongs to printers[i]; log_raw_listeners
        // depends on that.
        has_v6.push_back(ok6);
    }
    listeners_ = std::move(fresh);
    return true;
}

// Needs listeners_ and workers_ in place. The callback may keep a reference to the listener
// because each one is allocated separately and close_listeners takes it out of the loop before
// destroying it.
bool PrintServer::start_raw_accepting() {
    for (const auto& listener : listeners_) {
        RawListener& l = *listener;
        const AcceptLoop::Id id = accept_loop_.add(
            l.socket, [this] { return stop_requested(); },
            [this, &l](net::Socket client) {
                return accept_raw_connection(*this, *workers_, l.printer.entry, std::move(client));
            });
        // Id 0 means the accept loop did not take the socket.
        if (id != 0) {
            raw_accepting_.push_back(id);
        } else {
            // A bound port nothing accepts on would swallow jobs: undo the start.
            stop_requested_.store(true);
            running_.store(false);
            // Also withdraws the listeners registered in earlier rounds. It empties the vector
            // being iterated, so the function must return without another round.
            close_listeners(listeners_);
            log(L"Failed to bind RAW port (IPv4).");
            return false;
        }
    }
    return true;
}

// listeners_ is a flat list with one or two entries per printer, and `li` walks it in step with
// the printers. If has_v6 is true, false, false, the IPv4 listeners sit at 0, 2 and 3.
void PrintServer::log_raw_listeners(const std::vector<Printer>& printers, const std::vector<bool>& has_v6) {
    std::size_t li = 0;
    for (std::size_t i = 0; i < printers.size(); ++i) {
        const int port = listeners_[li]->socket.local_port();
        const wchar_t* name = printers[i].name().c_str();
        if (has_v6[i]) {
            log(format_message(L"Listening on RAW %d (IPv4+IPv6) for printer: %s", port, name));
            li += 2;
        } else {
            log(format_message(L"Listening on RAW %d for printer: %s", port, name));
            log(format_message(L"IPv6 RAW listener unavailable on port %d; IPv4 still active.", port));
            li += 1;
        }
    }
}

// IPv4 decides the result in two stages: binding, then joining the accept loop. `error` tells them
// apart afterwards: text means the bind failed, empty means the bound socket was not accepted on.
bool PrintServer::listen_pair(int port, net::Socket& v4, net::Socket& v6, std::vector<AcceptLoop::Id>& ids,
                              const AcceptLoop::OnAccept& accept, const wchar_t* failed_because,
                              const wchar_t* failed) {
    std::wstring error;
    auto stopping = [this] { return stop_requested(); };
    AcceptLoop::Id id = 0;
    if (net::listen_tcp(net::Family::V4, port, v4, error)) {
        error.clear();  // bound: nothing could accept on it
        id = accept_loop_.add(v4, stopping, accept);
    }
    if (id == 0) {
        v4.close();
        log(error.empty() ? format_message(failed, port) : format_message(failed_because, port, error.c_str()));
        return false;
    }
    ids.push_back(id);
    std::wstring v6_error;
    AcceptLoop::Id id6 = 0;
    // Uses the port IPv4 really got, so both listeners share one number. A failure here is not
    // logged; the socket is closed and callers find out through v6.valid().
    if (net::listen_tcp(net::Family::V6, v4.local_port(), v6, v6_error)) id6 = accept_loop_.add(v6, stopping, accept);
    if (id6 != 0)
        ids.push_back(id6);
    else
        v6.close();
    return true;
}

// The web listener is no condition of the start: printing goes on without the setup page.
void PrintServer::start_web(int web) {
    auto accept_web = [this](net::Socket client) { return accept_http_connection(*this, *workers_, std::move(client)); };
    if (!listen_pair(web, web_socket_v4_, web_socket_v6_, web_accepting_, accept_web,
                     L"Web server could not bind to port %d: %s", L"Web server could not bind to port %d."))
        return;
    // Must be stored before setup_url() is called, which reads it to build the logged address.
    bound_web_port_.store(web_socket_v4_.local_port());
    const std::wstring url = setup_url();
    if (web_socket_v6_.valid())
        log(format_message(L"Web setup page (IPv4+IPv6): %s", url.c_str()));
    else
        log(format_message(L"Web setup page: %s", url.c_str()));
}

void PrintServer::start_ipp_expiry() {
    // Ends and joins any earlier expiry thread. That leaves the quit flag set, so it is cleared
    // below; otherwise the new thread would leave its loop at once.
    stop_ipp_expiry();
    {
        std::lock_guard<std::mutex> lock(ipp_expiry_mutex_);
        ipp_expiry_quit_ = false;
    }
    start_thread(ipp_expiry_thread_, [this] {
        std::unique_lock<std::mutex> lock(ipp_expiry_mutex_);
        // wait_for returns false when the period passes without a quit, which runs one round of
        // expiry, and true as soon as the flag is set, which ends the loop.
        while (!ipp_expiry_cv_.wait_for(lock, environment_.ipp_expiry_period, [this] { return ipp_expiry_quit_; })) {
            // The expiry runs without the lock so that stop_ipp_expiry() can set the flag
            // meanwhile. It is taken again because the wait needs it held.
            lock.unlock();
            expire_ipp_jobs(*this, std::chrono::steady_clock::now());
            lock.lock();
        }
    });
}

// The flag is set under the mutex so the thread cannot miss the wake-up between testing it and
// going to sleep. Works when no thread was started, but must not be called from the expiry thread,
// which would join itself.
void PrintServer::stop_ipp_expiry() {
    {
        std::lock_guard<std::mutex> lock(ipp_expiry_mutex_);
        ipp_expiry_quit_ = true;
    }
    ipp_expiry_cv_.notify_all();
    if (ipp_expiry_thread_.joinable()) ipp_expiry_thread_.join();
}

// Nor is the IPP port: on Linux a local print service usually holds 631, and the printers
// stay reachable over IPP on the web port.
void PrintServer::start_ipp(int port) {
    auto accept_ipp = [this](net::Socket client) { return accept_ipp_connection(*this, *workers_, std::move(client)); };
    if (!listen_pair(port, ipp_socket_v4_, ipp_socket_v6_, ipp_accepting_, accept_ipp,
                     L"IPP server could not bind to port %d: %s", L"IPP server could not bind to port %d."))
        return;
    bound_ipp_port_.store(ipp_socket_v4_.local_port());
    if (ipp_socket_v6_.valid())
        log(format_message(L"Listening on IPP %d (IPv4+IPv6).", bound_ipp_port_.load()));
    else
        log(format_message(L"Listening on IPP %d.", bound_ipp_port_.load()));
}

// LPD borrows this server, its worker pool and its accept loop as raw pointers. The pool must
// therefore exist before this call, and stop() ends LPD before the pool and the loop. The status
// line is logged whether or not the service came up.
void PrintServer::start_lpd(const std::vector<Printer>& printers, int lpd_port) {
    std::wstring status;
    LpdSettings settings{environment_.io_timeout_ms};
    settings.server = this;
    settings.pool = workers_.get();
    settings.loop = &accept_loop_;
    lpd_.start(lpd_queues_for(printers), lpd_port, status, settings);
    log(status);
}

// The port the _ipp._tcp services name: the IPP port when it is listening, else the web
// port, where the IPP printers are served whenever IPP is on; 0 when it is off.
int PrintServer::advertised_ipp_port() const {
    bool enable_ipp;
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        enable_ipp = config_.enable_ipp;
    }
    if (!enable_ipp) return 0;
    // Stays 0 when the IPP port could not be bound. With IPP on, 631 taken and the web page on 80,
    // the answer is 80; with neither port bound it is 0, and no printer gets an IPP entry.
    const int ipp = bound_ipp_port_.load();
    return ipp > 0 ? ipp : bound_web_port_.load();
}

void PrintServer::start_mdns(const std::vector<Printer>& printers, int advertised_lpd_port) {
    std::vector<MdnsPrinter> advertised = mdns_printers_for(printers, advertised_lpd_port);
    // Each IPP printer as _ipp._tcp, from the facts its attributes are made of.
    if (const int ipp_port = advertised_ipp_port(); ipp_port > 0)
        for (MdnsPrinter& p : advertised) {
            const IppAnnouncement a = ipp_announcement(*this, p.printer_name);
            // The values go in by position, so their order must follow the fields of MdnsIpp.
            p.ipp = MdnsIpp{ipp_port, a.resource_path, a.make_and_model, a.pdl, a.urf, a.uuid, a.adminurl, "", "document",
                            a.color, a.duplex, 50};
        }
    std::wstring error;
    if (mdns_.start(advertised, error, environment_.mdns))
        log(format_message(L"mDNS discovery advertisement is active for %u printer(s).",
                           static_cast<unsigned>(advertised.size())));
    else
        log(error);
}

// Can be called repeatedly and on a server that never started. was_active is read before anything
// is closed, so a call that finds nothing running does not log "Server stopped."
void PrintServer::stop() {
    const bool was_active = running_.load() || !listeners_.empty() || web_socket_v4_.valid() ||
                            web_socket_v6_.valid() || ipp_socket_v4_.valid();
    // Raised before the listeners go, so that the accept loop's stopping test and waiting
    // connections see it during the whole shutdown.
    stop_requested_.store(true);
    running_.store(false);
    stop_ipp_expiry();

    // The reverse of the start: the IPP port was opened after the web port.
    accept_loop_.remove(ipp_accepting_);
    ipp_accepting_.clear();
    // Closed after the removal above, so the accept loop no longer works with the socket. The web
    // sockets below follow the same order.
    ipp_socket_v4_.close();
    ipp_socket_v6_.close();
    bound_ipp_port_.store(0);

    accept_loop_.remove(web_accepting_);
    web_accepting_.clear();
    web_socket_v4_.close();
    web_socket_v6_.close();
    bound_web_port_.store(0);

    close_listeners(listeners_);

    // The raw, web and IPP listeners are gone by now, so they add no new connections while the
    // running ones finish. The callback reports how many are still active.
    connections_.drain(std::chrono::milliseconds(environment_.stop_grace_ms), [this](int active) {
        log(format_message(L"Waiting for %d active job(s) to finish before stopping.", active));
    });
    // After the workers: none of them can hold a job any more.
    held_->stop();
    // The package thread works on this object, so stop waits until it has ended.
    if (package_thread_.joinable()) package_thread_.join();
    mdns_.stop();
    lpd_.stop();
    // Last: every connection has ended, so this only joins idle workers.
    if (workers_) workers_->stop();
    accept_loop_.stop();  // nothing is accepted on it any more
    if (was_active) log(L"Server stopped.");
}

}  // namespace sg
