// What the IPP printers keep between requests: the facts of their jobs that the job table's
// rows do not carry (job-name, user, options), the jobs created and still waiting for their
// document, and the printers' attribute sets. All bounded, whatever clients send.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "formats/ipp_message.h"
#include "formats/render_options.h"
#include "server/job.h"
#include "server/job_table.h"

namespace sg {

struct IppJobFacts {
    std::uint64_t id = 0;
    std::string name;          // job-name (UTF-8)
    std::string user;          // job-originating-user-name
    std::string format;        // document-format
    std::wstring message;      // job-state-message, when there is something to say
    std::int32_t copies = 1;
    std::string media;         // the media keyword asked for; empty: the default
    std::string sides;
    std::int32_t impressions = -1;  // -1: not known
    int documents = 0;              // documents received (one at most)
};

// A Create-Job's job until its Send-Document, with what that document will be printed with.
struct PendingIppJob {
    std::unique_ptr<Job> job;
    RenderOptions options;
    std::chrono::steady_clock::time_point created{};
};

// A printer's attributes made from its facts; the per-request ones are added to a copy.
struct CachedIppPrinter {
    std::string key;  // what they were made from besides the time
    std::chrono::steady_clock::time_point made{};
    std::shared_ptr<const ipp::Group> attributes;
    ipp::PrinterState state = ipp::PrinterState::Idle;
    std::string state_reason = "none";
    std::string state_message;
    std::chrono::system_clock::time_point state_changed{};
    std::chrono::system_clock::time_point config_changed{};
};

inline constexpr std::size_t kIppPendingJobs = 32;         // created, no document yet, per server
inline constexpr std::size_t kIppPendingJobsPerPeer = 8;
inline constexpr std::chrono::seconds kIppPendingTimeout{60};  // multiple-operation-time-out

class IppJobs {
public:
    explicit IppJobs(std::size_t facts_kept = kJobTableRows) : facts_kept_(facts_kept) {}
    IppJobs(const IppJobs&) = delete;
    IppJobs& operator=(const IppJobs&) = delete;

    // Keeps a job's facts, the oldest going when more than the job table's rows are kept.
    void remember(const IppJobFacts& facts);
    bool facts(std::uint64_t id, IppJobFacts& out) const;
    void set_message(std::uint64_t id, const std::wstring& message);
    void set_impressions(std::uint64_t id, std::int32_t impressions);

    // Waits for a document: false (nothing kept) when the server or the peer holds its share.
    bool add_pending(PendingIppJob pending);
    // Takes the waiting job out (the caller owns it while its document streams); null when
    // none waits under that id.
    std::unique_ptr<PendingIppJob> take_pending(std::uint64_t id);
    std::size_t pending_count() const;
    // The jobs that waited longer than `timeout` by `now`, taken out; the caller ends them.
    std::vector<std::unique_ptr<PendingIppJob>> take_expired(std::chrono::steady_clock::time_point now,
                                                            std::chrono::steady_clock::duration timeout = kIppPendingTimeout);

    // The printer's cached attributes (empty shared_ptr when none), and storing new ones.
    CachedIppPrinter cached(const std::wstring& printer) const;
    void store(const std::wstring& printer, CachedIppPrinter cached);

    // When this server's IPP printers came up: printer-up-time counts from here.
    std::chrono::system_clock::time_point started() const { return started_; }

private:
    const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
    mutable std::mutex mutex_;
    std::size_t facts_kept_;
    std::deque<IppJobFacts> facts_;
    std::vector<std::unique_ptr<PendingIppJob>> pending_;
    std::map<std::wstring, CachedIppPrinter> printers_;  // one per configured printer name
};

}  // namespace sg
