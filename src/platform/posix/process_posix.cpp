#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/locale.h"
#include "platform/posix/posix_util.h"

extern char** environ;

namespace sg::proc {
namespace {

// The Windows command line rules (see process.h).
std::vector<std::string> split_command_line(const std::wstring& line) {
    std::vector<std::string> args;
    std::wstring current;
    // in_arg is kept apart from current so that an empty pair of quotes still yields an empty
    // argument.
    bool in_arg = false, quoted = false;
    for (std::size_t i = 0; i < line.size();) {
        const wchar_t c = line[i];
        if (!quoted && (c == L' ' || c == L'\t')) {
            if (in_arg) args.push_back(wide_to_utf8(current));
            current.clear();
            in_arg = false;
            ++i;
            continue;
        }
        in_arg = true;
        if (c == L'\\') {
            std::size_t n = 0;
            while (i < line.size() && line[i] == L'\\') ++n, ++i;
            // Backslashes are special just before a quote. Three and a quote give one backslash
            // and a literal quote; two and a quote give one backslash, and the quote is left for
            // the next round, where it toggles quoted. Elsewhere they are kept as written.
            if (i < line.size() && line[i] == L'"') {
                current.append(n / 2, L'\\');
                if (n % 2 == 1) {
                    current += L'"';
                    ++i;
                }
            } else {
                current.append(n, L'\\');
            }
            continue;
        }
        if (c == L'"') {
            quoted = !quoted;
            ++i;
            continue;
        }
        current += c;
        ++i;
    }
    // The end of the line closes the last argument, even inside an open quote.
    if (in_arg) args.push_back(wide_to_utf8(current));
    return args;
}

ChildResult failed(ChildStatus status, int code) {
    ChildResult run;
    run.status = status;
    run.error = error_text_for(static_cast<std::uint32_t>(code));
    return run;
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell convention: a child killed by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Keeps the first `limit` bytes of what arrives and counts the rest.
void take_output(int fd, ChildResult& run, std::size_t limit, bool& open) {
    char buffer[16384];
    // Reads until the pipe is empty, so fd must be non-blocking; otherwise the read would hold up
    // the time-out checks in watch_child.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // With a limit of 10 and 8 bytes kept, a read of 5 adds 2 to output and 5 to
            // output_total. Reading on past the limit keeps the child from blocking on a full
            // pipe.
            const std::size_t room = run.output.size() < limit ? limit - run.output.size() : 0;
            run.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
            run.output_total += static_cast<std::uint64_t>(n);
            continue;
        }
        // End of file: no process holds the write end any more.
        if (n == 0) open = false;
        if (n < 0 && errno == EINTR) continue;
        return;  // EAGAIN: nothing more now
    }
}

// In the child between fork and exec: only async-signal-safe calls. `input` < 0 keeps this
// process's standard input.
[[noreturn]] void become_child(pid_t parent, int out, int report, int input, const char* directory, const char* path,
                               char* const* argv, std::uint64_t memory_bytes) {
    // Sends errno through the report pipe, where run_captured waits for it. It is saved first
    // because later calls may change it.
    auto fail = [report] {
        const int code = errno;
        ssize_t ignored = ::write(report, &code, sizeof code);
        (void)ignored;
        ::_exit(127);
    };
    // Its own process group, so a time-out or a stop ends whatever the child started too.
    ::setpgid(0, 0);
    // Killed when the thread that started it ends, which also happens when the server is
    // killed; the parent may already be gone by the time this is set.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    // If the parent died before prctl took effect, no death signal would come, so a changed parent
    // id ends the child here.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask and ignored signals survive execve, so both are reset; otherwise the program
    // could start deaf to SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
    // The copies made by dup2 lack the close-on-exec flag, so they stay open in the new program
    // while the originals close. Output and errors share one pipe and keep their order.
    if ((input >= 0 && ::dup2(input, 0) < 0) || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) fail();
    // Zero means no cap. The limit counts address space, not memory in use, and applies to each
    // process separately.
    if (memory_bytes > 0) {
        const rlimit limit{static_cast<rlim_t>(memory_bytes), static_cast<rlim_t>(memory_bytes)};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) fail();
    }
    if (directory[0] != '\0' && ::chdir(directory) != 0) fail();
    ::execve(path, argv, environ);
    fail();
    ::_exit(127);  // not reached: fail() exits
}

}  // namespace

struct ChildPause::Impl {
    std::mutex mutex;
    pid_t group = 0;  // 0: no child attached
    bool paused = false;
};

ChildPause::ChildPause() : impl_(std::make_unique<Impl>()) {}
ChildPause::~ChildPause() = default;

bool ChildPause::set(bool paused) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->group == 0) return false;
    if (impl_->paused == paused) return true;
    if (::kill(-impl_->group, paused ? SIGSTOP : SIGCONT) != 0) return false;
    impl_->paused = paused;
    return true;
}

namespace {

// Attaches a pause to the child for the life of the watch. The watch ends with the child
// and its group killed or reaped, so none is left stopped, and no signal may go to its
// process id afterwards: that id may already be another process's.
class PauseScope {
public:
    PauseScope(ChildPause* pause, pid_t group) : pause_(pause) { attach(group); }
    ~PauseScope() { attach(0); }
    PauseScope(const PauseScope&) = delete;
    PauseScope& operator=(const PauseScope&) = delete;

private:
    void attach(pid_t group) {
        if (!pause_) return;
        ChildPause::Impl& p = pause_->impl();
        std::lock_guard<std::mutex> lock(p.mutex);
        p.group = group;
        p.paused = false;
    }

    ChildPause* pause_;
};

void end_group(pid_t pid, int& status) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Reaps the child so that no zombie remains; the wait is short because SIGKILL cannot be
    // caught.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The program to run and its arguments; false when there is none to find.
bool child_command(const ChildSpec& launch, std::string& path, std::vector<std::string>& args) {
    args = split_command_line(launch.command_line);
    if (!launch.program.empty()) {
        path = native_path(launch.program);
        args.insert(args.begin(), path);
        return true;
    }
    if (args.empty()) return false;
    path = args[0].find('/') != std::string::npos ? args[0] : native_path(find_program(utf8_to_wide(args[0])));
    return !path.empty();
}

// Watches a started child until it exits, times out or the caller stops it, taking its
// output meanwhile.
ChildResult watch_child(const ChildSpec& launch, pid_t pid, int output) {
    ChildResult run;
    run.contained = true;
    PauseScope pause(launch.pause, pid);
    const std::uint64_t deadline =
        launch.timeout_ms == kNoTimeLimit ? UINT64_MAX : clock::tick_count_ms() + launch.timeout_ms;
    const std::uint64_t watch = std::max<std::uint32_t>(launch.watch_ms, 1);
    std::uint64_t next_watch = clock::tick_count_ms() + watch;
    bool output_open = true;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            run.status = ChildStatus::Exited;
            run.exit_code = static_cast<std::uint32_t>(-1);
            return run;
        }
        const std::uint64_t now = clock::tick_count_ms();
        const bool timed_out = now >= deadline;
        bool stopped = false;
        if (!timed_out && launch.keep_running && now >= next_watch) {
            stopped = !launch.keep_running();
            next_watch = clock::tick_count_ms() + watch;
        }
        if (timed_out || stopped) {
            end_group(pid, status);
            run.status = timed_out ? ChildStatus::TimedOut : ChildStatus::Stopped;
            return run;
        }
        // Waits for output, at most until the next look at the child (its exit is not an event here).
        pollfd fd{output, POLLIN, 0};
        const int wait_ms = static_cast<int>(std::min<std::uint64_t>({watch, 20, deadline - now}));
        if (output_open && ::poll(&fd, 1, wait_ms) > 0) {
            take_output(output, run, launch.output_bytes, output_open);
        } else if (!output_open) {
            const timespec pause{0, static_cast<long>(std::max(wait_ms, 1)) * 1000000L};
            ::nanosleep(&pause, nullptr);
        }
    }
    // What it wrote last; a process it left behind may hold the pipe open, so only what is there now.
    if (output_open) take_output(output, run, launch.output_bytes, output_open);
    ::kill(-pid, SIGKILL);  // nothing it started outlives it
    run.status = ChildStatus::Exited;
    run.exit_code = static_cast<std::uint32_t>(exit_code_of(status));
    return run;
}

ChildResult run_captured(const ChildSpec& launch) {
    std::string path;
    std::vector<std::string> args;
    if (!child_command(launch, path, args)) return failed(ChildStatus::StartFailed, ENOENT);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string directory = native_path(launch.folder);

    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return failed(ChildStatus::LogFailed, errno);
    UniqueFd out_read(out_pipe[0]);
    UniqueFd out_write(out_pipe[1]);
    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) return failed(ChildStatus::StartFailed, errno);
    UniqueFd report_read(report_pipe[0]);
    UniqueFd report_write(report_pipe[1]);
    UniqueFd devnull;
    if (!launch.inherit_input) {
        devnull = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!devnull) return failed(ChildStatus::StartFailed, errno);
    }

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return failed(ChildStatus::StartFailed, errno);
    if (pid == 0)
        become_child(parent, out_write.get(), report_write.get(), devnull ? devnull.get() : -1, directory.c_str(),
                     path.c_str(), argv.data(), launch.memory_bytes);
    ::setpgid(pid, pid);  // also here, so a kill of the group cannot come before the child set it
    out_write.reset();
    report_write.reset();
    int start_error = 0;
    ssize_t got = 0;
    while ((got = ::read(report_read.get(), &start_error, sizeof start_error)) < 0 && errno == EINTR) {
    }
    if (got > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return failed(ChildStatus::StartFailed, start_error);
    }
    ::fcntl(out_read.get(), F_SETFL, ::fcntl(out_read.get(), F_GETFL) | O_NONBLOCK);
    return watch_child(launch, pid, out_read.get());
}

}  // namespace

ChildResult run_child(const ChildSpec& launch) {
    if (launch.log_path.empty()) return run_captured(launch);
    UniqueFd log(::open(native_path(launch.log_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!log) return failed(ChildStatus::LogFailed, errno);
    ChildResult run = run_captured(launch);
    std::size_t at = 0;
    while (at < run.output.size()) {
        const ssize_t n = ::write(log.get(), run.output.data() + at, run.output.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    return run;
}

std::wstring ChildResult::output_text() const {
    // Output that is not valid UTF-8 is decoded with the system code page instead.
    std::wstring text = is_valid_utf8(output) ? utf8_to_wide(output) : std::wstring();
    if (text.empty() && !output.empty()) locale::decode_system_code_page(output, text);
    return text;
}

std::wstring find_program(const std::wstring& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr || name.empty() || name.find(L'/') != std::wstring::npos) return {};
    const std::string file = native_path(name);
    std::string list = path;
    std::size_t at = 0;
    // For "/bin:/usr/bin" the parts end at 4 and 13; then at becomes 14, past the length, and the
    // loop stops.
    while (at <= list.size()) {
        const std::size_t end = std::min(list.find(':', at), list.size());
        const std::string dir = list.substr(at, end - at);
        at = end + 1;
        if (dir.empty() || dir[0] != '/') continue;  // never the current folder
        const std::string candidate = dir + "/" + file;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return utf8_to_wide(candidate);
    }
    return {};
}

bool process_running(std::uint64_t pid) {
    // Zero and negative ids address process groups in kill, so 0 and values that do not fit are
    // refused.
    if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return false;
    // Signal 0 sends nothing and just tests the target; EPERM means it exists but belongs to
    // someone else.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // A process that ended but was not yet reaped by its parent runs no more.
    UniqueFd stat(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[512];
    const ssize_t n = stat ? ::read(stat.get(), buffer, sizeof buffer - 1) : -1;
    // Without a readable stat entry the answer from kill stands.
    if (n <= 0) return true;
    const std::string text(buffer, static_cast<std::size_t>(n));
    // The state letter follows the name in brackets, which may itself contain brackets, so the
    // last one counts: in "42 (a) b) Z 1" it is followed by a space and Z, a zombie.
    const std::size_t end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() || text[end + 2] != 'Z';
}

}  // namespace sg::proc
