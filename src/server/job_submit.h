// How a received job reaches the printer: raw to the spooler, as an XPS package, or
// rendered by the program; automatic mode picks one per job.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "server/held_jobs.h"
#include "formats/payload.h"
#include "server/server_context.h"

namespace sg {

class ServerContext;

inline constexpr const wchar_t* kRawDocumentName = L"Spoolgate RAW Job";

// "raw", "xps" or "render" for this payload on this printer.
std::wstring choose_auto_mode(const ServerContext& server, const PrinterEntry& entry, const PayloadClass& payload);

// True when the job was handed to the printer completely; `reason` receives the error
// text of the failing step otherwise.
// `known_xps` carries looks_like_xps(payload) when the caller has it already. `copies`
// above 1 prints the job that many times (the spooler's copy count where it has one).
bool submit_job(ServerContext& server, std::string_view payload, const PrinterEntry& entry, const std::wstring& mode,
                std::wstring* reason = nullptr, std::optional<bool> known_xps = std::nullopt, int copies = 1);

// The RAW way alone: one document of data type RAW, one page, one write (`copies` above 1:
// the spooler's copy count, else the document that many times). A job the spooler cannot be
// reached for is held for retries when the server holds jobs (true then).
bool submit_raw(ServerContext& server, std::string_view payload, const std::wstring& printer_name,
                std::wstring* reason = nullptr, int copies = 1);
// One try of the RAW way, never held; Unreachable logs nothing and leaves the error in `reason`.
SendOutcome send_raw_once(ServerContext& server, std::string_view payload, const std::wstring& printer_name,
                          std::wstring& reason, int copies = 1);

}  // namespace sg
