/*
 * Determines how a request body is delimited and hands it out piece by piece, without collecting
 * it whole. http_framing checks the headers, the constructor turns its result into a starting
 * state, and read() drives the states: a sized body goes from Data to Done, a chunked one cycles
 * through SizeLine, Data and DataEnd until a zero size leads through Trailers to Done. Bytes
 * received but not yet consumed lie in `buffer_` from `pos_` on, beginning with those that came
 * with the head, and are used before the socket is read again. Size and waiting time are counted
 * along the way, and a failure is final.
 */
#include "web/http_body.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/text.h"

namespace sg {

namespace {

using Clock = std::chrono::steady_clock;

// A content-length value of digits alone; saturates instead of overflowing.
bool plain_length(const std::string& value, long long& out) {
    if (value.empty()) return false;
    long long v = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return false;
        // The bound holds for every digit, so one test is enough. Once saturated, the value stays
        // LLONG_MAX, because that is above the bound too.
        v = v > (LLONG_MAX - 9) / 10 ? LLONG_MAX : v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

HttpFraming http_framing(const HttpRequest& request) {
    HttpFraming framing;
    const std::vector<std::string> codings = find_request_headers(request.head, "Transfer-Encoding");
    const std::vector<std::string> lengths = find_request_headers(request.head, "Content-Length");
    auto invalid = [&](unsigned status) {
        framing.kind = HttpFraming::Invalid;
        framing.status = status;
        return framing;
    };
    if (!codings.empty()) {
        // Both framings at once is how bodies are smuggled past a proxy: refused, not guessed.
        if (!lengths.empty()) return invalid(400);
        // The single value must be exactly "chunked" in any case; "gzip, chunked" gets 501.
        if (codings.size() != 1 || to_lower_ascii(codings.front()) != "chunked") return invalid(501);
        framing.kind = HttpFraming::Chunked;
        return framing;
    }
    for (const std::string& value : lengths) {
        long long length = 0;
        if (!plain_length(value, length)) return invalid(400);
        // Repeated lengths are accepted while they agree as numbers: "5" and "05" pass, "5" and
        // "6" give 400.
        if (framing.kind == HttpFraming::Length && length != framing.length) return invalid(400);
        framing.kind = HttpFraming::Length;
        framing.length = length;
    }
    return framing;
}

HttpBodyReader::HttpBodyReader(net::Socket& socket, const HttpRequest& request, const HttpFraming& framing,
                               long long limit, int timeout_ms, bool send_continue)
    : socket_(socket), limit_(limit), timeout_ms_(timeout_ms), allowance_ms_(timeout_ms), buffer_(request.body) {
    switch (framing.kind) {
        case HttpFraming::Length:
            left_ = framing.length;
            state_ = left_ > 0 ? State::Data : State::Done;
            // The limit test comes before the multiplication by 1000, which a saturated length
            // would overflow. fail() replaces the state set just above.
            if (left_ > limit_) fail(L"the request body is over its size limit");
            // The whole declared body earns its time at once, as read_http_body gives it.
            else allowance_ms_ += left_ * 1000 / kHttpMinBodyBytesPerSecond;
            break;
        case HttpFraming::Chunked:
            // The total is unknown here, so the time allowance grows in receive() as bytes arrive.
            chunked_ = true;
            state_ = State::SizeLine;
            break;
        case HttpFraming::None:
            break;
        case HttpFraming::Invalid:
            fail(L"the request body's framing is not supported");
            break;
    }
    // Also when part of the body came with the head: a client may send its first piece (the
    // IPP message) and wait for leave before the document.
    continue_ = send_continue && state_ != State::Done && state_ != State::Failed;
}

long long HttpBodyReader::fail(const wchar_t* why) {
    // The first reason is kept; later failures do not overwrite it.
    if (state_ != State::Failed) failure_ = why;
    state_ = State::Failed;
    return -1;
}

bool HttpBodyReader::refuse(const wchar_t* why) {
    fail(why);
    return false;
}

long long HttpBodyReader::receive(char* to, std::size_t size) {
    // The interim answer waits until bytes are really needed from the socket, so a request refused
    // before that does not invite its body. The flag is cleared first, so it is sent once.
    if (continue_) {
        continue_ = false;
        send_continue(socket_);
    }
    // Three bounds apply: what is left of the whole allowance, the time-out for one read and,
    // during skip_rest, the remaining cap.
    long long left_ms = std::min<long long>(allowance_ms_ - waited_ms_, timeout_ms_);
    if (wait_cap_ms_ >= 0) left_ms = std::min(left_ms, wait_cap_ms_);
    if (left_ms <= 0) return fail(L"the request body did not arrive in time");
    socket_.set_receive_timeout(static_cast<int>(left_ms));
    const auto start = Clock::now();
    const net::IoResult r = socket_.receive(to, size);
    // Only the time spent waiting on the client counts, not the time the consumer takes.
    const long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    waited_ms_ += waited;
    // Held at 0 when used up, because a negative value means that there is no cap.
    if (wait_cap_ms_ >= 0) wait_cap_ms_ = std::max<long long>(wait_cap_ms_ - waited, 0);
    if (r.status == net::IoStatus::Ok && r.bytes > 0) {
        // 8192 bytes earn 125 ms. The division rounds down, so a read of 65 bytes or fewer earns
        // nothing.
        if (chunked_) allowance_ms_ += static_cast<long long>(r.bytes) * 1000 / kHttpMinBodyBytesPerSecond;
        return static_cast<long long>(r.bytes);
    }
    if (r.status == net::IoStatus::TimedOut) return fail(L"the request body did not arrive in time");
    if (r.status == net::IoStatus::Closed) return fail(L"the connection ended before the request body did");
    return fail(L"the request body could not be read");
}

bool HttpBodyReader::fill() {
    // An empty buffer restarts at the front for free. Otherwise the consumed part is erased only
    // once it is at least one step long, so that small lines do not move the rest every time.
    if (pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
    } else if (pos_ >= kHttpBodyStreamStep) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kHttpBodyStreamStep);
    const long long n = receive(&buffer_[old], kHttpBodyStreamStep);
    // Cuts the buffer back to what arrived; after a failure that is the old size, so the bytes
    // held before remain.
    buffer_.resize(old + static_cast<std::size_t>(std::max<long long>(n, 0)));
    return n > 0;
}

bool HttpBodyReader::take_line(std::string& line, std::size_t limit) {
    for (;;) {
        const std::size_t end = buffer_.find("\r\n", pos_);
        if (end != std::string::npos && end - pos_ <= limit) {
            line.assign(buffer_, pos_, end - pos_);
            pos_ = end + 2;
            wire_ += static_cast<long long>(line.size()) + 2;
            if (wire_ > limit_) return refuse(L"the request body is over its size limit");
            return true;
        }
        // One byte over the limit is still allowed, since it may be a CR whose LF has not arrived.
        // With a limit of 10, 11 bytes can be a full line and its CR, but 12 without CR LF cannot.
        if (end != std::string::npos || buffered() > limit + 1)
            return refuse(L"a chunk-size or trailer line is too long");
        if (!fill()) return false;
    }
}

bool HttpBodyReader::parse_size_line(const std::string& line) {
    std::size_t i = 0;
    while (i < line.size() && line[i] == '0') ++i;
    // Leading zeros do not use up the digit limit: "000A" has one counted digit and means 10,
    // while "0" has none and is valid only through this flag.
    const bool zeros = i > 0;
    long long size = 0;
    std::size_t digits = 0;
    for (; i < line.size() && hex_digit_value(line[i]) >= 0; ++i) {
        if (++digits > kHttpChunkSizeDigits) return refuse(L"a chunk size is too large");
        // "1A" gives 1, then 1 * 16 + 10 = 26.
        size = size * 16 + hex_digit_value(line[i]);
    }
    if (digits == 0 && !zeros) return refuse(L"a chunk-size line is malformed");
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size()) {
        // Extensions are skipped, but only printable text may stand in them.
        if (line[i] != ';') return refuse(L"a chunk-size line is malformed");
        for (; i < line.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(line[i]);
            if ((c < 0x20 && c != '\t') || c >= 0x7F) return refuse(L"a chunk-size line is malformed");
        }
    }
    // take_line has already ensured that `wire_` is within the limit, so the difference is not
    // negative, and subtracting avoids a sum that could overflow. An oversized chunk is refused
    // before its data is read.
    if (size > limit_ - wire_) return refuse(L"the request body is over its size limit");
    left_ = size;
    state_ = size == 0 ? State::Trailers : State::Data;
    return true;
}

// Returns the number of bytes, 0 at the end of the body and -1 after a failure. Framing states
// loop on until there is data or an end, so a chunk boundary is not visible to the caller.
long long HttpBodyReader::read(char* buffer, std::size_t size) {
    for (;;) {
        switch (state_) {
            case State::Done:
                return 0;
            case State::Failed:
                return -1;
            case State::SizeLine: {
                std::string line;
                if (!take_line(line, kHttpChunkLineLimit) || !parse_size_line(line)) return -1;
                continue;
            }
            case State::Data: {
                if (size == 0) return 0;
                // Limited to the current chunk, so a direct read from the socket cannot take
                // framing bytes or a following request into the caller's buffer.
                const std::size_t want = static_cast<std::size_t>(std::min<long long>(left_, static_cast<long long>(size)));
                long long n = 0;
                if (buffered() > 0) {
                    n = static_cast<long long>(std::min(want, buffered()));
                    std::memcpy(buffer, buffer_.data() + pos_, static_cast<std::size_t>(n));
                    pos_ += static_cast<std::size_t>(n);
                } else {
                    // Straight into the caller's buffer: the bytes are copied once.
                    n = receive(buffer, want);
                    if (n < 0) return -1;
                }
                left_ -= n;
                wire_ += n;
                if (left_ == 0) state_ = chunked_ ? State::DataEnd : State::Done;
                return n;
            }
            case State::DataEnd:
                // The two bytes may still be on the way, even split over two reads, because a
                // direct read stops at the end of the chunk's data.
                while (buffered() < 2)
                    if (!fill()) return -1;
                if (buffer_[pos_] != '\r' || buffer_[pos_ + 1] != '\n') return fail(L"a chunk did not end with CR LF");
                pos_ += 2;
                wire_ += 2;
                if (wire_ > limit_) return fail(L"the request body is over its size limit");
                state_ = State::SizeLine;
                continue;
            case State::Trailers: {
                std::string line;
                // All trailer lines share one allowance, each costing its length plus 2. With no
                // room left, only the empty line that ends the body still passes.
                const std::size_t room = trailer_bytes_ < kHttpTrailerLimit ? kHttpTrailerLimit - trailer_bytes_ : 0;
                if (!take_line(line, room)) return -1;
                trailer_bytes_ += line.size() + 2;
                if (line.empty()) state_ = State::Done;
                continue;
            }
        }
    }
}

bool HttpBodyReader::skip_rest(std::size_t max_bytes, int max_wait_ms) {
    char scratch[16384];
    std::size_t dropped = 0;
    // The cap covers the waiting of all reads below together, not each one.
    wait_cap_ms_ = max_wait_ms;
    // Tested between reads, so the total can pass `max_bytes` by up to one scratch buffer.
    while (dropped <= max_bytes) {
        const long long n = read(scratch, sizeof scratch);
        if (n <= 0) break;
        dropped += static_cast<std::size_t>(n);
    }
    wait_cap_ms_ = -1;
    return complete();
}

std::string HttpBodyReader::take_leftover() {
    // Only after the body's end do the remaining bytes belong to the next request; they fit the
    // `carried` argument of read_next_http_head. They are moved out, so a second call returns
    // nothing.
    if (state_ != State::Done) return {};
    std::string rest = buffer_.substr(pos_);
    buffer_.clear();
    pos_ = 0;
    return rest;
}

void close_after_unread_body(net::Socket& socket, std::size_t max_bytes, int max_ms) {
    // The client sees the end of the answer while its remaining bytes are drained. Closing with
    // unread data can make TCP reset the connection and lose an answer still on its way.
    socket.shutdown_send();
    const auto deadline = Clock::now() + std::chrono::milliseconds(max_ms);
    char scratch[16384];
    for (std::size_t dropped = 0; dropped < max_bytes;) {
        // Derived anew for each read, so a client that trickles bytes cannot extend the wait
        // beyond `max_ms`.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        socket.set_receive_timeout(static_cast<int>(left));
        const net::IoResult r = socket.receive(scratch, sizeof scratch);
        if (r.status != net::IoStatus::Ok || r.bytes == 0) return;
        dropped += r.bytes;
    }
}

}  // namespace sg
