/*
 * Prints a posted document within the request itself and answers once rendering has ended. Parsing
 * resets the result, checks method and path, reads the query, resolves the printer to its
 * configured spelling and last requires a body; the first failure stops it with a text for the
 * client. serve_print_request then copies the options over, wraps the body in a tracked job, runs
 * the render function it was given and turns the result into a job state, a log line and a status.
 * The two public handlers differ in that render function alone. Odd option values do not fail a
 * request: they are clamped or replaced by defaults.
 */
#include "web/print_api.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/json.h"
#include "common/text.h"
#include "config/app_config.h"
#include "platform/locale.h"
#include "server/job.h"
#include "server/render_pipeline.h"
#include "web/http.h"

namespace sg {
namespace {

constexpr char kPlainText[] = "text/plain; charset=utf-8";

// A fixed ASCII set that does not depend on the C locale and takes negative `char` values, which
// std::isspace does not.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leading white space, optional sign, digits with an optional fraction and exponent;
// no number is 0. Words such as "inf" or "nan" are not numbers here, so the caller's
// bounds always see a finite value or a plain overflow.
double parse_leading_double(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    // The sign is read by hand because std::from_chars does not accept a leading "+".
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // This test keeps std::from_chars away from "inf" and "nan", and makes a second sign, as in
    // "+-5", count as no number.
    const bool starts_with_digit = i < text.size() && is_digit(text[i]);
    const bool starts_with_point = i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1]);
    if (!starts_with_digit && !starts_with_point) return 0.0;

    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    double value = 0.0;
    // Reading stops at the first character that cannot continue the number, so "50%" gives 50. The
    // call needs no terminating null and ignores the locale's decimal point.
    auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    // On a range error from_chars leaves `value` unchanged but still sets `end` past the number.
    // "1e999" becomes infinity, which bounded() cuts to its maximum; "1e-999" becomes 0, which
    // gives the fallback.
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: decide by the exponent's sign.
        const std::string_view number(first, static_cast<std::size_t>(end - first));
        const auto e = number.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < number.size() && number[e + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        value = 0.0;
    }
    return negative ? -value : value;
}

double bounded(double value, double fallback, double maximum) {
    // Zero and negative values count as not given, not as too small: with the limits for scale, 0
    // and -5 both give 100, while 900 gives 400.
    if (std::isnan(value) || value <= 0.0) return fallback;
    if (value > maximum) return maximum;
    return value;
}

}  // namespace

std::string url_decode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // One pass over the input, and decoded bytes are not looked at again: "%2541" gives "%41", not
    // "A".
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '+') {
            // The bound needs both digits inside the input, so a cut-off "%4" at the end is copied
            // as it stands.
            out.push_back(' ');
        } else if (c == '%' && i + 2 < bytes.size() && hex_digit_value(bytes[i + 1]) >= 0 &&
                   hex_digit_value(bytes[i + 2]) >= 0) {
            // Each digit is worth four bits: "%C4" is 12 * 16 + 4 = 196. The result may be one
            // byte of a longer UTF-8 sequence, so conversion to wide text waits until the whole
            // value is decoded.
            out.push_back(static_cast<char>(hex_digit_value(bytes[i + 1]) * 16 + hex_digit_value(bytes[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool parse_flag(std::string_view bytes, bool fallback) {
    const std::string value = to_lower_ascii(bytes);
    if (value == "1" || value == "true" || value == "yes" || value == "on") return true;
    if (value == "0" || value == "false" || value == "no" || value == "off") return false;
    return fallback;
}

namespace {

// One decoded query parameter into `out`; unknown ones are ignored.
void apply_parameter(const std::string& key, const std::string& value, PrintApiRequest& out) {
    if (key == "printer") {
        out.printer = utf8_to_wide(value);
    } else if (key == "paper") {
        out.paper = utf8_to_wide(value);
    } else if (key == "font") {
        out.font = utf8_to_wide(value);
    } else if (key == "orientation") {
        out.orientation = to_lower(utf8_to_wide(value));
    } else if (key == "copies") {
        const long long copies = parse_leading_decimal(std::string(value));
        // Clamped while still 64 bits wide, before the narrowing cast: 0 becomes 1 and 5000
        // becomes 999.
        out.copies = static_cast<std::int32_t>(copies < 1 ? 1 : (copies > 999 ? 999 : copies));
    } else if (key == "scale") {
        // The fallbacks here and below equal the defaults in PrintApiRequest, so a bad value acts
        // like an absent one. Change them together.
        out.scale = bounded(parse_leading_double(value), 100.0, 400.0);
    } else if (key == "fontsize") {
        out.fontsize = bounded(parse_leading_double(value), 11.0, 200.0);
    } else if (key == "fit") {
        out.fit = parse_flag(value, true);
    } else if (key == "monochrome") {
        out.monochrome = parse_flag(value, false);
    }
}

// The "key=value&..." pairs of a query, each URL-decoded.
void read_query(std::string_view query, PrintApiRequest& out) {
    std::size_t start = 0;
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        // Pieces are split before decoding, so an encoded "%26" or "%3D" inside a value stays part
        // of that value.
        const std::string_view piece = query.substr(start, amp - start);
        // Moves on before the empty-piece test; otherwise the `continue` would look at the same
        // piece for ever.
        start = amp + 1;
        if (piece.empty()) continue;
        const auto equals = piece.find('=');
        apply_parameter(url_decode(piece.substr(0, equals)),
                        url_decode(equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1)),
                        out);
    }
}

// The configured printer `name` means, by its configured spelling; null for none. Queue
// names are not ASCII-only ("Ärzte Drucker"), so the fold is the system's.
const std::wstring* configured_printer(const std::vector<std::wstring>& printer_names, const std::wstring& name) {
    // The first match in configured order wins. The pointer returned points into `printer_names`,
    // so it holds only while that vector is left alone.
    const std::wstring wanted = locale::lower_case(name);
    for (const auto& configured : printer_names)
        if (locale::lower_case(configured) == wanted) return &configured;
    return nullptr;
}

// Everything of parse_print_request except keeping the document, so that the handler can
// print straight from the received body instead of holding a second copy of up to 256 MiB.
bool parse_print_parameters(std::string_view method, std::string_view target, std::string_view body,
                            const std::vector<std::wstring>& printer_names, PrintApiRequest& out,
                            std::wstring& error) {
    out = PrintApiRequest{};
    if (method != "POST") {
        error = L"Only POST is supported by the print API.";
        return false;
    }

    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    // The path is compared undecoded and in full, so a trailing slash or an escaped letter makes
    // it unknown.
    if (path != "/api/print") {
        error = L"Unknown print API path.";
        return false;
    }

    read_query(query, out);
    if (out.printer.empty()) {
        error = L"The 'printer' parameter is required.";
        return false;
    }
    const std::wstring* configured = configured_printer(printer_names, out.printer);
    if (!configured) {
        error = L"Unknown printer: " + out.printer;
        return false;
    }
    // From here on the configured spelling is used for the job, the log and the renderer, whatever
    // case the client wrote.
    out.printer = *configured;

    if (body.empty()) {
        error = L"The request carried no document data.";
        return false;
    }
    return true;
}

}  // namespace

bool parse_print_request(std::string_view method, std::string_view target, std::string_view body,
                         const std::vector<std::wstring>& printer_names, PrintApiRequest& out,
                         std::wstring& error) {
    if (!parse_print_parameters(method, target, body, printer_names, out, error)) return false;
    // Copies by length, so null bytes in a binary document are kept. On failure the document stays
    // empty from the reset.
    out.document.assign(body.data(), body.size());
    return true;
}

std::string printers_json(const std::vector<std::wstring>& printer_names) {
    std::string json = "{\"printers\":[";
    bool first = true;
    for (const auto& name : printer_names) {
        if (!first) json += ',';
        first = false;
        json += "{\"name\":\"";
        json += wide_to_utf8(json_escape(name));
        json += "\"}";
    }
    json += "]}";
    return json;
}

namespace {

using JobRenderFunction = std::function<bool(ServerContext&, const Job&, const RenderOptions&, std::wstring&)>;

void serve_print_request(ServerContext& server, net::Socket& socket, const HttpRequest& request,
                         const std::vector<std::wstring>& printer_names, const JobRenderFunction& render) {
    PrintApiRequest parsed;
    std::wstring error;
    // A request that fails here gets no job id and leaves no job behind.
    if (!parse_print_parameters(request.method, request.target, request.body, printer_names, parsed, error)) {
        send_http_response(socket, 400, "Bad Request", kPlainText, wide_to_utf8(error));
        return;
    }

    RenderOptions options;
    options.copies = parsed.copies;
    options.paper = parsed.paper;
    options.orientation = parsed.orientation;
    options.fit = parsed.fit;
    options.scale = parsed.scale;
    options.monochrome = parsed.monochrome;
    options.fontsize = parsed.fontsize;
    options.font = parsed.font;

    // A view of the received body, not a copy; its size is read again for the log line after
    // rendering.
    const std::string_view document = request.body;
    Job job(server.next_job_id(), parsed.printer, socket.peer_address().substr(0, 64), std::wstring(kModeRender));
    // The job joins the table before its copies, payload and state are set, so those steps are
    // made on a tracked job.
    job.track(server.job_table());
    job.set_copies(parsed.copies);
    job.set_payload(document);
    job.set_state(JobState::Printing);
    std::wstring render_error;
    // Rendering runs on the calling thread. In both outcomes the state is set and the line logged
    // before the answer is sent, so they are done by the time the client hears back.
    if (render(server, job, options, render_error)) {
        job.set_state(JobState::Printed);
        server.log(job.log_prefix() + format_message(L"HTTP print job completed for %s (%u bytes).",
                                                     parsed.printer.c_str(), static_cast<unsigned>(document.size())));
        send_http_response(socket, 200, "OK", kPlainText, "OK");
    } else {
        job.set_state(JobState::Failed);
        server.log(job.log_prefix() +
                   format_message(L"HTTP print job failed for %s: %s", parsed.printer.c_str(), render_error.c_str()));
        send_http_response(socket, 500, "Internal Server Error", kPlainText, wide_to_utf8(render_error));
    }
}

}  // namespace

void handle_print_request(ServerContext& server, net::Socket& socket, const HttpRequest& request,
                          const std::vector<std::wstring>& printer_names) {
    serve_print_request(server, socket, request, printer_names,
                        [](ServerContext& s, const Job& job, const RenderOptions& options, std::wstring& error) {
                            return render_print_job(s, job, options, error);
                        });
}

void handle_print_request(ServerContext& server, net::Socket& socket, const HttpRequest& request,
                          const std::vector<std::wstring>& printer_names, const RenderJobFunction& render) {
    // Capturing `render` by reference is enough, because the wrapper is called before this
    // function returns. It unpacks the job into the payload and printer name that the given
    // function takes.
    serve_print_request(server, socket, request, printer_names,
                        [&render](ServerContext& s, const Job& job, const RenderOptions& options, std::wstring& error) {
                            return render(s, job.payload(), job.printer(), options, error);
                        });
}

}  // namespace sg
