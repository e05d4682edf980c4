/*
 * Limits how many engines run at once, in total and per printer, by queueing callers in ticket
 * order. acquire joins the queue, waits until its ticket is the first that fits, then raises the
 * counters and binds the EngineSlot; releasing or destroying that slot leads to give_back, which
 * lowers them and wakes the waiters. The counters and the queue are guarded by mutex_, and a held
 * slot must not outlive the EngineSlots it points to.
 */
#include "render/engine_slots.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace sg {

void EngineSlot::release() {
    if (slots_ == nullptr) return;
    slots_->give_back(printer_);
    slots_ = nullptr;
    printer_.clear();
}

// Both limits are at least 1, so a lone job can run: (0, 5) becomes 1 and 1.
EngineSlots::EngineSlots(unsigned total, unsigned per_printer)
    : total_(std::max(total, 1u)), per_printer_(std::clamp(per_printer, 1u, std::max(total, 1u))) {}

EngineSlots::EngineSlots() : EngineSlots(default_engine_slot_count(), default_engine_slot_count() - 1) {}

unsigned EngineSlots::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

// The caller must hold mutex_.
bool EngineSlots::fits(const std::wstring& printer) const {
    if (running_ >= total_) return false;
    const auto it = by_printer_.find(printer);
    return it == by_printer_.end() || it->second < per_printer_;
}

bool EngineSlots::acquire(const std::wstring& printer, EngineSlot& out, const std::function<bool()>& stopping,
                          const std::function<void(const WaitInfo&)>& on_wait) {
    // Done before locking, because release takes the same mutex when `out` already holds a place
    // here.
    out.release();
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back({ticket, printer});
    // First among the waiters that could run now: a job held back by its printer's share does
    // not hold back the jobs of other printers.
    auto my_turn = [&] {
        if (!fits(printer)) return false;
        for (const Waiter& w : waiting_) {
            if (w.ticket == ticket) return true;
            if (fits(w.printer)) return false;
        }
        return true;
    };
    bool told = false;
    while (!my_turn()) {
        // `stopping` runs with the mutex held, so it must not call running() or release a slot of
        // this object.
        if (stopping && stopping()) {
            waiting_.erase(
                std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiter& w) { return w.ticket == ticket; }));
            // The waiter that leaves may have been the one holding back those behind it.
            cv_.notify_all();
            return false;
        }
        if (!told && on_wait) {
            told = true;
            const auto it = by_printer_.find(printer);
            const WaitInfo info{running_, total_, it == by_printer_.end() ? 0u : it->second, per_printer_};
            lock.unlock();
            on_wait(info);
            lock.lock();
            // The counts may have changed while unlocked, so the turn is tested again before any
            // sleep.
            continue;
        }
        cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    waiting_.erase(std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiter& w) { return w.ticket == ticket; }));
    ++running_;
    ++by_printer_[printer];
    out.slots_ = this;
    out.printer_ = printer;
    cv_.notify_all();  // another waiter of another printer may fit as well
    return true;
}

void EngineSlots::give_back(const std::wstring& printer) {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    const auto it = by_printer_.find(printer);
    if (it != by_printer_.end() && --it->second == 0) by_printer_.erase(it);
    cv_.notify_all();
}

unsigned default_engine_slot_count() {
    return std::max(2u, std::thread::hardware_concurrency() / 2);
}

}  // namespace sg
