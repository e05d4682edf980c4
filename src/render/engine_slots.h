// The outside engines running at once. Each one takes a processor and up to its memory
// limit for as long as its time-out, so their number is bounded, and one printer may hold
// only part of them: a stream of hostile jobs to one printer leaves room for the others.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace sg {

class EngineSlots;

// A running engine's place; given back when released or destroyed.
class EngineSlot {
public:
    EngineSlot() = default;
    ~EngineSlot() { release(); }
    EngineSlot(const EngineSlot&) = delete;
    EngineSlot& operator=(const EngineSlot&) = delete;
    bool held() const { return slots_ != nullptr; }
    void release();

private:
    friend class EngineSlots;
    EngineSlots* slots_ = nullptr;
    std::wstring printer_;
};

class EngineSlots {
public:
    struct WaitInfo {
        unsigned running = 0;
        unsigned total = 0;
        unsigned for_printer = 0;  // running for the waiting job's printer
        unsigned per_printer = 0;
    };

    EngineSlots(unsigned total, unsigned per_printer);
    // default_engine_slot_count(), a printer all but one of them.
    EngineSlots();
    EngineSlots(const EngineSlots&) = delete;
    EngineSlots& operator=(const EngineSlots&) = delete;

    // Takes a place for a job of `printer` once one is free and the printer is below its
    // share; earlier jobs that could run go first. Waits until `stopping` answers true
    // (asked every 100 ms; false, `out` stays empty). `on_wait` is called once before waiting.
    bool acquire(const std::wstring& printer, EngineSlot& out, const std::function<bool()>& stopping = {},
                 const std::function<void(const WaitInfo&)>& on_wait = {});

    unsigned total() const { return total_; }
    unsigned per_printer() const { return per_printer_; }
    unsigned running() const;

private:
    friend class EngineSlot;
    struct Waiter {
        std::uint64_t ticket;
        std::wstring printer;
    };
    bool fits(const std::wstring& printer) const;
    void give_back(const std::wstring& printer);

    const unsigned total_;
    const unsigned per_printer_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    unsigned running_ = 0;
    std::map<std::wstring, unsigned> by_printer_;
    std::deque<Waiter> waiting_;
    std::uint64_t next_ticket_ = 0;
};

// Half the processors, at least two; a printer may use all but one of them.
unsigned default_engine_slot_count();

}  // namespace sg
