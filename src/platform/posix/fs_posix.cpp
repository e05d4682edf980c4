/*
 * Implements file and directory operations on POSIX calls, with each wide path converted by
 * native_path at the point of use. Descriptors are held in UniqueFd, so early returns release
 * them, and the writing functions share write_all. Failure is reported as false or an empty
 * string, in most cases with errno left by the failing call. Tree removal builds on
 * list_directory, whose entries describe links themselves and not what they point to.
 */
#include "platform/fs.h"

#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "common/text.h"
#include "platform/posix/posix_util.h"

namespace sg::fs {

// stat follows links, so a link whose target is gone counts as not existing.
bool exists(const std::wstring& path) {
    struct stat st {};
    return ::stat(native_path(path).c_str(), &st) == 0;
}

bool is_directory(const std::wstring& path) {
    struct stat st {};
    return ::stat(native_path(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Fails when the path already exists, unlike create_directory. A true result therefore means that
// this call made the folder, with access for the owner alone.
bool create_private_directory(const std::wstring& path) {
    const std::string p = native_path(path);
    return !p.empty() && ::mkdir(p.c_str(), 0700) == 0;
}

bool create_directories(const std::wstring& path) {
    std::string p = native_path(path);
    if (p.empty()) return false;
    // Makes one mkdir call per prefix that ends before a slash or at the end: "/a/b" tries "/a",
    // then "/a/b". Starting at 1 keeps the leading slash from producing an empty part.
    for (std::size_t i = 1; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/') {
            std::string part = p.substr(0, i);
            // EEXIST is expected for the parents that are already there.
            if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
        }
    }
    // EEXIST is also what mkdir gives when a plain file has the name, so the end result is
    // checked.
    return is_directory(path);
}

bool create_directory(const std::wstring& path) {
    return ::mkdir(native_path(path).c_str(), 0777) == 0 || errno == EEXIST;
}

// A read error midway returns false with the bytes read so far still in the output.
bool read_file(const std::wstring& path, std::string& bytes) {
    bytes.clear();
    UniqueFd fd(::open(native_path(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    // Opening a folder for reading succeeds on POSIX, so it is turned away here with a matching
    // errno.
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// write may accept less than it was given, so this continues from done until all bytes are out. A
// signal that arrives before any byte was taken just repeats the call.
static bool write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_file(const std::wstring& path, std::string_view bytes) {
    UniqueFd fd(::open(native_path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return false;
    if (!write_all(fd.get(), bytes)) return false;
    // fsync gives EINVAL for targets that cannot be synced, such as a pipe or some devices; that
    // is not a write failure.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return false;
    return fd.close();
}

// O_EXCL makes creation fail if the name exists, even as a dangling link, so existing content is
// not overwritten. Mode 0600 keeps the new file to its owner.
bool write_new_file(const std::wstring& path, std::string_view bytes) {
    UniqueFd fd(::open(native_path(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    if (!write_all(fd.get(), bytes)) return false;
    return fd.close();
}

// Creates the file and leaves it in place, empty and closed, for the caller to use and delete.
// Folder "/tmp" with prefix "job" gives the pattern "/tmp/jobXXXXXX".
bool create_unique_file(const std::wstring& folder, const std::wstring& prefix, std::wstring& path) {
    if (folder.empty()) return false;
    std::string pattern = native_path(folder);
    if (pattern.back() != '/') pattern += '/';
    pattern += native_path(prefix) + "XXXXXX";
    // mkstemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    UniqueFd fd(::mkstemp(buf.data()));
    if (!fd) return false;
    path = utf8_to_wide(buf.data());
    return true;
}

// rename swaps the target in atomically, but works within one filesystem; across two it fails with
// EXDEV.
bool replace_file(const std::wstring& from, const std::wstring& to) {
    return ::rename(native_path(from).c_str(), native_path(to).c_str()) == 0;
}

bool copy_file(const std::wstring& source, const std::wstring& target) {
    UniqueFd in(::open(native_path(source).c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    struct stat st {};
    // The source is checked before the target is opened, because opening the target truncates it.
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    UniqueFd out(::open(native_path(target).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) return false;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) return false;
    }
    return out.close();
}

bool remove_file(const std::wstring& path) { return ::unlink(native_path(path).c_str()) == 0; }

// Goes on after a failure to remove as much as it can, then reports whether everything went.
bool remove_directory_tree(const std::wstring& path) {
    std::vector<DirEntry> entries;
    // A path that cannot be listed is taken for a file and unlinked.
    if (!list_directory(path, entries)) return remove_file(path);
    bool ok = true;
    for (const auto& e : entries) {
        std::wstring child = path + L"/" + e.name;
        // The removal stands left of && so that it still runs once ok is false. A link to a folder
        // has is_directory false, so the link is unlinked and its target's contents stay.
        ok = (e.is_directory ? remove_directory_tree(child) : remove_file(child)) && ok;
    }
    return ::rmdir(native_path(path).c_str()) == 0 && ok;
}

bool remove_directory(const std::wstring& path) { return ::rmdir(native_path(path).c_str()) == 0; }

bool make_deletable(const std::wstring& path) {
    struct stat st {};
    const std::string p = native_path(path);
    if (::lstat(p.c_str(), &st) != 0) return false;
    // chmod would follow the link and change its target; removing a link does not depend on the
    // link's own mode.
    if (S_ISLNK(st.st_mode)) return true;
    // Adds owner bits and keeps the rest: a file goes from 0444 to 0644. A folder also needs read
    // and search permission so its entries can be listed and removed.
    return ::chmod(p.c_str(), st.st_mode | S_IWUSR | (S_ISDIR(st.st_mode) ? S_IXUSR | S_IRUSR : 0)) == 0;
}

bool file_size(const std::wstring& path, std::uint64_t& size) {
    struct stat st {};
    if (::stat(native_path(path).c_str(), &st) != 0) return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool append_file(const std::wstring& path, std::string_view bytes) {
    UniqueFd fd(::open(native_path(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!fd) return false;
    if (!write_all(fd.get(), bytes)) return false;
    return fd.close();
}

// Resolves links and dot parts to an absolute path. It fails if the path does not exist, leaving
// out unchanged.
bool final_path(const std::wstring& path, std::wstring& out) {
    char* resolved = ::realpath(native_path(path).c_str(), nullptr);
    if (resolved == nullptr) return false;
    // The null argument above makes realpath allocate the result, which is freed after this copy.
    out = utf8_to_wide(resolved);
    ::free(resolved);
    return true;
}

std::wstring full_path(const std::wstring& path) {
    char buffer[PATH_MAX];
    if (::realpath(native_path(path).c_str(), buffer) == nullptr) return {};
    return utf8_to_wide(buffer);
}

// The output is cleared even when the folder cannot be opened. Order is whatever readdir yields,
// not sorted.
bool list_directory(const std::wstring& path, std::vector<DirEntry>& entries) {
    entries.clear();
    const std::string dir = native_path(path);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // The entry may have been removed since readdir returned it; it is skipped and the listing
        // goes on.
        if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
        DirEntry out;
        out.name = utf8_to_wide(name);
        out.is_directory = S_ISDIR(st.st_mode);
        out.is_link = S_ISLNK(st.st_mode);
        out.size = static_cast<std::uint64_t>(st.st_size);
        out.modified_unix = static_cast<std::int64_t>(st.st_mtime);
        out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        entries.push_back(std::move(out));
    }
    ::closedir(d);
    return true;
}

// Follows links and accepts regular files alone. The change time is included because setting a
// file's modified time back does not set that one back.
bool file_stamp(const std::wstring& path, FileStamp& stamp) {
    struct stat st {};
    if (::stat(native_path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto ns = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + static_cast<std::int64_t>(t.tv_nsec);
    };
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.modified_ns = ns(st.st_mtim);
    stamp.changed_ns = ns(st.st_ctim);
    // Mixes the device into the upper bits, as inode numbers repeat across filesystems: device 2
    // and inode 5 give (2 << 40) ^ 5 = 2199023255557.
    stamp.file_id = static_cast<std::uint64_t>(st.st_ino) ^ (static_cast<std::uint64_t>(st.st_dev) << 40);
    return true;
}

bool resize_file(const std::wstring& path, std::uint64_t size) {
    return ::truncate(native_path(path).c_str(), static_cast<off_t>(size)) == 0;
}

bool set_modified_time(const std::wstring& path, std::int64_t modified_unix) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(modified_unix);
    times[0].tv_nsec = 0;
    // The access time is set to the same moment.
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, native_path(path).c_str(), times, 0) == 0;
}

bool set_modified_time_ns(const std::wstring& path, std::int64_t modified_ns) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(modified_ns / 1000000000LL);
    times[0].tv_nsec = static_cast<long>(modified_ns % 1000000000LL);
    // Division rounds toward zero, but tv_nsec must lie in 0 to 999999999. For -1 the parts are 0
    // s and -1 ns, which become -1 s and 999999999 ns.
    if (times[0].tv_nsec < 0) {
        times[0].tv_nsec += 1000000000L;
        times[0].tv_sec -= 1;
    }
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, native_path(path).c_str(), times, 0) == 0;
}

std::wstring executable_path() {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return L"";
    // readlink adds no terminator, so the length is passed along.
    return utf8_to_wide(std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace sg::fs
