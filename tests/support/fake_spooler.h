// In-memory spooler for tests: records documents and fails at any step on command.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/spooler.h"

namespace sg::testing {

enum class SpoolStep { Open, StartDocument, StartPage, Write, EndPage, EndDocument, Close };

// An open failure with this text counts as the spooler's service being unreachable.
inline constexpr const wchar_t* kSpoolerUnreachable = L"fake spooler: the service cannot be reached";

struct FakePrinter {
    spool::PrinterInfo info;         // printer_name is filled from the key when empty
    std::wstring driver_name;        // level-6 name; empty means "no driver"
    int emf = -1;                    // EMF compliance answer
    bool counts_copies = false;      // the queue takes a copy count (set_copies)
    bool duplex = false;             // the queue takes sides (set_sides)
};

struct FakeDocument {
    std::wstring printer;
    std::wstring name;
    std::wstring data_type;
    std::string bytes;
    int pages = 0;
    bool ended = false;   // EndDocument succeeded
    bool closed = false;  // the queue was closed afterwards
    int copies = 1;       // as set_copies asked before the document started
    std::wstring sides;   // as set_sides asked before the document started
};

class FakeSpooler : public spool::Spooler {
public:
    void add_printer(const std::wstring& name, FakePrinter printer = {});
    // The next call of `step` (after `after` calls that succeed) fails with `error`; `times`
    // calls in a row fail.
    void fail_at(SpoolStep step, std::wstring error = L"injected failure", int times = 1, int after = 0);
    // A write accepts at most this many bytes per call (0: everything).
    void limit_write(std::size_t bytes) { write_limit_ = bytes; }
    // The next write faults (a real access violation), as a broken driver would.
    void crash_at_next_write() { crash_next_write_ = true; }
    bool take_crash() { return crash_next_write_.exchange(false); }

    std::vector<FakeDocument> documents() const;
    // The documents that ended: what a real spooler would print. Cancelled ones are not.
    std::vector<FakeDocument> printed() const;
    int open_queues() const;  // queues opened and not yet closed
    int opens() const;

    std::unique_ptr<spool::Queue> open(const std::wstring& printer_name, std::wstring& error) override;
    int emf_compliance(const std::wstring& printer_name, const std::wstring& port_name) override;
    bool list_printers(std::vector<std::wstring>& names) override;
    bool unreachable(const std::wstring& open_error) const override { return open_error == kSpoolerUnreachable; }

    // Used by the queue.
    bool should_fail(SpoolStep step, std::wstring& error);
    std::size_t write_limit() const { return write_limit_; }
    std::size_t begin_document(FakeDocument doc);
    // Everything but the bytes, which append_bytes adds (a streamed job writes many times).
    void update_document(std::size_t index, const FakeDocument& doc);
    void append_bytes(std::size_t index, const char* data, std::size_t size);
    void queue_closed();
    FakePrinter printer(const std::wstring& name) const;

private:
    mutable std::mutex mutex_;
    std::map<std::wstring, FakePrinter> printers_;
    struct Failure {
        int times = 0;
        std::wstring error;
        int after = 0;
    };
    std::map<SpoolStep, Failure> failures_;
    std::vector<FakeDocument> documents_;
    std::size_t write_limit_ = 0;
    std::atomic<bool> crash_next_write_{false};
    int open_ = 0;
    int opens_ = 0;
};

}  // namespace sg::testing
