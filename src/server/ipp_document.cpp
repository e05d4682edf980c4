#include "server/ipp_document.h"

#include <algorithm>
#include <string>

#include "common/text.h"
#include "platform/memory.h"
#include "server/connection_guard.h"
#include "server/held_jobs.h"
#include "server/job.h"
#include "server/job_archive.h"
#include "server/job_submit.h"
#include "server/raw_intake.h"

namespace sg {

namespace {

struct FormatName {
    IppDocumentFormat format;
    const char* mime;
};

constexpr FormatName kFormats[] = {
    {IppDocumentFormat::Pdf, "application/pdf"},      {IppDocumentFormat::Jpeg, "image/jpeg"},
    {IppDocumentFormat::Png, "image/png"},            {IppDocumentFormat::PwgRaster, "image/pwg-raster"},
    {IppDocumentFormat::Urf, "image/urf"},            {IppDocumentFormat::Text, "text/plain"},
    {IppDocumentFormat::OctetStream, "application/octet-stream"},
};

}  // namespace

const char* ipp_document_mime(IppDocumentFormat format) {
    for (const auto& f : kFormats)
        if (f.format == format) return f.mime;
    return "application/octet-stream";
}

bool ipp_document_format(const std::string& mime, IppDocumentFormat& format) {
    const std::string bare = to_lower_ascii(trim_ascii(mime.substr(0, mime.find(';'))));
    for (const auto& f : kFormats)
        if (bare == f.mime) {
            format = f.format;
            return true;
        }
    return false;
}

std::vector<IppDocumentFormat> ipp_document_formats(ServerContext& server, const std::wstring& printer) {
    (void)server;
    (void)printer;
    // Every printer is drawn through its own driver, so each takes the same formats; PDF
    // first, the richest, and octet-stream (the printer's own language) last.
    std::vector<IppDocumentFormat> formats;
    for (const auto& f : kFormats)
        if (f.format != IppDocumentFormat::Pdf || default_render_backends().pdf_rasteriser_available())
            formats.push_back(f.format);
    return formats;
}

namespace {

constexpr std::size_t kReadPiece = 65536;

// A document read into memory as it arrives. What the buffer holds (its largest size) counts
// in the in-flight budget until it goes; bytes already passed on count toward the job limit.
class HeldDocument {
public:
    enum class Read { Ended, Filled, Failed };

    HeldDocument(ServerContext& server, Job& job, DocumentSource& source)
        : server_(server), job_(job), source_(source), buffer_(kRawJobLimit + kReadPiece) {}
    ~HeldDocument() {
        if (reserved_ != 0) server_.in_flight_bytes().fetch_sub(reserved_);
    }
    HeldDocument(const HeldDocument&) = delete;
    HeldDocument& operator=(const HeldDocument&) = delete;

    // Reads until `until` bytes are held or the document ends.
    Read read_until(std::size_t until, IppDocumentFailure& why, std::wstring& error) {
        while (buffer_.size() < until) {
            if (job_.cancel_requested()) return fail(IppDocumentFailure::Canceled, L"The job was canceled.", why, error);
            const std::size_t want = std::min(kReadPiece, until - buffer_.size());
            char* tail = buffer_.tail(want);
            if (tail == nullptr)
                return fail(IppDocumentFailure::NoBudget, L"The server has no memory for the document.", why, error);
            const long long n = source_.read(tail, want);
            if (n < 0) return fail(IppDocumentFailure::Unreadable, source_.failure(), why, error);
            if (n == 0) return Read::Ended;
            const auto got = static_cast<std::size_t>(n);
            if (passed_ + buffer_.size() + got > kRawJobLimit)
                return fail(IppDocumentFailure::TooLarge,
                            format_message(L"The document is larger than the %u MiB job limit.",
                                           static_cast<unsigned>(kRawJobLimit >> 20)),
                            why, error);
            if (!hold(buffer_.size() + got))
                return fail(IppDocumentFailure::NoBudget,
                            format_message(L"%u MiB of job data are already in memory; the document was refused.",
                                           static_cast<unsigned>(kInFlightQuota >> 20)),
                            why, error);
            buffer_.commit(got);
            job_.set_received(received());
        }
        return Read::Filled;
    }
    std::string_view view() const { return buffer_.view(); }
    std::uint64_t received() const { return passed_ + buffer_.size(); }
    // The bytes held were passed on: the buffer takes the next ones.
    void passed_on() {
        passed_ += buffer_.size();
        buffer_.clear();
    }

private:
    Read fail(IppDocumentFailure failure, const std::wstring& text, IppDocumentFailure& why, std::wstring& error) {
        why = failure;
        error = text;
        return Read::Failed;
    }
    bool hold(std::size_t bytes) {
        const auto need = static_cast<std::int64_t>(bytes);
        if (need <= reserved_) return true;
        if (!reserve_in_flight(server_.in_flight_bytes(), need - reserved_)) return false;
        reserved_ = need;
        return true;
    }

    ServerContext& server_;
    Job& job_;
    DocumentSource& source_;
    GrowableBuffer buffer_;
    std::int64_t reserved_ = 0;
    std::uint64_t passed_ = 0;
};

// Whether the first bytes of a document are `format`.
bool starts_as(IppDocumentFormat format, const PayloadClass& head) {
    switch (format) {
        case IppDocumentFormat::Pdf: return head.kind == PayloadKind::Pdf;
        case IppDocumentFormat::Jpeg: return head.picture == PictureFormat::Jpeg;
        case IppDocumentFormat::Png: return head.picture == PictureFormat::Png;
        case IppDocumentFormat::PwgRaster: return head.raster == RasterStreamFormat::PwgRaster;
        case IppDocumentFormat::Urf: return head.raster == RasterStreamFormat::AppleRaster;
        case IppDocumentFormat::Text: return head.kind == PayloadKind::Text;
        case IppDocumentFormat::OctetStream: return true;
    }
    return false;
}

// The format a document of unknown type is drawn as, by its first bytes; octet-stream for
// anything else (a printer language, a package): the printer's own road.
IppDocumentFormat detected_format(const PayloadClass& head, const std::vector<IppDocumentFormat>& offered) {
    for (const IppDocumentFormat f : offered) {
        if (f == IppDocumentFormat::OctetStream) continue;
        if (f == IppDocumentFormat::Text && head.printer_language) continue;
        if (starts_as(f, head)) return f;
    }
    return IppDocumentFormat::OctetStream;
}

// The job as the render pipeline takes it: as declared, whatever else its bytes look like.
PayloadClass declared_class(IppDocumentFormat format, PayloadClass what) {
    if (format == IppDocumentFormat::Text) {
        what.kind = PayloadKind::Text;
        what.printer_language = false;
        what.xps = false;
        what.picture.reset();
        what.raster.reset();
    }
    return what;
}

PrinterEntry printer_entry(ServerContext& server, const Job& job) {
    for (const PrinterEntry& p : server.printers_snapshot())
        if (iequals(p.printer_name, job.printer())) return p;
    PrinterEntry p;
    p.printer_name = job.printer();
    p.mode = job.mode();
    return p;
}

void log_received(ServerContext& server, const Job& job, const char* what, std::uint64_t size,
                  const std::wstring& mode) {
    server.log(job.log_prefix() + format_message(L"Received %llu bytes (%S) by IPP for printer %s in %s mode.",
                                                 static_cast<unsigned long long>(size), what, job.printer().c_str(),
                                                 mode.c_str()));
}

// What every step of printing one document works with.
struct DocumentRun {
    ServerContext& server;
    Job& job;
    const RenderOptions& options;
    HeldDocument& document;
    std::wstring& error;
    IppDocumentRun& run;
    const RenderBackends& backends;

    bool fail(IppDocumentFailure failure, JobState state) const {
        run.failure = failure;
        job.set_state(state);
        return false;
    }
    bool failed_read() const {
        return fail(run.failure, run.failure == IppDocumentFailure::Canceled ? JobState::Canceled : JobState::Discarded);
    }
    bool canceled() const {
        error = L"The job was canceled before it reached the spooler; nothing of it is printed.";
        return fail(IppDocumentFailure::Canceled, JobState::Canceled);
    }
    // The job goes to the spooler now, unless it was canceled.
    bool begin() const {
        if (!job.begin_spooling()) return false;
        job.set_state(JobState::Printing);
        return true;
    }
    bool printed(bool ok) const {
        if (ok) {
            job.set_state(JobState::Printed);
            return true;
        }
        if (error.empty()) error = L"The spooler did not take the document.";
        return fail(IppDocumentFailure::NotPrinted, JobState::Failed);
    }
};

// The document whole in memory, drawn as `format`.
bool print_drawn(const DocumentRun& r, IppDocumentFormat format) {
    if (r.document.read_until(kRawJobLimit + 1, r.run.failure, r.error) == HeldDocument::Read::Failed)
        return r.failed_read();
    r.job.set_payload(r.document.view());
    r.job.set_mode(kModeRender);
    log_received(r.server, r.job, ipp_document_mime(format), r.document.received(), L"RENDER");
    if (!r.begin()) return r.canceled();
    return r.printed(render_print_job(r.server, r.job, declared_class(format, r.job.classification()), r.options,
                                      r.error, r.backends));
}

// The mode the printer's entry asks for, automatic mode choosing from the job's bytes so far.
std::wstring chosen_mode(ServerContext& server, const PrinterEntry& entry, Job& job) {
    const std::wstring stored = to_lower(entry.mode);
    job.set_mode(stored == kModeAuto ? choose_auto_mode(server, job) : stored);
    return to_lower(job.mode());
}

// An octet-stream document whose head is held and whose rest is still to come, the RAW way:
// each piece goes to the spooler as it arrives through one bounded buffer, and only the end
// of the document ends the spooler's; any other end cancels it. False, with nothing sent,
// when it cannot stream (the printer cannot be opened or cannot count copies).
bool stream_raw(const DocumentRun& r, const PrinterEntry& entry, bool& streamed) {
    streamed = false;
    const std::wstring prefix = r.job.log_prefix();
    RawDocument spool(r.server, entry.printer_name, prefix);
    std::wstring reason;
    if (spool.open(reason, false) != SendOutcome::Sent) return false;
    if (r.job.copies() > 1 && !spool.set_copies(r.job.copies())) return false;
    streamed = true;
    // The job reaches the spooler when its document ends there: a cancel is honoured until then.
    if (r.job.cancel_requested()) return r.canceled();
    r.job.set_state(JobState::Printing);
    if (!spool.start(reason)) {
        r.error = reason;
        return r.printed(false);
    }
    ArchiveCopy copy(r.server, entry, prefix);
    const std::string description = r.job.description();
    for (;;) {
        const std::string_view bytes = r.document.view();
        if (!bytes.empty()) {
            copy.append(bytes);
            if (!spool.write(bytes, reason, r.document.received())) {
                copy.discard();
                r.error = reason;
                return r.printed(false);
            }
            r.document.passed_on();
        }
        const auto read = r.document.read_until(kRawStreamBuffer, r.run.failure, r.error);
        if (read == HeldDocument::Read::Failed) {
            spool.abort();
            copy.discard();
            return r.failed_read();
        }
        if (read == HeldDocument::Read::Ended && r.document.view().empty()) break;
    }
    copy.finish();
    log_received(r.server, r.job, description.c_str(), r.document.received(), L"RAW");
    if (!r.job.begin_spooling()) {
        spool.abort();
        return r.canceled();
    }
    const bool finished = spool.finish(reason);
    if (!finished) r.error = reason;
    return r.printed(finished);
}

const wchar_t* road_label(const std::wstring& mode) {
    return mode == kModeRender ? L"RENDER" : mode == kModeXps ? L"XPS" : L"RAW";
}

// An octet-stream document: the printer's own road, as a job on its RAW port takes it.
bool print_octet_stream(const DocumentRun& r, HeldDocument::Read head) {
    const PrinterEntry entry = printer_entry(r.server, r.job);
    const std::wstring mode = chosen_mode(r.server, entry, r.job);
    const HeldJobs* held = r.server.held_jobs();
    if (head == HeldDocument::Read::Filled && mode == kModeRaw && r.server.spooler().cancels_unfinished_documents() &&
        (held == nullptr || held->held() == 0)) {
        bool streamed = false;
        const bool printed = stream_raw(r, entry, streamed);
        if (streamed) return printed;
    }
    if (r.document.read_until(kRawJobLimit + 1, r.run.failure, r.error) == HeldDocument::Read::Failed)
        return r.failed_read();
    r.job.set_payload(r.document.view());
    archive_job_copy(r.server, entry, r.job.payload(), r.job.log_prefix());
    // The whole document may choose another road than its head did.
    const std::wstring road = chosen_mode(r.server, entry, r.job);
    log_received(r.server, r.job, r.job.description().c_str(), r.document.received(), road_label(road));
    if (!r.begin()) return r.canceled();
    if (road == kModeRender)
        return r.printed(render_print_job(r.server, r.job, r.options, r.error, r.backends));
    return r.printed(submit_job(r.server, r.job, &r.error));
}

}  // namespace

bool print_ipp_document(ServerContext& server, Job& job, IppDocumentFormat format, const RenderOptions& options,
                        DocumentSource& source, std::wstring& error) {
    IppDocumentRun run;
    return print_ipp_document(server, job, format, options, source, error, run);
}

bool print_ipp_document(ServerContext& server, Job& job, IppDocumentFormat format, const RenderOptions& options,
                        DocumentSource& source, std::wstring& error, IppDocumentRun& run) {
    error.clear();
    run.failure = IppDocumentFailure::None;
    run.printed_as = format;
    job.set_copies(options.copies);
    HeldDocument document(server, job, source);
    const DocumentRun r{server,  job, options, document, error, run,
                        run.backends != nullptr ? *run.backends : default_render_backends()};
    const HeldDocument::Read head = document.read_until(kRawHeadBytes, run.failure, error);
    if (head == HeldDocument::Read::Failed) return r.failed_read();
    if (document.view().empty()) {
        error = L"The document is empty.";
        return r.fail(IppDocumentFailure::FormatMismatch, JobState::Failed);
    }
    const PayloadClass what = classify_job_payload(document.view());
    if (run.detect && format == IppDocumentFormat::OctetStream)
        format = run.printed_as = detected_format(what, ipp_document_formats(server, job.printer()));
    if (!starts_as(format, what)) {
        error = format_message(L"The document is not %S as declared: its first bytes are %S. Nothing was printed.",
                               ipp_document_mime(format), what.description.c_str());
        return r.fail(IppDocumentFailure::FormatMismatch, JobState::Failed);
    }
    if (format == IppDocumentFormat::OctetStream) return print_octet_stream(r, head);
    return print_drawn(r, format);
}

}  // namespace sg
