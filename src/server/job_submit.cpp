/*
 * Takes a print job to the spooler by the road its mode names. submit_job settles automatic mode
 * first, then renders the job, prints it as an XPS package or passes its bytes on unchanged
 * through submit_raw. submit_raw puts the job behind held ones or tries send_raw_once, and offers
 * the job to HeldJobs when the spooler is unreachable. send_raw_once makes one attempt and logs
 * its own failures except an unreachable spooler, which it leaves to the caller.
 */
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

SendOutcome send_raw_once(ServerContext& server, std::string_view payload, const std::wstring& printer_name,
                          std::wstring& reason, int copies, const std::wstring& log_prefix) {
    const wchar_t* name = printer_name.c_str();
    auto fail = [&](const wchar_t* format, const std::wstring& error) {
        server.log(log_prefix + format_message(format, name, error.c_str()));
        reason = error;
        return SendOutcome::Failed;
    };
    std::wstring error;
    std::unique_ptr<spool::Queue> queue = server.spooler().open(printer_name, error);
    if (!queue) {
        reason = error;
        // Left unlogged, because a held job may come through here many times before its fate is
        // known.
        if (server.spooler().unreachable(error)) return SendOutcome::Unreachable;
        log_open_failure(server, printer_name, error, log_prefix);
        return SendOutcome::Failed;
    }
    // Repeating the document, not its bytes inside one document: a PDF or a picture sent
    // raw would print its first copy only.
    const int rounds = copies > 1 && !queue->set_copies(copies) ? copies : 1;
    for (int round = 0; round < rounds; ++round) {
        if (!queue->start_document(kRawDocumentName, L"RAW", error)) {
            // Saved first, because close is handed the same string and could replace the cause.
            const std::wstring e = error;
            queue->close(error);
            return fail(L"StartDocPrinter failed for %s: %s", e);
        }
        if (!queue->start_page(error)) {
            const std::wstring e = error;
            queue->end_document(error);
            queue->close(error);
            return fail(L"StartPagePrinter failed for %s: %s", e);
        }
        std::size_t written = 0;
        std::wstring write_error;
        const bool wrote = queue->write(payload.data(), payload.size(), written, write_error);
        std::wstring ignored;
        // Page and document are ended even after a failed write. The outcomes are judged
        // afterwards, the write before the end, so the earlier cause is the one reported.
        queue->end_page(ignored);
        // The document is only complete for the printer when it ends; a failed end means the
        // spooler did not take the job, which must not be reported as sent.
        std::wstring end_error;
        const bool ended = queue->end_document(end_error);
        if (!wrote || written != payload.size()) {
            queue->close(ignored);
            // A short write that came with no error text gets one of its own, such as "4096 of
            // 10000 bytes written".
            if (wrote && write_error.empty())
                write_error = format_message(L"%lu of %lu bytes written", static_cast<unsigned long>(written),
                                             static_cast<unsigned long>(payload.size()));
            return fail(L"WritePrinter failed or incomplete for %s: %s", write_error);
        }
        if (!ended) {
            queue->close(ignored);
            return fail(L"EndDocPrinter failed for %s: %s", end_error);
        }
        if (round + 1 == rounds) queue->close(ignored);  // closed before the line that says it was sent
        server.log(log_prefix +
                   format_message(L"Sent %lu bytes to printer: %s", static_cast<unsigned long>(written), name));
        if (const std::wstring job = queue->job_reference(); !job.empty())
            server.log(log_prefix + format_message(L"Queued at %s as %s.", name, job.c_str()));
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
