/*
 * Keeps print jobs in memory while the spooler is unreachable and offers them again from one
 * background thread. hold appends a copy, reserves its bytes in the server's in-flight budget and
 * starts the thread if none exists; run tries the front job, so arrival order is kept, and
 * drop_front takes a finished job out and returns its bytes. mutex_ guards the queue, the pause,
 * the next try time and the last error, and is released during a send. stop ends the thread before
 * it discards what is left.
 */
#include "server/held_jobs.h"

#include <algorithm>

#include "common/text.h"
#include "server/connection_guard.h"
#include "server/server_context.h"

namespace sg {

namespace {
unsigned seconds_of(std::chrono::steady_clock::duration d) {
    return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}
}  // namespace

HeldJobs::HeldJobs(ServerContext& server, Send send, HoldLimits limits)
    : server_(server), send_(std::move(send)), limits_(limits) {}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined here
// even if stop was not called before.
HeldJobs::~HeldJobs() { stop(); }

// Counts the job being sent right now too, as it leaves the queue only after its send has
// returned.
int HeldJobs::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(jobs_.size());
}

bool HeldJobs::hold(std::string_view payload, const std::wstring& printer, const std::wstring& error, int copies,
                    const std::wstring& log_prefix) {
    const wchar_t* name = printer.c_str();
    const auto size = static_cast<unsigned>(payload.size());
    std::unique_lock<std::mutex> lock(mutex_);
    if (server_.stop_requested()) {
        lock.unlock();
        server_.log(log_prefix +
                    format_message(L"The held job for %s (%u bytes) was discarded: the server stopped.", name, size));
        return false;
    }
    const int count = static_cast<int>(jobs_.size());
    const std::wstring reason = error.empty() ? last_error_ : error;
    if (count >= limits_.max_jobs) {
        lock.unlock();
        server_.log(log_prefix + format_message(L"The job for %s (%u bytes) was discarded: the spooler cannot be "
                                                L"reached (%s) and %d jobs are held already.",
                                                name, size, reason.c_str(), count));
        return false;
    }
    // The copy is memory of its own, so it takes its own share of the in-flight budget.
    if (!reserve_in_flight(server_.in_flight_bytes(), static_cast<std::int64_t>(payload.size()))) {
        lock.unlock();
        server_.log(log_prefix +
                    format_message(L"The job for %s (%u bytes) was discarded: the spooler cannot be reached (%s) and "
                                   L"holding it would pass the %u MiB in-memory job budget.",
                                   name, size, reason.c_str(), static_cast<unsigned>(kInFlightQuota >> 20)));
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    // Without an error the front job is due at once. With one, only a job that finds the queue
    // empty sets the pause; a later one leaves the running back-off as it is, so new arrivals do
    // not shorten it.
    if (error.empty()) {
        next_try_ = now;
    } else {
        if (jobs_.empty()) {
            pause_ = limits_.first_pause;
            next_try_ = now + pause_;
        }
        last_error_ = error;
    }
    jobs_.push_back(Job{std::string(payload), printer, now, copies, log_prefix});
    // Copied under the lock, as the retry thread may change last_error_ once it is released.
    const std::wstring why = last_error_;
    if (!thread_.joinable()) {
        stop_ = false;
        thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
    lock.unlock();
    server_.log(log_prefix +
                format_message(L"Holding the job for %s (%u bytes): the spooler cannot be reached (%s). It is tried "
                               L"again for up to %u s (%d of %d jobs held).",
                               name, size, why.c_str(), seconds_of(limits_.max_age), count + 1, limits_.max_jobs));
    return true;
}

// Called with the lock held; only the retry thread and stop (after the thread ended) pop.
void HeldJobs::drop_front(const std::wstring& line) {
    // Gives back what hold reserved; the size has to be read before the pop destroys the job.
    server_.in_flight_bytes().fetch_sub(static_cast<std::int64_t>(jobs_.front().payload.size()));
    jobs_.pop_front();
    server_.log(line);
}

void HeldJobs::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (jobs_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        // Held in arrival order, so the ones past their time are at the front.
        while (!jobs_.empty() && now >= jobs_.front().held_at + limits_.max_age) {
            const Job& j = jobs_.front();
            drop_front(j.log_prefix +
                       format_message(L"Gave up on the held job for %s (%u bytes) after %u s: the spooler still "
                                      L"cannot be reached (%s). The job was discarded.",
                                      j.printer.c_str(), static_cast<unsigned>(j.payload.size()),
                                      seconds_of(now - j.held_at), last_error_.c_str()));
        }
        if (jobs_.empty()) continue;
        if (now < next_try_) {
            // Sleeps until the next try or the front job's expiry, whichever comes first: with the
            // try 10 s away and 4 s of age left, it wakes after 4 s to give the job up. A notify
            // from hold or stop wakes it earlier.
            wake_.wait_until(lock, std::min(next_try_, jobs_.front().held_at + limits_.max_age));
            continue;
        }
        // A reference to the front stays valid while unlocked: hold only appends.
        const Job& job = jobs_.front();
        // Unlocked so that hold and held need not wait for a slow spooler.
        lock.unlock();
        std::wstring reason;
        const SendOutcome outcome = send_(job.payload, job.printer, reason, job.copies, job.log_prefix);
        lock.lock();
        const auto after = std::chrono::steady_clock::now();
        if (outcome == SendOutcome::Unreachable) {
            // The service is still down for every job: wait longer before the next try.
            last_error_ = reason;
            // With the default limits the pauses run 1, 2, 4, 8 and then 15 s, as 16 is cut to
            // max_pause. The job stays at the front.
            pause_ = std::min(limits_.max_pause, pause_ * 2);
            next_try_ = after + pause_;
            continue;
        }
        // Sent, or refused for a reason of its own (the send logged which): the service
        // answers again, so the next job goes at once.
        pause_ = limits_.first_pause;
        next_try_ = after;
        const unsigned waited = seconds_of(after - job.held_at);
        if (outcome == SendOutcome::Sent)
            drop_front(job.log_prefix + format_message(L"The held job for %s reached the spooler after %u s.",
                                                       job.printer.c_str(), waited));
        else
            drop_front(job.log_prefix + format_message(L"The held job for %s failed after %u s and was discarded.",
                                                       job.printer.c_str(), waited));
    }
}

void HeldJobs::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so the thread cannot miss the wake between testing stop_ and
        // starting to wait.
        stop_ = true;
        wake_.notify_all();
    }
    // Joined without the lock, which run needs in order to finish; a send in progress is waited
    // for.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    while (!jobs_.empty()) {
        const Job& j = jobs_.front();
        drop_front(j.log_prefix + format_message(L"The held job for %s (%u bytes) was discarded: the server stopped.",
                                                 j.printer.c_str(), static_cast<unsigned>(j.payload.size())));
    }
}

}  // namespace sg
