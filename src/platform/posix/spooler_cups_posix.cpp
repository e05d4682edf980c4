// The CUPS spooler: the printers are the destinations of the scheduler libcups reaches
// (CUPS_SERVER or client.conf). Each open queue holds its own connection, so workers that
// print at the same time never share one. Queues are looked up and listed by asking the
// scheduler directly over IPP: libcups's destination lookups go on to browse the network
// when a name is not on the scheduler. cupsCreateJob makes such a lookup too, but only for
// a queue the open has just found there.
#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/env.h"
#include "platform/posix/spooler_choice.h"
#include "platform/spooler.h"

#ifdef SPOOLGATE_HAVE_CUPS
#include <cups/cups.h>
#endif

namespace sg::spool {
namespace {

// A spooler that cannot serve: every open fails with the reason.
class UnavailableSpooler : public Spooler {
public:
    explicit UnavailableSpooler(std::wstring reason) : reason_(std::move(reason)) {}
    std::unique_ptr<Queue> open(const std::wstring&, std::wstring& error) override {
        error = reason_;
        return nullptr;
    }
    // No scheduler is asked, so the answer stays at the "unknown" value -1 and not at 0, which
    // would claim that the queue refuses PDF and PostScript.
    int emf_compliance(const std::wstring&, const std::wstring&) override { return -1; }
    // False with an empty list means the printers could not be read. CupsSpooler answers true with
    // an empty list when the scheduler simply has none.
    bool list_printers(std::vector<std::wstring>& names) override {
        names.clear();
        return false;
    }

private:
    std::wstring reason_;
};

// Whole names are compared, ignoring ASCII case, and one match is enough: "Application/PDF"
// counts, "application/vnd.cups-raw" does not. An empty list gives false.
bool accepts_rendered_documents(const std::vector<std::string>& formats) {
    return std::any_of(formats.begin(), formats.end(), [](const std::string& f) {
        const std::string t = to_lower_ascii(f);
        return t == "application/pdf" || t == "application/postscript";
    });
}

#ifdef SPOOLGATE_HAVE_CUPS

// Upper bound for one cupsWriteRequestData call, and so the step in which CupsQueue::write counts
// progress: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
constexpr std::size_t kWriteChunk = 1024 * 1024;
// The units differ because the libcups calls do: httpConnect2 takes whole milliseconds,
// httpSetTimeout takes seconds as a double.
constexpr int kConnectTimeoutMs = 30000;
constexpr double kIoTimeoutSeconds = 30.0;
// CUPS's own text for a destination it does not have; also used for names never sent.
constexpr const wchar_t* kNoSuchPrinter = L"The printer or class does not exist.";
// How every failed connection to the scheduler starts (see unreachable()).
constexpr std::wstring_view kCannotConnect = L"Cannot connect to the CUPS scheduler";

// libcups keeps its last error per thread and later requests replace it, so this has to run on the
// thread of the failed call and before any further CUPS call. Without a message it falls back to
// the standard name of the status code.
std::wstring cups_error_text() {
    const char* text = cupsLastErrorString();
    if (text != nullptr && *text != '\0') return utf8_to_wide(text);
    return utf8_to_wide(ippErrorString(cupsLastError()));
}

// IPP numbers its success codes lowest. Plain success, success with ignored or substituted
// attributes and success with conflicting attributes pass; every status above them counts as a
// failure.
bool failed(ipp_status_t status) {
    return status > IPP_STATUS_OK_CONFLICTING;
}

// CUPS queue names are printable, without space, slash, backslash, quotes, '?' or '#'.
bool usable_name(const std::string& name) {
    // The limit counts UTF-8 bytes, not characters, so a name with accented letters reaches it
    // sooner.
    if (name.empty() || name.size() > 127) return false;
    // The bytes are read as unsigned so that those of a multi-byte UTF-8 character (0x80 and up)
    // pass the control character test. As signed values they would be negative and fall under
    // 0x20.
    for (unsigned char c : name)
        if (c <= 0x20 || c == 0x7F || std::string_view("/\\?'\"#").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

// Deleter that ties the connection to its owner. Moving an Http hands the connection on, which is
// how CupsSpooler::open gives it to the queue.
struct HttpClose {
    void operator()(http_t* h) const { httpClose(h); }
};
using Http = std::unique_ptr<http_t, HttpClose>;
// Used for responses only: cupsDoRequest frees the request it is given, so a request must not get
// such an owner as well.
struct IppDelete {
    void operator()(ipp_t* i) const { ippDelete(i); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// Opens a new connection for the caller to own. On failure it returns null and an error that
// begins with kCannotConnect; CupsSpooler::unreachable recognises the case by that beginning
// alone.
Http connect_scheduler(std::wstring& error) {
    const char* server = cupsServer();
    // AF_UNSPEC allows any address family, the 1 asks for a blocking connection, and the last null
    // means there is no flag that could cancel the attempt early.
    Http http(httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectTimeoutMs, nullptr));
    if (!http) {
        // The prefix must stay first and unchanged here. Text put before it would make
        // unreachable() take a scheduler that is down for one that answered.
        error = std::wstring(kCannotConnect) +
                format_message(L" at %S: %s", server, cups_error_text().c_str());
        return http;
    }
    // With no callback to grant more time, a transfer that stalls this long fails and does not
    // hold its worker for good.
    httpSetTimeout(http.get(), kIoTimeoutSeconds, nullptr, nullptr);
    return http;
}

// First value of an attribute of any type. A missing attribute and one that holds no text both
// give an empty string. The result is a copy, because ippGetString points into the response and
// dies with it.
std::string attr_text(ipp_t* response, const char* name) {
    ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_ZERO);
    const char* v = a != nullptr ? ippGetString(a, 0, nullptr) : nullptr;
    return v != nullptr ? v : "";
}

// All text values in the order sent. A null attribute gives an empty list, so the result of
// ippFindAttribute can be passed in unchecked; values that are not text are skipped.
std::vector<std::string> attr_texts(ipp_attribute_t* a) {
    std::vector<std::string> out;
    for (int i = 0, n = a != nullptr ? ippGetCount(a) : 0; i < n; ++i)
        if (const char* v = ippGetString(a, i, nullptr)) out.emplace_back(v);
    return out;
}

// What one Get-Printer-Attributes tells of a queue.
struct QueueAttributes {
    std::string name;  // the scheduler's spelling
    std::string make_and_model, device_uri;
    // Separates "CUPS did not say" from an empty list: the first ends as emf -1, the second as 0.
    bool formats_known = false;
    std::vector<std::string> formats;
    std::wstring state;
    std::string media_default;
};

// Builds one line from up to four attributes. A stopped queue with the reasons "media-empty" and
// "door-open", the message "Out of paper" and jobs refused reads "stopped (media-empty,
// door-open): Out of paper; not accepting jobs".
std::wstring state_text(ipp_t* response) {
    ipp_attribute_t* state = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM);
    // Without a state the text is empty, even if reasons or a message were sent.
    if (state == nullptr) return {};
    std::wstring text;
    switch (ippGetInteger(state, 0)) {
        case IPP_PSTATE_IDLE: text = L"idle"; break;
        case IPP_PSTATE_PROCESSING: text = L"processing"; break;
        case IPP_PSTATE_STOPPED: text = L"stopped"; break;
        default: text = L"unknown"; break;
    }
    std::wstring reasons;
    // IPP sends the keyword "none" when there is no reason, so it is left out and no empty-looking
    // bracket appears.
    for (const std::string& r : attr_texts(ippFindAttribute(response, "printer-state-reasons", IPP_TAG_KEYWORD)))
        if (r != "none") reasons += (reasons.empty() ? L"" : L", ") + utf8_to_wide(r);
    if (!reasons.empty()) text += L" (" + reasons + L")";
    const std::string message = attr_text(response, "printer-state-message");
    if (!message.empty()) text += L": " + utf8_to_wide(message);
    ipp_attribute_t* accepting = ippFindAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    // A missing attribute adds nothing; only an explicit "false" is reported.
    if (accepting != nullptr && !ippGetBoolean(accepting, 0)) text += L"; not accepting jobs";
    return text;
}

// The scheduler's answer to Get-Printer-Attributes for `name`; null with CUPS's text when it
// cannot answer or has no such destination.
template <std::size_t N>
Ipp printer_attributes(http_t* http, const std::string& name, const char* const (&requested)[N], std::wstring& error) {
    char uri[HTTP_MAX_URI];
    // The URI only names the queue; the request travels over `http`, whatever host that is
    // connected to. httpAssembleURIf percent-encodes the name where a URI needs it.
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                     name.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", static_cast<int>(N), nullptr,
                  requested);
    // cupsDoRequest frees the request, whether it succeeds or not, so only the response needs an
    // owner.
    Ipp response(cupsDoRequest(http, request, "/"));
    // A refusal can arrive as a complete response with an error status, so a non-null pointer
    // alone does not prove success.
    if (!response || failed(cupsLastError())) {
        error = cups_error_text();
        // Dropping the error response leaves null as the one sign of failure that callers have to
        // test.
        response.reset();
    }
    return response;
}

// Asks the scheduler about `name`; false with CUPS's text when it cannot answer or has
// no such destination.
bool query_queue(http_t* http, const std::string& name, QueueAttributes& out, std::wstring& error) {
    static const char* const kRequested[] = {"printer-name",
                                             "printer-make-and-model",
                                             "device-uri",
                                             "document-format-supported",
                                             "printer-state",
                                             "printer-state-reasons",
                                             "printer-state-message",
                                             "printer-is-accepting-jobs",
                                             "media-default"};
    const Ipp response = printer_attributes(http, name, kRequested, error);
    if (!response) return false;
    out.name = attr_text(response.get(), "printer-name");
    // Later job calls address the queue by this name, so it must not stay empty when the scheduler
    // leaves the attribute out.
    if (out.name.empty()) out.name = name;
    out.make_and_model = attr_text(response.get(), "printer-make-and-model");
    out.device_uri = attr_text(response.get(), "device-uri");
    ipp_attribute_t* formats = ippFindAttribute(response.get(), "document-format-supported", IPP_TAG_MIMETYPE);
    out.formats_known = formats != nullptr;
    out.formats = attr_texts(formats);
    out.state = state_text(response.get());
    out.media_default = attr_text(response.get(), "media-default");
    return true;
}

// What the queue's driver can do, as the scheduler's printer attributes say (for a queue with
// a PPD, CUPS makes them from its page sizes, duplex and colour options).
bool query_capabilities(http_t* http, const std::string& name, DeviceCapabilities& caps, std::wstring& error) {
    // The function only adds to `caps`, and attributes the scheduler omits leave their fields as
    // they were. The caller therefore clears `caps` first, as device_capabilities does.
    static const char* const kRequested[] = {"media-supported",        "media-default",
                                             "sides-supported",        "color-supported",
                                             "print-color-mode-supported", "printer-resolution-supported",
                                             "copies-supported",       "printer-make-and-model"};
    const Ipp response = printer_attributes(http, name, kRequested, error);
    if (!response) return false;
    ipp_t* r = response.get();
    // Any value type is accepted because media may be sent as keywords or as names.
    for (const std::string& media : attr_texts(ippFindAttribute(r, "media-supported", IPP_TAG_ZERO))) {
        Paper paper;
        // Names without a size are skipped, and of several entries with the same name the first
        // one stays.
        if (pwg_media_paper(utf8_to_wide(media), paper) &&
            std::none_of(caps.papers.begin(), caps.papers.end(), [&](const Paper& p) { return p.name == paper.name; }))
            caps.papers.push_back(paper);
    }
    // The default is taken over only when it is one of the papers kept above, so default_paper
    // never names a paper missing from the list.
    const std::wstring media_default = utf8_to_wide(attr_text(r, "media-default"));
    for (const Paper& p : caps.papers)
        if (p.name == media_default) caps.default_paper = p.name;
    // A prefix test: "two-sided-long-edge" and "two-sided-short-edge" both mean duplex,
    // "one-sided" does not.
    for (const std::string& sides : attr_texts(ippFindAttribute(r, "sides-supported", IPP_TAG_KEYWORD)))
        if (sides.rfind("two-sided-", 0) == 0) caps.duplex = true;
    if (ipp_attribute_t* color = ippFindAttribute(r, "color-supported", IPP_TAG_BOOLEAN))
        caps.color = ippGetBoolean(color, 0) != 0;
    // Either attribute can establish colour: a "color" mode sets it even if color-supported said
    // no, and a list without that mode does not take it back.
    for (const std::string& mode : attr_texts(ippFindAttribute(r, "print-color-mode-supported", IPP_TAG_KEYWORD)))
        if (mode == "color") caps.color = true;
    if (ipp_attribute_t* res = ippFindAttribute(r, "printer-resolution-supported", IPP_TAG_RESOLUTION)) {
        for (int i = 0, n = ippGetCount(res); i < n; ++i) {
            int y = 0;
            ipp_res_t units = IPP_RES_PER_INCH;
            const int x = ippGetResolution(res, i, &y, &units);
            // Integer conversion with rounding, 2.54 cm to the inch: 118 dots per cm gives (29972
            // + 50) / 100 = 300 dpi.
            const int dpi = units == IPP_RES_PER_INCH ? x : (x * 254 + 50) / 100;  // dots per cm
            // One number cannot describe a resolution such as 1200x600, so unequal pairs are left
            // out, as are repeats.
            if (x == y && dpi > 0 &&
                std::find(caps.resolutions_dpi.begin(), caps.resolutions_dpi.end(), dpi) == caps.resolutions_dpi.end())
                caps.resolutions_dpi.push_back(dpi);
        }
    }
    if (ipp_attribute_t* copies = ippFindAttribute(r, "copies-supported", IPP_TAG_RANGE)) {
        int upper = 1;
        // The return value is the lower bound, which is not needed. `upper` starts at 1 and the
        // result is kept at 1 or more.
        ippGetRange(copies, 0, &upper);
        caps.max_copies = std::max(1, upper);
    }
    caps.make_and_model = trim(utf8_to_wide(attr_text(r, "printer-make-and-model")));
    return true;
}

// One open queue with its own connection and at most one document at a time. A nonzero job_id_
// means a document is open. Copies and sides are set first, then start_document, any number of
// writes, and end_document. Once a started document is abandoned the connection is gone, so
// start_document refuses and the queue has to be opened again.
class CupsQueue : public Queue {
public:
    CupsQueue(Http http, QueueAttributes attributes) : http_(std::move(http)), attributes_(std::move(attributes)) {}
    // A queue destroyed with a document still open cancels that job through close().
    ~CupsQueue() override {
        std::wstring ignored;
        close(ignored);
    }

    bool start_document(const std::wstring& document_name, const std::wstring& data_type,
                        std::wstring& error) override {
        // Starting over an open document would overwrite job_id_, and the first job could then be
        // neither finished nor cancelled.
        if (!http_ || job_id_ != 0) {
            error = L"The queue is closed or already holds a document.";
            return false;
        }
        std::string format;
        if (iequals(data_type, L"RAW")) {
            format = CUPS_FORMAT_RAW;
        } else if (data_type.find(L'/') != std::wstring::npos) {
            format = wide_to_utf8(to_lower(data_type));  // a MIME type such as application/pdf
        } else {
            error = L"The specified datatype is invalid.";
            return false;
        }
        const std::string title = wide_to_utf8(document_name);
        const char* name = attributes_.name.c_str();
        cups_option_t* options = nullptr;
        int option_count = 0;
        // A single copy is not sent as an option, which leaves the queue's own default in force.
        // cupsAddOption copies the value, so the temporary string may end with the statement.
        if (copies_ > 1) option_count = cupsAddOption("copies", std::to_string(copies_).c_str(), option_count, &options);
        if (!sides_.empty()) option_count = cupsAddOption("sides", sides_.c_str(), option_count, &options);
        // cupsCreateJob returns 0 on failure, the same value job_id_ uses for "no document", so
        // nothing needs undoing then and the connection is kept.
        job_id_ = cupsCreateJob(http_.get(), name, title.c_str(), option_count, options);
        cupsFreeOptions(option_count, options);
        // Both settings serve one document only. They are cleared before the result is checked, so
        // a failed start uses them up too.
        copies_ = 1;
        sides_.clear();
        if (job_id_ == 0) {
            error = cups_error_text();
            return false;
        }
        // The final 1 marks this as the job's last document. HTTP_STATUS_CONTINUE is the success
        // answer here: the scheduler is ready for the data.
        if (cupsStartDocument(http_.get(), name, job_id_, title.c_str(), format.c_str(), 1) != HTTP_STATUS_CONTINUE) {
            // Read the text before abandon(), whose own CUPS calls would replace the last error.
            error = cups_error_text();
            abandon();
            return false;
        }
        write_failed_ = false;
        return true;
    }

    // Nothing is sent for a page: CUPS receives the document as one stream of bytes, so this only
    // checks that a document is open.
    bool start_page(std::wstring& error) override {
        if (job_id_ == 0) {
            error = L"No document is open.";
            return false;
        }
        return true;
    }

    // `written` grows by whole chunks that were accepted. If the second chunk of 2.5 MiB fails, it
    // reports 1 MiB. A size of 0 succeeds without sending anything.
    bool write(const void* data, std::size_t size, std::size_t& written, std::wstring& error) override {
        written = 0;
        // After one failed chunk the document has a gap, so further writes are refused until
        // end_document cancels the job.
        if (job_id_ == 0 || write_failed_) {
            error = L"No document is open.";
            return false;
        }
        const char* p = static_cast<const char*>(data);
        while (written < size) {
            const std::size_t n = std::min(kWriteChunk, size - written);
            if (cupsWriteRequestData(http_.get(), p + written, n) != HTTP_STATUS_CONTINUE) {
                error = cups_error_text();
                write_failed_ = true;
                return false;
            }
            written += n;
        }
        return true;
    }

    bool end_page(std::wstring&) override { return true; }

    // Every path through here leaves job_id_ at 0, on success by finishing the job and otherwise
    // through abandon().
    bool end_document(std::wstring& error) override {
        if (job_id_ == 0) {
            error = L"No document is open.";
            return false;
        }
        // A document whose bytes did not all go out is cancelled, never printed cut short.
        if (write_failed_) {
            abandon();
            error = L"The CUPS job was cancelled after a failed write.";
            return false;
        }
        if (failed(cupsFinishDocument(http_.get(), attributes_.name.c_str()))) {
            error = cups_error_text();
            abandon();
            return false;
        }
        // The reference is made only for a finished job, and before the next line clears its
        // number.
        reference_ = format_message(L"CUPS job %d", job_id_);
        job_id_ = 0;
        return true;
    }

    // The formats are passed as null because only the name is used; the emf answer is ignored.
    bool driver_name(std::wstring& name) override {
        name = cups_driver_facts(attributes_.make_and_model, attributes_.device_uri, nullptr).driver_name;
        return !name.empty();
    }

    // Answers from the attributes fetched when the queue was opened, without asking again, so the
    // state is the one at that moment.
    bool printer_info(PrinterInfo& info) override {
        const CupsDriverFacts facts = cups_driver_facts(attributes_.make_and_model, attributes_.device_uri, nullptr);
        info.printer_name = utf8_to_wide(attributes_.name);
        info.driver_name = facts.driver_name;
        info.port_name = facts.port_name;
        info.state = attributes_.state;
        info.default_media = utf8_to_wide(attributes_.media_default);
        return true;
    }

    // Values below 1 become 1, and the call never fails. The number takes effect at the next
    // start_document.
    bool set_copies(int copies) override {
        copies_ = copies < 1 ? 1 : copies;
        return true;
    }

    // Case and surrounding blanks do not matter: " Two-Sided-Long-Edge " is accepted. Any other
    // keyword returns false and leaves the earlier choice standing.
    bool set_sides(const std::wstring& sides) override {
        const std::string keyword = wide_to_utf8(to_lower(trim(sides)));
        if (keyword != "one-sided" && keyword != "two-sided-long-edge" && keyword != "two-sided-short-edge")
            return false;
        sides_ = keyword;
        return true;
    }

    // Cancels an open document before dropping the connection. A repeated call, such as the
    // destructor's, finds no job and no connection and changes nothing.
    bool close(std::wstring&) override {
        abandon();
        http_.reset();
        return true;
    }

    std::wstring job_reference() const override { return reference_; }

private:
    // Drops a document that never ended: its request is cut off with the connection and
    // the job is cancelled over a fresh one, so nothing half-sent reaches the printer.
    void abandon() {
        if (job_id_ == 0) return;
        // This must come before the cancel. Closing the connection leaves the request without its
        // proper end, whereas a cancel sent over it would get mixed into the document data.
        http_.reset();
        std::wstring ignored;
        // The final 0 asks for a cancel without purging the job. The outcome is not reported,
        // since callers already hold the error that led here.
        if (Http http = connect_scheduler(ignored)) cupsCancelJob2(http.get(), attributes_.name.c_str(), job_id_, 0);
        job_id_ = 0;
    }

    Http http_;
    QueueAttributes attributes_;
    int job_id_ = 0;
    int copies_ = 1;  // of the next document
    std::string sides_;  // of the next document; empty: the queue's default
    // Stays set from the first failed chunk until another document starts.
    bool write_failed_ = false;
    std::wstring reference_;
};

// Has no data members: each call makes its own connection, and open() passes its connection on to
// the queue. Calls from several workers therefore have nothing in common here.
class CupsSpooler : public Spooler {
public:
    std::unique_ptr<Queue> open(const std::wstring& printer_name, std::wstring& error) override {
        const std::string name = wide_to_utf8(printer_name);
        // Checked before connecting, so an unusable name costs no network wait and reads to the
        // caller like a queue that does not exist.
        if (!usable_name(name)) {
            error = kNoSuchPrinter;
            return nullptr;
        }
        Http http = connect_scheduler(error);
        if (!http) return nullptr;
        QueueAttributes attributes;
        if (!query_queue(http.get(), name, attributes, error)) return nullptr;
        return std::make_unique<CupsQueue>(std::move(http), std::move(attributes));
    }

    // No connection at all: cupsd is down or restarting. An answer it gave (no such queue,
    // not authorised) is not this.
    bool unreachable(const std::wstring& open_error) const override {
        // Matches only the beginning, since the server and CUPS's reason follow it. An error
        // shorter than the prefix compares as different.
        return open_error.compare(0, kCannotConnect.size(), kCannotConnect) == 0;
    }

    bool device_capabilities(const std::wstring& printer_name, DeviceCapabilities& caps,
                             std::wstring& error) override {
        // query_capabilities only adds, so leftovers from an earlier printer would otherwise mix
        // with this one's papers and resolutions.
        caps = {};
        const std::string name = wide_to_utf8(printer_name);
        if (!usable_name(name)) {
            error = kNoSuchPrinter;
            return false;
        }
        Http http = connect_scheduler(error);
        return http && query_capabilities(http.get(), name, caps, error);
    }

    // Any failure on the way gives -1, "unknown". 0 is left for a queue whose format list was read
    // and has neither PDF nor PostScript.
    int emf_compliance(const std::wstring& printer_name, const std::wstring&) override {
        const std::string name = wide_to_utf8(printer_name);
        std::wstring error;
        if (!usable_name(name)) return -1;
        Http http = connect_scheduler(error);
        QueueAttributes attributes;
        if (!http || !query_queue(http.get(), name, attributes, error)) return -1;
        return cups_driver_facts(attributes.make_and_model, attributes.device_uri,
                                 attributes.formats_known ? &attributes.formats : nullptr)
            .emf;
    }

    bool list_printers(std::vector<std::wstring>& names) override {
        names.clear();
        std::wstring error;
        Http http = connect_scheduler(error);
        if (!http) return false;
        // The scheduler's list holds its classes too.
        ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
        Ipp response(cupsDoRequest(http.get(), request, "/"));
        // A scheduler without printers answers "not found".
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return true;
        if (!response || failed(cupsLastError())) return false;
        // The answer holds one group of attributes per destination, and the search runs on across
        // the groups, giving one name from each.
        for (ipp_attribute_t* a = ippFindAttribute(response.get(), "printer-name", IPP_TAG_NAME); a != nullptr;
             a = ippFindNextAttribute(response.get(), "printer-name", IPP_TAG_NAME))
            if (const char* v = ippGetString(a, 0, nullptr)) names.push_back(utf8_to_wide(v));
        return true;
    }
};

#endif  // SPOOLGATE_HAVE_CUPS

}  // namespace

// Works on plain text without libcups, so it is built with or without CUPS support.
CupsDriverFacts cups_driver_facts(std::string_view make_and_model, std::string_view device_uri,
                                  const std::vector<std::string>* formats) {
    CupsDriverFacts facts;
    facts.driver_name = trim(utf8_to_wide(make_and_model));
    // Only the scheme: the rest of a device URI may carry an address or a password.
    const std::size_t colon = device_uri.find(':');
    // A colon at position 0 means an empty scheme and is ignored like a missing one; port_name
    // then stays empty.
    if (colon != std::string_view::npos && colon > 0) {
        const std::string_view scheme = device_uri.substr(0, colon);
        // Only characters a URI scheme may hold are let through: "USB" becomes "usb", while a part
        // with a space or a slash before the colon leaves port_name empty.
        const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                   c == '.';
        });
        if (valid) facts.port_name = utf8_to_wide(to_lower_ascii(scheme));
    }
    if (formats != nullptr) facts.emf = accepts_rendered_documents(*formats) ? 1 : 0;
    return facts;
}

// The caller does not own the result: every spooler returned is kept in a static and lives until
// the program ends.
Spooler* chosen_spooler(const std::wstring& choice) {
    const auto from_env = env::get(L"SPOOLGATE_SPOOLER");
    // A variable that is unset or only blanks falls back to `choice`. Trimming and lower case make
    // " CUPS " the same as "cups".
    const std::wstring name = to_lower(trim(from_env && !trim(*from_env).empty() ? *from_env : choice));
    if (name.empty() || name == L"directory") return nullptr;
    if (name == L"cups") {
#ifdef SPOOLGATE_HAVE_CUPS
        static CupsSpooler cups;
        return &cups;
#else
        static UnavailableSpooler missing(L"This build has no CUPS support (libcups was not found when it was built).");
        return &missing;
#endif
    }
    static std::mutex mutex;
    // One spooler per unknown name, never removed, so pointers handed out earlier stay valid when
    // another name is added.
    static std::map<std::wstring, std::unique_ptr<UnavailableSpooler>> unknown;
    // Covers both the lookup and the filling of the entry, so two threads asking for the same new
    // name get the same spooler.
    std::lock_guard<std::mutex> lock(mutex);
    // operator[] adds an empty entry for a new name, which the test below then fills once.
    auto& spooler = unknown[name];
    if (!spooler)
        spooler = std::make_unique<UnavailableSpooler>(format_message(
            L"Unknown spooler \"%s\" (SPOOLGATE_SPOOLER or \"spooler\" in config.json): use \"cups\" or \"directory\".",
            name.c_str()));
    return spooler.get();
}

}  // namespace sg::spool
