/*
 * Shares a fixed number of bytes among threads in order of arrival. A request takes a ticket,
 * waits on one condition variable until it is first in line and fits, and leaves with a
 * reservation that returns its bytes when released, which wakes the waiters. The count, the queue
 * and the time of the last wait notice are guarded by one mutex. The job scope wraps a single
 * reservation and turns a refusal into the text the job reports.
 */
#include "render/raster_budget.h"

#include <algorithm>

#include "platform/memory.h"
#include "render/render_engines.h"

namespace sg {
namespace {

// Nothing signals the condition variable when a stop begins, so a waiter must wake by itself this
// often to ask.
constexpr auto kRecheck = std::chrono::milliseconds(200);
constexpr auto kWaitLogInterval = std::chrono::seconds(1);

std::wstring mib(std::uint64_t bytes) {
    // Rounds up, so a need of one byte reads as 1 MiB and not 0.
    return std::to_wstring((bytes + 1024 * 1024 - 1) / (1024 * 1024));
}

std::wstring duration_text(std::chrono::milliseconds wait) {
    // Only whole minutes are told as minutes: 600000 ms gives "10 minutes", 90000 ms "90 seconds",
    // 1500 ms "2 seconds".
    const bool minutes = wait.count() >= 60000 && wait.count() % 60000 == 0;
    const long long n = minutes ? wait.count() / 60000 : (wait.count() + 999) / 1000;
    return std::to_wstring(n) + (minutes ? L" minute" : L" second") + (n == 1 ? L"" : L"s");
}

}  // namespace

RasterReservation::RasterReservation(RasterReservation&& other) noexcept
    : budget_(other.budget_), bytes_(other.bytes_) {
    // The source must end up empty, or its destructor would give the same bytes back a second
    // time.
    other.budget_ = nullptr;
    other.bytes_ = 0;
}

RasterReservation& RasterReservation::operator=(RasterReservation&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
        other.bytes_ = 0;
    }
    return *this;
}

void RasterReservation::release() {
    if (budget_ != nullptr) budget_->give_back(bytes_);
    // Cleared so that a second release, such as the destructor's after an explicit one, gives
    // nothing back.
    budget_ = nullptr;
    bytes_ = 0;
}

void RasterReservation::shrink_to(std::uint64_t bytes) {
    if (budget_ == nullptr || bytes >= bytes_) return;
    budget_->give_back(bytes_ - bytes);
    bytes_ = bytes;
}

RasterBudget::RasterBudget(std::uint64_t total_bytes, std::chrono::milliseconds max_wait)
    : total_(std::max<std::uint64_t>(total_bytes, 1)), max_wait_(max_wait) {
    // The bytes a job gives back bound the process only when its buffers leave the process.
    return_large_blocks_to_system();
}

RasterBudget::RasterBudget() : RasterBudget(default_raster_budget_bytes(), kRasterWaitLimit) {}

std::uint64_t RasterBudget::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

std::size_t RasterBudget::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

void RasterBudget::give_back(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The minimum keeps the unsigned count from wrapping below zero.
    held_ -= std::min(held_, bytes);
    cv_.notify_all();
}

RasterBudget::Outcome RasterBudget::reserve(std::uint64_t bytes, RasterReservation& out,
                                            const std::function<bool()>& stopping,
                                            const std::function<void(const WaitInfo&)>& on_wait) {
    // Must come before the lock: giving back takes the same mutex, which is not recursive. It also
    // means nothing is held while waiting.
    out.release();
    // With a total of 8, a request for 12 counts as 8 and is granted once nothing else is held.
    const std::uint64_t need = std::min(bytes, total_);
    const auto deadline = std::chrono::steady_clock::now() + max_wait_;
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    // Called with the mutex held on each return path; a ticket left behind would reach the front
    // and block the requests after it.
    auto leave = [&] {
        queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
        cv_.notify_all();  // the next in line may fit now
    };
    bool told = false;
    for (;;) {
        // Both conditions matter: with 6 of 10 held and a first request for 5, a later request for
        // 2 waits too, although it would fit.
        if (queue_.front() == ticket && held_ + need <= total_) {
            leave();
            // The waiters woken by leave() cannot look before the mutex is released, so they see
            // this amount already counted.
            held_ += need;
            out.budget_ = this;
            out.bytes_ = need;
            return Outcome::Granted;
        }
        // Asked with the mutex held, so the callback must not call into this budget. A request
        // that fits is granted before this check.
        if (stopping && stopping()) {
            leave();
            return Outcome::Stopped;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            leave();
            return Outcome::TimedOut;
        }
        if (!told) {
            told = true;
            // The notice time is shared by all requests; one that finds it too recent stays silent
            // for its whole wait.
            if (on_wait && (!wait_logged_ || now - *wait_logged_ >= kWaitLogInterval)) {
                wait_logged_ = now;
                const WaitInfo info{need, held_, total_,
                                    static_cast<std::size_t>(std::find(queue_.begin(), queue_.end(), ticket) -
                                                             queue_.begin())};
                // The callback runs unlocked so that slow logging does not hold up other jobs; the
                // ticket keeps its place meanwhile.
                lock.unlock();
                on_wait(info);
                lock.lock();
                continue;  // things may have moved meanwhile
            }
        }
        cv_.wait_until(lock, std::min(deadline, now + kRecheck));
    }
}

std::uint64_t default_raster_budget_bytes() {
    return std::max<std::uint64_t>(kMaxJobRasterBytes, physical_memory_bytes() / 2);
}

RasterJobScope::RasterJobScope(RasterBudget& budget, std::function<bool()> stopping,
                               std::function<void(const RasterBudget::WaitInfo&)> on_wait)
    : budget_(budget), stopping_(std::move(stopping)), on_wait_(std::move(on_wait)) {}

bool reserve_job_raster(RasterJobScope* job, std::uint64_t bytes, std::wstring* error) {
    return job == nullptr || job->reserve(bytes, error);
}

bool RasterJobScope::reserve(std::uint64_t bytes, std::wstring* error) {
    switch (budget_.reserve(bytes, reservation_, stopping_, on_wait_)) {
        case RasterBudget::Outcome::Granted: return true;
        case RasterBudget::Outcome::Stopped:
            refused_ = true;
            if (error) *error = L"The server is stopping; the job was not rasterised and nothing of it was printed.";
            return false;
        case RasterBudget::Outcome::TimedOut: break;
    }
    // Nothing clears this flag again, so a later successful reserve in the same scope still leaves
    // refused() true.
    refused_ = true;
    if (error)
        *error = L"The server is busy rasterising other large jobs: this job needs " + mib(bytes) +
                 L" MiB of raster memory, which did not come free within " + duration_text(budget_.max_wait()) +
                 L". Nothing of it was printed; send it again later.";
    return false;
}

}  // namespace sg
