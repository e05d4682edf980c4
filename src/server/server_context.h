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
#include "platform/net.h"
#include "platform/spooler.h"
#include "server/driver_profile.h"
#include "server/ipp_jobs.h"
#include "server/job_table.h"
#include "server/web_printer_info.h"

namespace sg {

class RasterBudget;
class HeldJobs;
class EngineSlots;
class RenderTrace;
class WorkerPool;

inline constexpr std::int64_t kInFlightQuota = 536870912;  // 512 MiB across all jobs in memory
inline constexpr int kMaxConnections = 16;

// Which listener a connection came from; each kind may hold only its share of the slots.
enum class ConnectionKind { Raw, Web };

// What the accept loop does with an accepted connection: run its worker in a slot taken
// now; start its worker to wait for one (the peer holds its share already, and waiting in
// the accept loop would hold back every other client); close it (the peer already has too
// many waiting; quietly when such a refusal was just logged); or close it because the server
// stops. Full (only from try_admit_connection): nothing taken, the pools are full now.
enum class Admission { Run, Wait, Refuse, RefuseQuietly, Stop, Full };

class ServerContext {
public:
    virtual ~ServerContext() = default;

    virtual bool stop_requested() const = 0;
    // At most kMaxConnections workers (raw and web together); false when stopping.
    virtual bool acquire_connection_slot() = 0;
    virtual void release_connection_slot() = 0;
    // The same per kind and peer address (the accept loops use these), and for raw jobs per
    // printer when one is named. Wait: the worker calls await_connection_slot, which takes the
    // slot when there is room (false when stopping); a worker that ran releases it with
    // release_connection.
    virtual Admission admit_connection(ConnectionKind, const std::wstring& /*peer*/,
                                       const std::wstring& /*printer*/ = {}) {
        return acquire_connection_slot() ? Admission::Run : Admission::Stop;
    }
    // admit_connection without its wait while the pools are full: Full then, nothing taken.
    // For the one accept thread, which must not wait on one listener's behalf; a context
    // whose admission never waits may keep this default.
    virtual Admission try_admit_connection(ConnectionKind kind, const std::wstring& peer,
                                           const std::wstring& printer = {}) {
        return admit_connection(kind, peer, printer);
    }
    virtual bool await_connection_slot(ConnectionKind, const std::wstring& /*peer*/,
                                       const std::wstring& /*printer*/ = {}) {
        return acquire_connection_slot();
    }
    virtual void release_connection(ConnectionKind, const std::wstring& /*peer*/,
                                    const std::wstring& /*printer*/ = {}) {
        release_connection_slot();
    }
    // After Wait when the worker could not be started: gives the waiting place back.
    virtual void give_up_connection_wait(ConnectionKind, const std::wstring& /*peer*/,
                                         const std::wstring& /*printer*/ = {}) {}
    // A worker's socket while it waits on its client; a stop that outlasts its grace period
    // interrupts the sockets still watched. Unwatch before closing the socket.
    virtual void watch_socket(net::Socket&) {}
    virtual void unwatch_socket(net::Socket&) {}
    // Whether connections wait for a slot now (admitted to wait, or held at their listener):
    // an idle kept connection then gives its slot up.
    virtual bool connections_waiting() const { return false; }
    // The workers that serve connections; nullptr: an accept loop keeps its own while it runs.
    virtual WorkerPool* connection_workers() { return nullptr; }

    // Configured entries with a non-blank (trimmed) name and a port in 1..65535.
    virtual std::vector<PrinterEntry> printers_snapshot() const = 0;
    // A copy of the whole configuration, taken under the configuration lock.
    virtual AppConfig config_snapshot() const = 0;
    virtual int web_port() const = 0;
    // "http://<LAN address>[:port]", the address clients open.
    virtual std::wstring setup_url() const = 0;

    // Sum of the job bytes held in memory by all workers.
    virtual std::atomic<std::int64_t>& in_flight_bytes() = 0;
    // The id of the next job this server takes in: 1, 2, ... Each server counts its own.
    std::uint64_t next_job_id() { return job_ids_.fetch_add(1) + 1; }
    // The setup page, the printer list and the records they are made of, kept between requests.
    WebPageCache& web_page_cache() { return web_cache_; }
    // The most recent jobs of every intake.
    JobTable& job_table() { return jobs_; }
    // What the IPP printers keep between requests.
    IppJobs& ipp_jobs() { return ipp_jobs_; }

    // An English line; the server shows and stores it in its message language.
    virtual void log(const std::wstring& line) = 0;

    virtual spool::Spooler& spooler() = 0;
    // Where jobs wait while the spooler cannot be reached; nullptr: such a job fails at once.
    virtual HeldJobs* held_jobs() { return nullptr; }
    // The probe's whole answer for the printer; the all-default profile when none is known.
    virtual DriverProfile driver_profile(const std::wstring& /*printer_name*/) const { return {}; }
    // The driver name the last probe found for the printer; empty when none is known.
    std::wstring driver_name_of(const std::wstring& printer_name) const { return driver_profile(printer_name).driver_name; }
    // Whether GhostPDL can render printer languages for the automatic mode.
    virtual bool ghostpdl_available() const { return false; }
    // The client-setup files the setup module makes for a printer (the composition root wires
    // them in, so the web routes need not know how): the installer script, and the path of the
    // driver package. False, with the reason for the package, when there is none.
    virtual bool installer_script(const WebPrinterInfo& /*printer*/, std::wstring& /*script*/) { return false; }
    virtual bool driver_package(const WebPrinterInfo& /*printer*/, std::wstring& /*path*/, std::wstring& /*error*/) {
        return false;
    }
    // TEMP, the root of the job archive and the render dump; nothing when unset.
    virtual std::optional<std::wstring> temp_folder() const { return std::nullopt; }
    // Receive and send time-out of a connection; 30 s in the product.
    virtual int io_timeout_ms() const = 0;

    // The server's own: two servers in one process share none of these.
    // Serialises driver package builds between the package thread and downloads.
    virtual std::mutex& package_mutex() = 0;
    virtual drivers::DriverStore& driver_store() { return drivers::system_driver_store(); }
    // The raster memory every job of this server rendering at the same time shares.
    virtual RasterBudget& raster_budget() = 0;
    // The outside rendering engines every job of this server shares.
    virtual EngineSlots& engine_slots() = 0;
    // Where the rendering code writes its trace lines (into the server's log).
    virtual RenderTrace& render_trace() = 0;

private:
    std::atomic<std::uint64_t> job_ids_{0};
    WebPageCache web_cache_;
    JobTable jobs_;
    IppJobs ipp_jobs_;  // after jobs_: its waiting jobs end in the table
};

}  // namespace sg
