/*
 * Runs the server's life: it loads the configuration, starts the raw, web, LPD and mDNS services
 * and takes them down again. start() works from a snapshot of the valid printers, checks their
 * ports, binds the raw listeners and then gives each one an accept thread. Connections are counted
 * through the slot methods, and a socket given to watch_socket can be interrupted by stop().
 * Configuration, driver profiles and watched sockets each have their own mutex. Since log() takes
 * the configuration mutex, no caller may hold that one while logging.
 */
#include "server/print_server.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/paths.h"
#include "common/text.h"
#include "discovery/lpd.h"
#include "discovery/mdns.h"
#include "i18n/log_translate.h"
#include "platform/env.h"
#include "platform/locale.h"
#include "render/ghostpdl.h"
#include "render/render_engines.h"
#include "render/render_trace.h"
#include "server/firewall.h"
#include "server/job_archive.h"
#include "server/job_submit.h"
#include "server/network_identity.h"
#include "server/raw_intake.h"
#include "setup/driver_package.h"
#include "web/web_routes.h"

namespace sg {
namespace {

// Starts `body` on `thread`; false when the system refuses another thread.
template <typename F>
bool start_thread(std::thread& thread, F body) {
    try {
        // The target must not be joinable here: assigning to a std::thread that still owns a
        // running thread ends the process.
        thread = std::thread(std::move(body));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

// The order matters: the configuration has to be loaded before the spooler is chosen, because the
// system spooler is looked up with a configured value. The sink is built from the members, as the
// parameters have already been moved from.
PrintServer::PrintServer(LogCallback log_callback, ServerEnvironment environment)
    : log_callback_(std::move(log_callback)),
      environment_(std::move(environment)),
      sink_(log_callback_, environment_.log_location) {
    config_path_ = environment_.config_path.empty() ? config_file_path() : environment_.config_path;
    config_ = load_app_config(config_path_);
    spooler_ = environment_.spooler != nullptr ? environment_.spooler : &spool::system_spooler(config_.spooler);
    // The hook captures this object, so the destructor has to take it out again before the object
    // goes.
    set_render_trace_hook([this](const std::wstring& line) { log(line); });
    held_ = std::make_unique<HeldJobs>(
        *this,
        [this](std::string_view payload, const std::wstring& printer, std::wstring& reason, int copies,
               const std::wstring& log_prefix) {
            return send_raw_once(*this, payload, printer, reason, copies, log_prefix);
        },
        environment_.hold_limits);
    // Remembered so that the destructor calls cleanup() just when startup() succeeded.
    sockets_started_ = net::startup();
}

// stop() comes first because the threads it joins still use the sockets, the log and the members;
// the network layer is given back last.
PrintServer::~PrintServer() {
    stop();
    set_render_trace_hook({});
    if (sockets_started_) net::cleanup();
}

AppConfig PrintServer::config_snapshot() const {
    std::lock_guard<std::mutex> lock(config_mutex_);
    return config_;
}

// Changes the copy in memory and nothing else: save_config() writes it to disk, and raw listeners
// that are already bound keep their old entries until the next start.
void PrintServer::replace_config(const AppConfig& config) {
    std::lock_guard<std::mutex> lock(config_mutex_);
    config_ = config;
}

// The lock is held during the write, so the file gets one consistent configuration; readers of the
// configuration, log() among them, wait until it is written.
bool PrintServer::save_config() {
    std::lock_guard<std::mutex> lock(config_mutex_);
    return save_app_config(config_path_, config_);
}

// Entries with a blank name or a port outside 1..65535 are dropped silently, so port 70000 never
// reaches a listener. Two entries on the same port are both kept; start() is what refuses them.
std::vector<PrinterEntry> PrintServer::printers_snapshot() const {
    std::lock_guard<std::mutex> lock(config_mutex_);
    std::vector<PrinterEntry> out;
    for (const auto& e : config_.printers) {
        std::wstring name = trim(e.printer_name);
        if (name.empty() || e.port < 1 || e.port > 65535) continue;
        out.push_back(PrinterEntry{std::move(name), e.port, e.mode});
    }
    return out;
}

// A configured port outside 1..65535, such as 0 or 70000, falls back to 80.
int PrintServer::web_port() const {
    std::lock_guard<std::mutex> lock(config_mutex_);
    return config_.web_port >= 1 && config_.web_port <= 65535 ? config_.web_port : 80;
}

// The port really bound wins over the configured one; the latter is used while no web server is
// bound and bound_web_port() is 0.
std::wstring PrintServer::setup_url() const {
    const int bound = bound_web_port();
    return make_setup_url(lan_ipv4(), bound > 0 ? bound : web_port());
}

void PrintServer::log(const std::wstring& line) {
    std::wstring language;
    {
        // Just the language is copied under the lock, so translating and writing the line do not
        // keep other threads from the configuration.
        std::lock_guard<std::mutex> lock(config_mutex_);
        language = to_lower(trim(config_.language));
    }
    const bool traditional = language == L"tw" || language == L"zh-tw";
    const bool simplified = language == L"zh-cn" || language == L"zh-hans";
    if (!traditional && !simplified) return sink_.log(line);
    std::wstring shown = translate_log_line(line, true);
    // The translation is in traditional characters and is converted for simplified readers. A line
    // that came back unchanged had no translation, so there is nothing to convert.
    if (simplified && shown != line) {
        shown = locale::to_simplified_chinese(shown);
        if (shown.empty()) shown = line;  // no mapping on this system: the English line
    }
    sink_.log(shown);
}

bool PrintServer::acquire_connection_slot() { return admit_connection(ConnectionKind::Raw, L"") == Admission::Run; }

// Gives back what acquire_connection_slot took, so the kind and the empty peer must be the same in
// both.
void PrintServer::release_connection_slot() { release_connection(ConnectionKind::Raw, L""); }

Admission PrintServer::admit_connection(ConnectionKind kind, const std::wstring& peer, const std::wstring& printer) {
    return slots_.admit(kind, slot_peer(peer), stop_requested_, printer);
}

bool PrintServer::await_connection_slot(ConnectionKind kind, const std::wstring& peer, const std::wstring& printer) {
    return slots_.await(kind, slot_peer(peer), stop_requested_, printer);
}

void PrintServer::release_connection(ConnectionKind kind, const std::wstring& peer, const std::wstring& printer) {
    slots_.release(kind, slot_peer(peer), printer);
}

// Admitting, waiting, giving up and releasing all pass the peer through here. A connection must be
// counted and released under the same key, so a caller that went round this mapping would leave
// the counts wrong for local clients.
std::wstring PrintServer::slot_peer(const std::wstring& peer) const {
    const bool loopback = peer == L"127.0.0.1" || peer == L"::1";
    return loopback && environment_.loopback_unshared ? std::wstring() : peer;
}

void PrintServer::give_up_connection_wait(ConnectionKind kind, const std::wstring& peer,
                                          const std::wstring& printer) {
    // The wait gets its own flag, already set, in place of stop_requested_. One waiter thus leaves
    // by the path a stop would take, while the server itself goes on running.
    const std::atomic<bool> give_up{true};
    slots_.await(kind, slot_peer(peer), give_up, printer);
}

// The list keeps a plain pointer, so the socket must be unwatched before it is destroyed.
void PrintServer::watch_socket(net::Socket& socket) {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    watched_.push_back(&socket);
    // A socket registered after stop() has gone through the list would be missed by it, so it is
    // interrupted here. Both sides hold the mutex, which leaves no gap between the two.
    if (interrupting_) socket.interrupt();
}

void PrintServer::unwatch_socket(net::Socket& socket) {
    // Once this lock has been held, stop() can no longer be in the middle of interrupting this
    // socket, and the caller may destroy it.
    std::lock_guard<std::mutex> lock(watch_mutex_);
    std::erase(watched_, &socket);
}

int PrintServer::active_connections() const { return slots_.running(); }

int PrintServer::waiting_connections() const { return slots_.waiting(); }

// A function supplied by the environment decides alone, even when it answers with nothing.
// Otherwise an empty variable counts as unset, and a path is cut to 260 characters.
std::optional<std::wstring> PrintServer::temp_folder() const {
    if (environment_.temp_folder) return environment_.temp_folder();
    if (auto t = env::get(L"TEMP"); t && !t->empty()) return t->substr(0, 260);
#ifndef _WIN32
    // A Linux session rarely sets TEMP; TMPDIR is its counterpart there.
    if (auto t = env::get(L"TMPDIR"); t && !t->empty()) return t->substr(0, 260);
#endif
    return std::nullopt;
}

// Looked up by the exact trimmed name that start() stored. A printer that is not found gets a
// default profile, and the lookup adds no entry.
DriverProfile PrintServer::driver_profile(const std::wstring& printer_name) const {
    std::lock_guard<std::mutex> lock(profile_mutex_);
    auto it = driver_profiles_.find(printer_name);
    return it == driver_profiles_.end() ? DriverProfile{} : it->second;
}

std::wstring PrintServer::driver_name_of(const std::wstring& printer_name) const {
    std::lock_guard<std::mutex> lock(profile_mutex_);
    auto it = driver_profiles_.find(printer_name);
    return it == driver_profiles_.end() ? std::wstring() : it->second.driver_name;
}

bool PrintServer::ghostpdl_available() const {
    return environment_.ghostpdl_available ? environment_.ghostpdl_available() : sg::ghostpdl_available();
}

std::vector<int> PrintServer::bound_raw_ports() const {
    std::vector<int> ports;
    // IPv6 listeners share the port number of their IPv4 partner, so leaving them out lists each
    // port once.
    for (const auto& l : listeners_)
        if (!l->ipv6) ports.push_back(l->socket.local_port());
    return ports;
}

int PrintServer::bound_web_port() const { return bound_web_port_.load(); }

void PrintServer::close_listeners(std::vector<std::unique_ptr<RawListener>>& listeners) {
    // All sockets are interrupted before the first join, so the accept loops end side by side
    // rather than one after another. The listeners are destroyed last because their threads hold
    // references to them.
    for (auto& l : listeners) l->socket.interrupt();
    for (auto& l : listeners)
        if (l->accept_thread.joinable()) l->accept_thread.join();
    listeners.clear();
}

// Conflicting ports are refused before anything is bound. A raw port that cannot be bound on IPv4,
// or an accept thread that is refused, fails the start; a web server, LPD or mDNS that does not
// come up is just logged and the result is still true.
bool PrintServer::start() {
    if (running_.load()) {
        log(L"Server is already running.");
        return false;
    }
    const std::vector<PrinterEntry> printers = printers_snapshot();
    if (printers.empty()) {
        log(L"No configured printer entries.");
        return false;
    }
    {
        // Held through the whole probing, so readers of a profile wait for the complete set. The
        // log calls inside take config_mutex_, which fixes the lock order: never ask for
        // profile_mutex_ while holding config_mutex_.
        std::lock_guard<std::mutex> lock(profile_mutex_);
        driver_profiles_.clear();
        for (const auto& e : printers) {
            DriverProfile profile;
            std::wstring error;
            if (probe_driver(*spooler_, e.printer_name, profile, error)) {
                log(format_message(L"[AUTO] Driver profile for %s: %s", e.printer_name.c_str(),
                                   profile_text(profile).c_str()));
            } else {
                // A failed probe may have filled in part of the profile; the reset makes sure that
                // defaults are stored.
                profile = DriverProfile{};
                log(format_message(L"[AUTO] Driver probe failed for %s: %s (using conservative RENDER default).",
                                   e.printer_name.c_str(), error.c_str()));
            }
            driver_profiles_[e.printer_name] = profile;
        }
    }
    std::vector<int> ports;
    for (const auto& e : printers) {
        // Each port is compared with those already collected: with 9100, 9101, 9100 the third
        // entry finds the first and the start is refused.
        for (int p : ports)
            if (p == e.port) {
                log(L"Duplicate RAW ports found in configuration.");
                return false;
            }
        ports.push_back(e.port);
    }
    const int web = web_port();
    for (int p : ports)
        if (p == web) {
            log(L"Web port conflicts with a printer RAW port.");
            return false;
        }
    bool enable_lpd, enable_mdns;
    int lpd_port;
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        enable_lpd = config_.enable_lpd;
        lpd_port = config_.lpd_port;
        enable_mdns = config_.enable_mdns;
    }
    if (enable_lpd)
        for (int p : ports)
            if (p == lpd_port) {
                log(L"The LPD port conflicts with a printer RAW port.");
                return false;
            }

    // Placed after the port checks, so a refused configuration reaches neither the firewall nor
    // the archive.
    apply_firewall_rules(*this, environment_.firewall);
    archive_housekeeping(*this);

    // The new listeners are collected apart from listeners_, so a bind that fails halfway leaves
    // that member as it was. has_v6 gets one flag per printer, in the same order as printers.
    std::vector<std::unique_ptr<RawListener>> fresh;
    std::vector<bool> has_v6;
    for (const auto& e : printers) {
        auto v4 = std::make_unique<RawListener>();
        v4->entry = e;
        std::wstring error;
        if (!net::listen_tcp(net::Family::V4, e.port, v4->socket, error)) {
            log(format_message(L"Failed to bind RAW port %d: %s", e.port, error.c_str()));
            log(L"Failed to bind RAW port (IPv4).");
            fresh.clear();
            return false;
        }
        // A test entry on port 0 gets a free port; the IPv6 listener follows it.
        const int port = v4->socket.local_port();
        fresh.push_back(std::move(v4));
        auto v6 = std::make_unique<RawListener>();
        v6->entry = e;
        v6->ipv6 = true;
        // IPv6 is optional: when it cannot be bound the printer stays reachable over IPv4, and the
        // flag records this for the log lines below.
        const bool ok6 = net::listen_tcp(net::Family::V6, port, v6->socket, error);
        if (ok6) fresh.push_back(std::move(v6));
        has_v6.push_back(ok6);
    }
    listeners_ = std::move(fresh);
    {
        std::lock_guard<std::mutex> lock(watch_mutex_);
        // Reset before the accept threads run; a value left from an earlier stop would make
        // watch_socket interrupt every new client at once.
        interrupting_ = false;
    }
    stop_requested_.store(false);
    running_.store(true);
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
        RawListener& l = *listeners_[i];
        // The thread keeps a reference to its listener. That holds because the listener lives
        // behind a unique_ptr, and close_listeners joins the thread before destroying it.
        if (!start_thread(l.accept_thread, [this, &l] { raw_accept_loop(*this, l); })) {
            // Without its accept thread a bound port would swallow jobs: undo the start.
            stop_requested_.store(true);
            running_.store(false);
            close_listeners(listeners_);
            log(L"Failed to bind RAW port (IPv4).");
            return false;
        }
    }
    {
        // `li` walks the listeners while `i` walks the printers, since a printer owns one or two
        // of them. With has_v6 of true, false, true the IPv4 listeners are found at 0, 2 and 3.
        std::size_t li = 0;
        for (std::size_t i = 0; i < printers.size(); ++i) {
            const int port = listeners_[li]->socket.local_port();
            const wchar_t* name = printers[i].printer_name.c_str();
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

    {
        std::wstring error;
        if (!net::listen_tcp(net::Family::V4, web, web_socket_v4_, error)) {
            web_socket_v4_.close();
            log(format_message(L"Web server could not bind to port %d: %s", web, error.c_str()));
        } else {
            // Stored before the accept thread starts, so a setup_url() call made from that thread
            // already sees the bound port.
            bound_web_port_.store(web_socket_v4_.local_port());
            if (!start_thread(web_thread_v4_, [this] { http_accept_loop(*this, web_socket_v4_); })) {
                web_socket_v4_.close();
                bound_web_port_.store(0);
                log(format_message(L"Web server could not bind to port %d.", web));
            } else if (!net::listen_tcp(net::Family::V6, web_socket_v4_.local_port(), web_socket_v6_, error) ||
                       !start_thread(web_thread_v6_, [this] { http_accept_loop(*this, web_socket_v6_); })) {
                // Also reached when the socket was bound but its thread was refused. Closing it
                // keeps the port from taking connections nobody accepts, and makes the log line
                // below name IPv4 alone.
                web_socket_v6_.close();
            }
        }
        if (web_socket_v4_.valid()) {
            const std::wstring url = setup_url();
            if (web_socket_v6_.valid())
                log(format_message(L"Web setup page (IPv4+IPv6): %s", url.c_str()));
            else
                log(format_message(L"Web setup page: %s", url.c_str()));
        }
    }

    // A server that was killed left its engines' job folders, with the documents in them.
    if (const unsigned stale = remove_stale_ghostpdl_folders(env::temp_folder()); stale > 0)
        log(format_message(L"Removed %u GhostPDL job folder(s) left by an earlier run.", stale));
    log(L"Server started.");

    if (package_thread_.joinable()) package_thread_.join();
    // The result is not needed for the start: if the thread is refused, the server runs on without
    // this preparation.
    start_thread(package_thread_, [this] { prepare_driver_packages(*this); });

    if (enable_lpd) {
        std::wstring status;
        LpdSettings settings{environment_.io_timeout_ms};
        settings.server = this;
        start_lpd(lpd_queues_for(printers_snapshot()), lpd_port, status, settings);
        log(status);
    }

    if (!enable_mdns) {
        log(L"mDNS discovery advertisement is disabled.");
    } else {
        // Stays 0 when LPD is switched off or its configured port is below 1.
        int advertised_lpd_port = 0;
        {
            std::lock_guard<std::mutex> lock(config_mutex_);
            if (config_.enable_lpd && config_.lpd_port >= 1) advertised_lpd_port = config_.lpd_port;
        }
        const std::vector<MdnsPrinter> advertised = mdns_printers_for(printers_snapshot(), advertised_lpd_port);
        std::wstring error;
        if (start_mdns(advertised, error, environment_.mdns))
            log(format_message(L"mDNS discovery advertisement is active for %u printer(s).",
                               static_cast<unsigned>(advertised.size())));
        else
            log(error);
    }
    return true;
}

void PrintServer::stop() {
    // Read before the state is cleared, so a second call, such as the destructor's after an
    // explicit stop, does not log the stop again.
    const bool was_active = running_.load() || !listeners_.empty() || web_socket_v4_.valid() || web_socket_v6_.valid();
    stop_requested_.store(true);
    running_.store(false);

    web_socket_v4_.interrupt();
    web_socket_v6_.interrupt();
    // The accept threads use these sockets, so they are joined before the sockets are closed.
    if (web_thread_v4_.joinable()) web_thread_v4_.join();
    if (web_thread_v6_.joinable()) web_thread_v6_.join();
    web_socket_v4_.close();
    web_socket_v6_.close();
    bound_web_port_.store(0);

    // With the raw accept loops joined, they can add no new connection while the slots are drained
    // below.
    close_listeners(listeners_);

    // Workers waiting for a slot see the stop now and end; running ones get a grace period,
    // then those still waiting on a client (a trickle, an idle head) have their sockets
    // interrupted, so no client can hold the stop. What remains is jobs being printed.
    slots_.wake_all();
    if (const int active = slots_.running(); active > 0 || slots_.waiting() > 0) {
        if (active > 0) log(format_message(L"Waiting for %d active job(s) to finish before stopping.", active));
        const auto grace = std::chrono::milliseconds(environment_.stop_grace_ms);
        if (!slots_.wait_idle_until(std::chrono::steady_clock::now() + grace)) {
            {
                std::lock_guard<std::mutex> lock(watch_mutex_);
                // Set under the same lock as the sweep, so a socket is either in the list now or
                // is interrupted by watch_socket when it registers.
                interrupting_ = true;
                for (net::Socket* s : watched_) s->interrupt();
            }
            // This wait has no time limit: a job being printed is allowed to finish, since its
            // worker still uses this object.
            slots_.wait_idle();
        }
    }
    // After the workers: none of them can hold a job any more.
    held_->stop();
    if (package_thread_.joinable()) package_thread_.join();
    stop_mdns();
    stop_lpd();
    if (was_active) log(L"Server stopped.");
}

}  // namespace sg
