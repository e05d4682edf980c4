// Jobs the spooler could not take because its service could not be reached (a scheduler
// that is down or restarting), kept in memory and offered again with a growing pause, so
// a restart of the spooler loses none of them. Bounded in count, bytes (they count in the
// server's in-flight budget) and time; a stop discards those still held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace sg {

class ServerContext;

struct HoldLimits {
    int max_jobs = 64;
    std::chrono::milliseconds max_age = std::chrono::minutes(5);
    std::chrono::milliseconds first_pause = std::chrono::seconds(1);
    std::chrono::milliseconds max_pause = std::chrono::seconds(15);
};

// What one try to hand a job to the spooler came to.
enum class SendOutcome { Sent, Failed, Unreachable };

class HeldJobs {
public:
    // `send` tries once; on Unreachable it has logged nothing and `reason` holds the error.
    // `log_prefix` is the job's, for the lines it logs.
    using Send = std::function<SendOutcome(std::string_view payload, const std::wstring& printer, std::wstring& reason,
                                           int copies, const std::wstring& log_prefix)>;

    HeldJobs(ServerContext& server, Send send, HoldLimits limits = {});
    ~HeldJobs();
    HeldJobs(const HeldJobs&) = delete;
    HeldJobs& operator=(const HeldJobs&) = delete;

    // Keeps a copy of the job for retries; false, with the line that says why logged, when
    // the server stops or the count or byte bound is reached. An empty `error`: the job was
    // not tried, it goes behind those held already and the next try is made at once. Every
    // line about the job starts with `log_prefix`, the job's "[job N] ".
    bool hold(std::string_view payload, const std::wstring& printer, const std::wstring& error, int copies = 1,
              const std::wstring& log_prefix = {});
    // Ends the retries; each job still held is discarded with a line.
    void stop();
    int held() const;

private:
    struct Job {
        std::string payload;
        std::wstring printer;
        std::chrono::steady_clock::time_point held_at;
        int copies = 1;
        std::wstring log_prefix;
    };
    void run();
    void drop_front(const std::wstring& line);

    ServerContext& server_;
    Send send_;
    HoldLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::thread thread_;
    bool stop_ = false;
    std::chrono::milliseconds pause_{0};
    std::chrono::steady_clock::time_point next_try_{};
    std::wstring last_error_;
};

}  // namespace sg
