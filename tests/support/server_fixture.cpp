/*
 * Runs a PrintServer against the fake spooler and gathers its log for assertions. A test adjusts
 * the fixture's fields, takes a config from config_with and passes it to make_server, which copies
 * those settings into the server's environment; later changes to the copied fields do not reach
 * that server. Log lines arrive through a callback into LogCollector, whose mutex lets tests read
 * and wait while the server logs.
 */
#include "support/server_fixture.h"

#include <algorithm>

#include "common/text.h"
#include "config/app_config.h"
#include "platform/fs.h"
#include "support/test_ports.h"

namespace sg::testing {

namespace {
std::wstring strip_stamp(const std::wstring& stamped) {
    // "[YYYY-MM-DD hh:mm:ss] " is 22 characters.
    return stamped.size() >= 22 && stamped[0] == L'[' ? stamped.substr(22) : stamped;
}
}  // namespace

void LogCollector::add(const std::wstring& stamped) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(strip_stamp(stamped));
    }
    // Notified after the lock is released, so a woken waiter does not block on it at once.
    cv_.notify_all();
}

std::vector<std::wstring> LogCollector::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool LogCollector::wait_for(const std::wstring& part, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked before waiting, so a line logged earlier also counts; clear first
    // to wait for a new one.
    return cv_.wait_for(lock, timeout, [&] {
        for (const auto& l : lines_)
            if (l.find(part) != std::wstring::npos) return true;
        return false;
    });
}

bool LogCollector::contains(const std::wstring& part) const { return count(part) > 0; }

// Counts matching lines, not occurrences: a line holding the part twice adds one.
int LogCollector::count(const std::wstring& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& l : lines_)
        if (l.find(part) != std::wstring::npos) ++n;
    return n;
}

void LogCollector::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::string LogCollector::dump() const {
    std::string out;
    // Goes through lines(), which takes the lock itself and returns a copy, so the lock must not
    // be held here.
    for (const auto& l : lines()) out += wide_to_utf8(l) + "\n";
    return out;
}

int free_port() { return claim_port(); }

ServerFixture::ServerFixture(int timeout) : io_timeout_ms(timeout) {
    // Never the real multicast group from a test: announcements go to loopback's discard port.
    mdns.group = "127.0.0.1";
    mdns.group_port = 9;
    mdns.bind_port = 0;
    net::startup();
    temp = dir.file(L"temp");
    fs::create_directories(temp);
}

ServerFixture::~ServerFixture() {
    // Members are destroyed only after this body, so without the reset the server would outlive
    // the network cleanup.
    server.reset();
    net::cleanup();
}

AppConfig ServerFixture::config_with(std::vector<PrinterEntry> printers) {
    AppConfig c;
    c.printers = std::move(printers);
    c.web_port = free_port();
    c.language = L"en";
    c.enable_mdns = false;
    c.enable_lpd = false;
    // Off unless a test asks: the default port 631 is the same for every test process.
    c.enable_ipp = false;
    // Assigned even while IPP is off, so a test only has to switch it on.
    c.ipp_port = free_port();
    return c;
}

PrintServer& ServerFixture::make_server(const AppConfig& config) {
    // The old server goes first, before its config file is overwritten and a new server is built
    // on the same folder and spooler.
    server.reset();
    const std::wstring path = dir.file(L"config.json");
    save_app_config(path, config);
    ServerEnvironment env;
    env.config_path = path;
    env.spooler = &spooler;
    env.log_location = LogLocation{dir.file(L"logs"), L""};
    env.temp_folder = [t = temp] { return std::optional<std::wstring>(t); };
    env.io_timeout_ms = io_timeout_ms;
    env.stop_grace_ms = stop_grace_ms;
    env.hold_limits = hold_limits;
    env.loopback_unshared = loopback_unshared;
    env.firewall = firewall;
    env.driver_store = driver_store;
    env.mdns = mdns;
    env.ipp_expiry_period = ipp_expiry_period;
    env.worker_threads = worker_threads;
    // The callback and the spooler pointer refer to this fixture, so it must stay in place while
    // the server lives.
    server = std::make_unique<PrintServer>([this](const std::wstring& line) { log.add(line); }, env);
    return *server;
}

// True means the bytes were handed over, not that the server accepted the job. Empty input still
// connects and ends the stream, which makes an empty job.
bool send_job(int port, const std::string& bytes) {
    net::Socket s;
    std::wstring error;
    if (!net::connect_tcp("127.0.0.1", port, 5000, s, error)) return false;
    s.set_send_timeout(30000);
    // In 1 MiB pieces: a send time-out covers one call, and a slow receiver (Wine takes
    // a fraction of a millisecond per 8 KiB receive) must not turn a big job into one.
    for (std::size_t off = 0; off < bytes.size(); off += 1 << 20) {
        const std::size_t n = std::min<std::size_t>(1 << 20, bytes.size() - off);
        if (s.send_all(bytes.data() + off, n).status != net::IoStatus::Ok) return false;
    }
    s.shutdown_send();
    s.close();
    return true;
}

}  // namespace sg::testing
