#include "platform/xps.h"

#include <cstring>

#include "platform/error.h"
#include "platform/win32/win_util.h"

#include <objbase.h>
#include <xpsprint.h>

namespace sg {
namespace {

using StartXpsPrintJobFn = decltype(&::StartXpsPrintJob);

// xpsprint.dll is optional (absent before Windows 7 and on trimmed systems), so it is
// loaded at run time, once, from the system folder, and kept for the process's life.
struct XpsApi {
    StartXpsPrintJobFn start = nullptr;
    HRESULT unavailable = S_OK;  // why `start` is null
};

// Wine marks the DOS stub of its built-in DLLs with this text. Its xpsprint.dll exports
// StartXpsPrintJob only as a stub that aborts the whole process when called.
bool is_wine_builtin(HMODULE module) {
    static const char kMarker[] = "Wine builtin DLL";
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0x40 + static_cast<LONG>(sizeof(kMarker) - 1))
        return false;
    return std::memcmp(reinterpret_cast<const char*>(module) + 0x40, kMarker, sizeof(kMarker) - 1) == 0;
}

XpsApi load_xps_api() {
    XpsApi api;
    wchar_t folder[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        api.unavailable = HRESULT_FROM_WIN32(::GetLastError());
        return api;
    }
    const std::wstring path = std::wstring(folder, n) + L"\\xpsprint.dll";
    HMODULE module = ::LoadLibraryW(path.c_str());
    if (module == nullptr) {
        api.unavailable = HRESULT_FROM_WIN32(::GetLastError());
        return api;
    }
    if (is_wine_builtin(module)) {
        api.unavailable = E_NOTIMPL;
        return api;
    }
    api.start = reinterpret_cast<StartXpsPrintJobFn>(
        reinterpret_cast<void*>(::GetProcAddress(module, "StartXpsPrintJob")));
    if (api.start == nullptr) api.unavailable = HRESULT_FROM_WIN32(::GetLastError());
    return api;
}

const XpsApi& xps_api() {
    static const XpsApi api = load_xps_api();
    return api;
}

std::uint32_t hr_bits(HRESULT hr) { return static_cast<std::uint32_t>(hr); }

// COM membership of the calling thread for one call. Joining the multithreaded
// apartment is skipped when the thread already is single-threaded; every successful
// join (S_OK or S_FALSE) is balanced, and nothing else is undone.
class ComScope {
public:
    ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) ::CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
    HRESULT result() const { return hr_; }

private:
    HRESULT hr_;
};

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T** out() {
        reset();
        return &p_;
    }
    void reset() {
        if (p_ != nullptr) p_->Release();
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

class XpsJobSession final : public xps::JobSession {
public:
    explicit XpsJobSession(HANDLE completion_event) : event_(completion_event) {}

    ComPtr<IXpsPrintJob> job;
    ComPtr<IXpsPrintJobStream> stream;

    std::uint32_t write(const void* data, std::uint32_t size, std::uint32_t& written) override {
        ULONG count = 0;
        const HRESULT hr = stream->Write(data, size, &count);
        written = count;
        return hr_bits(hr);
    }
    std::uint32_t close_stream() override {
        const HRESULT hr = stream->Close();
        stream.reset();
        return hr_bits(hr);
    }
    bool wait_for_completion(std::uint32_t timeout_ms) override {
        return ::WaitForSingleObject(event_, timeout_ms) == WAIT_OBJECT_0;
    }
    std::uint32_t read_completion(int& completion) override {
        XPS_JOB_STATUS status{};
        const HRESULT hr = job->GetJobStatus(&status);
        completion = static_cast<int>(status.completion);
        return hr_bits(hr);
    }
    void cancel() override { job->Cancel(); }

private:
    HANDLE event_;
};

}  // namespace

bool print_xps_document(const std::wstring& printer_name, const std::wstring& job_name, std::string_view package,
                        std::wstring& error) {
    // Declaration order is release order in reverse: job and stream, then the event,
    // then the thread's COM membership.
    ComScope com;
    if (!com.usable()) {
        error = L"CoInitializeEx failed: " + xps::hresult_text(hr_bits(com.result()));
        return false;
    }
    UniqueHandle completion_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!completion_event) {
        error = L"CreateEvent failed: " + windows_error_text();
        return false;
    }

    XpsJobSession session(completion_event.get());
    const XpsApi& api = xps_api();
    HRESULT hr = api.unavailable;
    if (api.start != nullptr) {
        hr = api.start(printer_name.c_str(), job_name.c_str(), nullptr, nullptr, completion_event.get(), nullptr, 0,
                       session.job.out(), session.stream.out(), nullptr);
        if (SUCCEEDED(hr) && (session.job.get() == nullptr || session.stream.get() == nullptr)) hr = E_POINTER;
    }
    if (FAILED(hr)) {
        error = L"StartXpsPrintJob failed: HRESULT=" + xps::hresult_text(hr_bits(hr));
        if (session.job.get() != nullptr) {
            session.cancel();
            session.wait_for_completion(xps::kCancelWaitMs);
        }
        return false;
    }
    return xps::complete_job(session, package, error);
}

}  // namespace sg
