// Raster memory shared by every job rendering at the same time. A job reserves all the
// raster bytes it will hold before it allocates them, as one reservation, and holds them
// until its pages are freed; a job that does not fit waits its turn instead of taking the
// server's memory. Each job holds nothing while it waits, so jobs cannot deadlock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace sg {

class RasterBudget;

// Bytes held from a RasterBudget; given back when released or destroyed.
class RasterReservation {
public:
    RasterReservation() = default;
    ~RasterReservation() { release(); }
    RasterReservation(RasterReservation&& other) noexcept;
    RasterReservation& operator=(RasterReservation&& other) noexcept;
    RasterReservation(const RasterReservation&) = delete;
    RasterReservation& operator=(const RasterReservation&) = delete;

    std::uint64_t bytes() const { return bytes_; }
    bool held() const { return budget_ != nullptr; }
    void release();
    // Gives back all but `bytes` (when it holds more): what rendering needed only meanwhile.
    void shrink_to(std::uint64_t bytes);

private:
    friend class RasterBudget;
    RasterBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
};

class RasterBudget {
public:
    enum class Outcome { Granted, TimedOut, Stopped };
    // What a job that has to wait is told (to log it).
    struct WaitInfo {
        std::uint64_t need = 0;
        std::uint64_t held = 0;   // by the jobs rendering now
        std::uint64_t total = 0;
        std::size_t ahead = 0;    // jobs that asked earlier and wait too
    };

    RasterBudget(std::uint64_t total_bytes, std::chrono::milliseconds max_wait);
    // default_raster_budget_bytes(), waits of up to kRasterWaitLimit.
    RasterBudget();
    RasterBudget(const RasterBudget&) = delete;
    RasterBudget& operator=(const RasterBudget&) = delete;

    // Holds `bytes` in `out` once they fit beside what is held and every earlier request was
    // served (first come, first served: a large job is not passed by a stream of small ones).
    // A request for more than the whole budget is served alone, holding all of it, so it
    // never waits for room that cannot come. Gives up after the budget's wait limit
    // (TimedOut) or when `stopping` answers true (asked every 200 ms; Stopped); `out` is
    // then empty. `on_wait` is called before waiting, at most once a second over all jobs.
    Outcome reserve(std::uint64_t bytes, RasterReservation& out, const std::function<bool()>& stopping = {},
                    const std::function<void(const WaitInfo&)>& on_wait = {});

    std::uint64_t total() const { return total_; }
    std::chrono::milliseconds max_wait() const { return max_wait_; }
    std::uint64_t held() const;
    std::size_t waiting() const;

private:
    friend class RasterReservation;
    void give_back(std::uint64_t bytes);

    const std::uint64_t total_;
    const std::chrono::milliseconds max_wait_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t held_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::deque<std::uint64_t> queue_;  // tickets of the waiting requests, oldest first
    std::optional<std::chrono::steady_clock::time_point> wait_logged_;
};

// Half of the physical memory, and never less than one job's bound: raster pages are most
// of what a rendering job holds, and the other half is left to the system, the payloads in
// flight and the printing steps.
std::uint64_t default_raster_budget_bytes();
inline constexpr std::chrono::minutes kRasterWaitLimit{10};

// The reservation of one job being rendered. The render pipeline opens one per job and hands
// it to the engines, which reserve through it once they know their whole need; the pages stay
// accounted until the scope ends or is released.
class RasterJobScope {
public:
    RasterJobScope(RasterBudget& budget, std::function<bool()> stopping,
                   std::function<void(const RasterBudget::WaitInfo&)> on_wait);
    RasterJobScope(const RasterJobScope&) = delete;
    RasterJobScope& operator=(const RasterJobScope&) = delete;

    // Reserves `bytes` for the job, replacing what it held (given back first, so a job never
    // holds a part while it waits for more). False with `error` set when the wait ended.
    bool reserve(std::uint64_t bytes, std::wstring* error);
    // After an engine failed: its pages are gone, another way out must not count them.
    void release() { reservation_.release(); }
    // Once the pages are made: only what they hold stays reserved.
    void shrink_to(std::uint64_t bytes) { reservation_.shrink_to(bytes); }
    // A reservation was not granted (busy or stopping): the job must end, not go another way.
    bool refused() const { return refused_; }
    std::uint64_t held_bytes() const { return reservation_.bytes(); }
    // The job's stop check (empty when none); the engine's own threads may call it while the
    // job runs.
    const std::function<bool()>& stop_check() const { return stopping_; }

private:
    RasterBudget& budget_;
    std::function<bool()> stopping_;
    std::function<void(const RasterBudget::WaitInfo&)> on_wait_;
    RasterReservation reservation_;
    bool refused_ = false;
};

// `job`'s reserve; true at once without a job (a caller outside the pipeline: tools, benches).
bool reserve_job_raster(RasterJobScope* job, std::uint64_t bytes, std::wstring* error);

}  // namespace sg
