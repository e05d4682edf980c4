/*
 * Reads HTTP requests from a socket and writes the answers, keeping the head as raw text.
 * read_head_from collects bytes up to the blank line, splits the request line and notes the
 * framing headers; what came after the blank line goes to the body field, where read_http_body
 * continues. Before each receive the timeout is set again from a steady-clock deadline, so small
 * reads share one time budget. Later header lookups rescan the stored head with the same line
 * scanner. One function builds the final response heads, followed by a body from memory or a file
 * streamed in pieces.
 */
#include "web/http.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

#include "platform/file_stream.h"
#include "platform/fs.h"

namespace sg {

namespace {

const std::string kHeadEnd = "\r\n\r\n";
// Bodies up to this size are copied behind the head and leave with it; larger ones take a second
// send.
constexpr std::size_t kHttpJoinedSendLimit = 65536;

bool is_token_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Next whitespace-separated token of `text` from `pos`; empty at the end.
std::string next_token(const std::string& text, std::size_t& pos) {
    while (pos < text.size() && is_token_space(text[pos])) ++pos;
    // `pos` ends just past the token, so repeated calls with the same variable walk along the
    // request line.
    const std::size_t start = pos;
    while (pos < text.size() && !is_token_space(text[pos])) ++pos;
    return text.substr(start, pos - start);
}

// Leading white space, an optional sign, then digits up to the first non-digit; no
// digits gives 0. Saturates instead of overflowing.
long long parse_decimal(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && is_token_space(text[i])) ++i;
    bool negative = false;
    // One sign at most: "-12" gives -12, while "+-5" has no digit after its sign and gives 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Tested before the multiplication, which would otherwise overflow. For digit 8 the bound
        // is 922337203685477579, so 9223372036854775808 saturates, while the same number ending in
        // 7 is exactly LLONG_MAX and still fits.
        if (value > (LLONG_MAX - digit) / 10) {
            value = LLONG_MAX;
            for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            }
            break;
        }
        value = value * 10 + digit;
    }
    // `value` is at most LLONG_MAX, so the negation cannot overflow; the lowest result is
    // -LLONG_MAX.
    return negative ? -value : value;
}

// Calls `visit(lower_name, value)` for every header line of `head` that has a colon;
// lines end at CR LF only. Stops when `visit` returns false.
template <typename Visit>
void scan_header_lines(const std::string& head, Visit visit) {
    // The first CR LF ends the request line, which is skipped here; a head without one has no
    // header lines.
    std::size_t pos = head.find("\r\n");
    if (pos == std::string::npos) return;
    pos += 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        const std::size_t colon = head.find(':', pos);
        // The search for the colon is not bounded by the line, so a hit past `end` belongs to a
        // later line and is ignored. The first colon splits: "Host: a:80" gives "host" and "a:80".
        // The blank line at the end of the head has no colon and is passed over.
        if (colon != std::string::npos && colon < end) {
            const std::string name = to_lower_ascii(trim_ascii(std::string_view(head).substr(pos, colon - pos)));
            const std::string value = trim_ascii(std::string_view(head).substr(colon + 1, end - colon - 1));
            if (!visit(name, value)) return;
        }
        pos = end + 2;
    }
}

using Clock = std::chrono::steady_clock;

// The next read may wait for what is left until `deadline`, but never longer than
// `per_read_ms`; false when no time is left.
bool set_timeout_until(net::Socket& socket, Clock::time_point deadline, int per_read_ms) {
    // The cast drops fractions, so less than a whole millisecond counts as no time left and a
    // timeout of 0 is not derived from the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    socket.set_receive_timeout(left < per_read_ms ? static_cast<int>(left) : per_read_ms);
    return true;
}

// The result of the send is dropped; a caller that must know whether bytes went out uses send_all
// itself.
void send_bytes(net::Socket& socket, const std::string& bytes) {
    if (!bytes.empty()) socket.send_all(bytes.data(), bytes.size());
}

// "http://example.org[:port]/path?q" becomes "/path?q" with "example.org[:port]" as the authority; a
// target in origin form (or anything else) is kept as it is.
void reduce_absolute_form(HttpRequest& request) {
    // The lowered copy serves the scheme test alone; authority and path are cut from the original,
    // so their case is kept.
    const std::string lower = to_lower_ascii(request.target);
    std::size_t scheme = 0;
    if (lower.rfind("http://", 0) == 0) {
        scheme = 7;
    } else if (lower.rfind("https://", 0) == 0) {
        scheme = 8;
    } else {
        return;
    }
    const std::size_t end = request.target.find_first_of("/?#", scheme);
    request.authority = request.target.substr(scheme, end == std::string::npos ? std::string::npos : end - scheme);
    const std::string rest = end == std::string::npos ? std::string() : request.target.substr(end);
    request.target = !rest.empty() && rest[0] == '/' ? rest : "/" + rest;
}

// The bytes that both forms of a download name keep as they are. Explicit ranges do not depend on
// the locale, and every byte of a multi-byte UTF-8 character falls outside them.
bool is_plain_name_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

namespace {

// Completes a head from the bytes of `buffer` and what the socket brings until `deadline`.
HttpRequest read_head_from(net::Socket& socket, std::string buffer, Clock::time_point deadline, int timeout_ms) {
    HttpRequest request;
    // Carried bytes may already hold a complete head, in which case the socket is not read at all.
    std::size_t head_end = buffer.find(kHeadEnd);
    char chunk[kHttpHeadReadStep];
    while (head_end == std::string::npos) {
        // Tested before a read, so the buffer can pass the limit by up to one step: 65535 bytes
        // still allow another 4096. A head that completes in that last read is accepted.
        if (buffer.size() > kHttpHeadLimit) break;
        if (!set_timeout_until(socket, deadline, timeout_ms)) break;
        const net::IoResult r = socket.receive(chunk, kHttpHeadReadStep);
        if (r.status != net::IoStatus::Ok || r.bytes == 0) break;
        // The terminator may straddle two reads.
        const std::size_t from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
        buffer.append(chunk, r.bytes);
        // With 100 bytes held before the read, the search restarts at 97: up to three terminator
        // bytes already held can still match, and the rest is not scanned again.
        head_end = buffer.find(kHeadEnd, from);
    }
    // On a time-out, a closed connection or an oversized head, the raw bytes are kept in `head`
    // but nothing is parsed. The empty method tells callers that the head is incomplete.
    if (head_end == std::string::npos) {
        request.head = std::move(buffer);
        return request;
    }
    request.head = buffer.substr(0, head_end + kHeadEnd.size());
    // This can be part of the body, all of it, or also the start of a following request; nothing
    // is cut here.
    request.body = buffer.substr(head_end + kHeadEnd.size());
    buffer.clear();

    std::size_t pos = 0;
    request.method = next_token(request.head, pos);
    request.target = next_token(request.head, pos);
    request.version = next_token(request.head, pos);
    reduce_absolute_form(request);

    // The scan runs to the last line, so a later content-length overwrites an earlier one, while
    // `chunked` stays set once seen. These fields are a quick summary; http_framing judges the
    // same headers strictly from the stored head.
    scan_header_lines(request.head, [&](const std::string& name, const std::string& value) {
        if (name == "content-length") {
            request.length_declared = true;
            request.declared_length = parse_decimal(value);
        } else if (name == "transfer-encoding") {
            if (to_lower_ascii(value).find("chunked") != std::string::npos) request.chunked = true;
        }
        return true;
    });
    return request;
}

// Whether the comma-separated list of a Connection header names `token` (without case).
bool connection_has(const std::string& value, const std::string& token) {
    // `<=` lets an empty value or a trailing comma yield one last empty element; after the final
    // element `pos` is size + 1 and the loop ends. `token` must be given in lower case, since only
    // the list's elements are lowered.
    std::size_t pos = 0;
    while (pos <= value.size()) {
        std::size_t comma = value.find(',', pos);
        if (comma == std::string::npos) comma = value.size();
        if (to_lower_ascii(trim_ascii(std::string_view(value).substr(pos, comma - pos))) == token) return true;
        pos = comma + 1;
    }
    return false;
}

}  // namespace

HttpRequest read_http_head(net::Socket& socket, int timeout_ms) {
    // The total budget and the limit per read are the same number here, so a first read that uses
    // 20 of 30 seconds leaves 10 for the others.
    return read_head_from(socket, {}, Clock::now() + std::chrono::milliseconds(timeout_ms), timeout_ms);
}

HttpRequest read_next_http_head(net::Socket& socket, std::string carried, int timeout_ms, int idle_ms,
                                const std::function<bool()>& end_idle) {
    // Carried bytes mean the next request has already begun, so the idle phase and its `end_idle`
    // question are skipped.
    if (carried.empty()) {
        // Idle between requests: short waits, so a stop or a client waiting for the slot ends
        // the connection at once instead of after the whole idle time.
        const auto idle_end = Clock::now() + std::chrono::milliseconds(idle_ms);
        char chunk[kHttpHeadReadStep];
        for (;;) {
            if (end_idle && end_idle()) return {};
            if (!set_timeout_until(socket, idle_end, kHttpIdleStepMs)) return {};
            const net::IoResult r = socket.receive(chunk, sizeof chunk);
            // The first bytes end the idle phase and must be kept, since they are the start of the
            // head.
            if (r.status == net::IoStatus::Ok && r.bytes > 0) {
                carried.assign(chunk, r.bytes);
                break;
            }
            // A time-out only means that one idle step passed, so the loop asks again. Any other
            // result, including a read of zero bytes, ends the wait with an empty request.
            if (r.status != net::IoStatus::TimedOut) return {};
        }
    }
    // The head's time starts now, so a long idle wait does not shorten it.
    return read_head_from(socket, std::move(carried), Clock::now() + std::chrono::milliseconds(timeout_ms),
                          timeout_ms);
}

bool http_keep_alive_requested(const HttpRequest& request) {
    const std::string connection = find_request_header(request.head, "Connection");
    // The two versions have opposite defaults: 1.1 stays open unless told otherwise, 1.0 closes
    // unless asked. Any other version, including the empty one of an incomplete head, closes.
    if (request.version == "HTTP/1.1") return !connection_has(connection, "close");
    return request.version == "HTTP/1.0" && connection_has(connection, "keep-alive");
}

bool http_body_expected(const HttpRequest& request) {
    return !request.chunked && request.length_declared && request.declared_length > 0 &&
           request.declared_length <= kHttpMaxDeclaredBody;
}

HttpBodyRead read_http_body(net::Socket& socket, HttpRequest& request, int timeout_ms,
                            const std::function<bool(std::size_t)>& admit) {
    // A request with no readable body also reports CutShort, so callers that want to tell the
    // cases apart ask http_body_expected first.
    if (!http_body_expected(request)) return HttpBodyRead::CutShort;
    const auto wanted = static_cast<std::size_t>(request.declared_length);
    // For 1 MiB and a time-out of 30000 ms the share is 1048576 * 1000 / 65536 = 16000 ms, 46
    // seconds in all. The length is already capped, so the product fits.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms) +
                          std::chrono::milliseconds(request.declared_length * 1000 / kHttpMinBodyBytesPerSecond);
    // Room for the whole body at once: growing by doubling would briefly hold twice the
    // bytes. Pages are touched only as bytes arrive.
    request.body.reserve(wanted + kHttpBodyReadStep);
    char chunk[kHttpBodyReadStep];
    // Bytes that came with the head count towards `wanted`; when they suffice, nothing is read and
    // `admit` is not asked. The last read may run past the end by less than one step, which the
    // extra reserve covers.
    while (request.body.size() < wanted) {
        if (!set_timeout_until(socket, deadline, timeout_ms)) break;
        const net::IoResult r = socket.receive(chunk, kHttpBodyReadStep);
        if (r.status != net::IoStatus::Ok || r.bytes == 0) break;
        // The refused bytes are already off the socket but not in the body, so the request cannot
        // be resumed afterwards.
        if (admit && !admit(r.bytes)) return HttpBodyRead::Refused;
        request.body.append(chunk, r.bytes);
    }
    return request.body.size() >= wanted ? HttpBodyRead::Complete : HttpBodyRead::CutShort;
}

HttpRequest read_http_request(net::Socket& socket, int timeout_ms) {
    HttpRequest request = read_http_head(socket, timeout_ms);
    // The result is not passed on; a caller sees a short body by comparing its size with
    // `declared_length`.
    if (http_body_expected(request)) read_http_body(socket, request, timeout_ms);
    return request;
}

bool expects_continue(const HttpRequest& request) {
    // An HTTP/1.0 client knows no interim answers.
    return request.version != "HTTP/1.0" && to_lower_ascii(find_request_header(request.head, "Expect")) == "100-continue";
}

void send_continue(net::Socket& socket) { send_bytes(socket, "HTTP/1.1 100 Continue\r\n\r\n"); }

std::string find_request_header(const std::string& head, const std::string& name) {
    const std::string wanted = to_lower_ascii(name);
    std::string found;
    scan_header_lines(head, [&](const std::string& line_name, const std::string& value) {
        if (line_name != wanted) return true;
        found = value;
        // Returning false stops the scan, so the first matching line wins. A header present with
        // an empty value looks the same as a missing one.
        return false;
    });
    return found;
}

std::vector<std::string> find_request_headers(const std::string& head, const std::string& name) {
    const std::string wanted = to_lower_ascii(name);
    std::vector<std::string> found;
    scan_header_lines(head, [&](const std::string& line_name, const std::string& value) {
        // Empty values are kept too, so the size of the result tells how many such lines there
        // are.
        if (line_name == wanted) found.push_back(value);
        return true;
    });
    return found;
}

namespace {

// The length is passed apart from any body, so an answer to HEAD or a streamed file can declare
// its size. Reason, names and values are written as given and must contain no line breaks.
std::string response_head(unsigned status, const std::string& reason, const std::string& content_type,
                          std::uint64_t content_length, const HttpHeaders& extra_headers, bool keep = false) {
    std::string head;
    head.reserve(256);
    head += "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += reason;
    head += "\r\n";
    auto line = [&head](const std::string& name, const std::string& value) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    };
    line("Content-Type", content_type);
    line("Content-Length", std::to_string(content_length));
    line("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    line("Pragma", "no-cache");
    line("Expires", "0");
    // Clients that keep connections must not send a second request into a closed one.
    line("Connection", keep ? "keep-alive" : "close");
    // Added after the fixed lines and not merged with them: a name already written above would
    // appear twice.
    for (const auto& [name, value] : extra_headers) line(name, value);
    head += "\r\n";
    return head;
}

}  // namespace

bool send_http_response_kept(net::Socket& socket, bool keep, unsigned status, const std::string& reason,
                             const std::string& content_type, const std::string& body,
                             const HttpHeaders& extra_headers, bool head_only) {
    std::string head = response_head(status, reason, content_type, body.size(), extra_headers, keep);
    // A small answer leaves in one send: copying it costs less than a second system call.
    if (!head_only && body.size() <= kHttpJoinedSendLimit) {
        head += body;
        return socket.send_all(head.data(), head.size()).status == net::IoStatus::Ok;
    }
    // The body is attempted even when the head failed; errors end the answer silently.
    bool sent = socket.send_all(head.data(), head.size()).status == net::IoStatus::Ok;
    // The send stands before `&& sent` so that it runs even when `sent` is false, while a failed
    // head still makes the result false.
    if (!head_only && !body.empty()) sent = socket.send_all(body.data(), body.size()).status == net::IoStatus::Ok && sent;
    return sent;
}

void send_http_response(net::Socket& socket, unsigned status, const std::string& reason,
                        const std::string& content_type, const std::string& body, const HttpHeaders& extra_headers,
                        bool head_only) {
    send_http_response_kept(socket, false, status, reason, content_type, body, extra_headers, head_only);
}

const char* http_reason(unsigned status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

std::string content_disposition_attachment(const std::string& utf8_name) {
    // "a b.zip" gives filename="a_b.zip" for clients that know only the plain form, and
    // filename*=UTF-8''a%20b.zip for the others.
    return "attachment; filename=\"" + ascii_download_name(utf8_name) + "\"; filename*=UTF-8''" +
           percent_encode_utf8(utf8_name);
}

void send_file_download(net::Socket& socket, const std::wstring& path, const std::string& content_type,
                        const std::string& download_name, bool head_only) {
    // Streamed in pieces: a driver package can be tens of MiB and several may be served at once.
    fs::FileReader file;
    std::uint64_t size = 0;
    // Both checks come before any output, because a 404 is no longer possible once the 200 head
    // has left.
    if (!file.open(path) || !fs::file_size(path, size)) {
        send_http_response(socket, 404, "Not Found", "text/plain; charset=utf-8", "Not found", {}, head_only);
        return;
    }
    const std::string head = response_head(200, "OK", content_type, size,
                                           {{"Content-Disposition", content_disposition_attachment(download_name)}});
    if (socket.send_all(head.data(), head.size()).status != net::IoStatus::Ok || head_only) return;
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t sent = 0; sent < size;) {
        const long long n = file.read(buffer.data(), buffer.size());
        if (n <= 0) return;  // the file shrank or failed: the peer sees a short body
        // The file may have grown since its size was taken; the cap keeps the body at the declared
        // Content-Length.
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - sent));
        if (socket.send_all(buffer.data(), count).status != net::IoStatus::Ok) return;
        sent += count;
    }
}

std::string ascii_download_name(const std::string& utf8_name) {
    std::string out;
    out.reserve(utf8_name.size());
    // Replacement is per byte, so a two-byte character such as "é" becomes "__". Quotes and
    // backslashes are replaced as well, so the result can stand inside the quoted filename.
    for (unsigned char c : utf8_name) out += is_plain_name_byte(c) ? static_cast<char>(c) : '_';
    if (out.empty()) return "download.bin";
    return out;
}

std::string percent_encode_utf8(const std::string& utf8_text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The worst case is three output characters for each input byte.
    out.reserve(utf8_text.size() * 3);
    for (unsigned char c : utf8_text) {
        if (is_plain_name_byte(c) || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // "é" is the bytes C3 A9 and becomes "%C3%A9". The loop variable is unsigned so that
            // the shift gives an index from 0 to 15 for bytes above 0x7F too.
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

long long parse_leading_decimal(const std::string& text) { return parse_decimal(text); }

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // No digit has a negative value, so callers can use the result as the digit test as well, as
    // the chunk-size parser does.
    return -1;
}

}  // namespace sg
