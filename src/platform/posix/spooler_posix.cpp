// The directory spooler: a printer is a folder under the spool root; a finished document
// is one file, renamed into place only when the document ends, so a reader never sees
// half a job. An optional "printer.txt" in the folder gives the driver facts:
//   driver=<driver name>   port=<port name>   emf=<1|0|-1>
#include "platform/spooler.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "common/paths.h"
#include "common/text.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/posix/posix_util.h"
#include "platform/posix/spooler_choice.h"

namespace sg::spool {
namespace {

constexpr std::uint32_t kInvalidPrinterName = 1801;

std::wstring spool_root() {
    if (auto v = env::get(L"SPOOLGATE_SPOOL_DIR"); v && !v->empty()) return *v;
    return path_join(program_folder(), L"spool");
}

// A queue name names one folder directly under the root, never a path.
bool usable_name(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." && name.find(L'/') == std::wstring::npos &&
           name.find(L'\0') == std::wstring::npos;
}

struct Facts {
    std::wstring driver, port;
    int emf = -1;
};

Facts read_facts(const std::wstring& folder) {
    Facts f;
    std::string bytes;
    if (!fs::read_file(path_join(folder, L"printer.txt"), bytes)) return f;
    const std::wstring text = utf8_to_wide(bytes);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        const std::wstring line = trim(text.substr(start, end - start));
        const auto eq = line.find(L'=');
        if (eq != std::wstring::npos && !line.empty() && line[0] != L'#') {
            const std::wstring key = to_lower(trim(line.substr(0, eq)));
            const std::wstring value = trim(line.substr(eq + 1));
            if (key == L"driver") f.driver = value;
            else if (key == L"port") f.port = value;
            else if (key == L"emf") f.emf = value == L"1" ? 1 : (value == L"0" ? 0 : -1);
        }
        start = end + 1;
    }
    return f;
}

std::atomic<unsigned> document_counter{0};

class DirQueue : public Queue {
public:
    DirQueue(std::wstring name, std::wstring folder) : name_(std::move(name)), folder_(std::move(folder)) {}
    ~DirQueue() override {
        std::wstring ignored;
        close(ignored);
    }
    bool start_document(const std::wstring& document_name, const std::wstring& data_type, std::wstring& error) override {
        if (fd_) {
            error = error_text_for(EBUSY);
            return false;
        }
        (void)document_name;
        const auto t = clock::local_now();
        const unsigned n = document_counter.fetch_add(1);
        const std::wstring ext = iequals(data_type, L"RAW") ? L"prn" : to_lower(data_type);
        final_name_ = format_message(L"%04u%02u%02u-%02u%02u%02u-%03u-%d-%u.%s", t.year, t.month, t.day, t.hour,
                                     t.minute, t.second, t.millisecond, static_cast<int>(::getpid()), n, ext.c_str());
        partial_ = path_join(folder_, L".partial-" + final_name_);
        fd_ = UniqueFd(::open(native_path(partial_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd_) {
            error = windows_error_text();
            return false;
        }
        return true;
    }
    bool start_page(std::wstring& error) override {
        if (!fd_) {
            error = error_text_for(EBADF);
            return false;
        }
        return true;
    }
    bool write(const void* data, std::size_t size, std::size_t& written, std::wstring& error) override {
        written = 0;
        if (!fd_) {
            error = error_text_for(EBADF);
            return false;
        }
        const char* p = static_cast<const char*>(data);
        while (written < size) {
            const ssize_t n = ::write(fd_.get(), p + written, size - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = windows_error_text();
                return false;
            }
            written += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool end_page(std::wstring&) override { return true; }
    bool end_document(std::wstring& error) override {
        if (!fd_) {
            error = error_text_for(EBADF);
            return false;
        }
        if (!fd_.close()) {
            error = windows_error_text();
            fs::remove_file(partial_);
            return false;
        }
        if (!fs::replace_file(partial_, path_join(folder_, final_name_))) {
            error = windows_error_text();
            fs::remove_file(partial_);
            return false;
        }
        partial_.clear();
        return true;
    }
    bool driver_name(std::wstring& name) override {
        name = read_facts(folder_).driver;
        return !name.empty();
    }
    bool printer_info(PrinterInfo& info) override {
        const Facts f = read_facts(folder_);
        info.printer_name = name_;
        info.driver_name = f.driver;
        info.port_name = f.port;
        return true;
    }
    bool close(std::wstring&) override {
        // A document that never ended is abandoned, not delivered.
        if (fd_) {
            fd_.reset();
            fs::remove_file(partial_);
        }
        return true;
    }

private:
    std::wstring name_, folder_, partial_, final_name_;
    UniqueFd fd_;
};

class DirectorySpooler : public Spooler {
public:
    std::unique_ptr<Queue> open(const std::wstring& printer_name, std::wstring& error) override {
        const std::wstring folder = path_join(spool_root(), printer_name);
        if (!usable_name(printer_name) || !fs::is_directory(folder)) {
            error = L"The printer name is invalid.";
            set_last_error_code(kInvalidPrinterName);
            return nullptr;
        }
        return std::make_unique<DirQueue>(printer_name, folder);
    }
    int emf_compliance(const std::wstring& printer_name, const std::wstring&) override {
        if (!usable_name(printer_name)) return -1;
        return read_facts(path_join(spool_root(), printer_name)).emf;
    }
    bool list_printers(std::vector<std::wstring>& names) override {
        names.clear();
        std::vector<fs::DirEntry> entries;
        if (!fs::list_directory(spool_root(), entries)) return false;
        for (const auto& e : entries)
            if (e.is_directory && !starts_with(e.name, L".")) names.push_back(e.name);
        return true;
    }
};

}  // namespace

Spooler& system_spooler(const std::wstring& choice) {
    static DirectorySpooler spooler;
    if (Spooler* chosen = chosen_spooler(choice)) return *chosen;
    return spooler;
}

}  // namespace sg::spool
