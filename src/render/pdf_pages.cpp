#include "render/pdf_pages.h"

#include <algorithm>
#include <atomic>
#include <exception>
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

// The pages of one document shared out among the threads that render them. Pages are
// taken in document order. After a failure at page f no page past f is started, but
// every page before f still is, since one of them failing would have stopped a
// page-by-page run first.
class PageRun {
public:
    PageRun(double dpi, const std::vector<PdfPageSize>& sizes, std::vector<PdfRasterPage>& pages,
            const PdfPagesLimits& limits)
        : dpi_(dpi), sizes_(sizes), pages_(pages), limits_(limits), count_(static_cast<int>(sizes.size())),
          first_failed_(count_) {}

    // Renders pages through `handle` until none is left; false when the library faulted on it,
    // after which the handle is not used again.
    bool work(const pdf_engine::Document& handle) {
        for (;;) {
            const int i = next_.fetch_add(1);
            if (i >= count_ || i > first_failed_.load()) return true;
            if (!render_page(handle, i)) return false;
        }
    }

    int first_failed() const { return first_failed_.load(); }
    const PdfPagesFailure& first_failure() const { return first_; }
    void rethrow_failure() const {
        if (failure_exception_) std::rethrow_exception(failure_exception_);
    }

private:
    // False when the library faulted on `handle`.
    bool render_page(const pdf_engine::Document& handle, int i) {
        using pdf_engine::PageOutcome;
        PageOutcome outcome = PageOutcome::Failed;
        std::exception_ptr thrown;
        pdf_engine::PageLimits page_limits;
        page_limits.deadline = page_deadline(limits_);
        page_limits.max_state_depth = limits_.max_state_depth;
        page_limits.stopping = limits_.stopping;
        std::uint32_t code = 0;
        const PdfPageSize& size = sizes_[i];
        // A fault inside the library would otherwise end the process. The body catches
        // every exception itself: none may cross the guard.
        const bool returned = run_crash_guarded(
            [&] {
                try {
                    outcome = handle.render(i, size.dpi > 0 ? size.dpi : dpi_, size.width, size.height,
                                            pages_[i].pixels, page_limits);
                } catch (...) {
                    thrown = std::current_exception();
                }
            },
            code);
        if (returned && !thrown && outcome == PageOutcome::Rendered) {
            pages_[i].width = size.width;
            pages_[i].height = size.height;
            return true;
        }
        std::string().swap(pages_[i].pixels);
        std::lock_guard<std::mutex> lock(failure_mutex_);
        if (i < first_failed_.load()) {
            first_failed_.store(i);
            failure_exception_ = returned ? thrown : nullptr;
            first_.outcome = returned ? outcome : PageOutcome::Failed;
            first_.faulted = !returned;
            first_.fault_code = code;
        }
        return returned;
    }

    const double dpi_;
    const std::vector<PdfPageSize>& sizes_;
    std::vector<PdfRasterPage>& pages_;
    const PdfPagesLimits& limits_;
    const int count_;
    std::atomic<int> next_{0};
    std::atomic<int> first_failed_;
    std::mutex failure_mutex_;
    std::exception_ptr failure_exception_;  // of the page at first_failed_, if it threw
    PdfPagesFailure first_;                 // of the page at first_failed_
};

// Up to `threads` - 1 threads beside the caller's, each with a handle of its own. Each
// thread owns its handle and lets it go (with its page-sized bitmap) as soon as no page is
// left to start, while the last pages are still being rendered elsewhere. A handle the
// library faulted on is abandoned, not destroyed: its destructor could fault again,
// outside any guard.
std::vector<std::thread> start_page_threads(PageRun& run, const pdf_engine::Document& doc, int threads) {
    std::vector<std::unique_ptr<pdf_engine::Document>> handles;
    for (int k = 1; k < threads; ++k) {
        std::unique_ptr<pdf_engine::Document> handle = doc.open_another();
        if (!handle) break;
        handles.push_back(std::move(handle));
    }
    std::vector<std::thread> started;
    for (auto& handle : handles) {
        try {
            started.emplace_back(
                [&run](std::unique_ptr<pdf_engine::Document> own) {
                    if (!run.work(*own)) (void)own.release();
                },
                std::move(handle));
        } catch (const std::system_error&) {
            break;  // no more threads: the ones running and this one share the pages
        }
    }
    return started;
}

}  // namespace

int render_pdf_pages(const pdf_engine::Document& doc, double dpi, const std::vector<PdfPageSize>& sizes, int workers,
                     std::vector<PdfRasterPage>& pages, const PdfPagesLimits& limits, PdfPagesFailure* failure) {
    const int count = static_cast<int>(sizes.size());
    pages.clear();
    pages.resize(sizes.size());
    PageRun run(dpi, sizes, pages, limits);
    std::vector<std::thread> threads = start_page_threads(run, doc, std::min(workers, count));
    const bool doc_usable = run.work(doc);
    for (std::thread& t : threads) t.join();

    const int failed = run.first_failed();
    if (failure) {
        *failure = run.first_failure();
        failure->doc_faulted = !doc_usable;
    }
    if (failed >= count) return -1;
    pages.clear();
    run.rethrow_failure();
    return failed;
}

}  // namespace sg
