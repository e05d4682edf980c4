// A start-up shared by overlapping users: the first start brings the service up, the
// stop that brings the count back to 0 takes it down.
#pragma once

#include <mutex>

namespace sg {

class StartCounter {
public:
    // Calls `up` when nobody holds a start; false (count unchanged) when it fails.
    template <typename Up>
    bool start(Up&& up) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ > 0) {
            ++count_;
            return true;
        }
        if (!up()) return false;
        count_ = 1;
        return true;
    }
    // A stop without a matching start does nothing.
    template <typename Down>
    void stop(Down&& down) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ <= 0) return;
        if (--count_ == 0) down();
    }
    int count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    mutable std::mutex mutex_;
    int count_ = 0;
};

}  // namespace sg
