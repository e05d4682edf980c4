#include "server/job_submit.h"

#include <algorithm>

#include "common/text.h"
#include "formats/payload.h"
#include "formats/render_options.h"
#include "server/auto_mode.h"
#include "server/job.h"
#include "server/render_pipeline.h"
#include "server/server_context.h"
#include "server/xps_submit.h"

namespace sg {

// The driver profile is looked up for each call, and the choice rests on it, on the payload's
// class and on whether GhostPDL is available.
std::wstring choose_auto_mode(const ServerContext& server, const Job& job) {
    const DriverProfile profile = server.driver_profile(job.printer());
    return choose_auto_mode_for(profile, job.classification(), server.ghostpdl_available());
}

namespace {
void log_open_failure(ServerContext& server, const std::wstring& printer_name, const std::wstring& error,
                      const std::wstring& prefix) {
    server.log(prefix + format_message(L"OpenPrinter failed for %s: %s", printer_name.c_str(), error.c_str()));
}
}  // namespace

// True means the job was sent or is being held for retries, so a held job may still fail later
// with only a log line to tell of it.
bool submit_raw(ServerContext& server, std::string_view payload, const std::wstring& printer_name, std::wstring* reason,
                int copies, const std::wstring& log_prefix) {
    HeldJobs* held = server.held_jobs();
    // Behind jobs already held, so the spooler gets them in the order they came.
    if (held != nullptr && held->held() > 0) {
        // The empty error tells hold that this job was not tried, which makes the next try due at
        // once.
        if (held->hold(payload, printer_name, {}, copies, log_prefix)) return true;
        if (reason) *reason = L"the job could not be held";
        return false;
    }
    std::wstring error;
    const SendOutcome outcome = send_raw_once(server, payload, printer_name, error, copies, log_prefix);
    if (outcome == SendOutcome::Unreachable) {
        if (held != nullptr && held->hold(payload, printer_name, error, copies, log_prefix)) return true;
        // A hold that refuses the job has logged why; without a held queue the failure has no line
        // yet.
        if (held == nullptr) log_open_failure(server, printer_name, error, log_prefix);
    }
    if (outcome != SendOutcome::Sent && reason) *reason = error;
    return outcome == SendOutcome::Sent;
}

RawDocument::RawDocument(ServerContext& server, const std::wstring& printer_name, const std::wstring& log_prefix)
    : server_(server), printer_(printer_name), prefix_(log_prefix) {}

RawDocument::~RawDocument() { abort(); }

bool RawDocument::fail(const wchar_t* format, const std::wstring& error, std::wstring& reason) {
    server_.log(prefix_ + format_message(format, printer_.c_str(), error.c_str()));
    reason = error;
    return false;
}

SendOutcome RawDocument::open(std::wstring& reason, bool log_failure) {
    std::wstring error;
    queue_ = server_.spooler().open(printer_, error);
    if (queue_) return SendOutcome::Sent;
    reason = error;
    if (server_.spooler().unreachable(error)) return SendOutcome::Unreachable;
    if (log_failure) log_open_failure(server_, printer_, error, prefix_);
    return SendOutcome::Failed;
}

bool RawDocument::set_copies(int copies) { return queue_ && queue_->set_copies(copies); }

bool RawDocument::start(std::wstring& reason) {
    std::wstring error;
    written_ = 0;
    if (!queue_->start_document(kRawDocumentName, L"RAW", error)) {
        const std::wstring e = error;
        queue_->close(error);
        queue_.reset();
        return fail(L"StartDocPrinter failed for %s: %s", e, reason);
    }
    if (!queue_->start_page(error)) {
        const std::wstring e = error;
        queue_->end_document(error);
        queue_->close(error);
        queue_.reset();
        return fail(L"StartPagePrinter failed for %s: %s", e, reason);
    }
    return true;
}

bool RawDocument::write(std::string_view bytes, std::wstring& reason, std::uint64_t expected) {
    std::size_t done = 0;
    std::wstring error;
    const bool wrote = queue_->write(bytes.data(), bytes.size(), done, error);
    written_ += done;
    if (wrote && done == bytes.size()) return true;
    // The document misses bytes now: it is cancelled, never printed cut short.
    abort();
    if (wrote && error.empty())
        error = format_message(L"%lu of %lu bytes written", static_cast<unsigned long>(written_),
                               static_cast<unsigned long>(expected != 0 ? expected : written_ - done + bytes.size()));
    return fail(L"WritePrinter failed or incomplete for %s: %s", error, reason);
}

bool RawDocument::finish(std::wstring& reason, bool close_after) {
    std::wstring ignored;
    queue_->end_page(ignored);
    // The document is only complete for the printer when it ends; a failed end means the
    // spooler did not take the job, which must not be reported as sent.
    std::wstring error;
    if (!queue_->end_document(error)) {
        abort();
        return fail(L"EndDocPrinter failed for %s: %s", error, reason);
    }
    std::wstring job;
    if (close_after) {  // closed before the line that says it was sent
        job = queue_->job_reference();
        queue_->close(ignored);
        queue_.reset();
    }
    server_.log(prefix_ + format_message(L"Sent %lu bytes to printer: %s", static_cast<unsigned long>(written_),
                                         printer_.c_str()));
    if (!close_after) job = queue_->job_reference();
    if (!job.empty()) server_.log(prefix_ + format_message(L"Queued at %s as %s.", printer_.c_str(), job.c_str()));
    return true;
}

void RawDocument::abort() {
    // Each spooler cancels a document that was started and never ended when its queue goes.
    if (!queue_) return;
    std::wstring ignored;
    queue_->close(ignored);
    queue_.reset();
}

SendOutcome send_raw_once(ServerContext& server, std::string_view payload, const std::wstring& printer_name,
                          std::wstring& reason, int copies, const std::wstring& log_prefix) {
    RawDocument document(server, printer_name, log_prefix);
    if (const SendOutcome opened = document.open(reason); opened != SendOutcome::Sent) return opened;
    // Repeating the document, not its bytes inside one document: a PDF or a picture sent
    // raw would print its first copy only.
    const int rounds = copies > 1 && !document.set_copies(copies) ? copies : 1;
    for (int round = 0; round < rounds; ++round) {
        if (!document.start(reason) || !document.write(payload, reason) ||
            !document.finish(reason, round + 1 == rounds))
            return SendOutcome::Failed;
    }
    return SendOutcome::Sent;
}

bool submit_job(ServerContext& server, Job& job, std::wstring* reason) {
    const std::wstring prefix = job.log_prefix();
    auto log = [&](const std::wstring& line) { server.log(prefix + line); };
    std::string_view payload = job.payload();
    const int copies = job.copies();
    const wchar_t* name = job.printer().c_str();
    // The chosen mode replaces the automatic one in the job itself, so the branches below and
    // later readers of job.mode() see the road really taken.
    if (to_lower(job.mode()) == kModeAuto) job.set_mode(choose_auto_mode(server, job));
    const std::wstring m = to_lower(job.mode());
    if (m == kModeRender) {
        std::wstring error;
        RenderOptions options;
        options.copies = copies;
        if (render_print_job(server, job, options, error)) return true;
        log(format_message(L"Render print failed for %s: %s", name, error.c_str()));
        if (reason) *reason = error;
        return false;
    }
    if (m == kModeXps) {
        const auto size = static_cast<unsigned>(payload.size());
        if (!job.is_xps()) {
            log(L"XPS mode selected, but received data does not look like a complete XPS/OpenXPS package; job "
                L"rejected.");
            if (reason) *reason = L"not an XPS/OpenXPS package";
            return false;
        }
        log(format_message(L"Detected XPS/OpenXPS package (%u bytes); submitting through Windows XPS Print API to %s.",
                           size, name));
        const PrinterEntry entry{job.printer(), 0, job.mode()};
        // Each copy is a submission of its own, and a count below 1 still prints once.
        for (int round = 0; round < std::max(copies, 1); ++round) {
            std::wstring error;
            if (!print_xps_package(payload, entry, error)) {
                log(format_message(L"XPS print failed for %s: %s", name, error.c_str()));
                if (reason) *reason = error;
                return false;
            }
            log(format_message(L"XPS job completed through Windows XPS Print API: %s (%u bytes).", name, size));
        }
        return true;
    }
    // Any mode other than render and XPS ends up here, unknown names included.
    return submit_raw(server, payload, job.printer(), reason, copies, prefix);
}

}  // namespace sg
