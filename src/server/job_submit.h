// How a received job reaches the printer: raw to the spooler, as an XPS package, or
// rendered by the program; automatic mode picks one per job.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "formats/payload.h"
#include "server/held_jobs.h"
#include "server/server_context.h"

namespace sg {

class Job;
class ServerContext;

inline constexpr const wchar_t* kRawDocumentName = L"Spoolgate RAW Job";

// "raw", "xps" or "render" for this job's payload on its printer.
std::wstring choose_auto_mode(const ServerContext& server, const Job& job);

// True when the job was handed to the printer completely; `reason` receives the error
// text of the failing step otherwise. The job's mode decides the road (automatic mode
// chooses one and records it); its copies above 1 print it that many times (the spooler's
// copy count where it has one). Every line it logs carries the job's prefix.
bool submit_job(ServerContext& server, Job& job, std::wstring* reason = nullptr);

// The RAW way alone: one document of data type RAW, one page, one write (`copies` above 1:
// the spooler's copy count, else the document that many times). A job the spooler cannot be
// reached for is held for retries when the server holds jobs (true then). `log_prefix`
// starts every line it logs (the job's "[job N] ").
bool submit_raw(ServerContext& server, std::string_view payload, const std::wstring& printer_name,
                std::wstring* reason = nullptr, int copies = 1, const std::wstring& log_prefix = {});
// One try of the RAW way, never held; Unreachable logs nothing and leaves the error in `reason`.
SendOutcome send_raw_once(ServerContext& server, std::string_view payload, const std::wstring& printer_name,
                          std::wstring& reason, int copies = 1, const std::wstring& log_prefix = {});

}  // namespace sg
