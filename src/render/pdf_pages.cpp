#include "render/pdf_pages.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/crash_guard.h"

namespace sg {

int pdf_render_workers(const pdf_engine::Document& doc, const std::vector<PdfPageSize>& sizes,
                       std::uint64_t in_flight_bytes) {
    std::uint64_t largest = 1;
    for (const PdfPageSize& s : sizes)
        largest = std::max(largest, static_cast<std::uint64_t>(s.width) * static_cast<std::uint64_t>(s.height) * 4);
    const std::uint64_t by_memory = std::max<std::uint64_t>(1, in_flight_bytes / largest);
    const std::uint64_t n = std::min<std::uint64_t>({static_cast<std::uint64_t>(std::max(1, doc.parallel_renders())),
                                                     static_cast<std::uint64_t>(std::max<std::size_t>(1, sizes.size())),
                                                     by_memory});
    return static_cast<int>(n);
}

namespace {

std::chrono::steady_clock::time_point page_deadline(const PdfPagesLimits& limits) {
    const auto now = std::chrono::steady_clock::now();
    if (limits.page_time >= limits.job_deadline - now) return limits.job_deadline;
    return now + limits.page_time;
}

// The pages of one document shared out among the threads that render them, and handed on in
// document order by the thread that asked for them. Pages are started in document order and
// at most `window` past the next one to hand on, so a slow taker holds few pages. After a
// failure at page f no page past f is started and none is handed on, but every page before f
// still is rendered, since one of them failing would have stopped a page-by-page run first.
class PageRun {
public:
    PageRun(double dpi, const std::vector<PdfPageSize>& sizes, int window, const PdfPagesLimits& limits,
            const RasterPrepare& prepare)
        : dpi_(dpi),
          sizes_(sizes),
          limits_(limits),
          prepare_(prepare),
          count_(static_cast<int>(sizes.size())),
          window_(std::max(1, window)),
          first_failed_(count_) {}

    // Renders pages through `handle` until none is left to start (`one`: at most one page,
    // without waiting); false when the library faulted on it, after which the handle is not
    // used again.
    bool work(const pdf_engine::Document& handle, bool one = false) {
        std::string buffer;  // memory of a page done with, for the next one
        for (;;) {
            int i = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!one) cv_.wait(lock, [&] { return finished_locked() || next_ < handed_ + window_; });
                if (finished_locked() || next_ >= handed_ + window_) return true;
                i = next_++;
                if (buffer.capacity() == 0 && !spare_.empty()) {
                    buffer = std::move(spare_.back());  // its memory is already the process's
                    spare_.pop_back();
                }
            }
            if (!render_page(handle, i, buffer)) return false;
            if (one) return true;
        }
    }

    // The next page in document order, waiting for it; false once a page failed or nothing is left.
    bool take(PdfRasterPage& page) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return first_failed_ < count_ || handed_ >= count_ || ready_.count(handed_) > 0; });
        if (first_failed_ < count_ || handed_ >= count_) return false;
        auto it = ready_.find(handed_);
        page = std::move(it->second);
        ready_.erase(it);
        return true;
    }

    // The page taken last is done with: its buffer serves a later page, and one more may start.
    void taken(PdfRasterPage& page) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (page.pixels.capacity() > 0 && spare_.size() < static_cast<std::size_t>(window_))
            spare_.push_back(std::move(page.pixels));
        page = PdfRasterPage{};
        ++handed_;
        cv_.notify_all();
    }

    // Nothing more is started: the taker gave up.
    void cancel() {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        cv_.notify_all();
    }

    int count() const { return count_; }
    int first_failed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_failed_;
    }
    const PdfPagesFailure& first_failure() const { return first_; }
    void rethrow_failure() const {
        if (failure_exception_) std::rethrow_exception(failure_exception_);
    }

private:
    bool finished_locked() const { return cancelled_ || next_ >= count_ || next_ > first_failed_; }

    // False when the library faulted on `handle`.
    // `buffer`: memory for the page's pixels when they are copied out.
    bool render_page(const pdf_engine::Document& handle, int i, std::string& buffer) {
        using pdf_engine::PageOutcome;
        PageOutcome outcome = PageOutcome::Failed;
        std::exception_ptr thrown;
        pdf_engine::PageLimits page_limits;
        page_limits.deadline = page_deadline(limits_);
        page_limits.max_state_depth = limits_.max_state_depth;
        page_limits.stopping = limits_.stopping;
        std::uint32_t code = 0;
        const PdfPageSize& size = sizes_[i];
        PdfRasterPage page;
        if (!prepare_) page.pixels = std::move(buffer);
        // A fault inside the library would otherwise end the process. The body catches
        // every exception itself: none may cross the guard.
        const double dpi = size.dpi > 0 ? size.dpi : dpi_;
        const int index = size.page >= 0 ? size.page : i;
        // Prepared where the library drew it, the page is never copied; the pixels are copied
        // out only when the preparation made nothing of them.
        const auto prepare = [&](const char* pixels, std::size_t stride) {
            if (prepare_(pixels, stride, size.width, size.height, page.prepared)) return;
            page.prepared.clear();
            const std::size_t row = static_cast<std::size_t>(size.width) * 4;
            page.pixels.resize(row * static_cast<std::size_t>(size.height));
            for (int y = 0; y < size.height; ++y)
                std::memcpy(page.pixels.data() + row * static_cast<std::size_t>(y),
                            pixels + stride * static_cast<std::size_t>(y), row);
        };
        const bool returned = run_crash_guarded(
            [&] {
                try {
                    outcome = prepare_ ? handle.render_in_place(index, dpi, size.width, size.height, page_limits, prepare)
                                       : handle.render(index, dpi, size.width, size.height, page.pixels, page_limits);
                } catch (...) {
                    thrown = std::current_exception();
                }
            },
            code);
        std::lock_guard<std::mutex> lock(mutex_);
        if (returned && !thrown && outcome == PageOutcome::Rendered) {
            page.width = size.width;
            page.height = size.height;
            ready_.emplace(i, std::move(page));
        } else if (i < first_failed_) {
            first_failed_ = i;
            failure_exception_ = returned ? thrown : nullptr;
            first_.outcome = returned ? outcome : PageOutcome::Failed;
            first_.faulted = !returned;
            first_.fault_code = code;
            ready_.clear();  // none of them is handed on now
        }
        cv_.notify_all();
        return returned;
    }

    const double dpi_;
    const std::vector<PdfPageSize>& sizes_;
    const PdfPagesLimits& limits_;
    const RasterPrepare& prepare_;
    const int count_;
    const int window_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int next_ = 0;    // the next page to start
    int handed_ = 0;  // pages handed on and done with
    bool cancelled_ = false;
    int first_failed_;
    std::map<int, PdfRasterPage> ready_;    // rendered, not yet handed on
    std::vector<std::string> spare_;        // buffers of pages done with
    std::exception_ptr failure_exception_;  // of the page at first_failed_, if it threw
    PdfPagesFailure first_;                 // of the page at first_failed_
};

// Up to `threads` threads, the first rendering through `doc` itself, the others each through a
// handle of its own. Each thread lets its handle go (with its page-sized bitmap) as soon as no
// page is left to start, while the last pages are still being rendered elsewhere. A handle the
// library faulted on is abandoned, not destroyed: its destructor could fault again, outside any
// guard. `doc_usable` turns false when `doc` faulted.
std::vector<std::thread> start_page_threads(PageRun& run, const pdf_engine::Document& doc, int threads,
                                            bool& doc_usable) {
    std::vector<std::thread> started;
    try {
        started.emplace_back([&run, &doc, &doc_usable] { doc_usable = run.work(doc); });
    } catch (const std::system_error&) {
        return started;  // none: the caller renders the pages itself
    }
    std::vector<std::unique_ptr<pdf_engine::Document>> handles;
    for (int k = 1; k < threads; ++k) {
        std::unique_ptr<pdf_engine::Document> handle = doc.open_another();
        if (!handle) break;
        handles.push_back(std::move(handle));
    }
    for (auto& handle : handles) {
        try {
            started.emplace_back(
                [&run](std::unique_ptr<pdf_engine::Document> own) {
                    if (!run.work(*own)) (void)own.release();
                },
                std::move(handle));
        } catch (const std::system_error&) {
            break;  // no more threads: the ones running share the pages
        }
    }
    return started;
}

}  // namespace

int stream_pdf_pages(const pdf_engine::Document& doc, double dpi, const std::vector<PdfPageSize>& sizes, int workers,
                     int window, const std::function<bool(int, PdfRasterPage&)>& deliver, const PdfPagesLimits& limits,
                     PdfPagesFailure* failure, const RasterPrepare& prepare) {
    PageRun run(dpi, sizes, std::max(window, workers), limits, prepare);
    bool doc_usable = true;
    std::vector<std::thread> threads = start_page_threads(run, doc, std::min(workers, run.count()), doc_usable);
    struct Join {
        PageRun& run;
        std::vector<std::thread>& threads;
        ~Join() {
            run.cancel();
            for (std::thread& t : threads)
                if (t.joinable()) t.join();
        }
    } join{run, threads};
    // No thread could start: each page is rendered here before it is handed on.
    const bool here = threads.empty();
    bool refused = false;
    PdfRasterPage page;
    for (int i = 0; !refused; ++i) {
        if (here && doc_usable) doc_usable = run.work(doc, true);
        if (!run.take(page)) break;
        refused = !deliver(i, page);
        if (refused) run.cancel();  // before the page is done with: nothing more starts
        run.taken(page);
    }
    for (std::thread& t : threads) t.join();
    threads.clear();

    const int failed = run.first_failed();
    if (failure) {
        *failure = run.first_failure();
        failure->doc_faulted = !doc_usable;
    }
    if (failed < run.count()) {
        run.rethrow_failure();
        return failed;
    }
    return refused ? kPdfPagesRefused : -1;
}

int render_pdf_pages(const pdf_engine::Document& doc, double dpi, const std::vector<PdfPageSize>& sizes, int workers,
                     std::vector<PdfRasterPage>& pages, const PdfPagesLimits& limits, PdfPagesFailure* failure) {
    pages.clear();
    pages.reserve(sizes.size());
    // Every page is kept, so the window is the whole document: no thread waits on another.
    int failed = -1;
    try {
        failed = stream_pdf_pages(
            doc, dpi, sizes, workers, static_cast<int>(sizes.size()),
            [&pages](int, PdfRasterPage& page) {
                pages.push_back(std::move(page));
                return true;
            },
            limits, failure);
    } catch (...) {
        pages.clear();
        throw;
    }
    if (failed != -1) pages.clear();
    return failed;
}

}  // namespace sg
