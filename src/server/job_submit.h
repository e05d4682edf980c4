// How a received job reaches the printer: raw to the spooler, as an XPS package, or
// rendered by the program; automatic mode picks one per job.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "formats/payload.h"
#include "platform/spooler.h"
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
// One RAW document on the way to the spooler, its bytes written as they come. Nothing of it
// can print unless finish() ends it: a failed write, an abort, or the object going before
// the end cancels the document at the spooler. Every line it logs starts with `log_prefix`.
class RawDocument {
public:
    RawDocument(ServerContext& server, const std::wstring& printer_name, const std::wstring& log_prefix);
    ~RawDocument();
    RawDocument(const RawDocument&) = delete;
    RawDocument& operator=(const RawDocument&) = delete;

    // Opens the printer. Unreachable logs nothing; Failed logs the open line when `log_failure`.
    SendOutcome open(std::wstring& reason, bool log_failure = true);
    // The spooler's copy count for the documents that follow; false when it has none.
    bool set_copies(int copies);
    // Starts the document and its page; a failure logs its line and closes the printer.
    bool start(std::wstring& reason);
    // The next bytes; `expected` (0: these bytes) is the job size for the short-write line.
    // A failure logs its line and cancels the document.
    bool write(std::string_view bytes, std::wstring& reason, std::uint64_t expected = 0);
    // Ends the document and logs that it was sent; `close_after`: the printer is closed first.
    bool finish(std::wstring& reason, bool close_after = true);
    // Cancels the open document (nothing prints) and closes the printer.
    void abort();
    std::uint64_t written() const { return written_; }

private:
    bool fail(const wchar_t* format, const std::wstring& error, std::wstring& reason);

    ServerContext& server_;
    std::wstring printer_;
    std::wstring prefix_;
    std::unique_ptr<spool::Queue> queue_;
    std::uint64_t written_ = 0;
};

// One try of the RAW way, never held; Unreachable logs nothing and leaves the error in `reason`.
SendOutcome send_raw_once(ServerContext& server, std::string_view payload, const std::wstring& printer_name,
                          std::wstring& reason, int copies = 1, const std::wstring& log_prefix = {});

}  // namespace sg
