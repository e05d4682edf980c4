/*
 * Runs an engine as a child process and polls it until it ends, its time runs out or the caller
 * wants it stopped. The argument text is split into an argv, and the child's standard output and
 * error both go to the log file. Failures before the start return a status with the system's error
 * text; later results carry an exit code or the reason for the kill. Beside that it searches PATH
 * for programs and resolves paths.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/engine_process.h"
#include "platform/error.h"
#include "platform/posix/posix_util.h"

extern char** environ;

namespace sg::engine {
namespace {

// The argument text as a Windows command line splits it for these engines: spaces part
// the arguments, double quotes group and are dropped.
std::vector<std::string> split_arguments(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    // Set once an argument has begun, even an empty one: `-o "my file" ""` gives `-o`, `my file`
    // and an empty argument, while a run of spaces gives none.
    bool any = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) out.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any) out.push_back(current);
    return out;
}

ChildRun failed(ChildStatus status, int code) {
    ChildRun run;
    run.status = status;
    run.error = error_text_for(static_cast<std::uint32_t>(code));
    return run;
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Death by a signal maps to 128 plus its number, as shells report it: SIGKILL (9) gives 137.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ChildRun run_hidden_child(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder,
                          const std::wstring& log_path, std::uint32_t timeout_ms,
                          const std::function<bool()>& keep_running) {
    // Close-on-exec keeps this descriptor out of the child, which gets the log only as descriptors
    // 1 and 2; copies made by dup2 do not carry the flag.
    UniqueFd log(::open(native_path(log_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!log) return failed(ChildStatus::LogFailed, errno);

    const std::string path = native_path(program);
    const std::string directory = native_path(folder);
    std::vector<std::string> args = split_arguments(wide_to_utf8(arguments));
    args.insert(args.begin(), path);
    // These pointers lead into the strings of `args`, so `args` must stay unchanged until the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, log.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, log.get(), 2);
    posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str());
    // Its own process group, so a time-out ends whatever the engine started as well.
    sigset_t none;
    // Blocked and ignored signals survive an exec. The child therefore gets an empty mask and
    // default handling, or it would inherit the program's blocked SIGTERM and ignored SIGPIPE.
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group numbered like the child's pid, which the kill of `-pid` below
    // relies on.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    log.reset();
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) return failed(ChildStatus::StartFailed, rc);

    ChildRun run;
    // With a timeout of 0, the first poll that finds the child still running ends it.
    const std::uint64_t deadline = tick_count_ms() + timeout_ms;
    constexpr std::uint64_t kWatchMs = 100;
    std::uint64_t next_watch = tick_count_ms() + kWatchMs;
    // Short pauses catch quick engines early; doubling from 0.5 ms stops at 32 ms, the first value
    // not below 20 ms, so long jobs cost few wake-ups.
    long pause_us = 500;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        // The child's status cannot be collected any more, so -1 stands in for its exit code.
        if (done < 0 && errno != EINTR) {
            run.status = ChildStatus::Exited;
            run.exit_code = static_cast<std::uint32_t>(-1);
            return run;
        }
        const std::uint64_t now = tick_count_ms();
        const bool timed_out = now >= deadline;
        bool stopped = false;
        // The callback runs at most once per 100 ms however short the pauses are, and not at all
        // once the deadline has passed, so a time-out wins over a stop.
        if (!timed_out && keep_running && now >= next_watch) {
            stopped = !keep_running();
            next_watch = now + kWatchMs;
        }
        if (timed_out || stopped) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends; it also reaps the child, which
            // would otherwise stay as a zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            run.status = timed_out ? ChildStatus::TimedOut : ChildStatus::Stopped;
            return run;
        }
        const timespec pause{0, pause_us * 1000};
        ::nanosleep(&pause, nullptr);
        if (pause_us < 20000) pause_us *= 2;
    }
    run.status = ChildStatus::Exited;
    run.exit_code = static_cast<std::uint32_t>(exit_code_of(status));
    return run;
}

std::wstring find_program(const std::wstring& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr || name.empty() || name.find(L'/') != std::wstring::npos) return {};
    const std::string file = native_path(name);
    std::string list = path;
    std::size_t at = 0;
    while (at <= list.size()) {
        // A missing ':' counts as the end of the list. For "/bin:/usr/bin" (13 characters) `end`
        // is 4, then 13, and `at` becomes 14, which ends the loop.
        const std::size_t end = std::min(list.find(':', at), list.size());
        const std::string dir = list.substr(at, end - at);
        at = end + 1;
        if (dir.empty() || dir[0] != '/') continue;  // never the current folder
        const std::string candidate = dir + "/" + file;
        struct stat st {};
        // Folders can pass the X_OK test as well, hence the check for a regular file.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return utf8_to_wide(candidate);
    }
    return {};
}

std::wstring full_path(const std::wstring& path) {
    char buffer[PATH_MAX];
    // realpath follows links and needs an existing path, so a missing file gives an empty result.
    if (::realpath(native_path(path).c_str(), buffer) == nullptr) return {};
    return utf8_to_wide(buffer);
}

std::uint64_t current_thread_id() {
    return static_cast<std::uint64_t>(::gettid());
}

std::uint64_t tick_count_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace sg::engine
