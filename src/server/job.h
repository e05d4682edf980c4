// One print job from intake to its end: who sent what to which printer, what the bytes are
// (judged once), the road it takes, and where it stands. Every log line about a job starts
// with its log_prefix().
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/payload.h"
#include "server/job_table.h"

namespace sg {

// Discarded: dropped before it was complete; Canceled: dropped because a client asked.
enum class JobState { Received, Printing, Printed, Failed, Discarded, Canceled };
inline constexpr std::size_t kJobStateCount = 6;

// The phase a client sees for a job state.
JobPhase job_phase(JobState state);

class Job {
public:
    using Clock = std::chrono::system_clock;

    // A job of the server-wide `id` for `printer`, arriving from `peer`; its bytes follow.
    Job(std::uint64_t id, std::wstring printer, std::wstring peer, std::wstring mode);
    // A job in a table leaves it ended: aborted when it goes before it reached an end.
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Records the job in `table` (its row from now on follows the job's state, size and type).
    void track(JobTable& table);
    // Bytes of the job received so far, for its row.
    void set_received(std::uint64_t bytes);
    // Whether a client asked to cancel it.
    bool cancel_requested() const { return table_ != nullptr && table_->cancel_requested(id_); }
    // The job goes to the spooler now: false when it was canceled (it must not print).
    bool begin_spooling();

    std::uint64_t id() const { return id_; }
    const std::wstring& printer() const { return printer_; }
    const std::wstring& peer() const { return peer_; }
    // The print mode the printer entry asks for ("raw", "xps", "render" or "auto"); the one
    // chosen for this job once automatic mode has decided.
    const std::wstring& mode() const { return mode_; }
    void set_mode(std::wstring mode) { mode_ = std::move(mode); }
    int copies() const { return copies_; }
    void set_copies(int copies) { copies_ = copies < 1 ? 1 : copies; }

    // The complete payload (owned by the intake that received it; it outlives the job's
    // submission). Classifies it once: kind, printer language, XPS, picture, log description.
    void set_payload(std::string_view payload);
    std::string_view payload() const { return payload_; }
    const PayloadClass& classification() const { return class_; }
    PayloadKind kind() const { return class_.kind; }
    bool is_xps() const { return class_.xps; }
    const std::string& description() const { return class_.description; }

    JobState state() const { return state_; }
    // Moves to `state` and stamps the time of the move.
    void set_state(JobState state);
    // When the job entered `state`; the epoch when it never did.
    Clock::time_point entered(JobState state) const { return stamps_[static_cast<std::size_t>(state)]; }

    // "[job 42] ".
    std::wstring log_prefix() const;

private:
    std::uint64_t id_;
    std::wstring printer_;
    std::wstring peer_;
    std::wstring mode_;
    int copies_ = 1;
    std::string_view payload_;
    PayloadClass class_;
    JobState state_ = JobState::Received;
    JobTable* table_ = nullptr;
    std::array<Clock::time_point, kJobStateCount> stamps_{};
};

// "[job 42] " for a job id.
std::wstring job_log_prefix(std::uint64_t id);

}  // namespace sg
