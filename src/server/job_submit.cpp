#include "server/job_submit.h"

#include <algorithm>

#include "common/text.h"
#include "formats/render_options.h"
#include "server/render_pipeline.h"
#include "server/auto_mode.h"
#include "formats/payload.h"
#include "server/server_context.h"
#include "server/xps_submit.h"

namespace sg {

std::wstring choose_auto_mode(const ServerContext& server, const PrinterEntry& entry, const PayloadClass& payload) {
    const DriverProfile profile = server.driver_profile(entry.printer_name);
    return choose_auto_mode_for(profile, payload, server.ghostpdl_available());
}

namespace {
void log_open_failure(ServerContext& server, const std::wstring& printer_name, const std::wstring& error) {
    server.log(localized_format(server, L"OpenPrinter failed for %s: %s", L"開啟印表機 %s 失敗：%s",
                                printer_name.c_str(), error.c_str()));
}
}  // namespace

bool submit_raw(ServerContext& server, std::string_view payload, const std::wstring& printer_name,
                std::wstring* reason, int copies) {
    HeldJobs* held = server.held_jobs();
    // Behind jobs already held, so the spooler gets them in the order they came.
    if (held != nullptr && held->held() > 0) {
        if (held->hold(payload, printer_name, {}, copies)) return true;
        if (reason) *reason = L"the job could not be held";
        return false;
    }
    std::wstring error;
    const SendOutcome outcome = send_raw_once(server, payload, printer_name, error, copies);
    if (outcome == SendOutcome::Unreachable) {
        if (held != nullptr && held->hold(payload, printer_name, error, copies)) return true;
        if (held == nullptr) log_open_failure(server, printer_name, error);
    }
    if (outcome != SendOutcome::Sent && reason) *reason = error;
    return outcome == SendOutcome::Sent;
}

SendOutcome send_raw_once(ServerContext& server, std::string_view payload, const std::wstring& printer_name,
                          std::wstring& reason, int copies) {
    const wchar_t* name = printer_name.c_str();
    auto fail = [&](const wchar_t* english, const wchar_t* chinese, const std::wstring& error) {
        server.log(localized_format(server, english, chinese, name, error.c_str()));
        reason = error;
        return SendOutcome::Failed;
    };
    std::wstring error;
    std::unique_ptr<spool::Queue> queue = server.spooler().open(printer_name, error);
    if (!queue) {
        reason = error;
        if (server.spooler().unreachable(error)) return SendOutcome::Unreachable;
        log_open_failure(server, printer_name, error);
        return SendOutcome::Failed;
    }
    // Repeating the document, not its bytes inside one document: a PDF or a picture sent
    // raw would print its first copy only.
    const int rounds = copies > 1 && !queue->set_copies(copies) ? copies : 1;
    for (int round = 0; round < rounds; ++round) {
        if (!queue->start_document(kRawDocumentName, L"RAW", error)) {
            const std::wstring e = error;
            queue->close(error);
            return fail(L"StartDocPrinter failed for %s: %s", L"開始列印工作 %s 失敗：%s", e);
        }
        if (!queue->start_page(error)) {
            const std::wstring e = error;
            queue->end_document(error);
            queue->close(error);
            return fail(L"StartPagePrinter failed for %s: %s", L"開始列印頁面 %s 失敗：%s", e);
        }
        std::size_t written = 0;
        std::wstring write_error;
        const bool wrote = queue->write(payload.data(), payload.size(), written, write_error);
        std::wstring ignored;
        queue->end_page(ignored);
        // The document is only complete for the printer when it ends; a failed end means the
        // spooler did not take the job, which must not be reported as sent.
        std::wstring end_error;
        const bool ended = queue->end_document(end_error);
        if (!wrote || written != payload.size()) {
            queue->close(ignored);
            if (wrote && write_error.empty())
                write_error = format_message(L"%lu of %lu bytes written", static_cast<unsigned long>(written),
                                             static_cast<unsigned long>(payload.size()));
            return fail(L"WritePrinter failed or incomplete for %s: %s", L"寫入印表機 %s 失敗：%s", write_error);
        }
        if (!ended) {
            queue->close(ignored);
            return fail(L"EndDocPrinter failed for %s: %s", L"結束列印工作 %s 失敗：%s", end_error);
        }
        if (round + 1 == rounds) queue->close(ignored);  // closed before the line that says it was sent
        server.log(localized_format(server, L"Sent %lu bytes to printer: %s", L"已傳送 %lu 位元組到印表機：%s",
                                    static_cast<unsigned long>(written), name));
        if (const std::wstring job = queue->job_reference(); !job.empty())
            server.log(format_message(L"Queued at %s as %s.", name, job.c_str()));
    }
    return SendOutcome::Sent;
}

bool submit_job(ServerContext& server, std::string_view payload, const PrinterEntry& entry, const std::wstring& mode,
                std::wstring* reason, std::optional<bool> known_xps, int copies) {
    const std::wstring m = to_lower(mode);
    const wchar_t* name = entry.printer_name.c_str();
    if (m == kModeAuto) {
        const PayloadClass what = classify_job_payload(payload);
        return submit_job(server, payload, entry, choose_auto_mode(server, entry, what), reason, what.xps, copies);
    }
    if (m == kModeRender) {
        std::wstring error;
        RenderOptions options;
        options.copies = copies;
        if (render_print_job(server, payload, entry.printer_name, options, error)) return true;
        server.log(format_message(L"Render print failed for %s: %s", name, error.c_str()));
        if (reason) *reason = error;
        return false;
    }
    if (m == kModeXps) {
        const auto size = static_cast<unsigned>(payload.size());
        if (!(known_xps ? *known_xps : looks_like_xps(payload))) {
            server.log(
                L"XPS mode selected, but received data does not look like a complete XPS/OpenXPS package; job "
                L"rejected.");
            if (reason) *reason = L"not an XPS/OpenXPS package";
            return false;
        }
        server.log(format_message(
            L"Detected XPS/OpenXPS package (%u bytes); submitting through Windows XPS Print API to %s.", size, name));
        for (int round = 0; round < std::max(copies, 1); ++round) {
            std::wstring error;
            if (!print_xps_package(payload, entry, error)) {
                server.log(format_message(L"XPS print failed for %s: %s", name, error.c_str()));
                if (reason) *reason = error;
                return false;
            }
            server.log(format_message(L"XPS job completed through Windows XPS Print API: %s (%u bytes).", name, size));
        }
        return true;
    }
    return submit_raw(server, payload, entry.printer_name, reason, copies);
}

}  // namespace sg
