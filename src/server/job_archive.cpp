#include "server/job_archive.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace sg {
namespace {

std::atomic<std::uint32_t> archive_sequence{0};
// Names tried for one copy before it is given up.
constexpr int kNameAttempts = 1000;

std::wstring file_safe(const std::wstring& name) {
    std::wstring out = name;
    for (auto& c : out)
        if (std::wstring_view(L"\"*/:<>?\\|").find(c) != std::wstring_view::npos) c = L'_';
    return out;
}

bool matches_archive_pattern(const std::wstring& name) {
    return starts_with(name, L"job_") && name.size() >= 8 && iequals(name.substr(name.size() - 4), L".prn");
}

// The archive's copies, oldest first, kept after one listing so that the trim after every
// job costs a look at the oldest entries instead of a listing and a sort of the whole
// folder. Order: the last-write time at full resolution, then the order in which the
// copies became known (name order within one listing, then the order they were written
// in), so equal times never let a newer copy go before an older one.
class ArchiveIndex {
public:
    // Lists the folder afresh (every start, and the first trim of a folder).
    void load(const std::wstring& folder) {
        folder_ = folder;
        files_.clear();
        by_name_.clear();
        total_ = 0;
        loaded_ = false;
        std::vector<fs::DirEntry> entries;
        if (!fs::list_directory(folder, entries)) return;
        std::sort(entries.begin(), entries.end(), [](const fs::DirEntry& a, const fs::DirEntry& b) {
            return a.modified_ns != b.modified_ns ? a.modified_ns < b.modified_ns : a.name < b.name;
        });
        for (const auto& e : entries)
            if (!e.is_directory && matches_archive_pattern(e.name)) add(e.name, e.size, e.modified_ns);
        loaded_ = true;
    }
    bool holds(const std::wstring& folder) const { return loaded_ && folder_ == folder; }
    // A copy written now; replaces an entry of the same name.
    void add(const std::wstring& name, std::uint64_t size, std::int64_t modified_ns) {
        drop(name);
        const Key key{modified_ns, ++order_};
        files_.emplace(key, File{name, size});
        by_name_.emplace(name, key);
        total_ += size;
    }
    void drop(const std::wstring& name) {
        const auto it = by_name_.find(name);
        if (it == by_name_.end()) return;
        const auto f = files_.find(it->second);
        total_ -= f->second.size;
        files_.erase(f);
        by_name_.erase(it);
    }
    // Deletes the oldest copies while the total exceeds the quota. A copy that cannot be
    // deleted stays (the next run tries again); one that is already gone leaves the index
    // without counting as removed.
    void trim(unsigned& removed, std::uint64_t& removed_bytes) {
        auto it = files_.begin();
        while (total_ > kArchiveQuotaBytes && it != files_.end()) {
            const std::wstring path = path_join(folder_, it->second.name);
            const bool deleted = fs::remove_file(path);
            if (!deleted && fs::exists(path)) {
                ++it;
                continue;
            }
            if (deleted) {
                removed_bytes += it->second.size;
                ++removed;
            }
            total_ -= it->second.size;
            by_name_.erase(it->second.name);
            it = files_.erase(it);
        }
    }

private:
    struct Key {
        std::int64_t modified_ns;
        std::uint64_t order;
        bool operator<(const Key& o) const {
            return modified_ns != o.modified_ns ? modified_ns < o.modified_ns : order < o.order;
        }
    };
    struct File {
        std::wstring name;
        std::uint64_t size;
    };
    std::wstring folder_;
    bool loaded_ = false;
    std::map<Key, File> files_;
    std::map<std::wstring, Key> by_name_;
    std::uint64_t total_ = 0;
    std::uint64_t order_ = 0;
};

// One archive per process (TEMP does not change while it runs); runs of the housekeeping
// from several workers take turns.
std::mutex index_mutex;
ArchiveIndex archive_index;

constexpr std::int64_t kRenderDumpCheckSeconds = 60;
std::atomic<std::int64_t> last_dump_check{0};

void remove_expired_render_dump(ServerContext& server, const std::wstring& temp, std::int64_t now_unix) {
    // One look-up of the dump itself: TEMP may hold thousands of files.
    const std::wstring dump = path_join(temp, L"Spoolgate_render_dump.bmp");
    fs::FileStamp stamp;
    if (fs::file_stamp(dump, stamp) && now_unix > kRenderDumpMaxAgeSeconds &&
        stamp.modified_ns / 1000000000 < now_unix - kRenderDumpMaxAgeSeconds && fs::remove_file(dump))
        server.log(L"Expired render diagnostic dump (older than 7 days) removed.");
}

// Trims the archive through the index; `relist` reads the folder afresh first.
void trim_archive(ServerContext& server, const std::wstring& folder, bool relist, const fs::DirEntry* just_written) {
    unsigned removed = 0;
    std::uint64_t removed_bytes = 0;
    {
        std::lock_guard<std::mutex> lock(index_mutex);
        if (relist || !archive_index.holds(folder))
            archive_index.load(folder);
        else if (just_written)
            archive_index.add(just_written->name, just_written->size, just_written->modified_ns);
        if (!archive_index.holds(folder)) return;
        archive_index.trim(removed, removed_bytes);
    }
    if (removed > 0)
        server.log(format_message(L"Job archive cleanup removed %u file(s) (%u MiB) to keep the %u MiB quota.", removed,
                                  static_cast<unsigned>(removed_bytes / 1048576), 1024u));
}

}  // namespace

std::wstring archive_folder(const std::wstring& temp) { return path_join(temp, L"Spoolgate_jobs"); }

std::wstring archive_file_name(const clock::LocalTime& t, unsigned sequence, const std::wstring& printer_name,
                               int port) {
    return L"job_" + format_message(L"%04u%02u%02u_%02u%02u%02u_%03u_%s_%u.prn", t.year, t.month, t.day, t.hour,
                                    t.minute, t.second, sequence, file_safe(printer_name).c_str(),
                                    static_cast<unsigned>(port));
}

void archive_job_copy(ServerContext& server, const PrinterEntry& entry, std::string_view payload,
                      const std::wstring& log_prefix) {
    archive_job_copy(server, entry, payload, log_prefix, clock::local_now());
}


ArchiveCopy::ArchiveCopy(ServerContext& server, const PrinterEntry& entry, std::wstring log_prefix,
                         const clock::LocalTime& now)
    : server_(server), printer_(entry.printer_name), port_(entry.port), log_prefix_(std::move(log_prefix)), now_(now) {
    const auto temp = server.temp_folder();
    enabled_ = temp && !temp->empty();
    if (enabled_) {
        temp_ = *temp;
        folder_ = archive_folder(temp_);
    }
}

ArchiveCopy::~ArchiveCopy() {
    if (enabled_) discard();
}

void ArchiveCopy::append(std::string_view bytes) {
    total_ += bytes.size();
    if (!enabled_ || written_ >= kArchiveCopyLimit || bytes.empty()) return;
    bytes = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), kArchiveCopyLimit - written_)));
    std::wstring reason;
    if (created_) {
        if (fs::append_file(path_, bytes)) {
            written_ += bytes.size();
            return;
        }
        reason = windows_error_text();
    } else {
        // A name taken already (a copy from before a restart, another server on this TEMP) is
        // never overwritten: the next sequence number is tried instead. The folder is made only
        // when a write fails, not for every job. No flush: a diagnostic copy need not survive a
        // power cut, and a flush per job would cost every job a disk round trip.
        enum class Write { done, taken, failed };
        const auto try_write = [&](const std::wstring& p) {
            if (fs::write_new_file(p, bytes)) return Write::done;
            if (last_error_is_name_taken()) return Write::taken;
            reason = windows_error_text();
            return Write::failed;
        };
        Write result = Write::taken;
        bool folder_made = false;
        for (int attempt = 0; attempt < kNameAttempts && result == Write::taken; ++attempt) {
            name_ = archive_file_name(now_, archive_sequence.fetch_add(1), printer_, port_);
            path_ = path_join(folder_, name_);
            result = try_write(path_);
            // The first job, or TEMP emptied since: make the folder and try once more, unless the
            // failed write left a file behind (then the folder was there).
            if (result == Write::failed && !folder_made) {
                folder_made = true;
                if (!fs::exists(path_) && fs::create_directories(folder_)) result = try_write(path_);
            }
        }
        if (result == Write::done) {
            created_ = true;
            written_ = bytes.size();
            return;
        }
        enabled_ = false;
        // A name that stayed taken is another copy's and stays.
        if (result == Write::taken) return;
    }
    // A full TEMP: a shortened copy would pass for the job, so none is kept.
    enabled_ = false;
    if (fs::remove_file(path_))
        server_.log(log_prefix_ + format_message(L"Job archive copy failed and was removed: %s (%s).", path_.c_str(),
                                                 reason.c_str()));
}

void ArchiveCopy::finish() {
    if (!enabled_ || !created_) return;
    enabled_ = false;
    server_.log(log_prefix_ + format_message(L"Received job archived for diagnosis: %s (%u of %u bytes).", path_.c_str(),
                                             static_cast<unsigned>(written_), static_cast<unsigned>(total_)));
    // The copy's size and time are known: no look at the file just written. A copy deleted
    // meanwhile leaves the index at the next trim.
    fs::DirEntry copy;
    copy.name = name_;
    copy.size = written_;
    copy.modified_ns = clock::unix_now_ns();
    // The dump expires after days: a look once a minute is soon enough, not one per job.
    const std::int64_t now = clock::unix_now();
    if (std::int64_t last = last_dump_check.load();
        now - last >= kRenderDumpCheckSeconds && last_dump_check.compare_exchange_strong(last, now))
        remove_expired_render_dump(server_, temp_, now);
    trim_archive(server_, folder_, false, &copy);
}

void ArchiveCopy::discard() {
    if (created_ && enabled_) fs::remove_file(path_);
    enabled_ = false;
}

void archive_job_copy(ServerContext& server, const PrinterEntry& entry, std::string_view payload,
                      const std::wstring& log_prefix, const clock::LocalTime& now) {
    ArchiveCopy copy(server, entry, log_prefix, now);
    copy.append(payload);
    copy.finish();
}

void archive_housekeeping(ServerContext& server) { archive_housekeeping(server, clock::unix_now()); }

void archive_housekeeping(ServerContext& server, std::int64_t now_unix) {
    const auto temp = server.temp_folder();
    if (!temp || temp->empty()) return;
    remove_expired_render_dump(server, *temp, now_unix);
    trim_archive(server, archive_folder(*temp), true, nullptr);
}

}  // namespace sg
