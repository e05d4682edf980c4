/*
 * Answers the job routes from the server's job table. handle_jobs_request looks at the character
 * after the route prefix: a slash leads to cancelling, anything else to the list. Cancelling takes
 * the id from the target, then checks method, token and origin in that order before it asks the
 * table, whose outcome picks the status. Listing takes a snapshot for the printer named in the
 * query and writes the JSON by hand. Targets are expected to have passed is_jobs_target, because
 * the list branch does not test the prefix again.
 */
#include "web/jobs_api.h"

#include <algorithm>

#include "common/json.h"
#include "common/text.h"
#include "server/job.h"
#include "web/print_api.h"
#include "web/web_routes.h"

namespace sg {

namespace {

const std::string kJson = "application/json; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";
constexpr std::string_view kJobsPath = "/api/jobs";

// Adds the quotes itself, so callers append the bare key and colon. Escaping happens on the wide
// text, before the conversion to UTF-8.
void append_string(std::string& out, const std::wstring& text) {
    out += '"';
    out += wide_to_utf8(json_escape(text));
    out += '"';
}

void append_time(std::string& out, JobRecord::Clock::time_point when) {
    const std::string text = utc_time_text(when);
    // An unset time becomes a bare JSON null, not an empty string, so clients can tell "not yet"
    // from a time.
    if (text.empty()) {
        out += "null";
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// Keeps the last two digits and pads with a zero: 7 gives "07".
std::string two(unsigned v) { return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)}; }

// The value of `name` in the query of `target` (URL-decoded); empty when absent.
std::wstring query_value(const std::string& target, std::string_view name) {
    const std::size_t mark = target.find('?');
    if (mark == std::string::npos) return {};
    const std::string_view query = std::string_view(target).substr(mark + 1);
    std::size_t start = 0;
    // `<=` lets the loop look at an empty last piece; when no "&" is left, `start` becomes size +
    // 1 and the loop ends. The first parameter with the name wins.
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view piece = query.substr(start, amp - start);
        const std::size_t equals = piece.find('=');
        // The name is decoded before the comparison, so "%70rinter" also matches "printer". A
        // piece without "=" is a name with an empty value.
        if (url_decode(piece.substr(0, equals)) == name)
            return utf8_to_wide(url_decode(equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1)));
        start = amp + 1;
    }
    return {};
}

// The id of "/api/jobs/<id>/cancel"; 0 when the target has another shape.
std::uint64_t cancel_target_id(const std::string& target) {
    const std::string prefix = std::string(kJobsPath) + "/";
    const std::string suffix = "/cancel";
    // The length test requires at least one character between prefix and suffix. It also rules out
    // "/api/jobs/cancel", where the two would share a slash and the subtraction below would wrap
    // around.
    if (target.rfind(prefix, 0) != 0 || target.size() <= prefix.size() + suffix.size() ||
        target.compare(target.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    const std::string digits = target.substr(prefix.size(), target.size() - prefix.size() - suffix.size());
    // Eighteen digits fit in 64 bits, so std::stoull cannot throw here. An id of 0 reads the same
    // as a bad shape, and the caller answers 404 to both.
    if (digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return std::stoull(digits);
}

void answer_cancel(ServerContext& server, net::Socket& socket, const HttpRequest& request, const std::wstring& peer,
                   std::uint64_t id) {
    auto text = [&socket](unsigned status, const std::string& reason, const std::string& body) {
        send_http_response(socket, status, reason, kText, body);
    };
    if (request.method != "POST") {
        send_http_response(socket, 405, "Method Not Allowed", kText, "Only POST cancels a job", {{"Allow", "POST"}});
        return;
    }
    // Cancelling changes state like printing does: the same token and origin rules.
    const std::string token = wide_to_utf8(server.config_snapshot().print_api_token);
    // An empty configured token switches the token check off; the origin check below still
    // applies.
    if (!token.empty() && !print_token_matches(find_request_header(request.head, "X-Print-Token"), token)) {
        text(401, "Unauthorized", "A valid X-Print-Token header is required.");
        return;
    }
    const std::string host = request.authority.empty() ? find_request_header(request.head, "Host") : request.authority;
    if (!same_origin(find_request_header(request.head, "Origin"), host)) {
        text(403, "Forbidden", "Cross-origin requests are not allowed.");
        return;
    }
    // The refusals answer and return inside the switch; a successful cancel breaks out to the log
    // line and the 200 answer.
    switch (server.job_table().request_cancel(id, peer)) {
        case CancelOutcome::NotFound: text(404, "Not Found", "No such job."); return;
        case CancelOutcome::Forbidden:
            text(403, "Forbidden", "Only the client that sent the job or this computer may cancel it.");
            return;
        case CancelOutcome::TooLate:
            text(409, "Conflict", "The job has already reached the spooler or ended; it cannot be canceled.");
            return;
        case CancelOutcome::Canceled: break;
    }
    server.log(job_log_prefix(id) + format_message(L"Cancel requested by %s.", peer.c_str()));
    send_http_response(socket, 200, "OK", kJson, "{\"id\":" + std::to_string(id) + ",\"cancel\":\"requested\"}");
}

}  // namespace

std::string utc_time_text(JobRecord::Clock::time_point when) {
    if (when == JobRecord::Clock::time_point{}) return {};
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 need a floor: -1 second gives rest -1
    // and day 0, corrected to 86399 and day -1, which is 23:59:59 on 1969-12-31.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    days += 719468;
    // Counting now starts on 1 March of year 0, which puts the leap day at the end of a year. One
    // era is 400 years or 146097 days; the subtraction makes negative days round down.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    // Worked through for 2027-01-03: day 20821 shifts to 740289, giving era 5 and doe 9804; then
    // yoe is 26, doy 308, mp 10, day 3 and month 1.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year:
    // 26 + 2000 + 1 is 2027.
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return std::to_string(year) + "-" + two(month) + "-" + two(day) + "T" + two(static_cast<unsigned>(rest / 3600)) +
           ":" + two(static_cast<unsigned>(rest / 60 % 60)) + ":" + two(static_cast<unsigned>(rest % 60)) + "Z";
}

std::string jobs_json(const std::vector<JobRecord>& jobs) {
    std::string json = "{\"jobs\":[";
    bool first = true;
    for (const JobRecord& job : jobs) {
        if (!first) json += ',';
        first = false;
        json += "{\"id\":" + std::to_string(job.id) + ",\"printer\":";
        append_string(json, job.printer);
        json += ",\"client\":";
        append_string(json, job.peer);
        json += ",\"size\":" + std::to_string(job.bytes) + ",\"type\":";
        append_string(json, job.type);
        json += ",\"state\":\"";
        json += job_phase_name(job.phase);
        json += "\",\"created\":";
        append_time(json, job.created);
        json += ",\"processing\":";
        append_time(json, job.processing);
        json += ",\"completed\":";
        append_time(json, job.completed);
        json += '}';
    }
    json += "]}";
    return json;
}

bool is_jobs_target(const std::string& target) {
    if (target.rfind(kJobsPath, 0) != 0) return false;
    // The next character must end the route, so "/api/jobsx" is not taken while
    // "/api/jobs?printer=A" is.
    const char next = target.size() > kJobsPath.size() ? target[kJobsPath.size()] : '\0';
    return next == '\0' || next == '?' || next == '/';
}

void handle_jobs_request(ServerContext& server, net::Socket& socket, const HttpRequest& request,
                         const std::wstring& peer) {
    const std::string& target = request.target;
    const char next = target.size() > kJobsPath.size() ? target[kJobsPath.size()] : '\0';
    if (next == '/') {
        const std::uint64_t id = cancel_target_id(target);
        if (id == 0) {
            send_http_response(socket, 404, "Not Found", kText, "Not found");
            return;
        }
        answer_cancel(server, socket, request, peer, id);
        return;
    }
    const bool head_only = request.method == "HEAD";
    if (request.method != "GET" && !head_only) {
        send_http_response(socket, 405, "Method Not Allowed", kText, "Only GET is supported", {{"Allow", "GET, HEAD"}});
        return;
    }
    // Without a query, or without the parameter in it, the snapshot is asked for with an empty
    // printer name.
    const std::wstring printer = next == '?' ? query_value(target, "printer") : std::wstring{};
    send_http_response(socket, 200, "OK", kJson, jobs_json(server.job_table().snapshot(printer)), {}, head_only);
}

}  // namespace sg
