#include "platform/process.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/text.h"
#include "platform/posix/posix_util.h"

extern char** environ;

namespace sg::proc {
namespace {

// The Windows command line rules (see process.h).
std::vector<std::string> split_command_line(const std::wstring& line) {
    std::vector<std::string> args;
    std::wstring current;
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
    if (in_arg) args.push_back(wide_to_utf8(current));
    return args;
}

class SpawnActions {
public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

}  // namespace

bool run_process(const std::wstring& command_line, std::uint32_t* exit_code, std::wstring* output) {
    const std::vector<std::string> args = split_command_line(command_line);
    if (args.empty()) return false;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    UniqueFd read_end, write_end;
    SpawnActions actions;
    if (!actions.ok()) return false;
    if (output != nullptr) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end = UniqueFd(fds[0]);
        write_end = UniqueFd(fds[1]);
        if (::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1) != 0 ||
            ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 2) != 0)
            return false;
    } else if (::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0) != 0 ||
               ::posix_spawn_file_actions_adddup2(actions.get(), 1, 2) != 0) {
        return false;
    }
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
    write_end.reset();
    if (rc != 0) {
        errno = rc;
        return false;
    }
    std::string bytes;
    if (output != nullptr) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes.append(buf, static_cast<std::size_t>(n));
        }
        read_end.reset();
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (exit_code != nullptr) {
        *exit_code = WIFEXITED(status)     ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                     : WIFSIGNALED(status) ? 128u + static_cast<std::uint32_t>(WTERMSIG(status))
                                           : 1u;
    }
    if (output != nullptr) {
        *output = is_valid_utf8(bytes) ? utf8_to_wide(bytes) : std::wstring();
        if (output->empty() && !bytes.empty()) decode_system_code_page(bytes, *output);
    }
    return true;
}

bool is_administrator() { return ::geteuid() == 0; }

bool netsh_firewall_available() { return false; }

bool decode_system_code_page(std::string_view bytes, std::wstring& text) {
    text.clear();
    if (bytes.empty()) return true;
    std::string codeset;
    if (locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr))) {
        codeset = ::nl_langinfo_l(CODESET, loc);
        ::freelocale(loc);
    }
    const std::string lower = to_lower_ascii(codeset);
    if (codeset.empty() || lower == "utf-8" || lower == "utf8" || lower == "ansi_x3.4-1968") {
        for (unsigned char c : bytes) text += static_cast<wchar_t>(c);
        return true;
    }
    iconv_t cd = ::iconv_open("WCHAR_T", codeset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::vector<wchar_t> out(bytes.size() + 1);
    char* in_ptr = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* out_ptr = reinterpret_cast<char*>(out.data());
    std::size_t out_left = out.size() * sizeof(wchar_t);
    const std::size_t r = ::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    ::iconv_close(cd);
    if (r == static_cast<std::size_t>(-1) || in_left != 0) return false;
    text.assign(out.data(), (out.size() * sizeof(wchar_t) - out_left) / sizeof(wchar_t));
    return true;
}

bool create_unique_temp_file(const std::wstring& folder, const std::wstring& prefix, std::wstring& path) {
    if (folder.empty()) return false;
    std::string pattern = native_path(folder);
    if (pattern.back() != '/') pattern += '/';
    pattern += native_path(prefix) + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    UniqueFd fd(::mkstemp(buf.data()));
    if (!fd) return false;
    path = utf8_to_wide(buf.data());
    return true;
}

bool copy_file(const std::wstring& source, const std::wstring& target) {
    UniqueFd in(::open(native_path(source).c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    UniqueFd out(::open(native_path(target).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) return false;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
    return out.close();
}

bool make_deletable(const std::wstring& path) {
    struct stat st {};
    const std::string p = native_path(path);
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
    return ::chmod(p.c_str(), st.st_mode | S_IWUSR | (S_ISDIR(st.st_mode) ? S_IXUSR | S_IRUSR : 0)) == 0;
}

bool create_folder(const std::wstring& path) {
    return ::mkdir(native_path(path).c_str(), 0777) == 0 || errno == EEXIST;
}

bool remove_folder(const std::wstring& path) { return ::rmdir(native_path(path).c_str()) == 0; }

std::uint32_t tick_count() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

}  // namespace sg::proc
