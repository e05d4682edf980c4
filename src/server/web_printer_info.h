// One record per shared printer behind the setup page, the installer and the driver package.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/app_config.h"

namespace sg {

class ServerContext;

struct WebPrinterInfo {
    unsigned id = 0;                 // 1-based position in the printer snapshot
    std::wstring printer_name;       // the spooler's name for the queue, else the configured one
    std::wstring entry_name;         // the configured name, which the IPP printer is called by
    std::wstring driver_name;        // the spooler's driver name, else the printer name
    std::wstring host_name;
    std::wstring host_ip;
    std::wstring port_name;          // "IP_" + safe_port_token(host) + "_" + raw port
    int raw_port = 0;
    std::wstring package_file_name;  // safe_file_name(driver) + ".zip"
    std::wstring package_path;       // program folder + package_file_name
};

// One record per printer of the snapshot, in snapshot order; each queue is asked once.
std::vector<WebPrinterInfo> collect_web_printers(ServerContext& server);
std::vector<WebPrinterInfo> collect_web_printers(ServerContext& server, const std::vector<PrinterEntry>& snapshot);

// What the web answers are made of: the configured printers and language, which a request
// compares without a system call, and the facts found outside the configuration (what the
// spooler calls each queue, the host name and address, the language files), found again
// once they are older than kWebFactsMaxAge.
inline constexpr std::chrono::milliseconds kWebFactsMaxAge{1000};
// Answers one generation keeps (pages per language, the printer list); more are made
// per request and not kept, so odd request values cannot grow the cache.
inline constexpr std::size_t kWebAnswersKept = 8;

class WebGeneration {
public:
    WebGeneration(std::vector<PrinterEntry> snapshot, std::wstring language, int web_port,
                  std::vector<WebPrinterInfo> printers, int ipp_port = 0)
        : snapshot(std::move(snapshot)), language(std::move(language)), web_port(web_port), ipp_port(ipp_port),
          printers(std::move(printers)), found_at(std::chrono::steady_clock::now()) {}

    const std::vector<PrinterEntry> snapshot;
    const std::wstring language;  // the configured one
    const int web_port;
    const int ipp_port;  // ipp_client_port() when made
    const std::vector<WebPrinterInfo> printers;
    const std::chrono::steady_clock::time_point found_at;

    // The answer called `name`, made by `make` the first time it is asked for in this
    // generation (others asking meanwhile wait for it).
    std::shared_ptr<const std::string> answer(const std::string& name, const std::function<std::string()>& make) const;

private:
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::shared_ptr<const std::string>> answers_;
};

class WebPageCache {
public:
    explicit WebPageCache(std::chrono::steady_clock::duration max_age = kWebFactsMaxAge) : max_age_(max_age) {}
    // The current generation: made anew when the configuration differs from the one it was
    // made from (every asker waits for it), or when it is older than the maximum age (one
    // asker makes it, the others keep using the one they have meanwhile).
    std::shared_ptr<const WebGeneration> current(ServerContext& server);

private:
    const std::chrono::steady_clock::duration max_age_;
    std::mutex mutex_;
    std::condition_variable made_;
    std::shared_ptr<const WebGeneration> generation_;
    bool making_ = false;
};

// The port IPP clients are to use: the IPP port while its listener listens, else the web
// port (which serves IPP too); 0 when IPP is off.
int ipp_client_port(const ServerContext& server);

// The nine characters " * / : < > ? \ |, control characters and direction overrides
// become "_"; trimmed; empty gives "Printer".
std::wstring safe_file_name(const std::wstring& text);
// ASCII letters and digits kept, everything else "_"; trimmed; empty gives "HOST".
std::wstring safe_port_token(const std::wstring& text);

}  // namespace sg
