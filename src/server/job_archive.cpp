#include "server/job_archive.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/paths.h"
#include "common/text.h"
#include "platform/fs.h"

namespace sg {
namespace {

std::atomic<std::uint32_t> archive_sequence{0};

std::wstring file_safe(const std::wstring& name) {
    std::wstring out = name;
    for (auto& c : out)
        if (std::wstring_view(L"\"*/:<>?\\|").find(c) != std::wstring_view::npos) c = L'_';
    return out;
}

bool matches_archive_pattern(const std::wstring& name) {
    return starts_with(name, L"job_") && name.size() >= 8 && iequals(name.substr(name.size() - 4), L".prn");
}

}  // namespace

std::wstring archive_folder(const std::wstring& temp) { return path_join(temp, L"Spoolgate_jobs"); }

std::wstring archive_file_name(const clock::LocalTime& t, unsigned sequence, const std::wstring& printer_name,
                               int port) {
    return L"job_" + format_message(L"%04u%02u%02u_%02u%02u%02u_%03u_%s_%u.prn", t.year, t.month, t.day, t.hour,
                                    t.minute, t.second, sequence % 1000, file_safe(printer_name).c_str(),
                                    static_cast<unsigned>(port));
}

void archive_job_copy(ServerContext& server, const PrinterEntry& entry, std::string_view payload) {
    const auto temp = server.temp_folder();
    if (!temp || temp->empty()) return;
    const std::wstring folder = archive_folder(*temp);
    fs::create_directories(folder);
    const auto now = clock::local_now();
    const unsigned n = archive_sequence.fetch_add(1);
    const std::wstring path = path_join(folder, archive_file_name(now, n, entry.printer_name, entry.port));
    const std::size_t count = std::min(payload.size(), kArchiveCopyLimit);
    if (!fs::write_file(path, payload.substr(0, count))) return;
    server.log(format_message(L"Received job archived for diagnosis: %s (%u of %u bytes).", path.c_str(),
                              static_cast<unsigned>(count), static_cast<unsigned>(payload.size())));
    archive_housekeeping(server);
}

void archive_housekeeping(ServerContext& server) { archive_housekeeping(server, clock::unix_now()); }

void archive_housekeeping(ServerContext& server, std::int64_t now_unix) {
    const auto temp = server.temp_folder();
    if (!temp || temp->empty()) return;

    // One look-up of the dump itself: this runs after every archived job, and TEMP may
    // hold thousands of files.
    const std::wstring dump = path_join(*temp, L"Spoolgate_render_dump.bmp");
    fs::FileStamp stamp;
    if (fs::file_stamp(dump, stamp) && now_unix > kRenderDumpMaxAgeSeconds &&
        stamp.modified_ns / 1000000000 < now_unix - kRenderDumpMaxAgeSeconds && fs::remove_file(dump))
        server.log(server.localized(L"Expired render diagnostic dump (older than 7 days) removed.",
                                    L"已刪除超過 7 天的渲染診斷轉儲檔案。"));

    const std::wstring folder = archive_folder(*temp);
    std::vector<fs::DirEntry> entries;
    if (!fs::list_directory(folder, entries)) return;
    std::vector<fs::DirEntry> files;
    std::uint64_t total = 0;
    for (auto& e : entries) {
        if (e.is_directory || !matches_archive_pattern(e.name)) continue;
        total += e.size;
        files.push_back(std::move(e));
    }
    if (total <= kArchiveQuotaBytes) return;
    std::sort(files.begin(), files.end(),
              [](const fs::DirEntry& a, const fs::DirEntry& b) { return a.modified_unix < b.modified_unix; });
    unsigned removed = 0;
    std::uint64_t removed_bytes = 0;
    for (const auto& f : files) {
        if (total <= kArchiveQuotaBytes) break;
        if (!fs::remove_file(path_join(folder, f.name))) continue;
        total -= f.size;
        removed_bytes += f.size;
        ++removed;
    }
    if (removed > 0)
        server.log(localized_format(server,
                                    L"Job archive cleanup removed %u file(s) (%u MiB) to keep the %u MiB quota.",
                                    L"任務留檔清理刪除 %u 個檔案（%u MiB），以維持 %u MiB 限額。", removed,
                                    static_cast<unsigned>(removed_bytes / 1048576), 1024u));
}

}  // namespace sg
