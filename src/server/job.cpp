/*
 * Records a print job's identity, payload class and the time it entered each state; the payload is
 * kept as a view, so its bytes must outlive their use here.
 */
#include "server/job.h"

namespace sg {

Job::Job(std::uint64_t id, std::wstring printer, std::wstring peer, std::wstring mode)
    : id_(id), printer_(std::move(printer)), peer_(std::move(peer)), mode_(std::move(mode)) {
    // state_ starts as Received without a set_state call, so that time is stamped here.
    stamps_[static_cast<std::size_t>(JobState::Received)] = Clock::now();
}

void Job::set_payload(std::string_view payload) {
    payload_ = payload;
    class_ = classify_job_payload(payload);
}

// Entering a state again overwrites its earlier time.
void Job::set_state(JobState state) {
    state_ = state;
    stamps_[static_cast<std::size_t>(state)] = Clock::now();
}

std::wstring Job::log_prefix() const {
    return job_log_prefix(id_);
}

std::wstring job_log_prefix(std::uint64_t id) {
    return L"[job " + std::to_wstring(id) + L"] ";
}

}  // namespace sg
