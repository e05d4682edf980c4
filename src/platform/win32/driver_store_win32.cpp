/*
 * Looks up an installed printer driver's files through the print spooler, and its INF path through
 * the registry. The spooler lookup opens the printer, asks for the buffer size, fetches the
 * level-6 record and copies its strings out. The store holds no data, so each call asks the system
 * afresh, and one shared instance serves all callers.
 */
#include "platform/driver_store.h"

#include <vector>

#include "platform/win32/win_util.h"
#include <winspool.h>

namespace sg::drivers {
namespace {

std::wstring text_of(const wchar_t* s) { return s != nullptr ? std::wstring(s) : std::wstring(); }

// Owns one printer handle and closes it on every return path; copying is deleted because two
// owners would close the same handle twice.
class PrinterHandle {
public:
    explicit PrinterHandle(const std::wstring& name) {
        if (!::OpenPrinterW(const_cast<wchar_t*>(name.c_str()), &h_, nullptr)) h_ = nullptr;
    }
    ~PrinterHandle() {
        if (h_ != nullptr) ::ClosePrinter(h_);
    }
    PrinterHandle(const PrinterHandle&) = delete;
    PrinterHandle& operator=(const PrinterHandle&) = delete;
    HANDLE get() const { return h_; }

private:
    HANDLE h_ = nullptr;
};

class WindowsDriverStore : public DriverStore {
public:
    bool available() const override { return true; }

    bool printer_driver(const std::wstring& printer_name, DriverFiles& files, std::wstring& error) override {
        files = DriverFiles{};
        PrinterHandle printer(printer_name);
        if (printer.get() == nullptr) {
            error = L"OpenPrinter failed while reading driver details.";
            return false;
        }
        // This first call has no buffer and is expected to fail; only the size it leaves in
        // `needed` counts.
        DWORD needed = 0;
        ::GetPrinterDriverW(printer.get(), nullptr, 6, nullptr, 0, &needed);
        if (needed == 0) {
            error = L"GetPrinterDriver could not report the required buffer size.";
            return false;
        }
        std::vector<BYTE> buf(needed);
        if (!::GetPrinterDriverW(printer.get(), nullptr, 6, buf.data(), needed, &needed)) {
            error = L"GetPrinterDriver failed.";
            return false;
        }
        // The record's string pointers point into `buf`, so each text is copied before the buffer
        // goes.
        const auto* info = reinterpret_cast<const DRIVER_INFO_6W*>(buf.data());
        files.driver_name = text_of(info->pName);
        files.environment = text_of(info->pEnvironment);
        files.driver_path = text_of(info->pDriverPath);
        files.data_file = text_of(info->pDataFile);
        files.config_file = text_of(info->pConfigFile);
        files.help_file = text_of(info->pHelpFile);
        // A list of zero-terminated strings ending with an empty one.
        for (const wchar_t* p = info->pDependentFiles; p != nullptr && *p != L'\0'; p += wcslen(p) + 1)
            files.dependent_files.emplace_back(p);
        return true;
    }

    // False when the key or value is missing or is not a string; `value` is then left untouched.
    bool registry_inf_path(const std::wstring& environment, const std::wstring& version,
                           const std::wstring& driver_name, std::wstring& value) override {
        const std::wstring key = L"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\" + environment +
                                 L"\\Drivers\\" + version + L"\\" + driver_name;
        HKEY h = nullptr;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return false;
        DWORD type = 0, size = 0;
        bool ok = ::RegQueryValueExW(h, L"InfPath", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
                  (type == REG_SZ || type == REG_EXPAND_SZ);
        if (ok) {
            // `size` is in bytes, and registry text may lack its terminating NUL. A size of 20
            // gives 11 zeroed elements, of which the read can fill 10, so the last one still ends
            // the text.
            std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
            ok = ::RegQueryValueExW(h, L"InfPath", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) ==
                 ERROR_SUCCESS;
            if (ok) value = buf.data();
        }
        ::RegCloseKey(h);
        return ok;
    }

    std::wstring windows_folder() const override {
        wchar_t buf[MAX_PATH + 1] = {0};
        const DWORD n = ::GetEnvironmentVariableW(L"WINDIR", buf, MAX_PATH);
        // Zero means unset or empty, and a result above MAX_PATH is the size needed for a longer
        // value; both fall back to the fixed folder.
        if (n == 0 || n > MAX_PATH) return L"C:\\Windows";
        return buf;
    }
};

}  // namespace

DriverStore& system_driver_store() {
    static WindowsDriverStore store;
    return store;
}

}  // namespace sg::drivers
