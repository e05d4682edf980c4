/*
 * Keeps printers, planned failures and document records in memory, so that print code can run
 * without a real spooler. A queue from open keeps a working copy of its current document and
 * pushes changes to the spooler's list by index, while the written bytes go straight into the
 * list's record. Queue steps that can be made to fail ask should_fail before they change anything,
 * except close. The spooler's mutex is not recursive, so its methods must not call one another
 * while holding it.
 */
#include "support/fake_spooler.h"

#include <algorithm>

namespace sg::testing {
namespace {

// The pointer itself is volatile, so the compiler must load it at run time and cannot treat the
// store as a known null write and drop it.
int* volatile null_target = nullptr;

// A real fault, not one the undefined-behaviour checker reports first.
__attribute__((no_sanitize("undefined"))) void write_through_null() { *null_target = 1; }

// Holds a reference to the spooler, which must outlive the queue: even the destructor calls back
// into it.
class FakeQueue : public spool::Queue {
public:
    FakeQueue(FakeSpooler& owner, std::wstring printer) : owner_(owner), printer_(std::move(printer)) {}
    // Closes a queue its user left open, so that the open count still falls; an injected Close
    // failure has nowhere to go here.
    ~FakeQueue() override {
        std::wstring ignored;
        close(ignored);
    }
    bool start_document(const std::wstring& name, const std::wstring& type, std::wstring& error) override {
        if (owner_.should_fail(SpoolStep::StartDocument, error)) return false;
        doc_ = FakeDocument{printer_, name, type, {}, 0, false, false, copies_, sides_};
        // Copies and sides apply to one document only, so they return to their defaults once
        // taken. A failed start returns earlier and keeps them for the next attempt.
        copies_ = 1;
        sides_.clear();
        index_ = owner_.begin_document(doc_);
        in_doc_ = true;
        return true;
    }
    bool start_page(std::wstring& error) override {
        if (owner_.should_fail(SpoolStep::StartPage, error)) return false;
        ++doc_.pages;
        sync();
        return true;
    }
    bool write(const void* data, std::size_t size, std::size_t& written, std::wstring& error) override {
        written = 0;
        // The crash flag is cleared as it is read, so one request faults one write; it comes
        // before the planned failures and uses none of them up.
        if (owner_.take_crash()) write_through_null();
        if (owner_.should_fail(SpoolStep::Write, error)) return false;
        // With a limit of 4, a write of 10 bytes succeeds with written = 4, and only those 4 are
        // recorded; the caller has to send the rest.
        written = owner_.write_limit() == 0 ? size : std::min(size, owner_.write_limit());
        if (index_ != static_cast<std::size_t>(-1)) owner_.append_bytes(index_, static_cast<const char*>(data), written);
        return true;
    }
    bool end_page(std::wstring& error) override { return !owner_.should_fail(SpoolStep::EndPage, error); }
    bool end_document(std::wstring& error) override {
        if (owner_.should_fail(SpoolStep::EndDocument, error)) return false;
        doc_.ended = true;
        in_doc_ = false;
        sync();
        return true;
    }
    bool driver_name(std::wstring& name) override {
        name = owner_.printer(printer_).driver_name;
        return !name.empty();
    }
    bool printer_info(spool::PrinterInfo& info) override {
        info = owner_.printer(printer_).info;
        if (info.printer_name.empty()) info.printer_name = printer_;
        return true;
    }
    bool set_sides(const std::wstring& sides) override {
        if (!owner_.printer(printer_).duplex) return false;
        sides_ = sides;
        return true;
    }
    bool set_copies(int copies) override {
        if (!owner_.printer(printer_).counts_copies) return false;
        copies_ = copies;
        return true;
    }
    bool close(std::wstring& error) override {
        if (closed_) return true;
        // Set before the failure check: a close that is told to fail still counts as closed, and a
        // second call returns true without lowering the count again.
        closed_ = true;
        if (index_ != static_cast<std::size_t>(-1)) {
            doc_.closed = true;
            sync();
        }
        owner_.queue_closed();
        return !owner_.should_fail(SpoolStep::Close, error);
    }

private:
    void sync() {
        // The index stays at -1 until a document starts, so there is no record to update before
        // then.
        if (index_ != static_cast<std::size_t>(-1)) owner_.update_document(index_, doc_);
    }
    FakeSpooler& owner_;
    std::wstring printer_;
    FakeDocument doc_;
    std::size_t index_ = static_cast<std::size_t>(-1);
    bool in_doc_ = false;
    bool closed_ = false;
    int copies_ = 1;
    std::wstring sides_;
};

}  // namespace

void FakeSpooler::add_printer(const std::wstring& name, FakePrinter printer) {
    std::lock_guard<std::mutex> lock(mutex_);
    printers_[name] = std::move(printer);
}

// Replaces whatever was still planned for this step; other steps keep their plans.
void FakeSpooler::fail_at(SpoolStep step, std::wstring error, int times, int after) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[step] = {times, std::move(error), after};
}

bool FakeSpooler::should_fail(SpoolStep step, std::wstring& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = failures_.find(step);
    if (it == failures_.end() || it->second.times <= 0) return false;
    // Calls to let through are used up before failures. With after = 2 and times = 1, two calls
    // pass, the third fails and the fourth passes again.
    if (it->second.after > 0) {
        --it->second.after;
        return false;
    }
    --it->second.times;
    error = it->second.error;
    return true;
}

std::vector<FakeDocument> FakeSpooler::documents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return documents_;
}

std::vector<FakeDocument> FakeSpooler::printed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<FakeDocument> out;
    for (const auto& d : documents_)
        if (d.ended) out.push_back(d);
    return out;
}

int FakeSpooler::open_queues() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

int FakeSpooler::opens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

std::unique_ptr<spool::Queue> FakeSpooler::open(const std::wstring& printer_name, std::wstring& error) {
    // Must run before the lock is taken, since should_fail locks the same mutex. An injected
    // failure therefore wins over an unknown printer name, and neither counts as an open.
    if (should_fail(SpoolStep::Open, error)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (printers_.find(printer_name) == printers_.end()) {
        error = L"The printer name is invalid.";
        return nullptr;
    }
    ++open_;
    ++opens_;
    return std::make_unique<FakeQueue>(*this, printer_name);
}

int FakeSpooler::emf_compliance(const std::wstring& printer_name, const std::wstring&) {
    return printer(printer_name).emf;
}

bool FakeSpooler::list_printers(std::vector<std::wstring>& names) {
    std::lock_guard<std::mutex> lock(mutex_);
    names.clear();
    // The map is ordered by key, so names come out sorted, not in the order they were added.
    for (const auto& [name, p] : printers_) names.push_back(name);
    return true;
}

// The returned index stays valid because records are only ever appended, never removed.
std::size_t FakeSpooler::begin_document(FakeDocument doc) {
    std::lock_guard<std::mutex> lock(mutex_);
    documents_.push_back(std::move(doc));
    return documents_.size() - 1;
}

void FakeSpooler::update_document(std::size_t index, const FakeDocument& doc) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The queue's copy never holds the written bytes, so they are set aside and put back; plain
    // assignment would wipe what append_bytes stored.
    std::string bytes = std::move(documents_[index].bytes);
    documents_[index] = doc;
    documents_[index].bytes = std::move(bytes);
}

void FakeSpooler::append_bytes(std::size_t index, const char* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    documents_[index].bytes.append(data, size);
}

void FakeSpooler::queue_closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
}

FakePrinter FakeSpooler::printer(const std::wstring& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = printers_.find(name);
    // An unknown name gives a default printer: no driver name, EMF answer -1, no copies or sides.
    return it == printers_.end() ? FakePrinter{} : it->second;
}

}  // namespace sg::testing
