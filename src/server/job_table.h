// The most recent jobs of every intake, for the API, the setup page and cancel requests:
// one fixed ring of rows, so the table's memory does not grow with the traffic.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace sg {

// What a client sees of a job's life.
enum class JobPhase { Pending, Processing, Completed, Aborted, Canceled };

// "pending", "processing", "completed", "aborted", "canceled".
const char* job_phase_name(JobPhase phase);
// Completed, aborted or canceled: the phase is final.
bool job_phase_ended(JobPhase phase);

inline constexpr std::size_t kJobTableRows = 500;
// Longest printer name, client address and type a row keeps (code points).
inline constexpr std::size_t kJobTextLimit = 128;

struct JobRecord {
    using Clock = std::chrono::system_clock;
    std::uint64_t id = 0;
    std::wstring printer;
    std::wstring peer;
    std::wstring type;           // what the payload is, once known
    std::uint64_t bytes = 0;     // received so far; the total once the job is complete
    JobPhase phase = JobPhase::Pending;
    bool spooled = false;        // handed to the spooler: too late to cancel
    bool cancel_requested = false;
    Clock::time_point created{}, processing{}, completed{};  // the epoch: not yet
};

enum class CancelOutcome { Canceled, NotFound, Forbidden, TooLate };

// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback_address(const std::wstring& address);

class JobTable {
public:
    explicit JobTable(std::size_t rows = kJobTableRows);
    JobTable(const JobTable&) = delete;
    JobTable& operator=(const JobTable&) = delete;

    // A new row, pushing out the oldest when the table is full; an id already present is
    // left as it is.
    void open(std::uint64_t id, const std::wstring& printer, const std::wstring& peer);
    // The updates of a row; one that has left the table is ignored.
    void set_bytes(std::uint64_t id, std::uint64_t bytes);
    void set_type(std::uint64_t id, const std::string& type);
    // Stamps processing on Processing and completed on the three ends; an end is final.
    void set_phase(std::uint64_t id, JobPhase phase);
    // The job goes to the spooler: false (and nothing marked) when a cancel came first;
    // true for a row that has left the table.
    bool begin_spooling(std::uint64_t id);
    bool cancel_requested(std::uint64_t id) const;

    // A cancel from `requester`: honoured for a job not spooled nor ended, asked for by its
    // own client address or from this machine.
    CancelOutcome request_cancel(std::uint64_t id, const std::wstring& requester);

    // One job's row by its id (through the index, without copying the others): false when
    // it is not in the table or belongs to another printer than a non-empty `printer`
    // (compared without case).
    bool row(std::uint64_t id, JobRecord& out, const std::wstring& printer = {}) const;
    // Newest first; only `printer`'s (compared without case) when it is not empty; at most `limit`.
    std::vector<JobRecord> snapshot(const std::wstring& printer = {}, std::size_t limit = kJobTableRows) const;
    // `printer`'s jobs not yet ended (pending or processing) and whether one is processing,
    // counted in place: what a printer's state needs, without copying its rows.
    struct Unfinished {
        int count = 0;
        bool processing = false;
    };
    Unfinished unfinished(const std::wstring& printer) const;
    // Changes on every update: a page made from a snapshot is current while it stays.
    std::uint64_t version() const;

private:
    JobRecord* find(std::uint64_t id);
    const JobRecord* find(std::uint64_t id) const;
    template <class F> void update(std::uint64_t id, F&& f);

    mutable std::mutex mutex_;
    std::vector<JobRecord> rows_;  // ring; next_ is where the next row goes
    std::size_t next_ = 0;
    std::size_t used_ = 0;
    std::unordered_map<std::uint64_t, std::size_t> index_;
    std::uint64_t version_ = 0;
};

}  // namespace sg
