// The small HTTP/1.1 subset of the web server: raw bytes, no compression. The setup page's
// routes take one request per connection; IPP requests may keep it for the next one and send
// chunked bodies (http_body.h reads those). Callers convert text to and from UTF-8.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"  // trim_ascii: leading and trailing space, tab, CR and LF removed
#include "platform/net.h"

namespace sg {

inline constexpr int kHttpDefaultTimeoutMs = 30000;
inline constexpr std::size_t kHttpHeadReadStep = 4096;
inline constexpr std::size_t kHttpHeadLimit = 65535;
inline constexpr std::size_t kHttpBodyReadStep = 8192;
inline constexpr long long kHttpMaxDeclaredBody = 268435456;  // 256 MiB
// A body must arrive within the time-out plus one second per this many bytes (a slow LAN
// link is far faster), so a client that trickles a body cannot hold its slot for hours.
inline constexpr long long kHttpMinBodyBytesPerSecond = 65536;

struct HttpRequest {
    std::string head;    // request line and header lines up to and including CR LF CR LF
    std::string body;    // bytes after the head; never cut to the declared length
    std::string method;  // as sent; empty when the head never completed
    std::string target;  // with its query string, not decoded; an absolute-form target
                         // ("http://example.org/path") is reduced to its path here
    std::string authority;  // the host of an absolute-form target, which replaces Host
    std::string version;    // "HTTP/1.1" and the like, as sent
    bool chunked = false;
    // Whether a content-length was declared and its (last) value, for callers that want
    // to tell a cut-short body from a complete one.
    bool length_declared = false;
    long long declared_length = 0;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Reads one request. Never fails: an unusable connection yields empty fields.
HttpRequest read_http_request(net::Socket& socket, int timeout_ms = kHttpDefaultTimeoutMs);

// The two halves of read_http_request, so that a route can refuse a request by its head
// before the body is read. The head (with the body bytes that came with it) must arrive
// within `timeout_ms` as a whole, however the client spreads its bytes.
HttpRequest read_http_head(net::Socket& socket, int timeout_ms = kHttpDefaultTimeoutMs);
// The next request head on a kept connection: `carried` holds the bytes that came after the
// previous request (a pipelined head's start). Until its first byte the client may be idle for
// `idle_ms`; `end_idle` is asked every kHttpIdleStepMs meanwhile and ends the wait when true
// (the server stops or wants the slot). From its first byte the head must arrive within
// `timeout_ms`. An empty head when the client closed, stayed idle or the wait was ended.
inline constexpr int kHttpIdleStepMs = 100;
HttpRequest read_next_http_head(net::Socket& socket, std::string carried, int timeout_ms, int idle_ms,
                                const std::function<bool()>& end_idle);
// Whether the client lets the connection carry another request after the answer: HTTP/1.1
// unless it sent "Connection: close", HTTP/1.0 only with "Connection: keep-alive".
bool http_keep_alive_requested(const HttpRequest& request);
// Whether the head declares a body that read_http_body reads: a length above 0 and at
// most kHttpMaxDeclaredBody, not chunked.
bool http_body_expected(const HttpRequest& request);
// Reads the rest of a declared body (see http_body_expected): `timeout_ms` at most per read,
// and the whole body within `timeout_ms` plus its share of kHttpMinBodyBytesPerSecond.
// `admit`, when given, is asked before each read's bytes are kept; when it refuses, reading
// stops there (Refused).
enum class HttpBodyRead { Complete, CutShort, Refused };
HttpBodyRead read_http_body(net::Socket& socket, HttpRequest& request, int timeout_ms = kHttpDefaultTimeoutMs,
                            const std::function<bool(std::size_t)>& admit = {});

// Whether the client waits for "100 Continue" before it sends the body it declared.
bool expects_continue(const HttpRequest& request);
// The interim answer that lets such a client send its body.
void send_continue(net::Socket& socket);

// Trimmed value of the first header line whose name matches without regard to ASCII
// case; empty when there is none.
std::string find_request_header(const std::string& head, const std::string& name);
// Every such value, in the order of the lines.
std::vector<std::string> find_request_headers(const std::string& head, const std::string& name);

// Writes the whole response; write errors are not reported. Every response says
// "Connection: close", since the worker closes after it. `head_only` (the answer to HEAD)
// sends the same head without the body.
void send_http_response(net::Socket& socket, unsigned status, const std::string& reason,
                        const std::string& content_type, const std::string& body,
                        const HttpHeaders& extra_headers = {}, bool head_only = false);
// The same for a connection that carries another request when `keep` ("Connection:
// keep-alive", which HTTP/1.0 clients need said); false when the answer could not be sent.
bool send_http_response_kept(net::Socket& socket, bool keep, unsigned status, const std::string& reason,
                             const std::string& content_type, const std::string& body,
                             const HttpHeaders& extra_headers = {}, bool head_only = false);
// The usual reason phrase of the status codes the server sends ("Not Found"); "Error" else.
const char* http_reason(unsigned status);

// Sends the file as an attachment with status 200, or 404 "Not found" when it cannot be
// opened. `download_name` is UTF-8.
void send_file_download(net::Socket& socket, const std::wstring& path, const std::string& content_type,
                        const std::string& download_name, bool head_only = false);

// The whole Content-Disposition value of a download:
// attachment; filename="<ascii name>"; filename*=UTF-8''<percent-encoded name>
std::string content_disposition_attachment(const std::string& utf8_name);

// The value of a hex digit of either case; -1 for any other byte.
int hex_digit_value(char c);

// Leading white space, an optional sign, then digits up to the first non-digit (no
// digits gives 0), as content-length and the download paths read numbers.
long long parse_leading_decimal(const std::string& text);

// The two parameters of the Content-Disposition value.
std::string ascii_download_name(const std::string& utf8_name);
std::string percent_encode_utf8(const std::string& utf8_text);

}  // namespace sg
