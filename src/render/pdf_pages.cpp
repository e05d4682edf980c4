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

}  // namespace

int render_pdf_pages(const pdf_engine::Document& doc, double dpi, const std::vector<PdfPageSize>& sizes, int workers,
                     std::vector<PdfRasterPage>& pages, const PdfPagesLimits& limits, PdfPagesFailure* failure) {
    using pdf_engine::PageOutcome;
    const int count = static_cast<int>(sizes.size());
    pages.clear();
    pages.resize(sizes.size());

    // Pages are taken in document order. After a failure at page f no page past f is started,
    // but every page before f still is, since one of them failing would have stopped a
    // page-by-page run first.
    std::atomic<int> next{0};
    std::atomic<int> first_failed{count};
    std::mutex failure_mutex;
    std::exception_ptr failure_exception;  // of the page at first_failed, if it threw
    PdfPagesFailure first;                 // of the page at first_failed
    // Renders pages through `handle` until none is left; false when the library faulted on it,
    // after which the handle is not used again.
    auto work = [&](const pdf_engine::Document& handle) {
        for (;;) {
            const int i = next.fetch_add(1);
            if (i >= count || i > first_failed.load()) return true;
            PageOutcome outcome = PageOutcome::Failed;
            std::exception_ptr thrown;
            pdf_engine::PageLimits page_limits;
            page_limits.deadline = page_deadline(limits);
            page_limits.max_state_depth = limits.max_state_depth;
            page_limits.stopping = limits.stopping;
            std::uint32_t code = 0;
            // A fault inside the library would otherwise end the process. The body catches
            // every exception itself: none may cross the guard.
            const bool returned = run_crash_guarded(
                [&] {
                    try {
                        outcome = handle.render(i, sizes[i].dpi > 0 ? sizes[i].dpi : dpi, sizes[i].width,
                                                sizes[i].height, pages[i].pixels, page_limits);
                    } catch (...) {
                        thrown = std::current_exception();
                    }
                },
                code);
            if (returned && !thrown && outcome == PageOutcome::Rendered) {
                pages[i].width = sizes[i].width;
                pages[i].height = sizes[i].height;
                continue;
            }
            std::string().swap(pages[i].pixels);
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (i < first_failed.load()) {
                first_failed.store(i);
                failure_exception = returned ? thrown : nullptr;
                first.outcome = returned ? outcome : PageOutcome::Failed;
                first.faulted = !returned;
                first.fault_code = code;
            }
            if (!returned) return false;
        }
    };

    std::vector<std::unique_ptr<pdf_engine::Document>> handles;
    for (int k = 1; k < std::min(workers, count); ++k) {
        std::unique_ptr<pdf_engine::Document> handle = doc.open_another();
        if (!handle) break;
        handles.push_back(std::move(handle));
    }
    // Each thread owns its handle and lets it go (with its page-sized bitmap) as soon as no
    // page is left to start, while the last pages are still being rendered elsewhere. A handle
    // the library faulted on is abandoned, not destroyed: its destructor could fault again,
    // outside any guard.
    std::vector<std::thread> threads;
    for (auto& handle : handles) {
        try {
            threads.emplace_back(
                [&work](std::unique_ptr<pdf_engine::Document> own) {
                    if (!work(*own)) (void)own.release();
                },
                std::move(handle));
        } catch (const std::system_error&) {
            break;  // no more threads: the ones running and this one share the pages
        }
    }
    handles.clear();
    const bool doc_usable = work(doc);
    for (std::thread& t : threads) t.join();

    const int failed = first_failed.load();
    if (failure) {
        *failure = first;
        failure->doc_faulted = !doc_usable;
    }
    if (failed >= count) return -1;
    pages.clear();
    if (failure_exception) std::rethrow_exception(failure_exception);
    return failed;
}

}  // namespace sg
