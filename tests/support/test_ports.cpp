#include "support/test_ports.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/net.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace sg::testing {

namespace {

constexpr int kBlock = 32;
// Below the ephemeral range (32768-60999 on Linux; Wine's programs use the host's). The
// Windows tests keep to their own part, so a lock that only their Wine server sees still
// never meets a native claim.
#ifdef _WIN32
constexpr int kFirst = 28000;
constexpr int kLast = 32767;
#else
constexpr int kFirst = 20000;
constexpr int kLast = 27999;
#endif

#ifdef _WIN32
std::wstring lock_dir() {
    // Under Wine Z: is the host's root: every prefix then meets in the host's /tmp.
    const DWORD attrs = GetFileAttributesW(L"Z:\\tmp");
    std::wstring dir;
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        dir = L"Z:\\tmp";
    } else {
        wchar_t buf[MAX_PATH + 1];
        const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
        dir.assign(buf, n > 0 && n <= MAX_PATH ? n : 0);
        while (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
    }
    dir += L"\\spoolgate-test-ports";
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

// Held (never closed) for the life of the process: the system drops the lock at exit.
bool lock_block(int start) {
    static const std::wstring dir = lock_dir();
    const std::wstring path = dir + L"\\block-" + std::to_wstring(start) + L".lock";
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        CloseHandle(h);
        return false;
    }
    return true;
}
#else
bool lock_block(int start) {
    static const std::string dir = [] {
        const std::string d = "/tmp/spoolgate-test-ports";
        ::mkdir(d.c_str(), 01777);
        ::chmod(d.c_str(), 01777);  // shared by every user's test runs
        return d;
    }();
    const std::string path = dir + "/block-" + std::to_string(start) + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::fchmod(fd, 0666);
    // A POSIX record lock, the kind Python's fcntl.lockf takes, so the e2e harness and
    // these tests exclude each other (flock locks would not meet fcntl ones).
    struct flock lk{};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lk) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // fd stays open: closing any descriptor of the file would drop the lock
}
#endif

bool bindable(int port) {
    // The product's own listener calls, so the check means what the server's bind means.
    net::Socket v4, v6;
    std::wstring error;
    if (!net::listen_tcp(net::Family::V4, port, v4, error)) return false;
    if (!net::listen_tcp(net::Family::V6, port, v6, error)) {
        // No IPv6 here at all is fine; the port taken on IPv6 is not.
        net::Socket probe;
        return !net::listen_tcp(net::Family::V6, 0, probe, error);
    }
    return true;
}

class Pool {
public:
    Pool() {
        for (int s = kFirst; s + kBlock - 1 <= kLast; s += kBlock) candidates_.push_back(s);
        // A random first block, so a block just released (its ports maybe in TIME_WAIT) is
        // not the one every process tries next.
        std::random_device rd;
        std::rotate(candidates_.begin(),
                    candidates_.begin() + static_cast<long>(rd() % candidates_.size()), candidates_.end());
    }

    int take() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (;;) {
            while (free_.empty()) {
                if (candidates_.empty()) return 0;
                const int start = candidates_.front();
                candidates_.pop_front();
                if (lock_block(start))
                    for (int p = start; p < start + kBlock; ++p) free_.push_back(p);
            }
            const int port = free_.front();
            free_.pop_front();
            if (bindable(port)) return port;
        }
    }

private:
    std::mutex mutex_;
    std::deque<int> candidates_;
    std::deque<int> free_;
};

}  // namespace

int claim_port() {
    static Pool pool;
    return pool.take();
}

}  // namespace sg::testing
