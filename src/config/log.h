// The log: time stamps, the rotating log file and the line sink every module reports to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sg {

namespace fs {
class AppendFile;
}

inline constexpr std::uint64_t kLogRotateBytes = 5242880;

// "YYYY-MM-DD hh:mm:ss" local time.
std::wstring log_timestamp();

struct LogLocation {
    std::wstring folder;           // "logs" beside the executable
    std::wstring fallback_root;    // LOCALAPPDATA (Windows) / XDG state folder (Linux)
};
LogLocation default_log_location();

// Appends the stamped line plus CR LF as UTF-8, rotating at kLogRotateBytes.
// Silent on every failure. One process-wide leaf mutex guards rotation and append.
void append_log_file(const std::wstring& stamped_line);
void append_log_file(const LogLocation& where, const std::wstring& stamped_line);

// Every control character (a line break or NUL in a printer name, a client's header)
// as "?", so that one logged event is one line and no text can forge another.
std::wstring printable_log_line(std::wstring_view line);

// The line sink: stamps a line with its control characters made printable, writes it to
// the file, then hands it to the callback. It makes the log folder for its first line and
// again only after a write failed (the folder deleted while it runs), not for every line,
// and keeps the file open while its name still leads to it (a deleted or rotated file is
// opened afresh for the next line).
class LogSink {
public:
    using Callback = std::function<void(const std::wstring&)>;
    // Makes a folder and its parents; true when it exists afterwards (a seam for tests).
    using MakeFolder = std::function<bool(const std::wstring&)>;
    explicit LogSink(Callback callback = {}, LogLocation where = default_log_location(), MakeFolder make_folder = {});
    void log(const std::wstring& line) const;
    const LogLocation& location() const { return where_; }

private:
    Callback callback_;
    LogLocation where_;
    MakeFolder make_folder_;
    mutable bool folder_ready_ = false;  // guarded by the log file's mutex
    std::shared_ptr<fs::AppendFile> file_;  // the same; copies of a sink share it
};

}  // namespace sg
