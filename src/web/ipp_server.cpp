/*
 * Answers one IPP request read from an HTTP body. serve_ipp_request() first expires overdue
 * waiting jobs, then feeds the decoder until the attribute section is complete, and hands the
 * request and whatever follows it to a Call, whose run() picks the operation. Print-Job prints
 * within the request. Create-Job parks a Job in the server's waiting list, from which
 * Send-Document, Close-Job, Cancel-Job, Cancel-My-Jobs or the expiry takes it, and whichever takes
 * it owns it. Alongside, the job table holds the rows, and ipp_jobs() keeps facts and messages by
 * job id. The answer also says whether request bytes were left unread.
 */
#include "web/ipp_server.h"

#include <algorithm>
#include <optional>

#include "common/text.h"
#include "formats/ipp_message.h"
#include "server/ipp_document.h"
#include "server/job.h"
#include "server/network_identity.h"
#include "web/http.h"
#include "web/ipp_jobs_view.h"
#include "web/ipp_printer.h"
#include "web/ipp_template.h"

namespace sg {

namespace {

using ipp::Attribute;
using ipp::Status;
using ipp::Tag;
using ipp::Value;

// The size of one read while decoding attributes, and so also the most document data that can be
// left over in `head` afterwards.
constexpr std::size_t kReadPiece = 16384;

// An answer to `request` in the version it is served in.
ipp::Message reply(const ipp::Message& request, Status status, std::string_view message) {
    // make_response() builds the answer, then both version numbers are overwritten with the pair
    // answer_version() picks for the client's version. Error answers in serve_ipp_request() come
    // through here too, so they follow the same rule.
    ipp::Message response = ipp::make_response(request, status, "en", message);
    const auto version = ipp::answer_version(request.major, request.minor);
    response.major = version.first;
    response.minor = version.second;
    return response;
}

// The document after the attribute section: what the decoder's last piece held beyond it,
// then the rest of the body. Counts the bytes and remembers whether the body failed.
class DocumentAfterAttributes : public DocumentSource {
public:
    DocumentAfterAttributes(DocumentSource& body, std::string head, bool ended)
        : body_(body), head_(std::move(head)), ended_(ended) {}
    // Returns a positive byte count, 0 at the end or a negative number on failure. A call serves
    // either the head or the body, not both, so it may return fewer bytes than asked for while
    // more are still to come.
    long long read(char* buffer, std::size_t size) override {
        if (offset_ < head_.size()) {
            const std::size_t n = std::min(size, head_.size() - offset_);
            std::copy_n(head_.data() + offset_, n, buffer);
            offset_ += n;
            total_ += n;
            return static_cast<long long>(n);
        }
        // Once the end has been seen the body is not read again, so further calls keep returning
        // 0.
        if (ended_) return 0;
        const long long n = body_.read(buffer, size);
        if (n < 0) failed_ = true;
        if (n == 0) ended_ = true;
        if (n > 0) total_ += static_cast<std::uint64_t>(n);
        return n;
    }
    std::wstring failure() const override { return body_.failure(); }

    bool failed() const { return failed_; }
    // Both conditions count: the body may have ended while decoding, or the head may still hold
    // bytes that nobody has read.
    bool ended() const { return ended_ && offset_ >= head_.size(); }
    std::uint64_t total() const { return total_; }
    // Whether anything follows the attribute section (reads a little to find out).
    bool empty_to_end() {
        char probe[512];
        const long long n = read(probe, sizeof probe);
        return n == 0;
    }

private:
    DocumentSource& body_;
    std::string head_;
    std::size_t offset_ = 0;
    bool ended_;
    bool failed_ = false;
    std::uint64_t total_ = 0;
};

// "%XX" with two hex digits is that byte; "+" stays a plus, as in any URI path.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: in "50%" or "%4" the percent sign is copied as it
        // stands. For "%2B" high is 2 and low is 11, giving byte 43, a plus sign.
        const int high = i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
        if (text[i] == '%' && high >= 0 && low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The decoded path of an ipp:, ipps:, http: or https: URI; empty for anything else.
std::string uri_path(std::string_view uri) {
    const std::size_t scheme = uri.find("://");
    if (scheme == std::string_view::npos) return {};
    const std::string lower = to_lower_ascii(uri.substr(0, scheme));
    if (lower != "ipp" && lower != "ipps" && lower != "http" && lower != "https") return {};
    const std::size_t slash = uri.find('/', scheme + 3);
    if (slash == std::string_view::npos) return {};
    std::string_view path = uri.substr(slash);
    // The query and fragment are cut off before decoding, so an encoded "%3F" in a printer name
    // stays part of the name. With neither present, find_first_of() gives npos and the whole path
    // is kept.
    path = path.substr(0, path.find_first_of("?#"));
    return percent_decode(path);
}

// Expects a path already decoded by uri_path(). The prefix must match exactly, while the printer
// name after it is compared without regard to case: "/ipp/print/front desk" names the printer
// "Front Desk".
bool names_printer(const std::string& path, const std::wstring& printer) {
    const std::string prefix = kIppPathPrefix;
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    return iequals(utf8_to_wide(path.substr(prefix.size())), printer);
}

// The host the answers' URIs name: the one the client used, else this machine's address.
std::string uri_host(const std::string& host_header) {
    const std::string host = ipp_uri_host(host_header, {});
    return host.empty() ? wide_to_utf8(lan_ipv4()) : host;
}

// Page ranges are honoured where pages are drawn one by one (PDF, PWG and Apple raster) and
// for a picture, one page; a text or a document passed on as it is prints whole, so the
// ranges are listed unsupported. False: they select nothing of a picture.
bool fit_page_ranges(IppDocumentFormat format, RenderOptions& options, std::vector<Attribute>& unsupported) {
    if (options.page_ranges.empty()) return true;
    // The ranges stay in the options here. For a picture, 1-3 includes page 1 and is accepted; 2-3
    // does not, and the caller refuses the request.
    if (format == IppDocumentFormat::Jpeg || format == IppDocumentFormat::Png) return page_selected(options.page_ranges, 1);
    if (format == IppDocumentFormat::Text || format == IppDocumentFormat::OctetStream) {
        Attribute refused("page-ranges", std::vector<Value>{});
        for (const PageRange& r : options.page_ranges) refused.values.push_back(Value::range(r.first, r.last));
        unsupported.push_back(std::move(refused));
        // Clearing the ranges makes the document print whole, while the copy in `unsupported`
        // tells the client they were ignored. For example, 2-3 on a text document prints every
        // page and comes back as an unsupported page-ranges value.
        options.page_ranges.clear();
    }
    return true;
}

constexpr std::string_view kNoPictureRange = "the page ranges do not include page 1, the picture's only page";

// Handles one request. It keeps references to the server, the exchange and the document, so it
// must not outlive serve_ipp_request(), where those last two live for the length of the call. Each
// operation returns its complete response; document_unread() tells the caller afterwards whether
// an operation left document bytes behind.
class Call {
public:
    Call(ServerContext& server, const IppExchange& exchange, ipp::Message request, DocumentAfterAttributes& document)
        : server_(server), ex_(exchange), req_(std::move(request)), doc_(document),
          host_(uri_host(exchange.host)) {}

    ipp::Message run();
    bool document_unread() const { return document_unread_; }

private:
    const Attribute* op(std::string_view name) const { return req_.find(Tag::OperationGroup, name); }
    std::string op_text(std::string_view name, std::string fallback = {}) const {
        const Attribute* a = op(name);
        // An attribute with several values, or with an out-of-band value, is treated like a
        // missing one and yields the fallback.
        return a && a->values.size() == 1 && !ipp::is_out_of_band(a->values[0].tag) ? a->values[0].text : fallback;
    }
    ipp::Message answer(Status status, std::string_view message = {}) { return reply(req_, status, message); }
    ipp::Message refuse(Status status, std::string_view message, const Attribute* unsupported = nullptr) {
        ipp::Message response = answer(status, message);
        if (unsupported) response.add_group(Tag::UnsupportedGroup).attributes.push_back(*unsupported);
        return response;
    }
    // requesting-user-name, its control characters replaced: it is logged.
    std::string user() const {
        std::string name = trim_ascii(op_text("requesting-user-name"));
        // The cast matters where char is signed: without it the bytes of non-ASCII UTF-8 letters
        // would be negative, count as below 0x20 and turn into question marks.
        for (char& c : name)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        // new_job_facts() stores this same result, so the comparisons in cancel_my_jobs() and
        // get_jobs() match cleaned names with cleaned names. Clients that send no name all share
        // "anonymous".
        return name.empty() ? "anonymous" : name;
    }

    // printer-uri naming this printer: None, or the status to refuse with.
    std::optional<Status> check_printer_uri(bool required, std::string& message) const;
    // The job a job operation names (job-uri, or printer-uri and job-id).
    std::optional<Status> find_job(JobRecord& row, std::string& message) const;

    ipp::Message get_printer_attributes();
    ipp::Message validate_or_create(bool create);
    ipp::Message print_job();
    ipp::Message send_document();
    ipp::Message close_job();
    ipp::Message cancel_job();
    ipp::Message cancel_my_jobs();
    ipp::Message get_job_attributes();
    ipp::Message get_jobs();
    ipp::Message identify_printer();

    // The document format, compression and template of a job request; the refusal when
    // the job cannot be taken.
    std::optional<ipp::Message> check_job(const IppPrinterView& view, IppJobTemplate& tmpl, bool with_format,
                                          IppDocumentFormat& format);
    ipp::Message print_document(std::unique_ptr<Job> job, const RenderOptions& options, IppDocumentFormat format,
                                std::vector<Attribute> unsupported);
    PrinterEntry entry() const;
    // The facts a new job starts with: its name, the user and the options it was taken with.
    IppJobFacts new_job_facts(std::uint64_t id, std::string name, const IppJobTemplate& tmpl) const;
    // Ok, or ok with what was ignored in the unsupported group.
    ipp::Message accepted(std::vector<Attribute> unsupported) {
        // The status is chosen before the vector is moved into the response. Both cases mean the
        // job was taken; only the second returns a group listing what was ignored.
        ipp::Message response = answer(unsupported.empty() ? Status::Ok : Status::OkIgnoredOrSubstituted);
        if (!unsupported.empty()) response.add_group(Tag::UnsupportedGroup).attributes = std::move(unsupported);
        return response;
    }
    // The job's summary in a job group of `response`, while the job table has its row.
    void add_job_summary(ipp::Message& response, std::uint64_t id) const {
        JobRecord row;
        if (job_view().find(id, row)) job_view().add_summary(response.add_group(Tag::JobGroup), row);
    }
    IppJobView job_view() const { return IppJobView{server_, ex_.printer, host_, ex_.local_port}; }

    ServerContext& server_;
    const IppExchange& ex_;
    const ipp::Message req_;
    DocumentAfterAttributes& doc_;
    const std::string host_;
    // True while an operation that expects a document has not dealt with it. serve_ipp_request()
    // then reports the body as unread without probing it.
    bool document_unread_ = false;
};

std::optional<Status> Call::check_printer_uri(bool required, std::string& message) const {
    const Attribute* uri = op("printer-uri");
    if (uri == nullptr) {
        if (!required) return std::nullopt;
        message = "printer-uri is missing";
        return Status::BadRequest;
    }
    if (uri->values.size() != 1 || uri->values[0].tag != Tag::Uri) {
        message = "printer-uri is not one URI";
        return Status::BadRequest;
    }
    if (!names_printer(uri_path(uri->values[0].text), ex_.printer)) {
        message = "printer-uri names another printer";
        return Status::NotFound;
    }
    return std::nullopt;
}

// Fills `row` on success, when it returns nothing. job-uri wins if it is present, and printer-uri
// and job-id are then not looked at.
std::optional<Status> Call::find_job(JobRecord& row, std::string& message) const {
    std::uint64_t id = 0;
    if (const Attribute* uri = op("job-uri")) {
        if (uri->values.size() != 1 || uri->values[0].tag != Tag::Uri) {
            message = "job-uri is not one URI";
            return Status::BadRequest;
        }
        const std::string path = uri_path(uri->values[0].text);
        const std::size_t slash = path.rfind('/');
        const std::string digits = slash == std::string::npos ? std::string() : path.substr(slash + 1);
        // "/ipp/print/Office/42" splits at the last slash into the printer path and "42".
        // Requiring one to ten decimal digits keeps std::stoull from throwing, since even
        // 9999999999 fits in 64 bits.
        if (slash == std::string::npos || !names_printer(path.substr(0, slash), ex_.printer) || digits.empty() ||
            digits.size() > 10 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            message = "job-uri names no job of this printer";
            return Status::NotFound;
        }
        id = std::stoull(digits);
    } else {
        if (auto refused = check_printer_uri(true, message)) return refused;
        const Attribute* job_id = op("job-id");
        if (job_id == nullptr) {
            message = "job-id is missing";
            return Status::BadRequest;
        }
        if (job_id->values.size() != 1 || job_id->values[0].tag != Tag::Integer || job_id->values[0].a < 1) {
            message = "job-id is not one positive integer";
            return Status::BadRequest;
        }
        id = static_cast<std::uint64_t>(job_id->values[0].a);
    }
    if (job_view().find(id, row)) return std::nullopt;
    message = "no such job";
    return Status::NotFound;
}

ipp::Message Call::run() {
    // Operations that take no document leave document_unread_ false, as does the default case; any
    // bytes after their attributes are then found by the probe in serve_ipp_request().
    switch (static_cast<ipp::Op>(req_.code)) {
    case ipp::Op::PrintJob: return print_job();
    case ipp::Op::ValidateJob: return validate_or_create(false);
    case ipp::Op::CreateJob: return validate_or_create(true);
    case ipp::Op::SendDocument: return send_document();
    case ipp::Op::CloseJob: return close_job();
    case ipp::Op::CancelJob: return cancel_job();
    case ipp::Op::CancelMyJobs: return cancel_my_jobs();
    case ipp::Op::GetJobAttributes: return get_job_attributes();
    case ipp::Op::GetJobs: return get_jobs();
    case ipp::Op::GetPrinterAttributes: return get_printer_attributes();
    case ipp::Op::IdentifyPrinter: return identify_printer();
    default: return answer(Status::OperationNotSupported, "the operation is not supported");
    }
}

ipp::Message Call::get_printer_attributes() {
    std::string message;
    if (auto refused = check_printer_uri(true, message)) return answer(*refused, message);
    const IppPrinterView view = ipp_printer_view(server_, ex_.printer, host_);
    const IppRequested requested = ipp_requested(op("requested-attributes"), IppRequested::Printer);
    ipp::Message response = answer(Status::Ok);
    ipp::Group& group = response.add_group(Tag::PrinterGroup);
    // The printer's attributes come in two lists, `attributes` and `current`. Both pass the same
    // filter and end up in one printer group.
    for (const Attribute& a : view.attributes->attributes)
        if (requested.wants_printer(a.name)) group.attributes.push_back(a);
    for (const Attribute& a : view.current)
        if (requested.wants_printer(a.name)) group.attributes.push_back(a);
    return response;
}

// Returns nothing when the job can be taken, with `tmpl` and `format` filled in. Create-Job passes
// with_format false because its document's format is settled only at Send-Document; a
// document-format is then not examined, `format` stays OctetStream and the page ranges remain in
// the options.
std::optional<ipp::Message> Call::check_job(const IppPrinterView& view, IppJobTemplate& tmpl, bool with_format,
                                            IppDocumentFormat& format) {
    if (const Attribute* compression = op("compression")) {
        if (compression->values.size() != 1 || compression->values[0].text != "none")
            return refuse(Status::CompressionNotSupported, "only uncompressed documents are taken", compression);
    }
    // The format used when the client names none. fit_page_ranges() treats it as passed on
    // unchanged, so page ranges sent without a document-format end up unsupported.
    format = IppDocumentFormat::OctetStream;
    if (const Attribute* df = op("document-format"); df && with_format) {
        bool offered = false;
        // Recognising the MIME type is not enough: the format must also be among those this
        // printer offers.
        if (df->values.size() == 1 && ipp_document_format(df->values[0].text, format))
            for (const IppDocumentFormat f : ipp_document_formats(server_, ex_.printer))
                if (f == format) offered = true;
        if (!offered) return refuse(Status::DocumentFormatNotSupported, "the document format is not supported", df);
    }
    tmpl = ipp_job_template(req_, *view.attributes);
    // Must run before the fidelity check, because it can add page-ranges to the unsupported list.
    // With fidelity asked for, ranges on a text document then refuse the job instead of being
    // dropped.
    if (with_format && !fit_page_ranges(format, tmpl.options, tmpl.unsupported))
        return refuse(Status::BadRequest, kNoPictureRange, req_.find(Tag::JobGroup, "page-ranges"));
    const Attribute* fidelity = op("ipp-attribute-fidelity");
    const bool strict = fidelity && fidelity->values.size() == 1 && fidelity->values[0].tag == Tag::Boolean &&
                        fidelity->values[0].a == 1;
    // Without fidelity the job goes on, and accepted() reports the unsupported attributes in the
    // successful answer.
    if (strict && !tmpl.unsupported.empty()) {
        ipp::Message response = answer(Status::AttributesOrValuesNotSupported, "the printer cannot do what the job asks");
        response.add_group(Tag::UnsupportedGroup).attributes = tmpl.unsupported;
        return response;
    }
    return std::nullopt;
}

PrinterEntry Call::entry() const {
    for (const PrinterEntry& p : server_.printers_snapshot())
        if (iequals(p.printer_name, ex_.printer)) return p;
    // If the snapshot has no such printer, the job still gets an entry that carries the requested
    // name and defaults for everything else.
    PrinterEntry p;
    p.printer_name = ex_.printer;
    return p;
}

// Leaves the format and document count alone: print_job() fills them in at once, send_document()
// when the document arrives.
IppJobFacts Call::new_job_facts(std::uint64_t id, std::string name, const IppJobTemplate& tmpl) const {
    IppJobFacts facts;
    facts.id = id;
    facts.name = std::move(name);
    facts.user = user();
    facts.copies = tmpl.options.copies;
    facts.media = tmpl.media;
    facts.sides = wide_to_utf8(tmpl.options.sides);
    return facts;
}

// Validate-Job runs the checks, format included, and stops before a job id is taken. Create-Job
// skips the format checks and goes on to park a job.
ipp::Message Call::validate_or_create(bool create) {
    std::string message;
    if (auto refused = check_printer_uri(true, message)) return answer(*refused, message);
    const IppPrinterView view = ipp_printer_view(server_, ex_.printer, host_);
    IppJobTemplate tmpl;
    IppDocumentFormat format;
    if (auto refused = check_job(view, tmpl, !create, format)) return *refused;
    if (!create) return accepted(std::move(tmpl.unsupported));
    const PrinterEntry printer = entry();
    PendingIppJob pending;
    pending.job = std::make_unique<Job>(server_.next_job_id(), printer.printer_name, ex_.peer, printer.mode);
    pending.options = tmpl.options;
    pending.created = std::chrono::steady_clock::now();
    // Ownership moves into the waiting list below, so this plain pointer is kept for the track()
    // call that follows.
    Job* job = pending.job.get();
    job->set_copies(tmpl.options.copies);
    // The facts are collected while the job still belongs to this function; after track() they
    // stand in for it.
    const IppJobFacts facts = new_job_facts(job->id(), op_text("job-name", "Untitled"), tmpl);
    // A full waiting list is met before track(), so the refused job has not been entered in the
    // job table.
    if (!server_.ipp_jobs().add_pending(std::move(pending)))
        return answer(Status::Busy, "too many jobs are waiting for their documents");
    // The job is the waiting list's now, and tracking is its last use here: once its row is
    // in the table, a Cancel-Job or Close-Job may take and end it.
    job->track(server_.job_table());
    server_.ipp_jobs().remember(facts);
    // Uses facts.id and job_log_prefix() rather than the job itself, which another request may
    // already have ended.
    server_.log(job_log_prefix(facts.id) + format_message(L"IPP job created for %s by %s from %s; its document follows.",
                                                   ex_.printer.c_str(), utf8_to_wide(facts.user).c_str(),
                                                   ex_.peer.c_str()));
    ipp::Message response = accepted(std::move(tmpl.unsupported));
    add_job_summary(response, facts.id);
    return response;
}

// Takes the job over from Print-Job or Send-Document and prints while reading the document from
// doc_. The caller must already have tracked the job and remembered its facts.
ipp::Message Call::print_document(std::unique_ptr<Job> job, const RenderOptions& options, IppDocumentFormat format,
                                  std::vector<Attribute> unsupported) {
    job->set_state(JobState::Printing);
    std::wstring error;
    const bool printed = print_ipp_document(server_, *job, format, options, doc_, error);
    server_.ipp_jobs().set_message(job->id(), printed ? std::wstring() : error);
    // Kept because the job is released before the response is built.
    const std::uint64_t id = job->id();
    // Checked before the print result: if the body broke off, the job is discarded even when
    // printing reported success. The connection cannot carry another request, so the body is
    // marked unread.
    if (doc_.failed()) {
        job->set_state(JobState::Discarded);
        server_.log(job->log_prefix() + format_message(L"IPP document for %s not received whole: %s", ex_.printer.c_str(),
                                                       doc_.failure().c_str()));
        document_unread_ = true;
        return answer(Status::BadRequest, "the document was not received whole");
    }
    if (printed) {
        job->set_state(JobState::Printed);
        // The byte count is logged before the probe further down, which would add its own bytes to
        // total(). %S takes the narrow MIME string, %s the wide ones.
        server_.log(job->log_prefix() + format_message(L"IPP job printed on %s (%llu bytes, %S).", ex_.printer.c_str(),
                                                       static_cast<unsigned long long>(doc_.total()),
                                                       ipp_document_mime(format)));
    } else {
        // A cancel request that arrives during printing makes the print come back unsuccessful; it
        // is recorded as discarded, not as a failure.
        job->set_state(job->cancel_requested() ? JobState::Discarded : JobState::Failed);
        server_.log(job->log_prefix() + format_message(L"IPP job failed on %s: %s", ex_.printer.c_str(), error.c_str()));
    }
    // Printing may stop before the end of the document. If the probe finds nothing more the
    // connection can be kept; if it finds data, or fails, the rest counts as unread.
    if (!doc_.ended()) document_unread_ = !doc_.empty_to_end();
    job.reset();
    // A failed print is answered as accepted too, because the job was taken. The client learns of
    // the failure from the job's state and the message stored above.
    ipp::Message response = accepted(std::move(unsupported));
    add_job_summary(response, id);
    return response;
}

ipp::Message Call::print_job() {
    // Each refusal before the flag is cleared leaves the document unread, so the connection closes
    // instead of taking in a whole document nobody will print.
    document_unread_ = true;  // until the document is read
    std::string message;
    if (auto refused = check_printer_uri(true, message)) return answer(*refused, message);
    const IppPrinterView view = ipp_printer_view(server_, ex_.printer, host_);
    IppJobTemplate tmpl;
    IppDocumentFormat format;
    if (auto refused = check_job(view, tmpl, true, format)) return *refused;
    const PrinterEntry printer = entry();
    auto job = std::make_unique<Job>(server_.next_job_id(), printer.printer_name, ex_.peer, printer.mode);
    // Unlike in validate_or_create(), the job stays with this request and is never in the waiting
    // list, so it can still be used after tracking.
    job->track(server_.job_table());
    job->set_copies(tmpl.options.copies);
    // The name is job-name, else document-name, else "Untitled".
    IppJobFacts facts = new_job_facts(job->id(), op_text("job-name", op_text("document-name", "Untitled")), tmpl);
    facts.format = ipp_document_mime(format);
    facts.documents = 1;
    server_.ipp_jobs().remember(facts);
    server_.log(job->log_prefix() + format_message(L"IPP print job for %s by %s from %s (%S).", ex_.printer.c_str(),
                                                   utf8_to_wide(facts.user).c_str(), ex_.peer.c_str(), facts.format.c_str()));
    document_unread_ = false;
    return print_document(std::move(job), tmpl.options, format, std::move(tmpl.unsupported));
}

ipp::Message Call::send_document() {
    document_unread_ = true;
    std::string message;
    JobRecord row;
    if (auto refused = find_job(row, message)) return answer(*refused, message);
    const Attribute* last = op("last-document");
    // Only the presence and type are checked. The value, true or false, makes no difference, since
    // a job takes one document.
    if (last == nullptr || last->values.size() != 1 || last->values[0].tag != Tag::Boolean)
        return answer(Status::BadRequest, "last-document is missing");
    IppJobFacts facts;
    const bool known = server_.ipp_jobs().facts(row.id, facts);
    // Taking the job out of the list gives this request sole ownership: a second Send-Document or
    // an expiry at the same moment finds nothing there. From here on, each refusal must go through
    // put_back(), or the job would be destroyed with `pending`.
    std::unique_ptr<PendingIppJob> pending = server_.ipp_jobs().take_pending(row.id);
    if (!pending) {
        // A job no longer waiting either got its document, which the remembered count shows, or
        // was closed, cancelled or expired.
        if (known && facts.documents > 0)
            return answer(Status::MultipleDocumentJobsNotSupported, "the job has its document already");
        return answer(Status::NotPossible, "the job takes no document now");
    }
    // A refused document leaves the job waiting for another try.
    auto put_back = [&](ipp::Message refusal) {
        server_.ipp_jobs().add_pending(std::move(*pending));
        return refusal;
    };
    // Only the address that created the job, or this machine, may supply its document.
    if (pending->job->peer() != ex_.peer && !is_loopback_address(ex_.peer))
        return put_back(answer(Status::NotAuthorized, "the job was created from another address"));
    const IppPrinterView view = ipp_printer_view(server_, ex_.printer, host_);
    IppJobTemplate ignored;
    IppDocumentFormat format;
    // Checks this request's compression and format. Its template is dropped, because the options
    // were settled at Create-Job.
    if (auto refused = check_job(view, ignored, true, format)) return put_back(*refused);
    RenderOptions options = pending->options;
    std::vector<Attribute> unsupported;
    // The ranges stored at Create-Job can be judged only now that the format is known. Working on
    // a copy keeps the waiting job's options intact, so after a refusal a retry in another format
    // still has its ranges.
    if (!fit_page_ranges(format, options, unsupported)) return put_back(answer(Status::BadRequest, kNoPictureRange));
    facts.format = ipp_document_mime(format);
    facts.documents = 1;
    server_.ipp_jobs().remember(facts);
    document_unread_ = false;
    return print_document(std::move(pending->job), options, format, std::move(unsupported));
}

ipp::Message Call::close_job() {
    std::string message;
    JobRecord row;
    if (auto refused = find_job(row, message)) return answer(*refused, message);
    // A job that already has its document is not in the waiting list; closing it changes nothing
    // and simply returns its summary.
    if (std::unique_ptr<PendingIppJob> pending = server_.ipp_jobs().take_pending(row.id)) {
        // Only its sender (or this machine) may end a job that waits for its document.
        if (pending->job->peer() != ex_.peer && !is_loopback_address(ex_.peer)) {
            server_.ipp_jobs().add_pending(std::move(*pending));
            return answer(Status::NotAuthorized, "the job was created from another address");
        }
        // Closed before any document came: nothing to print.
        server_.ipp_jobs().set_message(row.id, L"The job was closed without a document.");
        pending->job->set_state(JobState::Failed);
    }
    ipp::Message response = answer(Status::Ok);
    add_job_summary(response, row.id);
    return response;
}

ipp::Message Call::cancel_job() {
    std::string message;
    JobRecord row;
    if (auto refused = find_job(row, message)) return answer(*refused, message);
    // The job table decides, from the client's address, whether the cancel is allowed; the waiting
    // list is touched only after it agrees.
    switch (server_.job_table().request_cancel(row.id, ex_.peer)) {
    case CancelOutcome::Canceled:
        // A waiting job has no thread working on it, so its state is set here. A job being printed
        // is not in the list and is left to print_document(), which looks at cancel_requested().
        if (std::unique_ptr<PendingIppJob> pending = server_.ipp_jobs().take_pending(row.id))
            pending->job->set_state(JobState::Canceled);
        server_.log(job_log_prefix(row.id) + format_message(L"IPP cancel request from %s honoured.", ex_.peer.c_str()));
        return answer(Status::Ok);
    case CancelOutcome::Forbidden: return answer(Status::NotAuthorized, "the job was sent from another address");
    case CancelOutcome::TooLate: return answer(Status::NotPossible, "the job has reached the spooler or ended");
    case CancelOutcome::NotFound: break;
    }
    return answer(Status::NotFound, "no such job");
}

ipp::Message Call::cancel_my_jobs() {
    std::string message;
    if (auto refused = check_printer_uri(true, message)) return answer(*refused, message);
    const std::string me = user();
    for (const JobRecord& row : server_.job_table().snapshot(ex_.printer)) {
        IppJobFacts facts;
        if (job_phase_ended(row.phase)) continue;
        // The user name is only what the client claims, so the address must match as well. Jobs
        // without remembered facts, such as ones that did not come through IPP, are passed over.
        if (!server_.ipp_jobs().facts(row.id, facts) || facts.user != me || !iequals(row.peer, ex_.peer)) continue;
        // A job that can no longer be cancelled is skipped, and the operation still answers Ok.
        if (server_.job_table().request_cancel(row.id, ex_.peer) == CancelOutcome::Canceled)
            if (std::unique_ptr<PendingIppJob> pending = server_.ipp_jobs().take_pending(row.id))
                pending->job->set_state(JobState::Canceled);
    }
    return answer(Status::Ok);
}

ipp::Message Call::get_job_attributes() {
    std::string message;
    JobRecord row;
    if (auto refused = find_job(row, message)) return answer(*refused, message);
    const IppRequested requested = ipp_requested(op("requested-attributes"), IppRequested::JobAll);
    ipp::Message response = answer(Status::Ok);
    job_view().add(response.add_group(Tag::JobGroup), row, requested);
    return response;
}

ipp::Message Call::get_jobs() {
    std::string message;
    if (auto refused = check_printer_uri(true, message)) return answer(*refused, message);
    const std::string which = op_text("which-jobs", "not-completed");
    if (which != "completed" && which != "not-completed")
        return refuse(Status::AttributesOrValuesNotSupported, "which-jobs must be completed or not-completed",
                      op("which-jobs"));
    std::size_t limit = kJobTableRows;
    if (const Attribute* l = op("limit")) {
        if (l->values.size() != 1 || l->values[0].tag != Tag::Integer || l->values[0].a < 1)
            return answer(Status::BadRequest, "limit is not one positive integer");
        limit = static_cast<std::size_t>(l->values[0].a);
    }
    const Attribute* mine = op("my-jobs");
    const bool my_jobs = mine && mine->values.size() == 1 && mine->values[0].tag == Tag::Boolean && mine->values[0].a == 1;
    const std::string me = user();
    const IppRequested requested = ipp_requested(op("requested-attributes"), IppRequested::JobIdentity);
    ipp::Message response = answer(Status::Ok);
    std::size_t listed = 0;
    for (const JobRecord& row : server_.job_table().snapshot(ex_.printer)) {
        // The limit counts jobs listed, not rows looked at. With limit 2 and not-completed, the
        // rows ended, active, active, active give the second and third.
        if (listed >= limit) break;
        // Skips a row when its ended state differs from what was asked: ended rows pass for
        // "completed", the others for "not-completed".
        if (job_phase_ended(row.phase) != (which == "completed")) continue;
        if (my_jobs) {
            IppJobFacts facts;
            if (!server_.ipp_jobs().facts(row.id, facts) || facts.user != me) continue;
        }
        job_view().add(response.add_group(Tag::JobGroup), row, requested);
        ++listed;
    }
    return response;
}

ipp::Message Call::identify_printer() {
    std::string message;
    if (auto refused = check_printer_uri(true, message)) return answer(*refused, message);
    // The request only writes a log line. The cut at 255 counts UTF-8 bytes, before conversion,
    // and replacing control characters with spaces keeps the client's text on one line.
    std::wstring text = utf8_to_wide(op_text("message").substr(0, 255));
    for (wchar_t& c : text)
        if (c < 0x20 || c == 0x7F) c = L' ';
    server_.log(format_message(L"IPP identify request for %s from %s%s%s", ex_.printer.c_str(), ex_.peer.c_str(),
                               text.empty() ? L"." : L": ", text.c_str()));
    return answer(Status::Ok);
}

}  // namespace

void expire_ipp_jobs(ServerContext& server, std::chrono::steady_clock::time_point now) {
    // take_expired() hands over the jobs, so no other request can take them at the same time. Each
    // is released when the loop's container goes away.
    for (auto& pending : server.ipp_jobs().take_expired(now)) {
        server.ipp_jobs().set_message(pending->job->id(), L"No document came within the time-out.");
        server.log(pending->job->log_prefix() + format_message(L"IPP job aborted: no document within %d s.",
                                                               static_cast<int>(kIppPendingTimeout.count())));
        pending->job->set_state(JobState::Failed);
    }
}

IppAnswer serve_ipp_request(ServerContext& server, const IppExchange& exchange, DocumentSource& body) {
    // Done before the request is read, so an overdue job has already failed when a late
    // Send-Document looks for it.
    expire_ipp_jobs(server, std::chrono::steady_clock::now());
    ipp::Decoder decoder;
    ipp::Decoder::Result state = ipp::Decoder::Result::NeedMore;
    char buffer[kReadPiece];
    bool ended = false;
    std::string head;  // what the last piece held after the attribute section
    // Reads until the attribute section is complete, the decoder reports an error or the body
    // stops. finish() then judges whether what arrived was enough.
    while (state == ipp::Decoder::Result::NeedMore) {
        const long long n = body.read(buffer, sizeof buffer);
        if (n <= 0) {
            // Zero is a proper end of the body; a negative count is a failure and leaves `ended`
            // false.
            ended = n == 0;
            state = decoder.finish();
            break;
        }
        std::size_t used = 0;
        const std::string_view piece(buffer, static_cast<std::size_t>(n));
        state = decoder.feed(piece, used);
        // The piece may run past the attributes. If they end at byte 300 of a 16384-byte piece,
        // the other 16084 bytes are the start of the document and must be kept, as the body will
        // not deliver them again.
        if (state == ipp::Decoder::Result::Done) head.assign(piece.substr(used));
    }
    IppAnswer answer;
    const ipp::Error error = ipp::request_error(decoder);
    if (error != ipp::Error::None) {
        // After a decoding error the rest of the body is not read, so the connection can go on
        // only if the end had already been reached.
        answer.body_left_unread = !ended;
        answer.body = ipp::encode(reply(decoder.message(), ipp::status_for(error), ipp::describe(error)))
                          .value_or(std::string());
        return answer;
    }
    DocumentAfterAttributes document(body, std::move(head), ended);
    Call call(server, exchange, decoder.take(), document);
    const ipp::Message response = call.run();
    // Evaluated after run(), in this order: an operation that gave up on its document settles it;
    // otherwise the body must have ended, or a short probe must find nothing more.
    answer.body_left_unread = call.document_unread() || (!document.ended() && !document.empty_to_end());
    answer.body = ipp::encode(response).value_or(std::string());
    return answer;
}

}  // namespace sg
