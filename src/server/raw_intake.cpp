/*
 * Takes a raw connection from its acceptance to a submitted job. accept_raw_connection puts it on
 * a pool worker, where serve_raw_connection runs handle_raw_connection under the guard; that one
 * reads until the client closes and passes the complete payload to submit_received_job. `reserved`
 * travels by reference through these steps and holds what the job has taken from the shared
 * in-flight budget, so that the amount can be given back on success and on failure alike.
 */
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

// How the receiving of a raw job ended.
enum class RawEnd { Closed, TimedOut, Stopped, TooLarge, NoBudget };

// Receives into `buffer` until the client closes, falls silent or fails. Every received
// chunk is counted in the budget (`reserved`) as it arrives, so the budget bounds the
// memory that jobs being received hold, not only finished ones.
RawEnd receive_raw_job(ServerContext& server, net::Socket& socket, GrowableBuffer& buffer, std::int64_t& reserved) {
    for (;;) {
        char* tail = buffer.tail(kRawReceiveChunk);
        if (tail == nullptr) throw std::bad_alloc();
        const net::IoResult r = socket.receive(tail, kRawReceiveChunk);
        if (r.status == net::IoStatus::Ok && r.bytes > 0) {
            // Checked before the chunk is committed: a job of exactly 268435456 bytes passes, and
            // one more byte ends it.
            if (buffer.size() + r.bytes > kRawJobLimit) return RawEnd::TooLarge;
            if (!reserve_in_flight(server.in_flight_bytes(), static_cast<std::int64_t>(r.bytes)))
                return RawEnd::NoBudget;
            // Raised after the budget has granted the chunk and not before, so it never holds more
            // than has to be given back.
            reserved += static_cast<std::int64_t>(r.bytes);
            buffer.commit(r.bytes);
            continue;
        }
        // Silence is kept apart from an orderly close because the job may be cut short, and half a
        // job must not be printed.
        if (r.status == net::IoStatus::TimedOut) return RawEnd::TimedOut;
        // A stop that outlasted its grace period cut the job off; it is not complete.
        if (r.status == net::IoStatus::Error && socket.interrupted()) return RawEnd::Stopped;
        return RawEnd::Closed;  // orderly close, or an error that ends the job with what arrived
    }
}

// The line for a job that is not printed: `received` bytes of it had arrived.
std::wstring discarded_job_text(RawEnd end, const std::wstring& peer, std::size_t received) {
    const auto got = static_cast<unsigned>(received);
    switch (end) {
        case RawEnd::TooLarge:
            // The 256 is kRawJobLimit in MiB (268435456 / 1048576), written out by hand; change
            // the two together.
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
        // A closed connection gets here just when it brought no bytes, which the text below says.
        case RawEnd::Closed: break;
    }
    return format_message(L"Connection closed with no data from %s.", peer.c_str());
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
    client.set_receive_timeout(server.io_timeout_ms());
    client.set_send_timeout(server.io_timeout_ms());
    // The entry is captured by value because the worker may run after the caller's entry has gone.
    // The server is captured by reference and must outlive the workers.
    return serve_on_pool(server, workers, ConnectionKind::Raw, std::move(client), entry.printer_name,
                         [&server, entry](net::Socket& socket) { serve_raw_connection(server, socket, entry); });
}

void handle_raw_connection(ServerContext& server, net::Socket& socket, const PrinterEntry& entry,
                           std::int64_t& reserved) {
    // Read while the socket is open, as the address is still needed for log lines after the close.
    const std::wstring peer = socket.peer_address().substr(0, 64);
    Job job(server.next_job_id(), entry.printer_name, peer, entry.mode);
    const std::wstring prefix = job.log_prefix();
    const wchar_t* printer = entry.printer_name.c_str();
    server.log(prefix + format_message(L"Client connected: %s -> %s:%d", peer.c_str(), printer, entry.port));
    socket.set_receive_timeout(server.io_timeout_ms());

    // Room for the largest job plus one chunk, so a job one byte over the limit is seen.
    GrowableBuffer buffer(kRawJobLimit + kRawReceiveChunk);
    server.watch_socket(socket);
    const RawEnd end = receive_raw_job(server, socket, buffer, reserved);
    server.unwatch_socket(socket);
    // The client is let go before the job is printed; the payload stays in the buffer, which lives
    // until this function returns.
    socket.close();
    const std::string_view payload = buffer.view();
    // A connection that closes without sending anything is no job, and a receive that ended in
    // another way is dropped even if bytes had arrived.
    if (end != RawEnd::Closed || payload.empty()) {
        job.set_state(JobState::Discarded);
        server.log(prefix + discarded_job_text(end, peer, payload.size()));
        return;
    }
    job.set_payload(payload);
    submit_received_job(server, entry, job);
    // The bytes stay counted until the submission is over, because the payload occupies memory for
    // that long. If the submission throws, this is skipped and serve_raw_connection gives them
    // back.
    server.in_flight_bytes().fetch_sub(reserved);
    reserved = 0;
}

bool submit_received_job(ServerContext& server, const PrinterEntry& entry, Job& job) {
    const std::wstring prefix = job.log_prefix();
    const wchar_t* printer = entry.printer_name.c_str();
    const std::string_view payload = job.payload();

    // Archived before a mode is chosen, so the copy does not depend on how the job is printed or
    // whether that succeeds.
    archive_job_copy(server, entry, payload, prefix);

    std::wstring label;
    // Lowercased for the comparisons alone, so "Auto" and "AUTO" both select automatic mode.
    const std::wstring stored = to_lower(entry.mode);
    const bool automatic = stored == kModeAuto;
    if (automatic) {
        job.set_mode(choose_auto_mode(server, job));
        label = L"AUTO->" + job.mode();
    } else {
        job.set_mode(entry.mode);
        // A mode that is neither XPS nor RENDER is labelled RAW in the log, unknown words
        // included; the job itself keeps the configured word.
        label = stored == kModeXps ? L"XPS" : stored == kModeRender ? L"RENDER" : L"RAW";
    }
    const char* description = job.description().c_str();
    server.log(prefix + format_message(L"Received %u bytes (%S) for printer %s in %s mode.",
                                       static_cast<unsigned>(payload.size()), description, printer, label.c_str()));
    if (automatic)
        server.log(prefix +
                   format_message(L"AUTO selected %s mode for %s (%S).", job.mode().c_str(), printer, description));
    job.set_state(JobState::Printing);
    const bool printed = submit_job(server, job);
    job.set_state(printed ? JobState::Printed : JobState::Failed);
    return printed;
}

}  // namespace sg
