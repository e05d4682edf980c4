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
