#include "config/log.h"

#include <mutex>

#include "common/text.h"
#include "platform/append_file.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace sg {
namespace {

std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::wstring log_timestamp() {
    const auto t = clock::local_now();
    return format_message(L"%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

LogLocation default_log_location() {
    return LogLocation{path_join(program_folder(), L"logs"), env::local_app_data()};
}

namespace {

// Appends under the log mutex through `file`, which stays open from line to line while its
// path names it. `folder_ready` says the folder was made before: then it is not made again
// unless the append fails.
void append_locked(const LogLocation& where, const std::string& bytes, bool& folder_ready,
                   const LogSink::MakeFolder& make_folder, fs::AppendFile& file) {
    const bool made_before = folder_ready;
    if (!made_before && !make_folder(where.folder)) return;
    folder_ready = true;
    const std::wstring path = path_join(where.folder, L"printer-server.log");
    // Deleted, or rotated by another writer: this line goes to the file now under the name.
    if (file.is_open() && !file.still_named()) file.close();
    if (!file.is_open()) file.open(path);
    if (file.is_open() && file.size() > kLogRotateBytes) {
        file.close();
        const std::wstring old = path_join(where.folder, L"printer-server.log.1");
        fs::remove_file(old);
        fs::replace_file(path, old);
    }
    auto write = [&] {
        if ((file.is_open() || file.open(path)) && file.append(bytes)) return true;
        file.close();
        return false;
    };
    if (write()) return;
    folder_ready = false;
    // The folder may have gone since it was made: make it again and retry once.
    if (made_before && make_folder(where.folder)) {
        folder_ready = true;
        if (write()) return;
        folder_ready = false;
    }
    if (where.fallback_root.empty()) return;
    const std::wstring fallback = path_join(path_join(where.fallback_root, L"Spoolgate"), L"logs");
    if (!make_folder(fallback)) return;
    fs::append_file(path_join(fallback, L"printer-server.log"), bytes);
}

bool make_folder_tree(const std::wstring& path) { return fs::create_directories(path); }

}  // namespace

void append_log_file(const std::wstring& stamped_line) { append_log_file(default_log_location(), stamped_line); }

void append_log_file(const LogLocation& where, const std::wstring& stamped_line) {
    const std::string bytes = wide_to_utf8(stamped_line) + "\r\n";
    bool folder_ready = false;  // no writer to remember it: made for every line
    fs::AppendFile file;        // nor to keep the file open
    std::lock_guard<std::mutex> lock(log_mutex());
    append_locked(where, bytes, folder_ready, make_folder_tree, file);
}

LogSink::LogSink(Callback callback, LogLocation where, MakeFolder make_folder)
    : callback_(std::move(callback)),
      where_(std::move(where)),
      make_folder_(make_folder ? std::move(make_folder) : MakeFolder(make_folder_tree)),
      file_(std::make_shared<fs::AppendFile>()) {}

std::wstring printable_log_line(std::wstring_view line) {
    std::wstring out(line);
    for (wchar_t& c : out)
        if (c < 0x20 || c == 0x7F) c = L'?';
    return out;
}

void LogSink::log(const std::wstring& line) const {
    const std::wstring stamped = L"[" + log_timestamp() + L"] " + printable_log_line(line);
    {
        const std::string bytes = wide_to_utf8(stamped) + "\r\n";
        std::lock_guard<std::mutex> lock(log_mutex());
        append_locked(where_, bytes, folder_ready_, make_folder_, *file_);
    }
    if (callback_) callback_(stamped);
}

}  // namespace sg
