// The directory spooler: a printer is a folder under the spool root; a finished document
// is one file, written under a hidden name, flushed to the disk and renamed into place
// only when the document ends whole, so a reader never sees half a job (nor, after a
// power cut, a published file without its bytes). An optional "printer.txt" in the
// folder gives the driver facts:
//   driver=<driver name>   port=<port name>   emf=<1|0|-1>   media=<default paper>
// and what the driver can do (each optional):
//   papers=<PWG media names, comma-separated>   duplex=<1|0>   color=<1|0>
//   resolution=<dpi, comma-separated>   copies=<most copies>   model=<make and model>
#include "platform/spooler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/pwg_size.h"
#include "common/text.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/paths.h"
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
    std::wstring driver, port, media;
    int emf = -1;
    std::wstring papers, duplex, color, resolution, copies, model;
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
            else if (key == L"media") f.media = value;
            else if (key == L"emf") f.emf = value == L"1" ? 1 : (value == L"0" ? 0 : -1);
            else if (key == L"papers") f.papers = value;
            else if (key == L"duplex") f.duplex = value;
            else if (key == L"color") f.color = value;
            else if (key == L"resolution") f.resolution = value;
            else if (key == L"copies") f.copies = value;
            else if (key == L"model") f.model = value;
        }
        start = end + 1;
    }
    return f;
}

// The pieces of a comma-separated list, trimmed, empty ones dropped.
std::vector<std::wstring> list_items(const std::wstring& text) {
    std::vector<std::wstring> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(L',', start);
        if (end == std::wstring::npos) end = text.size();
        if (std::wstring item = trim(text.substr(start, end - start)); !item.empty()) items.push_back(item);
        start = end + 1;
    }
    return items;
}

// A decimal such as "8.5" in thousandths; false for anything else or past 100000.
bool thousandths(const std::wstring& text, long long& out) {
    out = 0;
    int decimals = -1;
    for (wchar_t c : text) {
        if (c == L'.' && decimals < 0) {
            decimals = 0;
            continue;
        }
        if (c < L'0' || c > L'9' || decimals >= 3) return false;
        out = out * 10 + (c - L'0');
        if (decimals >= 0) ++decimals;
        if (out > 100000000) return false;
    }
    if (text.empty() || decimals == 0) return false;
    for (int d = decimals < 0 ? 0 : decimals; d < 3; ++d) out *= 10;
    return true;
}

}  // namespace

bool pwg_media_paper(const std::wstring& name, Paper& paper) {
    int width = 0, height = 0;
    if (!pwg_size_um(wide_to_utf8(name), width, height)) return false;
    paper = {name, width, height};
    return true;
}

namespace {

bool yes(const std::wstring& value, bool absent) {
    const std::wstring v = to_lower(value);
    if (v == L"1" || v == L"yes" || v == L"true") return true;
    if (v == L"0" || v == L"no" || v == L"false") return false;
    return absent;
}

// What printer.txt says the driver can do. Absent keys: A4 and Letter (or the default paper
// alone when it names a size and no list is given), one-sided, colour (the PDF keeps it),
// 300 dpi (what pages are drawn at), 999 copies.
DeviceCapabilities capabilities_of(const Facts& f) {
    DeviceCapabilities caps;
    std::vector<std::wstring> names = list_items(f.papers);
    if (names.empty()) {
        Paper only;
        names = pwg_media_paper(f.media, only) ? std::vector<std::wstring>{f.media}
                                         : std::vector<std::wstring>{L"iso_a4_210x297mm", L"na_letter_8.5x11in"};
    }
    for (const std::wstring& name : names) {
        Paper paper;
        const bool seen = std::any_of(caps.papers.begin(), caps.papers.end(),
                                      [&](const Paper& p) { return iequals(p.name, name); });
        if (!seen && pwg_media_paper(name, paper)) caps.papers.push_back(paper);
    }
    for (const Paper& p : caps.papers)
        if (iequals(p.name, f.media)) caps.default_paper = p.name;
    if (caps.default_paper.empty() && !caps.papers.empty()) caps.default_paper = caps.papers.front().name;
    caps.duplex = yes(f.duplex, false);
    caps.color = yes(f.color, true);
    for (const std::wstring& item : list_items(f.resolution)) {
        long long dpi = 0;
        if (thousandths(item, dpi) && dpi % 1000 == 0 && dpi >= 72000 && dpi <= 2400000)
            caps.resolutions_dpi.push_back(static_cast<int>(dpi / 1000));
    }
    if (caps.resolutions_dpi.empty()) caps.resolutions_dpi.push_back(300);
    long long copies = 0;
    caps.max_copies = thousandths(f.copies, copies) && copies % 1000 == 0 && copies >= 1000 && copies <= 9999000
                          ? static_cast<int>(copies / 1000)
                          : 999;
    caps.make_and_model = f.model;
    return caps;
}

std::atomic<unsigned> document_counter{0};

const std::wstring kPartialPrefix = L".partial-";

// Asked once: the name of every document carries it.
int process_id() {
    static const int pid = static_cast<int>(::getpid());
    return pid;
}

// The writer of a hidden partial file ".partial-<date>-<time>-<ms>-<pid>-<n>.<ext>";
// 0 when the name has another form.
long partial_writer(const std::wstring& name) {
    if (!starts_with(name, kPartialPrefix)) return 0;
    std::size_t pos = kPartialPrefix.size();
    for (int field = 0; field < 3; ++field) {
        pos = name.find(L'-', pos);
        if (pos == std::wstring::npos) return 0;
        ++pos;
    }
    long pid = 0;
    std::size_t digits = 0;
    for (; pos < name.size() && name[pos] >= L'0' && name[pos] <= L'9' && digits < 9; ++pos, ++digits)
        pid = pid * 10 + (name[pos] - L'0');
    return digits > 0 && pos < name.size() && name[pos] == L'-' ? pid : 0;
}

// Removes the partial files that a writer which is gone left behind (killed in the middle
// of a job). Runs once per folder, before this process starts its first document there,
// so a partial file with our own process id is a dead earlier process's.
void remove_stale_partials(const std::wstring& folder) {
    static std::mutex mutex;
    static std::set<std::wstring> swept;
    std::lock_guard<std::mutex> lock(mutex);
    if (!swept.insert(folder).second) return;
    std::vector<fs::DirEntry> entries;
    if (!fs::list_directory(folder, entries)) return;
    const long self = static_cast<long>(::getpid());
    for (const auto& e : entries) {
        const long pid = e.is_directory ? 0 : partial_writer(e.name);
        if (pid <= 0) continue;
        const bool alive = pid != self && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
        if (!alive) fs::remove_file(path_join(folder, e.name));
    }
}

// The file extension of a document: "prn" for RAW, the usual one for a MIME type, and for
// any other data type its letters, digits, '_' and '-' (never a path).
std::wstring document_extension(const std::wstring& data_type) {
    if (iequals(data_type, L"RAW")) return L"prn";
    const std::wstring type = to_lower(trim(data_type));
    if (type == L"application/pdf") return L"pdf";
    if (type == L"application/postscript") return L"ps";
    std::wstring ext;
    for (wchar_t c : type.substr(type.find(L'/') == std::wstring::npos ? 0 : type.find(L'/') + 1))
        if ((c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_' || c == L'-') ext += c;
    return ext.empty() ? std::wstring(L"bin") : ext;
}

class DirQueue : public Queue {
public:
    // `dir` is the open folder: documents are made, renamed and made durable through it,
    // with no path walked again.
    // `reopen` opens the folder afresh, for a kept folder that was deleted meanwhile.
    DirQueue(std::wstring name, std::wstring folder, std::shared_ptr<const UniqueFd> dir,
             std::function<std::shared_ptr<const UniqueFd>()> reopen)
        : name_(std::move(name)), folder_(std::move(folder)), dir_(std::move(dir)), reopen_(std::move(reopen)) {}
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
        const std::wstring ext = document_extension(data_type);
        final_name_ = format_message(L"%04u%02u%02u-%02u%02u%02u-%03u-%d-%u.%s", t.year, t.month, t.day, t.hour,
                                     t.minute, t.second, t.millisecond, process_id(), n, ext.c_str());
        partial_ = path_join(folder_, kPartialPrefix + final_name_);
        failure_.clear();
        const std::string partial_name = native_path(kPartialPrefix + final_name_);
        fd_ = UniqueFd(::openat(dir_->get(), partial_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        // A deleted folder takes no new file; one made again under the name may even have
        // the old one's inode number, so the kept folder is let go and the name opened again.
        if (!fd_ && errno == ENOENT && reopen_) {
            if (auto fresh = reopen_()) {
                dir_ = std::move(fresh);
                fd_ = UniqueFd(::openat(dir_->get(), partial_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            }
        }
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
            ssize_t n = ::write(fd_.get(), p + written, size - written);
            if (n == 0) {  // no progress and no reason: treat as a full disk rather than spin
                errno = ENOSPC;
                n = -1;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                error = windows_error_text();
                // The document now misses bytes: it can only be discarded at its end.
                if (failure_.empty()) failure_ = error;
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
        if (!failure_.empty()) return discard(failure_, error);
        // Flushed before it is published, so a power cut cannot leave a named file
        // without its bytes.
        if (::fsync(fd_.get()) != 0 || !fd_.close()) return discard(windows_error_text(), error);
        if (::renameat(dir_->get(), native_path(kPartialPrefix + final_name_).c_str(), dir_->get(),
                       native_path(final_name_).c_str()) != 0)
            return discard(windows_error_text(), error);
        partial_.clear();
        // Makes the rename durable. Best effort: the document is already in place.
        ::fsync(dir_->get());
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
        info.default_media = f.media;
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
    bool discard(const std::wstring& reason, std::wstring& error) {
        fd_.reset();
        fs::remove_file(partial_);
        partial_.clear();
        failure_.clear();
        error = reason;
        return false;
    }

    std::wstring name_, folder_, partial_, final_name_;
    std::wstring failure_;  // why a write of the open document failed
    std::shared_ptr<const UniqueFd> dir_;
    std::function<std::shared_ptr<const UniqueFd>()> reopen_;
    UniqueFd fd_;
};

class DirectorySpooler : public Spooler {
public:
    std::unique_ptr<Queue> open(const std::wstring& printer_name, std::wstring& error) override {
        const std::wstring folder = path_join(spool_root(), printer_name);
        std::shared_ptr<const UniqueFd> dir;
        if (usable_name(printer_name)) dir = queue_folder(folder);
        if (!dir) {
            error = L"The printer name is invalid.";
            set_last_error_code(kInvalidPrinterName);
            return nullptr;
        }
        remove_stale_partials(folder);
        return std::make_unique<DirQueue>(printer_name, folder, std::move(dir),
                                          [this, folder] { return queue_folder(folder, true); });
    }
    bool device_capabilities(const std::wstring& printer_name, DeviceCapabilities& caps,
                             std::wstring& error) override {
        caps = {};
        const std::wstring folder = path_join(spool_root(), printer_name);
        if (!usable_name(printer_name) || !fs::is_directory(folder)) {
            error = L"The printer name is invalid.";
            return false;
        }
        caps = capabilities_of(read_facts(folder));
        return true;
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

private:
    struct OpenFolder {
        dev_t dev;
        ino_t ino;
        std::shared_ptr<const UniqueFd> fd;
    };
    static constexpr std::size_t kKeptFolders = 256;

    // The queue's folder, kept open between documents: a document then costs one stat of the
    // folder's name instead of an open and a close. A folder replaced or renamed since it was
    // opened has another identity under that name and is opened again, so no document is ever
    // made in a folder that left the spool.
    std::shared_ptr<const UniqueFd> queue_folder(const std::wstring& folder, bool fresh = false) {
        const std::string path = native_path(folder);
        if (!fresh) {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
            std::lock_guard<std::mutex> lock(folders_mutex_);
            const auto it = folders_.find(folder);
            if (it != folders_.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino)
                return it->second.fd;
        }
        auto fd = std::make_shared<const UniqueFd>(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat opened {};
        if (!*fd || ::fstat(fd->get(), &opened) != 0) return nullptr;
        std::lock_guard<std::mutex> lock(folders_mutex_);
        if (folders_.size() >= kKeptFolders && !folders_.count(folder)) return fd;
        folders_[folder] = OpenFolder{opened.st_dev, opened.st_ino, fd};
        return fd;
    }

    std::mutex folders_mutex_;
    std::map<std::wstring, OpenFolder> folders_;
};

}  // namespace

Spooler& system_spooler(const std::wstring& choice) {
    static DirectorySpooler spooler;
    if (Spooler* chosen = chosen_spooler(choice)) return *chosen;
    return spooler;
}

}  // namespace sg::spool
