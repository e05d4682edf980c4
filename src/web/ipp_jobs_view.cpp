/*
 * Builds the job attributes of an IPP answer and decides which attributes a client asked for.
 * ipp_requested turns the client's list of keywords into group flags and single names, and the
 * wants_ methods then test one attribute name at a time against them. For a job, add joins the job
 * table's row with the facts the IPP side may hold under the same id, and offers each attribute to
 * that test before it enters the group. Jobs without such facts are still described, from the row
 * and fixed fallbacks.
 */
#include "web/ipp_jobs_view.h"

#include <algorithm>

#include "common/text.h"
#include "web/ipp_printer.h"

namespace sg {

namespace {

using ipp::Attribute;
using ipp::Tag;
using ipp::Value;

// The job template attributes whose -default, -supported and -ready printer attributes
// form the job-template group.
constexpr const char* kTemplate[] = {
    "copies", "finishings", "job-hold-until", "job-priority", "job-sheets", "media", "media-col",
    "multiple-document-handling", "number-up", "orientation-requested", "output-bin", "overrides", "page-ranges",
    "print-color-mode", "print-content-optimize", "print-quality", "print-rendering-intent", "print-scaling",
    "printer-resolution", "sides", "media-source", "media-type", "media-size", "media-bottom-margin",
    "media-left-margin", "media-right-margin", "media-top-margin",
};

// A name counts when a listed base remains after the suffix is cut: "media-col-ready" loses
// "-ready" and leaves "media-col", which is in the table. "media-col-database" has none of the
// suffixes, so wants_printer has to treat it on its own.
bool is_template(const std::string& name) {
    for (const char* suffix : {"-default", "-supported", "-ready"}) {
        const std::string s = suffix;
        if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
            const std::string base = name.substr(0, name.size() - s.size());
            for (const char* t : kTemplate)
                if (base == t) return true;
        }
    }
    return false;
}

std::int32_t ipp_job_state(JobPhase phase) {
    switch (phase) {
    case JobPhase::Pending: return static_cast<std::int32_t>(ipp::JobState::Pending);
    case JobPhase::Processing: return static_cast<std::int32_t>(ipp::JobState::Processing);
    case JobPhase::Completed: return static_cast<std::int32_t>(ipp::JobState::Completed);
    case JobPhase::Aborted: return static_cast<std::int32_t>(ipp::JobState::Aborted);
    case JobPhase::Canceled: return static_cast<std::int32_t>(ipp::JobState::Canceled);
    }
    // Reached only by a value outside the cases above; 3 is pending in IPP.
    return 3;
}

std::string state_reason(const JobRecord& row, bool waiting) {
    // A cancel request outranks the phase only while the job is still running or queued. Once the
    // job has ended, its final phase decides, so one that completed despite the request reports
    // success.
    if (row.cancel_requested && !job_phase_ended(row.phase)) return "processing-to-stop-point";
    switch (row.phase) {
    case JobPhase::Pending: return waiting ? "job-incoming" : "none";
    case JobPhase::Processing: return "job-printing";
    case JobPhase::Completed: return "job-completed-successfully";
    case JobPhase::Aborted: return "aborted-by-system";
    case JobPhase::Canceled: return "job-canceled-by-user";
    }
    return "none";
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

bool IppRequested::wants_printer(const std::string& name) const {
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    // Tested before the group flags, so that "all" or "printer-description" alone does not bring
    // in the database; it has to be asked for by its own keyword.
    if (name == "media-col-database") return media_col_database;
    return is_template(name) ? job_template : printer_description;
}

bool IppRequested::wants_job(const std::string& name) const {
    return job_all || std::find(names.begin(), names.end(), name) != names.end();
}

// An absent or empty list selects the caller's fallback. Otherwise the keywords add up, in any
// order and with repeats.
IppRequested ipp_requested(const Attribute* requested_attributes, IppRequested::Default fallback) {
    IppRequested r;
    if (requested_attributes == nullptr || requested_attributes->values.empty()) {
        switch (fallback) {
        case IppRequested::Printer: r.printer_description = r.job_template = true; break;
        case IppRequested::JobAll: r.job_all = true; break;
        case IppRequested::JobIdentity: r.names = {"job-id", "job-uri"}; break;
        }
        return r;
    }
    for (const Value& v : requested_attributes->values) {
        const std::string& k = v.text;
        if (k == "all") {
            r.printer_description = r.job_template = r.job_all = true;
        } else if (k == "printer-description") {
            r.printer_description = true;
        } else if (k == "job-template") {
            r.job_template = true;
            // The same keyword serves printer and job requests. Job attributes are not split into
            // groups here, so it selects all of them.
            r.job_all = true;
        } else if (k == "job-description") {
            r.job_all = true;
        } else if (k == "media-col-database") {
            // Caps what a long list can make the server store and search. Names past 256 are
            // dropped without an error, while group keywords after them still take effect.
            r.media_col_database = true;
        } else if (r.names.size() < 256) {
            r.names.push_back(k);
        }
    }
    return r;
}

bool IppJobView::find(std::uint64_t id, JobRecord& row) const { return server.job_table().row(id, row, printer); }

void IppJobView::add_summary(ipp::Group& group, const JobRecord& row) const {
    IppRequested summary;
    summary.names = {"job-id", "job-uri", "job-state", "job-state-reasons", "job-state-message"};
    add(group, row, summary);
}

// Attributes enter the group in the order below, not in the order requested, and a requested name
// that has no line here simply yields nothing.
void IppJobView::add(ipp::Group& group, const JobRecord& row, const IppRequested& requested) const {
    IppJobFacts facts;
    const bool known = server.ipp_jobs().facts(row.id, facts);
    const int uri_port = port > 0 ? port : server.web_port();
    const std::string printer_uri = "ipp://" + host + ":" + std::to_string(uri_port) + ipp_printer_path(printer);
    // Only a job with facts can be waiting for its first document; without them a count of zero
    // would mean nothing.
    const bool waiting = row.phase == JobPhase::Pending && known && facts.documents == 0;
    // Filters after the value is built, so each argument below must be valid to compute even when
    // the attribute is not wanted.
    auto put = [&](const char* name, Value v) {
        if (requested.wants_job(name)) group.add(name, std::move(v));
    };
    auto time_of = [&](const char* name, const char* date_name, std::chrono::system_clock::time_point t) {
        // A time point at the epoch means the step has not happened. Both attributes are then sent
        // as no-value instead of being left out, as for the completion time of a job still
        // printing.
        const bool set = t.time_since_epoch().count() != 0;
        put(name, set ? Value::integer(ipp_up_time_at(server, t)) : Value::out_of_band(Tag::NoValue));
        put(date_name, set ? Value::date_time(unix_seconds(t)) : Value::out_of_band(Tag::NoValue));
    };
    // IPP integers are signed 32-bit, so the mask keeps the id from turning negative. The URI
    // below carries the id unmasked.
    put("job-id", Value::integer(static_cast<std::int32_t>(row.id & 0x7FFFFFFF)));
    put("job-uri", Value::string(Tag::Uri, printer_uri + "/" + std::to_string(row.id)));
    put("job-printer-uri", Value::string(Tag::Uri, printer_uri));
    put("job-more-info", Value::string(Tag::Uri, wide_to_utf8(server.setup_url())));
    put("job-name", Value::string(Tag::Name, known ? facts.name : "Job " + std::to_string(row.id)));
    // A job from another intake has no user name: its client address stands for it.
    put("job-originating-user-name", Value::string(Tag::Name, known ? facts.user : wide_to_utf8(row.peer)));
    put("job-state", Value::enumeration(ipp_job_state(row.phase)));
    put("job-state-reasons", Value::string(Tag::Keyword, state_reason(row, waiting)));
    if (known && !facts.message.empty()) put("job-state-message", Value::string(Tag::Text, wide_to_utf8(facts.message)));
    put("number-of-documents", Value::integer(known ? facts.documents : (row.bytes > 0 ? 1 : 0)));
    time_of("time-at-creation", "date-time-at-creation", row.created);
    time_of("time-at-processing", "date-time-at-processing", row.processing);
    time_of("time-at-completed", "date-time-at-completed", row.completed);
    put("job-printer-up-time", Value::integer(ipp_up_time(server)));
    // Rounds up to whole units of 1024 bytes: 1 byte gives 1, 1024 give 1, 1025 give 2. The cap is
    // applied before the cast, so a huge job reports the largest integer and not a negative one.
    put("job-k-octets", Value::integer(static_cast<std::int32_t>(std::min<std::uint64_t>((row.bytes + 1023) / 1024, 0x7FFFFFFF))));
    // A negative count is left out, while zero is reported.
    if (known && facts.impressions >= 0) put("job-impressions", Value::integer(facts.impressions));
    put("copies", Value::integer(known ? facts.copies : 1));
    if (known && !facts.media.empty()) put("media", Value::string(Tag::Keyword, facts.media));
    if (known && !facts.sides.empty()) put("sides", Value::string(Tag::Keyword, facts.sides));
}

}  // namespace sg
