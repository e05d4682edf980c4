// What connection workers, the web routes and the render pipeline need of the running
// server. PrintServer implements it; tests use small fakes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "config/app_config.h"
#include "platform/driver_store.h"
#include "platform/spooler.h"

namespace sg {

inline constexpr std::int64_t kInFlightQuota = 536870912;  // 512 MiB across all jobs in memory
inline constexpr int kMaxConnections = 16;

class ServerContext {
public:
    virtual ~ServerContext() = default;

    virtual bool stop_requested() const = 0;
    // At most kMaxConnections workers (raw and web together); false when stopping.
    virtual bool acquire_connection_slot() = 0;
    virtual void release_connection_slot() = 0;

    // Configured entries with a non-blank (trimmed) name and a port in 1..65535.
    virtual std::vector<PrinterEntry> printers_snapshot() const = 0;
    // A copy of the whole configuration, taken under the configuration lock.
    virtual AppConfig config_snapshot() const = 0;
    virtual int web_port() const = 0;
    // "http://<LAN address>[:port]", the address clients open.
    virtual std::wstring setup_url() const = 0;

    // Sum of the job bytes held in memory by all workers.
    virtual std::atomic<std::int64_t>& in_flight_bytes() = 0;

    virtual void log(const std::wstring& line) = 0;
    // The English text, or the Chinese one (converted to Simplified for zh-cn).
    virtual std::wstring localized(const std::wstring& english, const std::wstring& chinese) const = 0;

    virtual spool::Spooler& spooler() = 0;
    // The driver name the last probe found for the printer; empty when none is known.
    virtual std::wstring driver_name_of(const std::wstring& /*printer_name*/) const { return {}; }
    // TEMP, the root of the job archive and the render dump; nothing when unset.
    virtual std::optional<std::wstring> temp_folder() const { return std::nullopt; }
    // Receive and send time-out of a connection; 30 s in the product.
    virtual int io_timeout_ms() const = 0;

    // Serialises driver package builds between the package thread and downloads.
    virtual std::mutex& package_mutex() {
        static std::mutex shared;
        return shared;
    }
    virtual drivers::DriverStore& driver_store() { return drivers::system_driver_store(); }
};

// A bilingual message formatted in the server's message language.
template <typename... Args>
std::wstring localized_format(const ServerContext& server, const wchar_t* english, const wchar_t* chinese,
                              Args... args) {
    return format_message(server.localized(english, chinese).c_str(), args...);
}

}  // namespace sg
