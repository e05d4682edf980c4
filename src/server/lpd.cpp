#include "server/lpd.h"

#include <algorithm>
#include <exception>
#include <map>
#include <new>
#include <optional>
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
#include "platform/memory.h"
#include "platform/net.h"
#include "server/connection_guard.h"
#include "server/raw_intake.h"
#include "server/server_context.h"

namespace sg {
namespace {

constexpr std::size_t kFieldLimit = 1023;         // bytes of a text field before its zero byte
constexpr std::size_t kControlLineLimit = 1023;
constexpr std::size_t kControlTextLimit = 65536;
constexpr std::size_t kChunk = 262144;           // receive size
constexpr int kQuickLookMs = 2000;
// How long a "receive job" line must be followed by silence to be a standard client's: it
// waits for the answer, while the dialect's job data follows its first line at once.
constexpr int kWaitsForAnswerMs = 500;
// Data files of one job that may wait for its control file (each holds its own buffer).
constexpr std::size_t kMaxHeldFiles = 16;
constexpr char kAccepted = 0x00;
constexpr char kRefused = 0x01;

// How a stream ended: the client closed its side, went silent, failed, or the stop
// interrupted the connection.
enum class End { None, Closed, TimedOut, Failed, Stopped };

// ---------------------------------------------------------------------------------------
// Byte stream with look-ahead: deciding which kind of client is speaking reads ahead, and
// whatever was read stays available to the code that then serves the connection. Once the
// stream has ended it stays ended, so a look-ahead that waited out the time-out is not
// followed by a second wait.
class Reader {
public:
    Reader(net::Socket& socket, int timeout_ms) : socket_(socket), timeout_ms_(timeout_ms) {}

    // Byte `i` ahead of the read position; -1 when the stream ends first.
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
    End end() const { return end_; }

    // True when nothing beyond the next `ahead` bytes arrives within `ms` and the stream
    // stays open: the client waits for an answer.
    bool silent_for(std::size_t ahead, int ms) {
        if (buffer_.size() - pos_ > ahead || end_ != End::None) return false;
        socket_.set_receive_timeout(ms);
        const bool got = refill();
        socket_.set_receive_timeout(timeout_ms_);
        if (got) return false;
        if (end_ != End::TimedOut) return false;
        end_ = End::None;
        return true;
    }

    // Passes up to `n` bytes to `sink` in pieces; returns how many it passed (fewer when
    // the stream ends first or `sink` refuses a piece by returning false).
    template <typename Sink>
    std::size_t pass_exact(std::size_t n, Sink&& sink) {
        std::size_t done = 0;
        while (done < n) {
            if (pos_ == buffer_.size() && !refill()) break;
            const std::size_t take = std::min(n - done, buffer_.size() - pos_);
            if (!sink(buffer_.data() + pos_, take)) break;
            pos_ += take;
            done += take;
        }
        return done;
    }

private:
    bool refill() {
        if (end_ != End::None) return false;
        if (pos_ > 0 && pos_ == buffer_.size()) {
            buffer_.clear();
            pos_ = 0;
        }
        const std::size_t used = buffer_.size();
        buffer_.resize(used + kChunk);
        const net::IoResult r = socket_.receive(buffer_.data() + used, kChunk);
        const bool got = r.status == net::IoStatus::Ok && r.bytes > 0;
        buffer_.resize(used + (got ? r.bytes : 0));
        if (got) return true;
        if (socket_.interrupted())
            end_ = End::Stopped;
        else if (r.status == net::IoStatus::Ok)
            end_ = End::Closed;
        else if (r.status == net::IoStatus::TimedOut)
            end_ = End::TimedOut;
        else
            end_ = End::Failed;
        return false;
    }
    net::Socket& socket_;
    int timeout_ms_;
    std::string buffer_;
    std::size_t pos_ = 0;
    End end_ = End::None;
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

bool find_lpd_queue(const std::vector<LpdQueue>& queues, const std::string& name, LpdQueue& queue) {
    const std::string wanted = trim_requested_name(name);
    if (wanted.empty()) return false;
    for (const auto& q : queues)
        if (ascii_iequals(wide_to_utf8(q.printer_name), wanted)) {
            queue = q;
            return true;
        }
    for (const auto& q : queues)
        if (ascii_iequals(wide_to_utf8(q.queue_name), wanted)) {
            queue = q;
            return true;
        }
    return false;
}

// ---------------------------------------------------------------------------------------
// Jobs

// What a connection holds of the server: kept outside the crash guard, which skips
// destructors, so the connection thread gives back whatever a fault left held.
struct Holdings {
    bool slot = false;
    std::int64_t reserved = 0;  // in-flight budget
};

// One connection as the job code sees it.
struct Connection {
    net::Socket& socket;
    Reader& reader;
    ServerContext* server;
    std::wstring peer;  // the client's address, as the raw side and the log show it
    Holdings& hold;
    const std::vector<LpdQueue>& queues;  // the listener's, fixed while it runs
    std::uint64_t job_id = 0;  // of the data file being received or printed; 0: none yet
};

void release_holdings(ServerContext& server, net::Socket& socket, const std::wstring& peer, Holdings& hold) {
    if (hold.slot) {
        server.unwatch_socket(socket);
        server.release_connection(ConnectionKind::Raw, peer);
        hold.slot = false;
    }
    if (hold.reserved != 0) {
        server.in_flight_bytes().fetch_sub(hold.reserved);
        hold.reserved = 0;
    }
}

// Every line of the job code is about the job at hand.
void log_line(Connection& c, const std::wstring& line) {
    if (c.server != nullptr) c.server->log(c.job_id != 0 ? job_log_prefix(c.job_id) + line : line);
}

// A raw connection slot under the client's address, held while a job is received and
// printed, so LPD jobs share the slots and the per-address limits with raw jobs. The client
// socket is watched meanwhile: a stop that outlasts its grace period interrupts it.
class JobSlot {
public:
    explicit JobSlot(Connection& c) : c_(c) {
        if (c.server == nullptr) return;
        switch (c.server->admit_connection(ConnectionKind::Raw, c.peer)) {
            case Admission::Run:
                held_ = true;
                break;
            case Admission::Wait:
                held_ = c.server->await_connection_slot(ConnectionKind::Raw, c.peer);
                break;
            case Admission::Refuse:
                log_refused_connection(*c.server, c.peer);
                break;
            case Admission::RefuseQuietly:
            case Admission::Stop:
            case Admission::Full:  // admit_connection waits instead
                break;
        }
        if (held_) {
            c.hold.slot = true;
            c.server->watch_socket(c.socket);
        }
    }
    ~JobSlot() {
        if (!held_ || !c_.hold.slot) return;
        c_.hold.slot = false;
        c_.server->unwatch_socket(c_.socket);
        c_.server->release_connection(ConnectionKind::Raw, c_.peer);
    }
    JobSlot(const JobSlot&) = delete;
    JobSlot& operator=(const JobSlot&) = delete;
    bool held() const { return held_; }

private:
    Connection& c_;
    bool held_ = false;
};

// The bytes of one data file, counted in the server's in-flight budget as they arrive.
class JobData {
public:
    // `length`: the file's count, or -1 when it runs to the end of the stream.
    JobData(ServerContext& server, Holdings& hold, long long length)
        : server_(server),
          hold_(hold),
          buffer_(length < 0 ? static_cast<std::size_t>(kLpdJobLimit) + kChunk : static_cast<std::size_t>(length)) {}
    ~JobData() {
        if (reserved_ == 0) return;
        server_.in_flight_bytes().fetch_sub(reserved_);
        hold_.reserved -= reserved_;
    }
    JobData(const JobData&) = delete;
    JobData& operator=(const JobData&) = delete;

    // False when the piece would pass the job limit or the budget.
    bool append(const char* p, std::size_t n) {
        if (buffer_.size() + n > static_cast<std::size_t>(kLpdJobLimit)) {
            too_large_ = true;
            return false;
        }
        if (!reserve_in_flight(server_.in_flight_bytes(), static_cast<std::int64_t>(n))) {
            no_budget_ = true;
            return false;
        }
        reserved_ += static_cast<std::int64_t>(n);
        hold_.reserved += static_cast<std::int64_t>(n);
        char* tail = buffer_.tail(n);
        if (tail == nullptr) throw std::bad_alloc();
        std::copy(p, p + n, tail);
        buffer_.commit(n);
        return true;
    }
    std::string_view view() const { return buffer_.view(); }
    std::size_t size() const { return buffer_.size(); }
    bool too_large() const { return too_large_; }
    bool no_budget() const { return no_budget_; }

private:
    ServerContext& server_;
    Holdings& hold_;
    GrowableBuffer buffer_;
    std::int64_t reserved_ = 0;
    bool too_large_ = false;
    bool no_budget_ = false;
};

// Receives a data file: exactly `length` bytes, or (length < 0) everything up to the end
// of the stream. True when it is complete; otherwise the reason is logged and the caller
// must not print anything of it. A stream without a length has no other end than its own,
// so there a close, a silence or a failure completes the job, as on a raw port; only the
// stop cuts it.
bool receive_data_checked(Connection& c, JobData& data, long long length, bool& canceled) {
    const std::size_t want = length < 0 ? static_cast<std::size_t>(kLpdJobLimit) + 1 : static_cast<std::size_t>(length);
    JobTable& jobs = c.server->job_table();
    c.reader.pass_exact(want, [&](const char* p, std::size_t n) {
        if (jobs.cancel_requested(c.job_id)) {
            canceled = true;
            return false;
        }
        if (!data.append(p, n)) return false;
        jobs.set_bytes(c.job_id, data.size());
        return true;
    });
    const wchar_t* peer = c.peer.c_str();
    if (canceled) {
        log_line(c, format_message(L"Job from %s was canceled on request after %u bytes; nothing of it is printed.",
                                   peer, static_cast<unsigned>(data.size())));
        return false;
    }
    if (data.too_large()) {
        log_line(c, format_message(L"Job from %s exceeded the %u MiB limit and was discarded.", peer, 256u));
        return false;
    }
    if (data.no_budget()) {
        log_line(c, format_message(L"Job from %s rejected: %u MiB of job payload is already in flight.", peer, 512u));
        return false;
    }
    const auto got = static_cast<unsigned>(data.size());
    if (c.reader.end() == End::Stopped) {
        log_line(c, format_message(L"Job from %s was discarded: the server stopped before the job was complete (%u bytes "
                                   L"received).",
                                   peer, got));
        return false;
    }
    if (length >= 0 && data.size() < static_cast<std::size_t>(length)) {
        log_line(c, format_message(L"LPD job from %s was discarded: its data file ended after %u of %lld bytes.", peer,
                                   got, length));
        return false;
    }
    return true;
}

// The same, the job's row ended when the file is not complete.
bool receive_data(Connection& c, JobData& data, long long length) {
    bool canceled = false;
    const bool ok = receive_data_checked(c, data, length, canceled);
    if (!ok) c.server->job_table().set_phase(c.job_id, canceled ? JobPhase::Canceled : JobPhase::Aborted);
    return ok;
}

// Hands a complete job to the server's intake; true when the spooler took it.
bool print_job(Connection& c, const LpdQueue& queue, const JobData& data, int copies) {
    if (data.size() == 0) {
        log_line(c, format_message(L"Connection closed with no data from %s.", c.peer.c_str()));
        c.server->job_table().set_phase(c.job_id, JobPhase::Aborted);
        return false;
    }
    const PrinterEntry entry{queue.printer_name, queue.port, queue.mode};
    Job job(c.job_id, queue.printer_name, c.peer.substr(0, 64), queue.mode);
    job.track(c.server->job_table());
    job.set_copies(copies);
    job.set_payload(data.view());
    c.job_id = 0;  // the next data file is a job of its own
    return submit_received_job(*c.server, entry, job);
}

// The slot for a job, the "Client connected" line when it is taken.
bool start_job(Connection& c, const LpdQueue& queue, std::optional<JobSlot>& slot) {
    if (c.server == nullptr) return false;
    if (c.job_id == 0) {
        c.job_id = c.server->next_job_id();
        c.server->job_table().open(c.job_id, queue.printer_name, c.peer.substr(0, 64));
    }
    if (slot) return slot->held();
    slot.emplace(c);
    if (!slot->held()) return false;
    log_line(c, format_message(L"Client connected: %s -> %s:%d", c.peer.substr(0, 64).c_str(),
                               queue.printer_name.c_str(), queue.port));
    return true;
}

// Receives one job of `length` bytes (< 0: up to the end of the stream) and prints it;
// the answer byte says whether the spooler took it. No queue at all: close without an answer.
void receive_and_print(Connection& c, const LpdQueue* queue, long long length) {
    if (queue == nullptr) return;
    std::optional<JobSlot> slot;
    if (!start_job(c, *queue, slot)) {
        answer(c.socket, kRefused);
        return;
    }
    JobData data(*c.server, c.hold, length);
    const bool ok = receive_data(c, data, length) && print_job(c, *queue, data, 1);
    answer(c.socket, ok ? kAccepted : kRefused);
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

void dialect_receive_named(Connection& c) {
    std::string name;
    std::string control;
    if (!read_field(c.reader, name) || !read_control_text(c.reader, control)) return;
    LpdQueue queue;
    if (!find_lpd_queue(c.queues, name, queue)) {
        answer(c.socket, kRefused);
        return;
    }
    const long long length = lpd_control_data_length(control);
    if (length > kLpdJobLimit) {
        answer(c.socket, kRefused);
        return;
    }
    receive_and_print(c, &queue, length);
}

void serve_dialect(Connection& c, unsigned char command) {
    switch (command) {
        case 0x01:
            dialect_receive_named(c);
            return;
        case 0x02: {
            const std::vector<LpdQueue>& queues = c.queues;
            receive_and_print(c, queues.empty() ? nullptr : &queues.front(), -1);
            return;
        }
        case 0x03: {
            std::string name;
            if (!read_field(c.reader, name)) return;
            LpdQueue queue;
            if (!find_lpd_queue(c.queues, name, queue)) {
                answer(c.socket, kRefused);
                return;
            }
            answer(c.socket, std::string(1, '\0') + "000001 " + wide_to_utf8(queue.printer_name) + " spoolgate 0 " +
                                 "Jan 01 00:00 0\n");
            return;
        }
        case 0x05: {
            std::string field;
            if (read_field(c.reader, field) && read_field(c.reader, field) && read_field(c.reader, field))
                answer(c.socket, kAccepted);
            return;
        }
        case 0x06: {
            std::string list(1, '\0');
            for (const auto& q : c.queues) list += wide_to_utf8(q.printer_name) + "\n";
            answer(c.socket, list);
            return;
        }
        default:
            return;  // unknown commands are closed without an answer
    }
}

// ---------------------------------------------------------------------------------------
// Standard (RFC 1179) clients

// The standard client's first line, when the connection is one. Its command byte is 1 to
// 5, and the bytes after it up to the first line feed (at most 1024 of them) hold no zero
// byte and no other control character but a tab or CR: the dialect ends every name with a
// zero byte, so none of its requests for a queue looks like that. A 0x02 job of the dialect
// is all data and may well start with such a line, but its data follows at once, while a
// standard client sends nothing more before the answer; so for 2 the line must be followed
// by a moment's silence. nullopt: serve the connection as the dialect.
std::optional<std::string> standard_line(Reader& reader, unsigned char command) {
    if (command < 0x01 || command > 0x05) return std::nullopt;
    std::string line;
    for (std::size_t i = 0;; ++i) {
        const int c = reader.peek(i);
        if (c < 0 || i >= 1024) return std::nullopt;
        if (c == '\n') break;
        if (c < 0x20 && c != '\t' && c != '\r') return std::nullopt;
        line.push_back(static_cast<char>(c));
    }
    if (trim_requested_name(line).empty()) return std::nullopt;
    if (command == 0x02 && !reader.silent_for(line.size() + 1, kWaitsForAnswerMs)) return std::nullopt;
    reader.skip(line.size() + 1);
    return line;
}

// The queue a standard command names. For 1 (print waiting jobs) and 2 (receive a job)
// the whole line is the queue name; for 3 and 4 (short and long queue state) and 5 (remove
// jobs) operands may follow the queue after a blank, so the whole line or its longest prefix
// ending before a blank that names a queue counts (queue names may contain blanks).
bool standard_queue(const std::vector<LpdQueue>& queues, const std::string& line, unsigned char command,
                    LpdQueue& queue) {
    if (find_lpd_queue(queues, line, queue)) return true;
    if (command <= 0x02) return false;
    for (std::size_t blank = line.rfind(' '); blank != std::string::npos && blank > 0;
         blank = line.rfind(' ', blank - 1)) {
        if (find_lpd_queue(queues, line.substr(0, blank), queue)) return true;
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

std::string subcommand_name(const std::string& line) {
    const std::size_t blank = line.find(' ');
    return blank == std::string::npos ? std::string() : trim_requested_name(line.substr(blank + 1));
}

// Copies of a data file: a client asks for n copies by repeating the file's print line n
// times. A file that no print line names is printed once.
int lpd_copies(std::string_view control, const std::string& data_file) {
    int n = 0;
    std::size_t start = 0;
    while (start < control.size()) {
        std::size_t end = control.find('\n', start);
        if (end == std::string_view::npos) end = control.size();
        const std::string_view line = control.substr(start, end - start);
        start = end + 1;
        if (line.size() < 2 || std::string_view("cdfglnoprtv").find(line[0]) == std::string_view::npos) continue;
        if (trim_requested_name(line.substr(1)) == data_file) ++n;
    }
    return std::clamp(n, 1, kLpdMaxCopies);
}

// What a standard job's connection has received so far.
struct StandardJob {
    StandardJob(Connection& connection, const LpdQueue& job_queue) : c(connection), queue(job_queue) {}

    Connection& c;
    const LpdQueue& queue;
    std::optional<std::string> control;
    // Data files complete before the control file that gives their copies.
    struct Held {
        std::string name;
        std::unique_ptr<JobData> data;
        std::uint64_t job_id = 0;
    };
    std::vector<Held> held;
    std::optional<JobSlot> slot;
    // A data file complete at its count whose zero byte had not come yet: a late one is
    // skipped rather than taken for a subcommand.
    bool late_zero_possible = false;

    // The connection ends: what waits for a control file prints nothing. Always false.
    bool end() {
        if (held.empty()) return false;
        c.job_id = held.front().job_id;
        log_line(c, format_message(L"LPD job from %s was discarded: its control file never arrived.", c.peer.c_str()));
        for (const Held& h : held) c.server->job_table().set_phase(h.job_id, JobPhase::Aborted);
        held.clear();
        return false;
    }
    bool refuse() {
        answer(c.socket, kRefused);
        return end();
    }
};

// After a file complete at its count its zero byte should follow; a client that streams
// (CUPS's mode=stream) sends none and may wait for the answer instead. False (refused)
// when something else follows.
bool take_file_end(StandardJob& job) {
    Reader& reader = job.c.reader;
    const int next = reader.silent_for(0, kQuickLookMs) ? -2 : reader.peek(0);
    if (next == 0) reader.skip(1);
    if (next > 0) return false;
    job.late_zero_possible = next == -2;
    return true;
}

// The control file: the held data files print with the copies it gives.
bool receive_control_file(StandardJob& job, long long count) {
    Connection& c = job.c;
    answer(c.socket, kAccepted);
    std::string text;
    const std::size_t got = c.reader.pass_exact(static_cast<std::size_t>(count), [&](const char* p, std::size_t n) {
        text.append(p, n);
        return true;
    });
    if (got < static_cast<std::size_t>(count)) return job.end();
    if (!take_file_end(job)) return job.refuse();
    job.control = std::move(text);
    bool ok = true;
    for (StandardJob::Held& h : job.held) {
        c.job_id = h.job_id;
        ok = print_job(c, job.queue, *h.data, lpd_copies(*job.control, h.name)) && ok;
    }
    job.held.clear();
    answer(c.socket, ok ? kAccepted : kRefused);
    return true;
}

// A data file of `count` bytes named on `line`: printed once the control file is known,
// held until it comes otherwise.
bool receive_data_file(StandardJob& job, const std::string& line, long long count) {
    Connection& c = job.c;
    if (!start_job(c, job.queue, job.slot)) return job.refuse();
    // A count of 0 (some clients' standard input) or one no job can have (the Windows
    // LPR port without byte counting sends a huge made-up one): the file runs to the end
    // of the connection, so no control file can follow it.
    const bool to_end = count == 0 || count > kLpdJobLimit;
    if (job.held.size() >= kMaxHeldFiles) return job.refuse();
    answer(c.socket, kAccepted);
    auto data = std::make_unique<JobData>(*c.server, c.hold, to_end ? -1 : count);
    if (!receive_data(c, *data, to_end ? -1 : count)) return job.refuse();
    if (!to_end && !take_file_end(job)) return job.refuse();
    if (!job.control && !to_end) {
        job.held.push_back({subcommand_name(line), std::move(data), c.job_id});
        c.job_id = 0;
        answer(c.socket, kAccepted);
        return true;
    }
    const int copies = job.control ? lpd_copies(*job.control, subcommand_name(line)) : 1;
    answer(c.socket, print_job(c, job.queue, *data, copies) ? kAccepted : kRefused);
    return to_end ? job.end() : true;
}

// One subcommand of a job; false when the connection is done with.
bool receive_subcommand(StandardJob& job) {
    Connection& c = job.c;
    unsigned char sub;
    std::string line;
    if (!c.reader.get(sub)) return job.end();
    if (sub == 0x00 && job.late_zero_possible) {
        job.late_zero_possible = false;
        return true;
    }
    job.late_zero_possible = false;
    if (!read_line(c.reader, line)) return job.end();
    if (sub == 0x01) {  // abort job: what arrived of it is dropped
        for (const StandardJob::Held& h : job.held) c.server->job_table().set_phase(h.job_id, JobPhase::Canceled);
        job.held.clear();
        job.control.reset();
        answer(c.socket, kAccepted);
        return true;
    }
    if (sub != 0x02 && sub != 0x03) return job.refuse();
    const long long count = subcommand_count(line);
    if (count < 0 || (sub == 0x02 && count > static_cast<long long>(kControlTextLimit))) return job.refuse();
    return sub == 0x02 ? receive_control_file(job, count) : receive_data_file(job, line, count);
}

// Receive job: acknowledge, then control and data files until the client ends the
// connection. A data file prints once it is complete at its count and the control file
// (which carries its copies) is known; one that came first waits for it. A job whose
// connection ends before its control file, or that the client aborts, prints nothing.
void standard_receive_job(Connection& c, const LpdQueue& queue) {
    answer(c.socket, kAccepted);
    StandardJob job{c, queue};
    while (receive_subcommand(job)) {
    }
}

void serve_standard(Connection& c, unsigned char command, const std::string& line) {
    LpdQueue queue;
    if (!standard_queue(c.queues, line, command, queue)) {
        // A job for no queue is refused before it is sent; the state and remove commands
        // say so in their one line.
        if (command == 0x02) {
            answer(c.socket, kRefused);
        } else if (command != 0x01) {
            const std::string trimmed = trim_requested_name(line);
            answer(c.socket, trimmed.substr(0, trimmed.find(' ')) + ": unknown queue\n");
        }
        return;
    }
    const std::string name = wide_to_utf8(queue.printer_name);
    switch (command) {
        case 0x02:
            standard_receive_job(c, queue);
            return;
        case 0x03:
            answer(c.socket, name + " is ready\nno entries\n");
            return;
        case 0x04:
            answer(c.socket, name + " is ready; jobs are handed to the printer as they arrive\nno entries\n");
            return;
        default:
            // 1: nothing waits to be printed; 5: jobs are never kept, so none can be removed.
            return;
    }
}

void handle_lpd_connection(net::Socket& socket, ServerContext* server, int timeout_ms, Holdings& hold,
                           const std::vector<LpdQueue>& queues) {
    socket.set_receive_timeout(timeout_ms);
    socket.set_send_timeout(timeout_ms);
    Reader reader(socket, timeout_ms);
    Connection c{socket, reader, server, socket.peer_address(), hold, queues};
    unsigned char command;
    if (!reader.get(command)) return;
    // The dialect closes a 0x04 at once, while a standard client sends its line right after
    // the byte: the look-ahead waits only briefly there.
    if (command == 0x04) socket.set_receive_timeout(std::min(timeout_ms, kQuickLookMs));
    const std::optional<std::string> line = standard_line(reader, command);
    if (command == 0x04) socket.set_receive_timeout(timeout_ms);
    if (line) {
        serve_standard(c, command, *line);
        return;
    }
    serve_dialect(c, command);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The listener

struct LpdService::State {
    LpdSettings settings;
    std::vector<LpdQueue> queues;  // set before the accept loop starts, cleared after it ends
    std::atomic<bool> running{false};
    net::Socket listener;
    AcceptLoop own_loop;  // when the settings bring none
    AcceptLoop* loop = nullptr;
    AcceptLoop::Id accepting = 0;
    SessionCounter sessions;
    std::unique_ptr<WorkerPool> own_pool;  // when the settings bring none
    WorkerPool* pool = nullptr;
    mutable std::mutex mutex;  // queues, for find_queue from other threads

    // One connection on a worker; gives back its place and whatever a fault left held.
    void serve(net::Socket& socket, const std::wstring& peer) {
        sessions.enter(socket);
        ServerContext* server = settings.server;
        Holdings hold;
        auto body = [&] {
            try {
                handle_lpd_connection(socket, server, settings.io_timeout_ms, hold, queues);
            } catch (const std::exception& e) {
                if (server != nullptr)
                    server->log(L"LPD connection handler aborted: " +
                                utf8_to_wide(e.what()));
            } catch (...) {
                if (server != nullptr)
                    server->log(L"LPD connection handler aborted by an unknown exception.");
            }
        };
        if (server != nullptr) {
            run_connection_guarded(*server, L"LPD connection", body);
        } else {
            std::uint32_t code = 0;
            run_crash_guarded(body, code);
        }
        sessions.leave(socket);
        if (server != nullptr) release_holdings(*server, socket, peer, hold);
        socket.close();
        sessions.release(peer);
    }

    bool accept(net::Socket client) {
        const std::wstring peer = client.peer_address();
        if (!sessions.claim(peer, settings.max_connections, kLpdMaxPeerConnections)) return true;  // closed here
        auto socket = std::make_shared<net::Socket>(std::move(client));
        if (!pool->run([this, socket, peer] { serve(*socket, peer); })) {
            // No worker for it: the connection is closed and the listener keeps accepting.
            sessions.release(peer);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // Ends the listener and every connection it started.
    void end() {
        running.store(false);
        if (loop != nullptr && accepting != 0) loop->remove(accepting);
        accepting = 0;
        loop = nullptr;
        own_loop.stop();
        listener.close();
        sessions.end_all();
        if (own_pool) own_pool->stop();
        own_pool.reset();
        pool = nullptr;
        std::lock_guard<std::mutex> lock(mutex);
        queues.clear();
    }
};

LpdService::LpdService() : state_(std::make_unique<State>()) {}

LpdService::~LpdService() { stop(); }

std::vector<LpdQueue> lpd_queues_for(const std::vector<Printer>& printers) {
    std::vector<LpdQueue> queues;
    for (const auto& p : printers) queues.push_back({p.name(), p.name(), p.raw_port(), p.entry.mode});
    return queues;
}

bool LpdService::start(const std::vector<LpdQueue>& queues, int port, std::wstring& message,
                       const LpdSettings& settings) {
    State& st = *state_;
    st.end();
    if (queues.empty() || port < 1) {
        message = L"The LPD listener was not started because no printers are configured.";
        return false;
    }
    std::wstring error;
    switch (net::listen_tcp_steps(net::Family::V4, port, st.listener, error)) {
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
    st.settings = settings;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.queues = queues;
    }
    if (settings.pool != nullptr) {
        st.pool = settings.pool;
    } else {
        st.own_pool = std::make_unique<WorkerPool>(settings.max_connections, settings.start_thread);
        st.pool = st.own_pool.get();
    }
    st.running.store(true);
    st.loop = settings.loop != nullptr ? settings.loop : &st.own_loop;
    st.accepting = st.loop->add(st.listener, [&st] { return !st.running.load(); },
                                [&st](net::Socket client) { return st.accept(std::move(client)); });
    if (st.accepting == 0) {
        st.end();
        message = L"The LPD listener could not start its thread.";
        return false;
    }
    message = format_message(L"The LPD listener is active on port %d.", port);
    return true;
}

void LpdService::stop() { state_->end(); }

bool LpdService::find_queue(const std::string& name, LpdQueue& queue) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return find_lpd_queue(state_->queues, name, queue);
}

int LpdService::active_connections() const { return state_->sessions.active(); }

}  // namespace sg
