#include "server/job.h"

namespace sg {

JobPhase job_phase(JobState state) {
    switch (state) {
        case JobState::Received: return JobPhase::Pending;
        case JobState::Printing: return JobPhase::Processing;
        case JobState::Printed: return JobPhase::Completed;
        case JobState::Failed:
        case JobState::Discarded: return JobPhase::Aborted;
        case JobState::Canceled: return JobPhase::Canceled;
    }
    return JobPhase::Aborted;
}

Job::Job(std::uint64_t id, std::wstring printer, std::wstring peer, std::wstring mode)
    : id_(id), printer_(std::move(printer)), peer_(std::move(peer)), mode_(std::move(mode)) {
    // state_ starts as Received without a set_state call, so that time is stamped here.
    stamps_[static_cast<std::size_t>(JobState::Received)] = Clock::now();
}

Job::~Job() {
    // A job left behind by an error that skipped its end must not stay pending.
    if (table_ != nullptr) table_->set_phase(id_, JobPhase::Aborted);
}

void Job::track(JobTable& table) {
    table_ = &table;
    // What the row starts with is read before the row is published: from then on another
    // thread may end this job (a cancel of an IPP job waiting for its document).
    const std::uint64_t id = id_;
    const std::uint64_t bytes = payload_.size();
    const std::string type = bytes > 0 ? class_.description : std::string();
    table.open(id, printer_, peer_);
    if (bytes == 0) return;
    table.set_bytes(id, bytes);
    table.set_type(id, type);
}

void Job::set_received(std::uint64_t bytes) {
    if (table_ != nullptr) table_->set_bytes(id_, bytes);
}

bool Job::begin_spooling() { return table_ == nullptr || table_->begin_spooling(id_); }

void Job::set_payload(std::string_view payload) {
    payload_ = payload;
    class_ = classify_job_payload(payload);
    if (table_ != nullptr) {
        table_->set_bytes(id_, payload.size());
        table_->set_type(id_, class_.description);
    }
}

void Job::set_state(JobState state) {
    state_ = state;
    stamps_[static_cast<std::size_t>(state)] = Clock::now();
    if (table_ == nullptr) return;
    // A job dropped after a cancel request was dropped because of it.
    if (state == JobState::Discarded && table_->cancel_requested(id_)) state = JobState::Canceled;
    table_->set_phase(id_, job_phase(state));
}

std::wstring Job::log_prefix() const {
    return job_log_prefix(id_);
}

std::wstring job_log_prefix(std::uint64_t id) {
    return L"[job " + std::to_wstring(id) + L"] ";
}

}  // namespace sg
