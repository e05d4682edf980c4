#include "server/raw_intake.h"

#include <chrono>
#include <exception>
#include <new>
#include <string>

#include "common/text.h"
#include "formats/payload.h"
#include "platform/memory.h"
#include "server/connection_guard.h"
#include "server/job_archive.h"
#include "server/job_submit.h"
#include "server/listener.h"

namespace sg {
namespace {

// How the receiving of a raw job ended: Filled when the buffer holds what was asked for and
// more may follow.
enum class RawEnd { Closed, TimedOut, Stopped, TooLarge, NoBudget, Canceled, Filled };

// Receives into `buffer` until it holds `until` bytes or the client closes, falls silent or
// fails, in receives of at most `chunk` bytes. `before` bytes of the job were passed on
// already (they count for the job limit). With `count_budget` every received chunk is counted
// in the budget (`reserved`) as it arrives, so the budget bounds the memory that jobs being
// received hold, not only finished ones.
RawEnd receive_raw_job(ServerContext& server, net::Socket& socket, Job& job, GrowableBuffer& buffer,
                       std::int64_t& reserved, std::size_t until, std::uint64_t before, bool count_budget,
                       std::size_t chunk) {
    while (buffer.size() < until) {
        if (job.cancel_requested()) return RawEnd::Canceled;
        char* tail = buffer.tail(chunk);
        if (tail == nullptr) throw std::bad_alloc();
        const net::IoResult r = socket.receive(tail, chunk);
        if (r.status == net::IoStatus::Ok && r.bytes > 0) {
            if (before + buffer.size() + r.bytes > kRawJobLimit) return RawEnd::TooLarge;
            if (count_budget) {
                if (!reserve_in_flight(server.in_flight_bytes(), static_cast<std::int64_t>(r.bytes)))
                    return RawEnd::NoBudget;
                reserved += static_cast<std::int64_t>(r.bytes);
            }
            buffer.commit(r.bytes);
            job.set_received(before + buffer.size());
            continue;
        }
        if (r.status == net::IoStatus::TimedOut) return RawEnd::TimedOut;
        // A stop that outlasted its grace period cut the job off; it is not complete.
        if (r.status == net::IoStatus::Error && socket.interrupted()) return RawEnd::Stopped;
        return RawEnd::Closed;  // orderly close, or an error that ends the job with what arrived
    }
    return RawEnd::Filled;
}

std::wstring canceled_job_text(const std::wstring& peer, std::uint64_t received) {
    return format_message(L"Job from %s was canceled on request after %u bytes; nothing of it is printed.",
                          peer.c_str(), static_cast<unsigned>(received));
}

// The line for a job that is not printed: `received` bytes of it had arrived.
std::wstring discarded_job_text(RawEnd end, const std::wstring& peer, std::size_t received) {
    const auto got = static_cast<unsigned>(received);
    switch (end) {
        case RawEnd::TooLarge:
            return format_message(L"Job from %s exceeded the %u MiB limit and was discarded.", peer.c_str(), 256u);
        case RawEnd::NoBudget:
            return format_message(L"Job from %s rejected: %u MiB of job payload is already in flight.", peer.c_str(),
                                  512u);
        case RawEnd::Stopped:
            return format_message(
                L"Job from %s was discarded: the server stopped before the job was complete (%u bytes "
                L"received).",
                peer.c_str(), got);
        case RawEnd::TimedOut:
            return format_message(L"Receive timeout after %u bytes from %s; the job was discarded.", got, peer.c_str());
        case RawEnd::Canceled: return canceled_job_text(peer, received);
        case RawEnd::Closed:
        case RawEnd::Filled: break;
    }
    return format_message(L"Connection closed with no data from %s.", peer.c_str());
}

// Sets the job's mode from its entry (automatic mode choosing from what the job's payload
// holds now) and gives the mode's label for the log.
std::wstring choose_job_mode(ServerContext& server, const PrinterEntry& entry, Job& job) {
    const std::wstring stored = to_lower(entry.mode);
    if (stored == kModeAuto) {
        job.set_mode(choose_auto_mode(server, job));
        return L"AUTO->" + job.mode();
    }
    job.set_mode(entry.mode);
    return stored == kModeXps ? L"XPS" : stored == kModeRender ? L"RENDER" : L"RAW";
}

void log_received(ServerContext& server, const PrinterEntry& entry, const Job& job, const std::wstring& label,
                  std::uint64_t size, const std::string* streamed_description = nullptr) {
    const std::wstring prefix = job.log_prefix();
    const wchar_t* printer = entry.printer_name.c_str();
    const char* description = (streamed_description ? *streamed_description : job.description()).c_str();
    server.log(prefix + format_message(L"Received %u bytes (%S) for printer %s in %s mode.",
                                       static_cast<unsigned>(size), description, printer, label.c_str()));
    if (to_lower(entry.mode) == kModeAuto)
        server.log(prefix +
                   format_message(L"AUTO selected %s mode for %s (%S).", job.mode().c_str(), printer, description));
}

// Looks for the two part names of an XPS package in a ZIP that streams by, across the
// borders of its chunks: the log names a package so only when it holds both, as it does for
// a job received whole.
class XpsPartNames {
public:
    explicit XpsPartNames(std::string_view head) : zip_(head.substr(0, 2) == "PK") {}
    void feed(std::string_view bytes) {
        if (!zip_ || found()) return;
        const std::string border = tail_ + std::string(bytes.substr(0, kKeep));
        look(border);
        look(bytes);
        tail_ = bytes.size() >= kKeep ? std::string(bytes.substr(bytes.size() - kKeep)) : border.substr(
            border.size() > kKeep ? border.size() - kKeep : 0);
    }
    bool found() const { return content_types_ && sequence_; }

private:
    static constexpr std::string_view kContentTypes = "[Content_Types].xml";
    static constexpr std::string_view kSequence = "FixedDocumentSequence.fdseq";
    static constexpr std::size_t kKeep = kSequence.size() - 1;
    void look(std::string_view bytes) {
        content_types_ = content_types_ || bytes.find(kContentTypes) != std::string_view::npos;
        sequence_ = sequence_ || bytes.find(kSequence) != std::string_view::npos;
    }
    bool zip_;
    bool content_types_ = false, sequence_ = false;
    std::string tail_;
};

// Whether the job, judged by its first bytes, goes to the spooler as it arrives: the RAW way,
// to a spooler that cancels what never ended, with no jobs held before it (it must go
// behind them).
bool streams(ServerContext& server, const PrinterEntry& entry, Job& job, std::wstring& label) {
    label = choose_job_mode(server, entry, job);
    const std::wstring mode = to_lower(job.mode());
    if (mode == kModeXps || mode == kModeRender || !server.spooler().cancels_unfinished_documents()) return false;
    const HeldJobs* held = server.held_jobs();
    return held == nullptr || held->held() == 0;
}

// The RAW way for a job whose head is in `buffer` and whose rest is still arriving: each
// chunk goes to the spooler (and the archive copy) as it comes, through the one bounded
// buffer, and only the client's orderly close ends the document; any other end cancels it.
// False, with nothing logged or received, when the printer cannot be opened: the job is then
// received whole and submitted as a job in memory (held for retries when the spooler is down).
bool stream_raw_job(ServerContext& server, net::Socket& socket, const PrinterEntry& entry, Job& job,
                    const std::wstring& label, GrowableBuffer& buffer, std::int64_t& reserved) {
    const std::wstring prefix = job.log_prefix();
    const std::wstring peer = job.peer();
    RawDocument document(server, entry.printer_name, prefix);
    std::wstring reason;
    if (document.open(reason, false) != SendOutcome::Sent) return false;
    auto finish_connection = [&] {
        server.unwatch_socket(socket);
        socket.close();
    };
    // The budget counts what the job holds in memory: the buffer, whatever its size.
    const std::int64_t hold = static_cast<std::int64_t>(kRawStreamBuffer + kRawStreamReceive) - reserved;
    if (hold > 0) {
        if (!reserve_in_flight(server.in_flight_bytes(), hold)) {
            finish_connection();
            job.set_state(JobState::Discarded);
            server.log(prefix + discarded_job_text(RawEnd::NoBudget, peer, buffer.size()));
            return true;
        }
        reserved += hold;
    }
    job.set_state(JobState::Printing);
    if (!document.start(reason)) {
        finish_connection();
        job.set_state(JobState::Failed);
        return true;
    }
    ArchiveCopy copy(server, entry, prefix);
    XpsPartNames xps(buffer.view());
    const std::string signature(buffer.view().substr(0, 64));
    std::uint64_t passed = 0;
    RawEnd end = RawEnd::Filled;
    for (;;) {
        if (end != RawEnd::Filled && end != RawEnd::Closed) {
            document.abort();
            finish_connection();
            job.set_state(end == RawEnd::Canceled ? JobState::Canceled : JobState::Discarded);
            server.log(prefix + discarded_job_text(end, peer, static_cast<std::size_t>(passed + buffer.size())));
            return true;
        }
        const std::string_view bytes = buffer.view();
        if (!bytes.empty()) {
            copy.append(bytes);
            xps.feed(bytes);
            if (!document.write(bytes, reason, passed + bytes.size())) {
                finish_connection();
                job.set_state(JobState::Failed);
                return true;
            }
            passed += bytes.size();
            buffer.clear();
        }
        if (end == RawEnd::Closed) break;
        end = receive_raw_job(server, socket, job, buffer, reserved, kRawStreamBuffer, passed, false,
                              kRawStreamReceive);
    }
    finish_connection();
    copy.finish();
    const std::string description = xps.found() ? describe_payload(signature, true) : job.description();
    log_received(server, entry, job, label, passed, &description);
    if (!job.begin_spooling()) {
        document.abort();
        job.set_state(JobState::Canceled);
        server.log(prefix + canceled_job_text(peer, passed));
        return true;
    }
    job.set_state(document.finish(reason) ? JobState::Printed : JobState::Failed);
    return true;
}

void serve_raw_connection(ServerContext& server, net::Socket& socket, const PrinterEntry& entry) {
    // Lives outside the handler so that its value survives an exception. The handler sets it to 0
    // after giving the bytes back itself, and the check at the end then does not subtract them
    // twice.
    std::int64_t reserved = 0;
    run_connection_guarded(server, L"Print connection", [&] {
        // Exceptions are caught inside the guarded body, so an ordinary C++ failure ends in a log
        // line and the release below still runs.
        try {
            handle_raw_connection(server, socket, entry, reserved);
        } catch (const std::exception& e) {
            server.log(L"Print connection handler aborted: " + utf8_to_wide(e.what()));
        } catch (...) {
            server.log(L"Print connection handler aborted by an unknown exception.");
        }
    });
    if (reserved != 0) server.in_flight_bytes().fetch_sub(reserved);
}

}  // namespace

bool accept_raw_connection(ServerContext& server, WorkerPool& workers, const PrinterEntry& entry, net::Socket client) {
    // The handler keeps the receive time-out; nothing is ever sent on a raw connection.
    return serve_on_pool(server, workers, ConnectionKind::Raw, std::move(client), entry.printer_name,
                         [&server, entry](net::Socket& socket) { serve_raw_connection(server, socket, entry); });
}

void handle_raw_connection(ServerContext& server, net::Socket& socket, const PrinterEntry& entry,
                           std::int64_t& reserved) {
    const std::wstring peer = socket.peer_address().substr(0, 64);
    Job job(server.next_job_id(), entry.printer_name, peer, entry.mode);
    job.track(server.job_table());
    const std::wstring prefix = job.log_prefix();
    const wchar_t* printer = entry.printer_name.c_str();
    server.log(prefix + format_message(L"Client connected: %s -> %s:%d", peer.c_str(), printer, entry.port));
    socket.set_receive_timeout(server.io_timeout_ms());

    // Room for the largest job plus one receive, so a job one byte over the limit is seen.
    GrowableBuffer buffer(kRawJobLimit + kRawStreamReceive);
    server.watch_socket(socket);
    RawEnd end = receive_raw_job(server, socket, job, buffer, reserved, kRawHeadBytes, 0, true, kRawReceiveChunk);
    if (end == RawEnd::Filled) {
        // The head decides the road; the RAW way takes the rest as it comes.
        job.set_payload(buffer.view());
        std::wstring label;
        if (streams(server, entry, job, label) && stream_raw_job(server, socket, entry, job, label, buffer, reserved))
            return;
        end = receive_raw_job(server, socket, job, buffer, reserved, kRawJobLimit + 1, 0, true, kRawStreamReceive);
    }
    server.unwatch_socket(socket);
    socket.close();
    const std::string_view payload = buffer.view();
    if (end != RawEnd::Closed || payload.empty()) {
        job.set_state(end == RawEnd::Canceled ? JobState::Canceled : JobState::Discarded);
        server.log(prefix + discarded_job_text(end, peer, payload.size()));
        return;
    }
    job.set_payload(payload);
    submit_received_job(server, entry, job);
    server.in_flight_bytes().fetch_sub(reserved);
    reserved = 0;
}

bool submit_received_job(ServerContext& server, const PrinterEntry& entry, Job& job) {
    const std::wstring prefix = job.log_prefix();
    const std::string_view payload = job.payload();

    archive_job_copy(server, entry, payload, prefix);
    const std::wstring label = choose_job_mode(server, entry, job);
    log_received(server, entry, job, label, payload.size());
    if (!job.begin_spooling()) {
        job.set_state(JobState::Canceled);
        server.log(prefix + canceled_job_text(job.peer(), payload.size()));
        return false;
    }
    job.set_state(JobState::Printing);
    const bool printed = submit_job(server, job);
    job.set_state(printed ? JobState::Printed : JobState::Failed);
    return printed;
}

}  // namespace sg
