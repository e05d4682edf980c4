// A file that lines are appended to, such as a log. On POSIX it stays open between lines, so
// a line costs a check of the name and one write instead of an open, a write and a close.
// On Windows it is opened for each line, as an open file there could not be deleted or
// replaced by anyone else while the program runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sg::fs {

class AppendFile {
public:
    AppendFile();
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens (creating) `path` for appending, shared with other readers and writers.
    bool open(const std::wstring& path);
    bool is_open() const;
    // Whether the path given to open still names the open file: false once it was deleted,
    // renamed or replaced (a fresh open is then due). Refreshes size() from the file, which
    // other writers may have grown.
    bool still_named();
    // Appends every byte or reports failure.
    bool append(std::string_view bytes);
    // The file's length as last seen plus what was appended since.
    std::uint64_t size() const;
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sg::fs
