/*
 * Holds three independent stores under one mutex: a queue of job facts, a list of jobs awaiting a
 * document, and a map of printer attributes keyed by lowercased name. Each method here locks for
 * its whole body and calls none of the others, as the mutex is not recursive. Facts and printer
 * entries go out as copies, but a pending job goes out by ownership, so just one caller of
 * take_pending or take_expired gets it.
 */
#include "server/ipp_jobs.h"

#include <algorithm>

#include "common/text.h"

namespace sg {

// A known id is overwritten in place and keeps its position, so updating a job does not delay its
// eviction.
void IppJobs::remember(const IppJobFacts& facts) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& f : facts_)
        if (f.id == facts.id) {
            f = facts;
            return;
        }
    facts_.push_back(facts);
    while (facts_.size() > facts_kept_) facts_.pop_front();
}

bool IppJobs::facts(std::uint64_t id, IppJobFacts& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = facts_.rbegin(); it != facts_.rend(); ++it)
        if (it->id == id) {
            out = *it;
            return true;
        }
    return false;
}

void IppJobs::set_message(std::uint64_t id, const std::wstring& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& f : facts_)
        if (f.id == id) f.message = message.substr(0, 255);
}

void IppJobs::set_impressions(std::uint64_t id, std::int32_t impressions) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& f : facts_)
        if (f.id == id) f.impressions = impressions;
}

// Needs a non-null job. On refusal the by-value argument dies with its Job, whose destructor marks
// a tracked row Aborted. A peer with 8 waiting is refused a ninth even while other slots are free.
bool IppJobs::add_pending(PendingIppJob pending) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.size() >= kIppPendingJobs) return false;
    const std::wstring& peer = pending.job->peer();
    const auto same_peer = std::count_if(pending_.begin(), pending_.end(),
                                         [&](const auto& p) { return iequals(p->job->peer(), peer); });
    if (static_cast<std::size_t>(same_peer) >= kIppPendingJobsPerPeer) return false;
    pending_.push_back(std::make_unique<PendingIppJob>(std::move(pending)));
    return true;
}

std::unique_ptr<PendingIppJob> IppJobs::take_pending(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if ((*it)->job->id() == id) {
            std::unique_ptr<PendingIppJob> taken = std::move(*it);
            pending_.erase(it);
            return taken;
        }
    return nullptr;
}

std::size_t IppJobs::pending_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

std::vector<std::unique_ptr<PendingIppJob>> IppJobs::take_expired(std::chrono::steady_clock::time_point now,
                                                                 std::chrono::steady_clock::duration timeout) {
    std::vector<std::unique_ptr<PendingIppJob>> expired;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        // The limit is inclusive: at the default timeout, a job exactly 60 seconds old is taken.
        if (now - (*it)->created >= timeout) {
            expired.push_back(std::move(*it));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    return expired;
}

// The copy shares the attribute group, which therefore outlives a later store that replaces or
// clears the entry.
CachedIppPrinter IppJobs::cached(const std::wstring& printer) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = printers_.find(to_lower(printer));
    return it == printers_.end() ? CachedIppPrinter{} : it->second;
}

void IppJobs::store(const std::wstring& printer, CachedIppPrinter cached) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Printers renamed away leave entries behind; a handful of configured names bound them,
    // but a long-running server with many renames should not keep them all.
    if (printers_.size() >= 256) printers_.clear();
    printers_[to_lower(printer)] = std::move(cached);
}

}  // namespace sg
