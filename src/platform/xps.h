// Printing one XPS or OpenXPS package through the system's XPS print interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sg {

// Streams `package` into an XPS print job called `job_name` on `printer_name` and blocks
// until the spooler reports the job finished. On failure `error` receives one text, and a
// job that had been created is cancelled so nothing half-written stays in the queue.
bool print_xps_document(const std::wstring& printer_name, const std::wstring& job_name,
                        std::string_view package, std::wstring& error);

namespace xps {

inline constexpr std::size_t kWriteChunk = 1048576;
inline constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;
inline constexpr std::uint32_t kCancelWaitMs = 30000;
// Completion codes of the job status: 0 in progress, 1 completed, 2 cancelled, 3 failed.
inline constexpr int kJobCompleted = 1;

// An HRESULT as the unsigned decimal number of its 32 bits.
inline std::wstring hresult_text(std::uint32_t hr) { return std::to_wstring(hr); }
inline bool hresult_ok(std::uint32_t hr) { return (hr & 0x80000000u) == 0; }

// One started print job: its document stream and its job object. The system
// implementation wraps the XPS print interface; tests drive the steps with fakes.
class JobSession {
public:
    virtual ~JobSession() = default;
    // One stream write; returns its HRESULT, `written` receives the count it reported.
    virtual std::uint32_t write(const void* data, std::uint32_t size, std::uint32_t& written) = 0;
    // Closes and releases the document stream; returns the HRESULT of the close.
    virtual std::uint32_t close_stream() = 0;
    // True when the completion event was signalled within `timeout_ms`; false when the
    // wait failed or timed out.
    virtual bool wait_for_completion(std::uint32_t timeout_ms) = 0;
    // Returns the HRESULT of the status query; `completion` receives the completion code.
    virtual std::uint32_t read_completion(int& completion) = 0;
    virtual void cancel() = 0;
};

// Writes the whole package from its start in chunks of at most kWriteChunk bytes. A chunk
// counts only when the write succeeds and reports the full chunk; the first one that does
// not stops the writing.
inline bool write_package(JobSession& job, std::string_view package, std::wstring& error) {
    std::size_t offset = 0;
    while (offset < package.size()) {
        const std::size_t left = package.size() - offset;
        const auto chunk = static_cast<std::uint32_t>(left < kWriteChunk ? left : kWriteChunk);
        std::uint32_t written = 0;
        const std::uint32_t hr = job.write(package.data() + offset, chunk, written);
        if (!hresult_ok(hr) || written != chunk) {
            error = L"XPS stream write failed: HRESULT=" + hresult_text(hr);
            return false;
        }
        offset += chunk;
    }
    return true;
}

// Everything after the job was started: write, close the stream (also after a failed
// write), wait for completion and check it. A failed job is cancelled and given
// `cancel_wait_ms` to finish.
inline bool complete_job(JobSession& job, std::string_view package, std::wstring& error,
                         std::uint32_t cancel_wait_ms = kCancelWaitMs) {
    bool ok = write_package(job, package, error);
    const std::uint32_t close_hr = job.close_stream();
    if (!hresult_ok(close_hr)) {
        error = L"XPS stream close failed: HRESULT=" + hresult_text(close_hr);
        ok = false;
    }
    if (ok) {
        if (!job.wait_for_completion(kWaitForever)) {
            error = L"Waiting for XPS print completion failed.";
            ok = false;
        } else {
            int completion = 0;
            if (!hresult_ok(job.read_completion(completion))) completion = 0;
            if (completion != kJobCompleted) {
                error = L"XPS job did not complete successfully (completion=" + std::to_wstring(completion) +
                        L").";
                ok = false;
            }
        }
    }
    if (!ok) {
        job.cancel();
        job.wait_for_completion(cancel_wait_ms);
    }
    return ok;
}

}  // namespace xps
}  // namespace sg
