// The diagnostic copy of every raw job and the housekeeping that bounds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "platform/clock.h"
#include "server/server_context.h"

namespace sg {

inline constexpr std::uint64_t kArchiveQuotaBytes = 1073741824;  // 1024 MiB
inline constexpr std::size_t kArchiveCopyLimit = 16777216;       // 16 MiB per job
inline constexpr std::int64_t kRenderDumpMaxAgeSeconds = 7 * 24 * 3600;

std::wstring archive_folder(const std::wstring& temp);
// "job_YYYYMMDD_hhmmss_SSS_<printer>_<port>.prn" with the printer name made file-safe; the
// sequence has three digits at least, more once it passes 999.
std::wstring archive_file_name(const clock::LocalTime& t, unsigned sequence, const std::wstring& printer_name,
                               int port);
// The diagnostic copy of one job, written as the job's bytes arrive: its leading 16 MiB under
// a name no other copy has. Nothing is kept of a job that never completes: a copy neither
// finished nor kept is removed when the object goes.
class ArchiveCopy {
public:
    // No file yet: the first bytes appended create it. Skips everything when TEMP is unset.
    ArchiveCopy(ServerContext& server, const PrinterEntry& entry, std::wstring log_prefix,
                const clock::LocalTime& now = clock::local_now());
    ~ArchiveCopy();
    ArchiveCopy(const ArchiveCopy&) = delete;
    ArchiveCopy& operator=(const ArchiveCopy&) = delete;
    // The next bytes of the job; those past the cap are only counted. A failed write removes
    // the copy with its line and ends the copying.
    void append(std::string_view bytes);
    // The job is complete (all of it appended): logs the copy and runs the housekeeping.
    void finish();
    // Removes what was written (a job that was discarded).
    void discard();

private:
    ServerContext& server_;
    std::wstring printer_;
    int port_ = 0;
    std::wstring log_prefix_;
    clock::LocalTime now_;
    std::wstring temp_, folder_, name_, path_;
    bool enabled_ = false;  // TEMP set and no write failed
    bool created_ = false;
    std::uint64_t written_ = 0, total_ = 0;
};

// Writes the leading bytes of the job into the archive under a name no other copy has, logs
// the copy and runs the housekeeping. Silent when TEMP is unset or the file cannot be
// created. `log_prefix` (the job's "[job N] ") starts the lines about the copy; `now` names it.
void archive_job_copy(ServerContext& server, const PrinterEntry& entry, std::string_view payload,
                      const std::wstring& log_prefix = {});
void archive_job_copy(ServerContext& server, const PrinterEntry& entry, std::string_view payload,
                      const std::wstring& log_prefix, const clock::LocalTime& now);
// Deletes the render dump after 7 days and the oldest archive copies above the quota.
void archive_housekeeping(ServerContext& server);
void archive_housekeeping(ServerContext& server, std::int64_t now_unix);

}  // namespace sg
