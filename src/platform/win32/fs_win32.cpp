/*
 * Answers questions about files and folders and reads, writes, copies, moves and deletes them by
 * path. Nothing is kept between calls: a function that needs a handle opens its own, and
 * UniqueHandle closes it on early returns. The functions that put out content share write_all,
 * listing and stamping share the FILETIME conversions, and remove_directory_tree builds on
 * list_directory.
 */
#include "platform/fs.h"

#include <algorithm>

#include "platform/win32/win_util.h"

namespace sg::fs {
namespace {

// FILETIME counts 100 ns ticks from 1601, so the ticks become seconds and the seconds from 1601 to
// 1970 come off. 116444736010000000 ticks give 11644473601, less 11644473600, which is 1.
std::int64_t filetime_to_unix(const FILETIME& ft) {
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    return static_cast<std::int64_t>(u.QuadPart / 10000000ULL) - 11644473600LL;
}

std::int64_t filetime_to_ns(const FILETIME& ft) {
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    // The offset comes off before the multiplication, since a full tick count times 100 would
    // overflow 64 bits. 116444736010000000 ticks leave 10000000, which is 1000000000 ns.
    return (static_cast<std::int64_t>(u.QuadPart) - 116444736000000000LL) * 100;
}

bool write_all(HANDLE h, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

}  // namespace

bool exists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_directory(const std::wstring& path) {
    const DWORD a = ::GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool create_private_directory(const std::wstring& path) {
    return !path.empty() && ::CreateDirectoryW(path.c_str(), nullptr) != 0;
}

bool create_directories(const std::wstring& path) {
    if (path.empty()) return false;
    if (is_directory(path)) return true;
    // Walks the path and creates each prefix that ends at a separator or at the end. "C:\a\b"
    // gives "C:" (skipped), "C:\a" and then the whole path. Starting at 1 keeps a leading
    // separator from giving an empty prefix.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == L'\\' || path[i] == L'/') {
            std::wstring part = path.substr(0, i);
            if (part.size() == 2 && part[1] == L':') continue;  // drive letter
            // A failure on the way down is passed over, because a prefix such as the server in
            // "\\server\share\dir" cannot be created; only the last part decides.
            if (!::CreateDirectoryW(part.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS &&
                !is_directory(part) && i == path.size())
                return false;
        }
    }
    // Asked again because ERROR_ALREADY_EXISTS also comes up when a plain file holds the name.
    return is_directory(path);
}

bool create_directory(const std::wstring& path) {
    return ::CreateDirectoryW(path.c_str(), nullptr) != 0 || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

bool read_file(const std::wstring& path, std::string& bytes) {
    // Cleared even if the open fails; after a read error partway it holds what was read up to
    // then.
    bytes.clear();
    UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return false;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return false;
        // A successful read of zero bytes marks the end of the file.
        if (n == 0) break;
        bytes.append(buf, n);
    }
    return true;
}

// CREATE_ALWAYS empties an existing file before the first byte is written, so a failure later
// leaves the new, partial content and not the old. The flush and the checked close let errors that
// show up late still turn the result false.
bool write_file(const std::wstring& path, std::string_view bytes) {
    UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return false;
    if (!write_all(h.get(), bytes)) return false;
    if (!::FlushFileBuffers(h.get())) return false;
    HANDLE raw = h.release();
    return ::CloseHandle(raw) != 0;
}

bool write_new_file(const std::wstring& path, std::string_view bytes) {
    // The user's own temporary folder is private already; CREATE_NEW fails on any existing name.
    UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return false;
    if (!write_all(h.get(), bytes)) return false;
    HANDLE raw = h.release();
    return ::CloseHandle(raw) != 0;
}

bool create_unique_file(const std::wstring& folder, const std::wstring& prefix, std::wstring& path) {
    wchar_t buf[MAX_PATH + 1] = {0};
    // The 0 makes the system pick a free name and create the empty file, so on success `path`
    // already exists. Only the first three characters of the prefix are used.
    if (::GetTempFileNameW(folder.c_str(), prefix.c_str(), 0, buf) == 0) return false;
    path = buf;
    return true;
}

bool replace_file(const std::wstring& from, const std::wstring& to) {
    // MOVEFILE_COPY_ALLOWED is not given, so a file moved to another volume fails instead of being
    // copied. Write-through holds the return until the move is on disk.
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool copy_file(const std::wstring& source, const std::wstring& target) {
    // FALSE lets the copy overwrite an existing target.
    return ::CopyFileW(source.c_str(), target.c_str(), FALSE) != 0;
}

bool remove_file(const std::wstring& path) { return ::DeleteFileW(path.c_str()) != 0; }

// Deletes depth first, since RemoveDirectoryW takes only empty folders. The listing is complete
// and its search handle closed before the first deletion, and a failure does not stop the rest
// from being tried.
bool remove_directory_tree(const std::wstring& path) {
    std::vector<DirEntry> entries;
    // What cannot be listed, such as a plain file, is deleted as a file.
    if (!list_directory(path, entries)) return remove_file(path);
    bool ok = true;
    // The deletion stands to the left of `&& ok`, so an earlier failure cannot short-circuit it
    // away.
    for (const auto& e : entries) {
        std::wstring child = path + L"\\" + e.name;
        // A linked folder goes as a link; what it points to stays.
        if (e.is_directory && e.is_link)
            ok = ::RemoveDirectoryW(child.c_str()) != 0 && ok;
        else
            ok = (e.is_directory ? remove_directory_tree(child) : remove_file(child)) && ok;
    }
    return ::RemoveDirectoryW(path.c_str()) != 0 && ok;
}

bool remove_directory(const std::wstring& path) { return ::RemoveDirectoryW(path.c_str()) != 0; }

bool make_deletable(const std::wstring& path) {
    // DeleteFileW refuses read-only files. Setting NORMAL replaces the whole attribute set, so
    // hidden and system flags go too.
    return ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL) != 0;
}

bool file_size(const std::wstring& path, std::uint64_t& size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    // Widened before the shift, as a 32-bit value cannot be shifted by 32. High 1 and low 5 give
    // 4294967301.
    size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

bool append_file(const std::wstring& path, std::string_view bytes) {
    // With FILE_APPEND_DATA and no general write right, writes land at the current end of the
    // file, so no seek is needed even if others append too.
    UniqueHandle h(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return false;
    return write_all(h.get(), bytes);
}

// Resolves links by opening the target and asking the handle for its name.
// FILE_FLAG_BACKUP_SEMANTICS is what lets folders open as well. The result carries the "\\?\"
// prefix.
bool final_path(const std::wstring& path, std::wstring& out) {
    // No access asked for: only the name is read, so files in use open too.
    UniqueHandle h(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return false;
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return false;
        // On success n leaves out the terminator; if the buffer is too small, n is the size needed
        // with it. A 299-unit name first returns 300 against 260 units, the buffer grows to 301,
        // and the next call returns 299.
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(n + 1);
    }
    out = std::move(buffer);
    return true;
}

std::wstring full_path(const std::wstring& path) {
    wchar_t buffer[MAX_PATH];
    const DWORD n = ::GetFullPathNameW(path.c_str(), MAX_PATH, buffer, nullptr);
    // A value of MAX_PATH or more means the name did not fit, and the result is then empty, not
    // cut.
    if (n < 1 || n >= MAX_PATH) return {};
    return std::wstring(buffer, n);
}

bool list_directory(const std::wstring& path, std::vector<DirEntry>& entries) {
    entries.clear();
    WIN32_FIND_DATAW fd;
    std::wstring pattern = path;
    // "C:\a" becomes "C:\a\*" and "C:\" becomes "C:\*"; an empty path becomes "*", which lists the
    // current folder.
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    HANDLE h = ::FindFirstFileW(pattern.c_str(), &fd);
    // A folder without any match, such as an empty drive root, is a success with no entries; a
    // missing folder reports a different code and fails.
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        std::wstring name = fd.cFileName;
        // `continue` in a do-while goes to the condition, so FindNextFileW still advances.
        if (name == L"." || name == L"..") continue;
        DirEntry e;
        e.name = name;
        e.is_directory = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // dwReserved0 holds the reparse tag. Symbolic links and junctions lead anywhere; a
        // folder with any other tag is not entered either. Other tagged files (deduplicated
        // or cloud placeholder files) are files in place and stay files.
        if ((fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            e.is_link = e.is_directory || fd.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                        fd.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
        e.size = (static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        e.modified_unix = filetime_to_unix(fd.ftLastWriteTime);
        e.modified_ns = filetime_to_ns(fd.ftLastWriteTime);
        entries.push_back(std::move(e));
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
    return true;
}

bool file_stamp(const std::wstring& path, FileStamp& stamp) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    // Only files get a stamp; a folder or device returns false with `stamp` untouched.
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return false;
    stamp.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    stamp.modified_ns = filetime_to_ns(data.ftLastWriteTime);
    // The attribute data holds neither a change time nor a file id, so the creation time fills
    // changed_ns and file_id is 0.
    stamp.changed_ns = filetime_to_ns(data.ftCreationTime);
    stamp.file_id = 0;
    return true;
}

bool resize_file(const std::wstring& path, std::uint64_t size) {
    UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return false;
    LARGE_INTEGER pos;
    pos.QuadPart = static_cast<LONGLONG>(size);
    // Moving the pointer past the end does not grow the file by itself; SetEndOfFile then cuts or
    // extends it to that point.
    return ::SetFilePointerEx(h.get(), pos, nullptr, FILE_BEGIN) && ::SetEndOfFile(h.get());
}

bool set_modified_time(const std::wstring& path, std::int64_t modified_unix) {
    // The product must fit in 64 bits, which holds for seconds up to about the year 2262.
    return set_modified_time_ns(path, modified_unix * 1000000000LL);
}

bool set_modified_time_ns(const std::wstring& path, std::int64_t modified_ns) {
    UniqueHandle h(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return false;
    ULARGE_INTEGER u;
    // The reverse of filetime_to_ns: 1000000000 ns give 10000000 ticks, plus the offset
    // 116444736010000000. Anything finer than 100 ns is dropped.
    u.QuadPart = static_cast<ULONGLONG>(modified_ns / 100 + 116444736000000000LL);
    FILETIME ft;
    ft.dwLowDateTime = u.LowPart;
    ft.dwHighDateTime = u.HighPart;
    // The null arguments leave the creation and access times as they are.
    return ::SetFileTime(h.get(), nullptr, nullptr, &ft) != 0;
}

std::wstring executable_path() {
    // The buffer doubles while the name fills it, since a full buffer may mean a cut name.
    std::wstring buffer(260, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        // In 260 units a length of 258 is accepted; 259 or 260 leads to another try with 520.
        if (length < buffer.size() - 1) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace sg::fs
