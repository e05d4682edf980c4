// A request body read as it arrives, in Content-Length or chunked framing, for the routes that
// stream it (IPP): pieces go to the caller, and nothing here holds more than one read step.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/net.h"
#include "server/document_source.h"
#include "web/http.h"

namespace sg {

// A chunk-size line, extensions included (CR LF not counted).
inline constexpr std::size_t kHttpChunkLineLimit = 1024;
// Hex digits of a chunk size once leading zeros are dropped: 15 keep it below 2^60.
inline constexpr std::size_t kHttpChunkSizeDigits = 15;
// The trailer section after the last chunk, all lines together.
inline constexpr std::size_t kHttpTrailerLimit = 8192;
inline constexpr std::size_t kHttpBodyStreamStep = 65536;

// How a head frames its body. Invalid: a framing the server does not take (both or conflicting
// lengths, a length that is not plain digits, a transfer coding other than chunked), with
// the status to answer (400 or 501).
struct HttpFraming {
    enum Kind { None, Length, Chunked, Invalid } kind = None;
    long long length = 0;  // Length: the declared length
    unsigned status = 0;   // Invalid: the answer
};
HttpFraming http_framing(const HttpRequest& request);

class HttpBodyReader final : public DocumentSource {
public:
    // The body the head of `request` frames, starting with the bytes that came with the head.
    // At most `limit` bytes on the wire (chunk framing included); every receive waits at most
    // `timeout_ms`, and the receives of the whole body together at most `timeout_ms` plus one
    // second per kHttpMinBodyBytesPerSecond bytes received (for a declared length: declared).
    // With `send_continue`, "100 Continue" goes out before the first receive.
    HttpBodyReader(net::Socket& socket, const HttpRequest& request, const HttpFraming& framing, long long limit,
                   int timeout_ms, bool send_continue);

    long long read(char* buffer, std::size_t size) override;
    std::wstring failure() const override { return failure_; }

    // Read to its end, framing and trailers included.
    bool complete() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Failed; }
    // Reads and drops what is left of the body, at most `max_bytes` of it and waiting at most
    // `max_wait_ms` for it (within the body's own bounds); true when it ended. A rest that does
    // not come in time fails the body.
    bool skip_rest(std::size_t max_bytes, int max_wait_ms);
    // The bytes received after the body's end: the start of the next request.
    std::string take_leftover();

private:
    enum class State { SizeLine, Data, DataEnd, Trailers, Done, Failed };

    long long fail(const wchar_t* why);  // -1
    bool refuse(const wchar_t* why);     // false
    // Receives more into the buffer; false (failed) at the end of stream, a time-out or the limit.
    bool fill();
    // One receive into `to`, within the time bounds; the count, or -1 after fail().
    long long receive(char* to, std::size_t size);
    // A CR LF-ended line of at most `limit` bytes from the buffer, receiving as needed.
    bool take_line(std::string& line, std::size_t limit);
    bool parse_size_line(const std::string& line);
    std::size_t buffered() const { return buffer_.size() - pos_; }

    net::Socket& socket_;
    State state_ = State::Done;
    bool chunked_ = false;
    bool continue_ = false;
    long long limit_;
    int timeout_ms_;
    long long left_ = 0;      // of the declared length or the current chunk
    long long wire_ = 0;      // body bytes taken from the connection, framing included
    long long allowance_ms_;  // receive time the body may use so far
    long long waited_ms_ = 0;
    long long wait_cap_ms_ = -1;  // while skipping: the receive time left for it (-1: none)
    std::size_t trailer_bytes_ = 0;
    std::string buffer_;
    std::size_t pos_ = 0;
    std::wstring failure_;
};

// Ends a connection whose request body was left unread: the answer sent, the sending side is
// shut, then up to `max_bytes` more of the client's bytes are dropped within `max_ms`, so that
// closing with unread bytes does not reset the connection before the client has the answer.
void close_after_unread_body(net::Socket& socket, std::size_t max_bytes = 1 << 20, int max_ms = 1000);

}  // namespace sg
