// Files, folders and the program's own location.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sg::fs {

#ifdef _WIN32
inline constexpr wchar_t kPathSeparator = L'\\';
#else
inline constexpr wchar_t kPathSeparator = L'/';
#endif

bool exists(const std::wstring& path);
bool is_directory(const std::wstring& path);
// Creates the folder and every missing parent; true when the folder exists afterwards.
bool create_directories(const std::wstring& path);
// Creates one folder whose parent exists; an existing folder counts as success.
bool create_directory(const std::wstring& path);
// Creates one new folder that only this user can open (POSIX mode 0700; on Windows the
// user's TEMP is private already). False when the path exists already or cannot be made,
// so a folder someone else prepared under that name is never taken over.
bool create_private_directory(const std::wstring& path);
// Whole file as bytes; false when it cannot be opened or read.
bool read_file(const std::wstring& path, std::string& bytes);
// Opens for writing (truncating), writes, flushes, closes; true only when every byte landed.
bool write_file(const std::wstring& path, std::string_view bytes);
// The same for a file that must not exist yet: fails on any existing name, a link
// included, so a link planted under the name is never followed. Only this user may read it.
bool write_new_file(const std::wstring& path, std::string_view bytes);
// A new empty file with a unique name in `folder`, its name starting with `prefix`.
bool create_unique_file(const std::wstring& folder, const std::wstring& prefix, std::wstring& path);
// Moves `from` onto `to`, replacing `to` in one step where the system allows it.
bool replace_file(const std::wstring& from, const std::wstring& to);
// Copies the file, replacing an existing target.
bool copy_file(const std::wstring& source, const std::wstring& target);
bool remove_file(const std::wstring& path);
bool remove_directory_tree(const std::wstring& path);
// Removes one empty folder.
bool remove_directory(const std::wstring& path);
// Clears read-only and other attributes that stop a delete (Windows); makes the path
// writable for its owner (Linux).
bool make_deletable(const std::wstring& path);
bool file_size(const std::wstring& path, std::uint64_t& size);
// Opens for appending (creating it, shared with other readers and writers), writes,
// closes. False when the file could not be opened or the write failed.
bool append_file(const std::wstring& path, std::string_view bytes);

struct DirEntry {
    std::wstring name;
    bool is_directory = false;
    std::uint64_t size = 0;
    std::int64_t modified_unix = 0;  // seconds since 1970, UTC
    std::int64_t modified_ns = 0;    // the same at the file system's full resolution, ns since 1970
    // A symbolic link, junction or other reparse-point folder: what it points to may lie
    // anywhere, so walks do not enter it. `is_directory` tells what it points to on Windows.
    bool is_link = false;
};
// The entries of one folder, links listed as themselves (not followed).
bool list_directory(const std::wstring& path, std::vector<DirEntry>& entries);

// What a cache compares to tell that a file may have changed, without opening it.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // last write, ns since 1970 UTC, at the file system's resolution
    // POSIX: last status change, which every write, rename and time change sets and no
    // program can set back. Windows: creation time.
    std::int64_t changed_ns = 0;
    std::uint64_t file_id = 0;  // POSIX: device and inode mixed; Windows: 0
    bool operator==(const FileStamp&) const = default;
};
// False when the path (links followed) is not a regular file or cannot be queried.
bool file_stamp(const std::wstring& path, FileStamp& stamp);

// Sets the file's length (a longer file reads as zeros; the system may keep it sparse).
bool resize_file(const std::wstring& path, std::uint64_t size);
bool set_modified_time(const std::wstring& path, std::int64_t modified_unix);
// The same in ns since 1970 (Windows keeps units of 100 ns).
bool set_modified_time_ns(const std::wstring& path, std::int64_t modified_ns);

// The path with every link on the way resolved, as the system names the file or folder
// it reaches; false when it cannot be opened.
bool final_path(const std::wstring& path, std::wstring& out);
// Absolute form of `path` with "." and ".." resolved, or empty.
std::wstring full_path(const std::wstring& path);

// Full path of the running executable.
std::wstring executable_path();

}  // namespace sg::fs
