#include "discovery/lpd.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "common/text.h"
#include "platform/crash_guard.h"
#include "platform/error.h"
#include "platform/net.h"

namespace sg {
namespace {

constexpr std::size_t kFieldLimit = 1023;         // bytes of a text field before its zero byte
constexpr std::size_t kControlLineLimit = 1023;
constexpr std::size_t kControlTextLimit = 65536;
constexpr std::size_t kChunk = 262144;           // receive size; the raw side takes 8 KiB at a time
constexpr int kQuickLookMs = 2000;
constexpr char kAccepted = 0x00;
constexpr char kRefused = 0x01;

// Listener state.
std::atomic<bool> lpd_running{false};
std::mutex lpd_mutex;
std::shared_ptr<net::Socket> lpd_socket;  // shared with the accept thread, which blocks in it
std::vector<LpdQueue> lpd_queues;
std::thread lpd_accept_thread;

// Connection threads: counted, and their client sockets known so that a stop can wake them.
std::mutex conn_mutex;
std::condition_variable conn_cv;
std::set<net::Socket*> live_sockets;
int active_connections = 0;
bool ending_connections = false;

// ---------------------------------------------------------------------------------------
// Byte stream with look-ahead: deciding which kind of client is speaking reads ahead, and
// whatever was read stays available to the code that then serves the connection.
class Reader {
public:
    explicit Reader(net::Socket& socket) : socket_(socket) {}

    // Byte `i` ahead of the read position; -1 when the stream ends (or times out) first.
    int peek(std::size_t i) {
        while (buffer_.size() - pos_ <= i)
            if (!refill()) return -1;
        return static_cast<unsigned char>(buffer_[pos_ + i]);
    }
    bool get(unsigned char& c) {
        const int v = peek(0);
        if (v < 0) return false;
        c = static_cast<unsigned char>(v);
        ++pos_;
        return true;
    }
    void skip(std::size_t n) { pos_ += std::min(n, buffer_.size() - pos_); }

    // Passes exactly `n` bytes to `sink` in pieces; false when the stream ends first.
    template <typename Sink>
    bool pass_exact(std::size_t n, Sink&& sink) {
        while (n > 0) {
            if (pos_ == buffer_.size() && !refill()) return false;
            const std::size_t take = std::min(n, buffer_.size() - pos_);
            sink(buffer_.data() + pos_, take);
            pos_ += take;
            n -= take;
        }
        return true;
    }

    // Passes everything up to the end of the stream (close or time-out) to `sink`. False
    // when it passes `limit` bytes; the piece that passed it has still gone to `sink`.
    template <typename Sink>
    bool pass_to_end(std::size_t limit, Sink&& sink) {
        std::size_t total = 0;
        for (;;) {
            if (pos_ == buffer_.size() && !refill()) return true;
            const std::size_t take = buffer_.size() - pos_;
            sink(buffer_.data() + pos_, take);
            pos_ += take;
            total += take;
            if (total > limit) return false;
        }
    }

private:
    bool refill() {
        if (pos_ > 0 && pos_ == buffer_.size()) {
            buffer_.clear();
            pos_ = 0;
        }
        const std::size_t used = buffer_.size();
        buffer_.resize(used + kChunk);
        const net::IoResult r = socket_.receive(buffer_.data() + used, kChunk);
        buffer_.resize(used + (r.status == net::IoStatus::Ok ? r.bytes : 0));
        return r.status == net::IoStatus::Ok && r.bytes > 0;
    }
    net::Socket& socket_;
    std::string buffer_;
    std::size_t pos_ = 0;
};

void answer(net::Socket& s, char byte) { s.send_all(&byte, 1); }
void answer(net::Socket& s, const std::string& bytes) { s.send_all(bytes.data(), bytes.size()); }

// ---------------------------------------------------------------------------------------
// Queues

std::string trim_requested_name(std::string_view name) {
    std::size_t b = 0;
    std::size_t e = name.size();
    while (b < e && (name[b] == ' ' || name[b] == '\t')) ++b;
    while (e > b && (name[e - 1] == ' ' || name[e - 1] == '\t' || name[e - 1] == '\r')) --e;
    return std::string(name.substr(b, e - b));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

std::vector<LpdQueue> queues_copy() {
    std::lock_guard<std::mutex> lock(lpd_mutex);
    return lpd_queues;
}

// ---------------------------------------------------------------------------------------
// Relay

// The raw-port end of one job. Bytes go on as they arrive, so a large job is not held
// whole before it is sent. The raw intake prints whatever arrived when its sender closes or
// resets, but drops a job whose sender goes silent or passes its size limit; so a job that
// must not print is ended by silence (see discard).
class Relay {
public:
    Relay(const LpdQueue* queue, int timeout_ms) : timeout_ms_(timeout_ms) {
        std::wstring error;
        ok_ = queue != nullptr && net::connect_tcp("127.0.0.1", queue->port, timeout_ms, out_, error);
        if (ok_) out_.set_send_timeout(timeout_ms);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay() { discard(); }

    // After a failed send nothing more is sent: how much of it the raw side got is unknown,
    // so the job can then only be discarded.
    void send(const char* data, std::size_t n) {
        if (!ok_) return;
        if (out_.send_all(data, n).status != net::IoStatus::Ok) ok_ = false;
    }
    // The job is complete: the end of the stream ends it on the raw port. True when the
    // raw port took every byte.
    bool finish() {
        if (!ok_) {
            discard();
            return false;
        }
        out_.shutdown_send();
        out_.close();
        return true;
    }
    // The job must not print. Whatever was sent stays unanswered until the raw side drops it
    // and closes: it does once it has read past its size limit or its sender was silent
    // for its time-out. Closing first, even with a reset, would let it print what it read.
    void discard() {
        if (!out_.valid()) return;
        out_.set_receive_timeout(timeout_ms_ + 5000);
        char c;
        while (out_.receive(&c, 1).status == net::IoStatus::Ok) {
        }
        out_.abort_close();
    }

private:
    net::Socket out_;
    bool ok_ = false;
    int timeout_ms_;
};

// Relays everything up to the client's end of stream (or the time-out); the answer byte
// says whether the raw port took the job. No queue at all: close without an answer.
// A client's silence ends such a job, and the relay has been silent just as long: the
// receive here gives up a little before the time-out, so that the end of the stream reaches
// the raw side before its own time-out would drop the job.
void relay_to_end(Reader& reader, net::Socket& socket, const LpdQueue* queue, int timeout_ms) {
    Relay relay(queue, timeout_ms);
    socket.set_receive_timeout(timeout_ms - std::min(2000, timeout_ms / 4));
    const bool whole = reader.pass_to_end(static_cast<std::size_t>(kLpdJobLimit),
                                          [&](const char* p, std::size_t n) { relay.send(p, n); });
    socket.set_receive_timeout(timeout_ms);
    if (!whole) {
        relay.discard();
        answer(socket, kRefused);
        return;
    }
    if (queue == nullptr) return;
    answer(socket, relay.finish() ? kAccepted : kRefused);
}

// Relays exactly `length` bytes; false (with nothing printed) when the client ended first.
bool relay_exact(Reader& reader, Relay& relay, long long length) {
    if (reader.pass_exact(static_cast<std::size_t>(length), [&](const char* p, std::size_t n) { relay.send(p, n); }))
        return true;
    relay.discard();
    return false;
}

// ---------------------------------------------------------------------------------------
// The dialect

bool read_field(Reader& reader, std::string& out) {
    out.clear();
    for (;;) {
        unsigned char c;
        if (!reader.get(c)) return false;
        if (c == 0) return true;
        if (out.size() >= kFieldLimit) return false;
        out.push_back(static_cast<char>(c));
    }
}

// Control lines up to an empty one; false when the client ends first or the text grows
// past its limit.
bool read_control_text(Reader& reader, std::string& text) {
    text.clear();
    for (;;) {
        std::string line;
        for (;;) {
            unsigned char c;
            if (!reader.get(c)) return false;
            if (c == '\n') break;
            line.push_back(static_cast<char>(c));
            if (line.size() == kControlLineLimit) {
                // A line of exactly the limit keeps its own line feed.
                if (reader.peek(0) == '\n') reader.skip(1);
                break;
            }
        }
        if (line.empty()) return true;
        text += line;
        text += '\n';
        if (text.size() > kControlTextLimit) return false;
    }
}

// The data length a control text announces: the first line of a print-type letter whose
// text after its first blank is a decimal number above 0; -1 when none does. Numbers
// past the job limit saturate just above it.
long long lpd_control_data_length(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || std::string_view("floprtvd").find(line[0]) == std::string_view::npos) continue;
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        const std::string_view digits = line.substr(blank + 1);
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        long long value = 0;
        for (char c : digits) {
            value = value * 10 + (c - '0');
            if (value > kLpdJobLimit) {
                value = kLpdJobLimit + 1;
                break;
            }
        }
        if (value > 0) return value;
    }
    return -1;
}

void dialect_receive_named(Reader& reader, net::Socket& socket, int timeout_ms) {
    std::string name;
    std::string control;
    if (!read_field(reader, name) || !read_control_text(reader, control)) return;
    LpdQueue queue;
    if (!find_lpd_queue(name, queue)) {
        answer(socket, kRefused);
        return;
    }
    const long long length = lpd_control_data_length(control);
    if (length < 0) {
        relay_to_end(reader, socket, &queue, timeout_ms);
        return;
    }
    if (length > kLpdJobLimit) {
        answer(socket, kRefused);
        return;
    }
    Relay relay(&queue, timeout_ms);
    answer(socket, relay_exact(reader, relay, length) && relay.finish() ? kAccepted : kRefused);
}

void serve_dialect(Reader& reader, net::Socket& socket, unsigned char command, int timeout_ms) {
    switch (command) {
        case 0x01:
            dialect_receive_named(reader, socket, timeout_ms);
            return;
        case 0x02: {
            const std::vector<LpdQueue> queues = queues_copy();
            relay_to_end(reader, socket, queues.empty() ? nullptr : &queues.front(), timeout_ms);
            return;
        }
        case 0x03: {
            std::string name;
            if (!read_field(reader, name)) return;
            LpdQueue queue;
            if (!find_lpd_queue(name, queue)) {
                answer(socket, kRefused);
                return;
            }
            answer(socket, std::string(1, '\0') + "000001 " + wide_to_utf8(queue.printer_name) + " spoolgate 0 " +
                               "Jan 01 00:00 0\n");
            return;
        }
        case 0x05: {
            std::string field;
            if (read_field(reader, field) && read_field(reader, field) && read_field(reader, field))
                answer(socket, kAccepted);
            return;
        }
        case 0x06: {
            std::string list(1, '\0');
            for (const auto& q : queues_copy()) list += wide_to_utf8(q.printer_name) + "\n";
            answer(socket, list);
            return;
        }
        default:
            return;  // unknown commands are closed without an answer
    }
}

// ---------------------------------------------------------------------------------------
// Standard (RFC 1179) clients

// Detection rule. A connection is a standard client when its command byte is 1 to 5 and
// the bytes after it, up to the first line feed (at most 1024 of them, no zero byte among
// them), name a configured queue by find_lpd_queue. For 1 (print waiting jobs) and 2
// (receive a job) the whole line is the queue name; for 3 and 4 (short and long queue
// state) and 5 (remove jobs) operands may follow the queue after a blank, so the whole
// line or its longest prefix ending before a blank that names a queue counts (queue names
// may contain blanks). The dialect ends every text field with a zero byte, so none of its
// requests for a queue matches; only a 0x02 job whose print data began with a queue's name
// and a line feed would, and print data does not begin that way. A connection that does
// not match is served as the dialect, with every byte read ahead still there.
bool is_standard_client(Reader& reader, unsigned char command, LpdQueue& queue, std::size_t& line_length) {
    if (command < 0x01 || command > 0x05) return false;
    std::string line;
    for (std::size_t i = 0;; ++i) {
        const int c = reader.peek(i);
        if (c < 0 || c == 0 || i >= 1024) return false;
        if (c == '\n') break;
        line.push_back(static_cast<char>(c));
    }
    line_length = line.size() + 1;
    if (find_lpd_queue(line, queue)) return true;
    if (command <= 0x02) return false;
    for (std::size_t blank = line.rfind(' '); blank != std::string::npos && blank > 0;
         blank = line.rfind(' ', blank - 1)) {
        if (find_lpd_queue(line.substr(0, blank), queue)) return true;
    }
    return false;
}

// A subcommand line of a job: up to its line feed; false when it is longer than 1023
// bytes or the client ends first.
bool read_line(Reader& reader, std::string& line) {
    line.clear();
    for (;;) {
        unsigned char c;
        if (!reader.get(c)) return false;
        if (c == '\n') return true;
        if (line.size() >= 1023) return false;
        line.push_back(static_cast<char>(c));
    }
}

// "count SP name": the count; -1 when it is not a decimal number. Saturates past the limit.
long long subcommand_count(const std::string& line) {
    const std::size_t blank = line.find(' ');
    const std::string digits = line.substr(0, blank);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    long long value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > kLpdJobLimit) return kLpdJobLimit + 1;
    }
    return value;
}

// Receive job: acknowledge, then control files (read and dropped: the raw road needs only
// the print data) and data files (each relayed to the raw port as one job) until the
// client ends the connection.
void standard_receive_job(Reader& reader, net::Socket& socket, const LpdQueue& queue, int timeout_ms) {
    answer(socket, kAccepted);
    for (;;) {
        unsigned char sub;
        std::string line;
        if (!reader.get(sub)) return;
        if (!read_line(reader, line)) return;
        if (sub == 0x01) {  // abort job: nothing is kept between files
            answer(socket, kAccepted);
            continue;
        }
        if (sub != 0x02 && sub != 0x03) {
            answer(socket, kRefused);
            return;
        }
        const long long count = subcommand_count(line);
        if (count < 0 || (sub == 0x02 && count > static_cast<long long>(kControlTextLimit))) {
            answer(socket, kRefused);
            return;
        }
        if (sub == 0x02) {
            answer(socket, kAccepted);
            unsigned char end;
            if (!reader.pass_exact(static_cast<std::size_t>(count), [](const char*, std::size_t) {}) || !reader.get(end))
                return;
            answer(socket, end == 0 ? kAccepted : kRefused);
            if (end != 0) return;
            continue;
        }
        if (count == 0 || count > kLpdJobLimit) {
            // A data file of unknown length: some clients send 0 for standard input, and the
            // Windows LPR port without byte counting sends a huge made-up count. It runs to the
            // end of the connection, within the job limit.
            answer(socket, kAccepted);
            relay_to_end(reader, socket, &queue, timeout_ms);
            return;
        }
        answer(socket, kAccepted);
        Relay relay(&queue, timeout_ms);
        unsigned char end;
        if (!relay_exact(reader, relay, count) || !reader.get(end)) return;
        if (end != 0) {
            relay.discard();
            answer(socket, kRefused);
            return;
        }
        answer(socket, relay.finish() ? kAccepted : kRefused);
    }
}

void serve_standard(Reader& reader, net::Socket& socket, unsigned char command, const LpdQueue& queue,
                    int timeout_ms) {
    const std::string name = wide_to_utf8(queue.printer_name);
    switch (command) {
        case 0x02:
            standard_receive_job(reader, socket, queue, timeout_ms);
            return;
        case 0x03:
            answer(socket, name + " is ready\nno entries\n");
            return;
        case 0x04:
            answer(socket, name + " is ready; jobs are handed to the printer as they arrive\nno entries\n");
            return;
        default:
            // 1: nothing waits to be printed; 5: jobs are never kept, so none can be removed.
            return;
    }
}

void handle_lpd_connection(net::Socket& socket, int timeout_ms) {
    socket.set_receive_timeout(timeout_ms);
    socket.set_send_timeout(timeout_ms);
    Reader reader(socket);
    unsigned char command;
    if (!reader.get(command)) return;
    LpdQueue queue;
    std::size_t line_length = 0;
    // The dialect closes a 0x04 at once, while a standard client sends its line right after
    // the byte: the look-ahead waits only briefly there.
    if (command == 0x04) socket.set_receive_timeout(std::min(timeout_ms, kQuickLookMs));
    const bool standard = is_standard_client(reader, command, queue, line_length);
    if (command == 0x04) socket.set_receive_timeout(timeout_ms);
    if (standard) {
        reader.skip(line_length);
        serve_standard(reader, socket, command, queue, timeout_ms);
        return;
    }
    serve_dialect(reader, socket, command, timeout_ms);
}

// ---------------------------------------------------------------------------------------
// Threads

bool claim_connection(int limit) {
    std::lock_guard<std::mutex> lock(conn_mutex);
    if (active_connections >= limit) return false;
    ++active_connections;
    return true;
}

void release_connection() {
    {
        std::lock_guard<std::mutex> lock(conn_mutex);
        --active_connections;
    }
    conn_cv.notify_all();
}

void connection_thread(net::Socket socket, int timeout_ms) {
    {
        std::lock_guard<std::mutex> lock(conn_mutex);
        live_sockets.insert(&socket);
        if (ending_connections) socket.interrupt();
    }
    std::uint32_t code = 0;
    run_crash_guarded(
        [&] {
            try {
                handle_lpd_connection(socket, timeout_ms);
            } catch (...) {
                // Out of memory or threads: this connection is dropped, the listener stays.
            }
        },
        code);
    {
        std::lock_guard<std::mutex> lock(conn_mutex);
        live_sockets.erase(&socket);
    }
    socket.close();
    release_connection();
}

void lpd_accept_loop(std::shared_ptr<net::Socket> listener, LpdSettings settings) {
    while (lpd_running.load()) {
        net::Socket client;
        if (!net::accept(*listener, client)) {
            if (lpd_running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (!claim_connection(settings.max_connections)) continue;  // refused: closed here
        try {
            auto body = [c = std::make_shared<net::Socket>(std::move(client)), t = settings.io_timeout_ms] {
                connection_thread(std::move(*c), t);
            };
            if (settings.start_thread)
                settings.start_thread(body);
            else
                std::thread(body).detach();
        } catch (...) {
            // No thread for it: the connection is closed and the listener keeps accepting.
            release_connection();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

// Ends the listener and every connection it started.
void end_listener() {
    lpd_running.store(false);
    std::shared_ptr<net::Socket> listener;
    {
        std::lock_guard<std::mutex> lock(lpd_mutex);
        listener = std::move(lpd_socket);
    }
    if (listener) listener->interrupt();
    if (lpd_accept_thread.joinable()) lpd_accept_thread.join();
    if (listener) listener->close();
    {
        std::unique_lock<std::mutex> lock(conn_mutex);
        ending_connections = true;
        for (net::Socket* s : live_sockets) s->interrupt();
        conn_cv.wait(lock, [] { return active_connections == 0; });
        ending_connections = false;
    }
    std::lock_guard<std::mutex> lock(lpd_mutex);
    lpd_queues.clear();
}

}  // namespace

std::vector<LpdQueue> lpd_queues_for(const std::vector<PrinterEntry>& printers) {
    std::vector<LpdQueue> queues;
    for (const auto& e : printers) queues.push_back({e.printer_name, e.printer_name, e.port});
    return queues;
}

bool start_lpd(const std::vector<LpdQueue>& queues, int port, std::wstring& message, const LpdSettings& settings) {
    end_listener();
    if (queues.empty() || port < 1) {
        message = L"The LPD listener was not started because no printers are configured.";
        return false;
    }
    auto listener = std::make_shared<net::Socket>();
    std::wstring error;
    switch (net::listen_tcp_steps(net::Family::V4, port, *listener, error)) {
        case net::ListenStep::Done:
            break;
        case net::ListenStep::Create:
            message = L"The LPD listener socket could not be created: " + error;
            return false;
        case net::ListenStep::Bind:
            message = format_message(L"The LPD listener could not bind to port %d: %s", port, error.c_str());
            return false;
        case net::ListenStep::Listen:
            message = format_message(L"The LPD listener could not start listening on port %d: %s", port, error.c_str());
            return false;
    }
    {
        std::lock_guard<std::mutex> lock(lpd_mutex);
        lpd_socket = listener;
        lpd_queues = queues;
    }
    lpd_running.store(true);
    try {
        lpd_accept_thread = std::thread(lpd_accept_loop, listener, settings);
    } catch (...) {
        end_listener();
        message = L"The LPD listener could not start its thread.";
        return false;
    }
    message = format_message(L"The LPD listener is active on port %d.", port);
    return true;
}

void stop_lpd() { end_listener(); }

bool find_lpd_queue(const std::string& name, LpdQueue& queue) {
    const std::string wanted = trim_requested_name(name);
    if (wanted.empty()) return false;
    std::lock_guard<std::mutex> lock(lpd_mutex);
    for (const auto& q : lpd_queues)
        if (ascii_iequals(wide_to_utf8(q.printer_name), wanted)) {
            queue = q;
            return true;
        }
    for (const auto& q : lpd_queues)
        if (ascii_iequals(wide_to_utf8(q.queue_name), wanted)) {
            queue = q;
            return true;
        }
    return false;
}

int lpd_active_connections() {
    std::lock_guard<std::mutex> lock(conn_mutex);
    return active_connections;
}

}  // namespace sg
