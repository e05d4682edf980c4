#include "server/job_table.h"

#include "common/text.h"

namespace sg {

namespace {

std::wstring cut(const std::wstring& text) { return text.size() > kJobTextLimit ? text.substr(0, kJobTextLimit) : text; }

}  // namespace

bool job_phase_ended(JobPhase phase) {
    return phase == JobPhase::Completed || phase == JobPhase::Aborted || phase == JobPhase::Canceled;
}

const char* job_phase_name(JobPhase phase) {
    switch (phase) {
        case JobPhase::Pending: return "pending";
        case JobPhase::Processing: return "processing";
        case JobPhase::Completed: return "completed";
        case JobPhase::Aborted: return "aborted";
        case JobPhase::Canceled: return "canceled";
    }
    return "pending";
}

bool is_loopback_address(const std::wstring& address) {
    std::wstring a = to_lower(address);
    if (a == L"::1" || a == L"0:0:0:0:0:0:0:1") return true;
    for (const wchar_t* mapped : {L"::ffff:", L"0:0:0:0:0:ffff:"})
        if (starts_with(a, mapped)) a.erase(0, std::wstring(mapped).size());
    return starts_with(a, L"127.") && a.find(L':') == std::wstring::npos;
}

JobTable::JobTable(std::size_t rows) : rows_(rows == 0 ? 1 : rows) {}

JobRecord* JobTable::find(std::uint64_t id) {
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &rows_[it->second];
}

const JobRecord* JobTable::find(std::uint64_t id) const {
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &rows_[it->second];
}

template <class F> void JobTable::update(std::uint64_t id, F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (JobRecord* row = find(id)) {
        f(*row);
        ++version_;
    }
}

void JobTable::open(std::uint64_t id, const std::wstring& printer, const std::wstring& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (find(id) != nullptr) return;
    JobRecord& row = rows_[next_];
    if (used_ == rows_.size()) index_.erase(row.id);
    else ++used_;
    row = JobRecord{};
    row.id = id;
    row.printer = cut(printer);
    row.peer = cut(peer);
    row.created = JobRecord::Clock::now();
    index_[id] = next_;
    next_ = (next_ + 1) % rows_.size();
    ++version_;
}

void JobTable::set_bytes(std::uint64_t id, std::uint64_t bytes) {
    update(id, [bytes](JobRecord& row) { row.bytes = bytes; });
}

void JobTable::set_type(std::uint64_t id, const std::string& type) {
    std::wstring text = cut(utf8_to_wide(type.size() > kJobTextLimit * 4 ? type.substr(0, kJobTextLimit * 4) : type));
    update(id, [&text](JobRecord& row) { row.type = std::move(text); });
}

void JobTable::set_phase(std::uint64_t id, JobPhase phase) {
    update(id, [phase](JobRecord& row) {
        if (job_phase_ended(row.phase) || row.phase == phase) return;
        row.phase = phase;
        const auto now = JobRecord::Clock::now();
        if (phase == JobPhase::Processing) row.processing = now;
        if (job_phase_ended(phase)) row.completed = now;
    });
}

bool JobTable::begin_spooling(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    JobRecord* row = find(id);
    if (row == nullptr) return true;
    if (row->cancel_requested) return false;
    row->spooled = true;
    ++version_;
    return true;
}

bool JobTable::cancel_requested(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const JobRecord* row = find(id);
    return row != nullptr && row->cancel_requested;
}

CancelOutcome JobTable::request_cancel(std::uint64_t id, const std::wstring& requester) {
    std::lock_guard<std::mutex> lock(mutex_);
    JobRecord* row = find(id);
    if (row == nullptr) return CancelOutcome::NotFound;
    if (!is_loopback_address(requester) && !iequals(requester, row->peer)) return CancelOutcome::Forbidden;
    if (row->cancel_requested) return CancelOutcome::Canceled;
    if (row->spooled || job_phase_ended(row->phase)) return CancelOutcome::TooLate;
    row->cancel_requested = true;
    ++version_;
    return CancelOutcome::Canceled;
}

bool JobTable::row(std::uint64_t id, JobRecord& out, const std::wstring& printer) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const JobRecord* found = find(id);
    if (found == nullptr || !(printer.empty() || iequals(found->printer, printer))) return false;
    out = *found;
    return true;
}

std::vector<JobRecord> JobTable::snapshot(const std::wstring& printer, std::size_t limit) const {
    std::vector<JobRecord> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t n = 0; n < used_ && out.size() < limit; ++n) {
        const JobRecord& row = rows_[(next_ + rows_.size() - 1 - n) % rows_.size()];
        if (printer.empty() || iequals(row.printer, printer)) out.push_back(row);
    }
    return out;
}

JobTable::Unfinished JobTable::unfinished(const std::wstring& printer) const {
    Unfinished u;
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t n = 0; n < used_; ++n) {
        const JobRecord& row = rows_[n];
        if (!iequals(row.printer, printer)) continue;
        if (!job_phase_ended(row.phase)) ++u.count;
        if (row.phase == JobPhase::Processing) u.processing = true;
    }
    return u;
}

std::uint64_t JobTable::version() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
}

}  // namespace sg
