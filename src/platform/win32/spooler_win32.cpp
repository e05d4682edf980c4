#include "platform/spooler.h"

#include <algorithm>
#include <vector>

#include "platform/error.h"
#include "platform/win32/win_util.h"

#include <winspool.h>

// The struct of that name, not windows.h's macro (see platform/spooler.h).
#undef DeviceCapabilities

namespace sg::spool {
namespace {

// The printer's level-2 information in `buf`; null when the spooler gives none.
const PRINTER_INFO_2W* printer_info_2(HANDLE h, std::vector<BYTE>& buf) {
    DWORD needed = 0;
    ::GetPrinterW(h, 2, nullptr, 0, &needed);
    if (needed == 0) return nullptr;
    buf.resize(needed);
    if (!::GetPrinterW(h, 2, buf.data(), needed, &needed)) return nullptr;
    return reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
}

class WinQueue : public Queue {
public:
    explicit WinQueue(HANDLE h) : h_(h) {}
    ~WinQueue() override {
        std::wstring ignored;
        close(ignored);
    }
    bool start_document(const std::wstring& name, const std::wstring& type, std::wstring& error) override {
        DOC_INFO_1W info{};
        std::wstring n = name, t = type;
        info.pDocName = n.data();
        info.pOutputFile = nullptr;
        info.pDatatype = t.data();
        if (::StartDocPrinterW(h_, 1, reinterpret_cast<LPBYTE>(&info)) == 0) {
            error = windows_error_text();
            return false;
        }
        in_doc_ = true;
        write_failed_ = false;
        return true;
    }
    bool start_page(std::wstring& error) override {
        if (!::StartPagePrinter(h_)) {
            error = windows_error_text();
            return false;
        }
        return true;
    }
    bool write(const void* data, std::size_t size, std::size_t& written, std::wstring& error) override {
        written = 0;
        DWORD done = 0;
        // One call for the whole job; the job limit keeps it far below 4 GiB.
        if (size > 0xFFFFFFFFu) {
            error = L"job too large for one write";
            return false;
        }
        const BOOL ok = ::WritePrinter(h_, const_cast<void*>(data), static_cast<DWORD>(size), &done);
        if (!ok) error = windows_error_text();
        written = done;
        if (!ok || done != size) {
            write_failed_ = true;
            write_error_ = ok ? std::wstring(L"incomplete write") : error;
        }
        return ok != 0;
    }
    bool end_page(std::wstring& error) override {
        if (!::EndPagePrinter(h_)) {
            error = windows_error_text();
            return false;
        }
        return true;
    }
    bool end_document(std::wstring& error) override {
        in_doc_ = false;
        // Ending a document whose bytes did not all reach the spooler would print a cut-off
        // job; it is cancelled instead, as the other spoolers drop theirs.
        if (write_failed_) {
            ::AbortPrinter(h_);
            error = L"The document was cancelled because writing it failed: " + write_error_;
            return false;
        }
        if (!::EndDocPrinter(h_)) {
            error = windows_error_text();
            return false;
        }
        return true;
    }
    bool driver_name(std::wstring& name) override {
        name.clear();
        DWORD needed = 0;
        ::GetPrinterDriverW(h_, nullptr, 6, nullptr, 0, &needed);
        if (needed == 0) return false;
        std::vector<BYTE> buf(needed);
        if (!::GetPrinterDriverW(h_, nullptr, 6, buf.data(), needed, &needed)) return false;
        const auto* info = reinterpret_cast<const DRIVER_INFO_6W*>(buf.data());
        if (info->pName == nullptr) return false;
        name = info->pName;
        return !name.empty();
    }
    bool printer_info(PrinterInfo& out) override {
        std::vector<BYTE> buf;
        const PRINTER_INFO_2W* info = printer_info_2(h_, buf);
        if (info == nullptr) return false;
        out.printer_name = info->pPrinterName ? info->pPrinterName : L"";
        out.driver_name = info->pDriverName ? info->pDriverName : L"";
        out.port_name = info->pPortName ? info->pPortName : L"";
        return true;
    }
    bool close(std::wstring& error) override {
        if (h_ == nullptr) return true;
        // A document still open here was abandoned half-written: cancel it, never print it.
        if (in_doc_) {
            ::AbortPrinter(h_);
            in_doc_ = false;
        }
        const BOOL ok = ::ClosePrinter(h_);
        h_ = nullptr;
        if (!ok) error = windows_error_text();
        return ok != 0;
    }

private:
    HANDLE h_;
    bool in_doc_ = false;
    bool write_failed_ = false;
    std::wstring write_error_;
};

class WinSpooler : public Spooler {
public:
    // Windows deletes an aborted document's spool file. Wine's AbortPrinter does nothing, and
    // its ClosePrinter ends and schedules whatever was written, so there a cut-off job would
    // print.
    bool cancels_unfinished_documents() const override {
        static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
        return !wine;
    }
    std::unique_ptr<Queue> open(const std::wstring& printer_name, std::wstring& error) override {
        HANDLE h = nullptr;
        std::wstring name = printer_name;
        if (!::OpenPrinterW(name.data(), &h, nullptr) || h == nullptr) {
            error = windows_error_text();
            return nullptr;
        }
        return std::make_unique<WinQueue>(h);
    }
    bool device_capabilities(const std::wstring& printer_name, DeviceCapabilities& caps,
                             std::wstring& error) override {
        caps = {};
        HANDLE h = nullptr;
        std::wstring name = printer_name;
        if (!::OpenPrinterW(name.data(), &h, nullptr) || h == nullptr) {
            error = windows_error_text();
            return false;
        }
        std::vector<BYTE> info_buf;
        const PRINTER_INFO_2W* info = printer_info_2(h, info_buf);
        const wchar_t* port = info != nullptr && info->pPortName != nullptr ? info->pPortName : nullptr;
        const auto ask = [&](WORD capability, void* out) {
            return ::DeviceCapabilitiesW(printer_name.c_str(), port, capability, static_cast<LPWSTR>(out), nullptr);
        };
        // The printer's default paper number: from its default device mode.
        short default_number = 0;
        if (info != nullptr && info->pDevMode != nullptr && (info->pDevMode->dmFields & DM_PAPERSIZE) != 0) {
            default_number = info->pDevMode->dmPaperSize;
        } else if (const LONG size = ::DocumentPropertiesW(nullptr, h, name.data(), nullptr, nullptr, 0); size > 0) {
            std::vector<BYTE> dm(static_cast<std::size_t>(size));
            auto* mode = reinterpret_cast<DEVMODEW*>(dm.data());
            if (::DocumentPropertiesW(nullptr, h, name.data(), mode, nullptr, DM_OUT_BUFFER) == IDOK &&
                (mode->dmFields & DM_PAPERSIZE) != 0)
                default_number = mode->dmPaperSize;
        }
        // A driver's lists are small; one claiming more is not believed.
        constexpr int kMaxPapers = 1000;
        const int papers = ask(DC_PAPERS, nullptr);
        if (papers > 0 && papers <= kMaxPapers && ask(DC_PAPERNAMES, nullptr) == papers &&
            ask(DC_PAPERSIZE, nullptr) == papers) {
            std::vector<WORD> numbers(static_cast<std::size_t>(papers));
            std::vector<wchar_t> names(static_cast<std::size_t>(papers) * 64);
            std::vector<POINT> sizes(static_cast<std::size_t>(papers));  // tenths of a millimetre
            if (ask(DC_PAPERS, numbers.data()) == papers && ask(DC_PAPERNAMES, names.data()) == papers &&
                ask(DC_PAPERSIZE, sizes.data()) == papers) {
                for (std::size_t i = 0; i < numbers.size(); ++i) {
                    const wchar_t* text = names.data() + i * 64;
                    std::size_t length = 0;
                    while (length < 64 && text[length] != L'\0') ++length;
                    if (length == 0 || sizes[i].x <= 0 || sizes[i].y <= 0) continue;
                    caps.papers.push_back({std::wstring(text, length), static_cast<int>(sizes[i].x) * 100,
                                           static_cast<int>(sizes[i].y) * 100});
                    if (numbers[i] == static_cast<WORD>(default_number) && caps.default_paper.empty())
                        caps.default_paper = caps.papers.back().name;
                }
            }
        }
        caps.duplex = ask(DC_DUPLEX, nullptr) == 1;
        caps.color = ask(DC_COLORDEVICE, nullptr) == 1;
        const int resolutions = ask(DC_ENUMRESOLUTIONS, nullptr);
        if (resolutions > 0 && resolutions <= kMaxPapers) {
            std::vector<LONG> pairs(static_cast<std::size_t>(resolutions) * 2);
            if (ask(DC_ENUMRESOLUTIONS, pairs.data()) == resolutions)
                for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
                    const int dpi = static_cast<int>(pairs[i]);
                    if (pairs[i] == pairs[i + 1] && dpi > 0 &&
                        std::find(caps.resolutions_dpi.begin(), caps.resolutions_dpi.end(), dpi) ==
                            caps.resolutions_dpi.end())
                        caps.resolutions_dpi.push_back(dpi);
                }
        }
        caps.max_copies = std::max(1, ask(DC_COPIES, nullptr));
        if (info != nullptr && info->pDriverName != nullptr) caps.make_and_model = info->pDriverName;
        ::ClosePrinter(h);
        return true;
    }
    int emf_compliance(const std::wstring& printer_name, const std::wstring& port_name) override {
        const int r = ::DeviceCapabilitiesW(printer_name.c_str(), port_name.empty() ? nullptr : port_name.c_str(),
                                            DC_EMF_COMPLIANT, nullptr, nullptr);
        return r == 1 ? 1 : (r == 0 ? 0 : -1);
    }
    bool list_printers(std::vector<std::wstring>& names) override {
        names.clear();
        DWORD needed = 0, count = 0;
        const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
        ::EnumPrintersW(flags, nullptr, 4, nullptr, 0, &needed, &count);
        if (needed == 0) return ::GetLastError() == ERROR_SUCCESS || ::GetLastError() == ERROR_INSUFFICIENT_BUFFER;
        std::vector<BYTE> buf(needed);
        if (!::EnumPrintersW(flags, nullptr, 4, buf.data(), needed, &needed, &count)) return false;
        const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buf.data());
        for (DWORD i = 0; i < count; ++i)
            if (info[i].pPrinterName) names.emplace_back(info[i].pPrinterName);
        return true;
    }
};

}  // namespace

// The argument is ignored: every call returns the same object, created on first use. It has no
// fields, so callers share no state through it.
Spooler& system_spooler(const std::wstring&) {
    static WinSpooler spooler;
    return spooler;
}

}  // namespace sg::spool
