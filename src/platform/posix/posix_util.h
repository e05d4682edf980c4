// Small owners and conversions used by the POSIX services.
#pragma once

#include <unistd.h>

#include <string>

#include "common/text.h"

namespace sg {

inline std::string native_path(const std::wstring& path) { return wide_to_utf8(path); }

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Close and report whether the system accepted it (a late write error shows here).
    bool close() {
        int f = release();
        return f < 0 || ::close(f) == 0;
    }

private:
    int fd_ = -1;
};

}  // namespace sg
