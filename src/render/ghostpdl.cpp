#include "render/ghostpdl.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "formats/render_document.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/file_stream.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "render/page_document.h"
#include "render/raster_budget.h"

namespace sg {
namespace {

constexpr int kDefaultDpi = 300;
constexpr std::size_t kLogExcerptBytes = 1500;
constexpr int kMaxSearchDepth = 3;
// One byte short of 1 GiB; read_bmp_page does not load a larger file.
constexpr std::uint64_t kMaxBmpFileBytes = 0x3FFFFFFF;
// How often the engine's pages are collected while it runs.
constexpr std::uint32_t kWatchMs = 20;

// One item of a run's summary.
void diagnose(std::wstring& diagnostic, const std::wstring& item) {
    if (!diagnostic.empty()) diagnostic += L"; ";
    diagnostic += item;
}

bool set_error(std::wstring* error, std::wstring text) {
    if (error) *error = std::move(text);
    return false;
}

std::wstring join(const std::wstring& folder, const std::wstring& name) {
    return folder + fs::kPathSeparator + name;
}

// The kind is judged by the file name alone, which must already be in lower case; a name that
// matches no kind adds nothing to `found`.
void consider(const std::wstring& path, const std::wstring& lower_name, std::vector<GhostEngine>& found) {
    GhostEngine engine;
    if (!ghost_engine_kind(lower_name, engine)) return;
    engine.path = path;
    found.push_back(std::move(engine));
}

// A root is scanned at depth 0, so files up to three folders below it are considered. A folder
// that cannot be listed simply contributes nothing, which lets callers pass roots that may not
// exist.
void scan(const std::wstring& folder, int depth, std::vector<GhostEngine>& found) {
    if (depth > kMaxSearchDepth) return;
    std::vector<fs::DirEntry> entries;
    if (!fs::list_directory(folder, entries)) return;
    for (const auto& e : entries) {
        if (e.name == L"." || e.name == L"..") continue;
        if (e.is_directory)
            scan(join(folder, e.name), depth + 1, found);
        else
            consider(join(folder, e.name), to_lower(e.name), found);
    }
}

// A lower priority number is preferred. The engine that handles both languages has 0, so it comes
// before the single-language ones at 10 wherever it was found.
struct EngineKind {
    std::wstring_view name;
    bool pcl;
    bool postscript;
    std::int32_t priority;
};

#ifdef _WIN32
constexpr EngineKind kEngineKinds[] = {{L"gpdl", true, true, 0},
                                       {L"gswin64c", false, true, 10},
                                       {L"gswin32c", false, true, 10},
                                       {L"gpcl6", true, false, 10}};

// A prefix match, so names with a suffix such as gpdl-win64.exe or gpcl6win64.exe are taken as
// well.
bool kind_matches(const std::wstring& lower_name, const EngineKind& kind) {
    return lower_name.size() > 4 && ends_with(lower_name, L".exe") && starts_with(lower_name, kind.name);
}
#else
// Linux programs carry no extension; "gs" as a prefix would take in gsnd, gsdj and more.
constexpr EngineKind kEngineKinds[] = {{L"gpdl", true, true, 0}, {L"gs", false, true, 10}, {L"gpcl6", true, false, 10}};

bool kind_matches(const std::wstring& lower_name, const EngineKind& kind) {
    return lower_name == kind.name;
}
#endif

// PCL is recognised by its leading escape byte. The first byte also keeps this apart from
// needs_postscript, so a payload can never need both languages.
bool needs_pcl(std::string_view p) {
    return p.size() >= 2 && p[0] == '\x1B';
}

bool needs_postscript(std::string_view p) {
    return p.size() >= 3 && p[0] == '%' && p[1] == '!' && (p[2] == 'P' || p[2] == 'A');
}

// Builds the list used in messages, one leading space per engine, so the caller's text needs no
// separator of its own before it.
std::wstring engine_items(const std::vector<GhostEngine>& engines) {
    std::wstring text;
    for (const auto& e : engines) {
        text += L" " + e.path;
        if (e.pcl) text += L" [PCL]";
        if (e.postscript) text += L" [PS]";
    }
    return text;
}

// Each byte passes through unsigned char first: where char is signed, a byte of 0x80 or more would
// otherwise be sign-extended and overwrite the higher bytes. The caller must make sure that at + 3
// is inside the string.
std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Removes the job folder and whatever the engine left in it, on every path out.
class JobFolder {
public:
    explicit JobFolder(std::wstring path) : path_(std::move(path)) {}
    // A file the engine just closed can stay locked for a moment (on Windows, by the system
    // finishing the process or by a virus scanner), so removal is retried briefly.
    ~JobFolder() {
        // The loop ends as soon as the folder is gone; otherwise it gives up after 20 attempts 25
        // ms apart, about half a second, so a stuck file delays the job but does not hang it.
        for (int attempt = 0; attempt < 20 && fs::exists(path_) && !fs::remove_directory_tree(path_); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    JobFolder(const JobFolder&) = delete;
    JobFolder& operator=(const JobFolder&) = delete;

private:
    std::wstring path_;
};

bool is_page_file(const fs::DirEntry& e) {
    const std::wstring lower = to_lower(e.name);
    return !e.is_directory && starts_with(lower, L"page") && ends_with(lower, L".bmp");
}

std::vector<std::wstring> list_page_files(const std::wstring& folder) {
    std::vector<fs::DirEntry> entries;
    std::vector<std::wstring> names;
    if (!fs::list_directory(folder, entries)) return names;
    for (const auto& e : entries)
        if (is_page_file(e)) names.push_back(e.name);
    // Directory listings come in no promised order; the zero-padded numbers make name order equal
    // page order.
    std::sort(names.begin(), names.end());
    std::vector<std::wstring> paths;
    for (const auto& n : names) paths.push_back(join(folder, n));
    return paths;
}

// Width and row count from the first 26 bytes of a BMP file (rows are stored bottom-up
// when the height is positive, top-down when negative).
void bmp_dimensions(const std::string& bytes, std::int32_t& width, std::int32_t& height, std::int64_t& rows) {
    width = static_cast<std::int32_t>(le32(bytes, 18));
    height = static_cast<std::int32_t>(le32(bytes, 22));
    // Widened before the sign is changed, because the lowest 32-bit value has no positive
    // counterpart in 32 bits.
    rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
}

// A page is printed at most this many pixels a side (as PDF pages are); a larger one is
// shrunk by a whole factor, which is what a lower resolution for that page would give.
constexpr std::int64_t kMaxPageSide = 20000;

// Rounds the division up so that the longer side ends within the limit: 20000 gives 1, 20001 gives
// 2 and 50000 gives 3. read_bmp_page and bmp_raster_bytes both use it, which keeps the estimate in
// step with the real page size.
std::int64_t fit_factor(std::int64_t width, std::int64_t rows) {
    const std::int64_t side = std::max(width, rows);
    return side <= kMaxPageSide ? 1 : (side + kMaxPageSide - 1) / kMaxPageSide;
}

// The 32-bit raster bytes read_bmp_page will make of a page, from its header; from the
// file's size when the header cannot be read (it is then refused while reading).
std::uint64_t bmp_raster_bytes(const std::wstring& path, std::uint64_t& file_bytes) {
    file_bytes = 0;
    fs::file_size(path, file_bytes);
    std::string header(26, '\0');
    fs::FileReader reader;
    if (reader.open(path) && reader.read(header.data(), header.size()) == static_cast<long long>(header.size()) &&
        header[0] == 'B' && header[1] == 'M') {
        std::int32_t width = 0, height = 0;
        std::int64_t rows = 0;
        bmp_dimensions(header, width, height, rows);
        const std::int64_t f = fit_factor(width, rows);
        // A page of 2480 by 3508 pixels has factor 1 and counts as 2480 * 3508 * 4 = 34,799,360
        // bytes.
        if (width > 0) return static_cast<std::uint64_t>(width / f) * static_cast<std::uint64_t>(rows / f) * 4;
    }
    // The file holds three bytes per pixel and the raster four, hence the ratio.
    return file_bytes / 3 * 4;
}

// `of` 0: the engine was still writing pages.
std::wstring too_large_text(std::uint64_t bound, std::size_t page, std::size_t of) {
    return L"The job is too large to rasterise: its pages pass the limit of " + std::to_wstring(bound / (1024 * 1024)) +
           L" MiB of raster memory at page " + std::to_wstring(page) +
           (of > 0 ? L" of " + std::to_wstring(of) : std::wstring()) + L". Nothing of it was printed.";
}

constexpr std::wstring_view kFolderPrefix = L"Spoolgate_pdl_";

// Must give the same names as the %06d pattern in the engine's arguments: 12 becomes
// page000012.bmp, and a number of more than six digits is left unpadded.
std::wstring page_path(const std::wstring& folder, std::size_t number) {
    std::wstring digits = std::to_wstring(number);
    if (digits.size() < 6) digits.insert(0, 6 - digits.size(), L'0');
    return join(folder, L"page" + digits + L".bmp");
}

// Takes the engine's pages off the disk while it runs: a page is read and its file removed
// once the next one exists (the engine starts a page only when the last one is written)
// or the engine has ended, so only about one page at a time sits in the folder, and the
// job's bounds are checked as each page comes. With a sink each marked page is handed on at
// once and not kept; blank pages before the first marked one are kept until it comes (then
// dropped) or the engine ends (then all handed on), blank ones after it dropped.
class PageReader {
public:
    PageReader(const std::wstring& folder, const GhostPdlSettings& settings, const PageSink* sink)
        : folder_(folder), settings_(settings), sink_(sink) {}

    // False when the job must end; failure() says why (empty when the sink refused a page).
    bool take(bool engine_done) {
        for (;;) {
            if (refused_) return false;
            if (settings_.stop_requested && settings_.stop_requested()) {
                failure_ = L"The GhostPDL engine was stopped.";
                return false;
            }
            const std::wstring path = page_path(folder_, files_ + 1);
            std::uint64_t file_bytes = 0;
            if (!fs::file_size(path, file_bytes)) return !engine_done || flush_blank();
            if (files_ >= settings_.max_pages) {
                failure_ = too_many_pages_text();
                return false;
            }
            const bool complete = engine_done || fs::exists(page_path(folder_, files_ + 2));
            // A page still being written counts at the size its header gives: one huge page is
            // stopped before it fills the folder. The bound counts the pages kept and those
            // handed on; the reservation only what is held.
            const std::uint64_t need = bmp_raster_bytes(path, file_bytes);
            if (held_ + sent_ + need > settings_.max_job_raster_bytes) {
                failure_ = too_large_text(settings_.max_job_raster_bytes, files_ + 1,
                                          engine_done ? files_ + page_files_left() : 0);
                return false;
            }
            if (!complete) return true;
            // The pages held, this one and its file while it is read, among all jobs.
            if (!reserve_job_raster(settings_.job, held_ + need + file_bytes, &failure_)) return false;
            RenderPage page;
            if (!read_bmp_page(path, page, &failure_)) return false;
            fs::remove_file(path);
            ++files_;
            taken_.store(files_);
            if (!add(std::move(page))) return false;
        }
    }

    // Blank pages are dropped once a marked page is seen; an all-white job keeps them all.
    std::vector<RenderPage> pages() {
        if (kept_.empty()) {
            skipped_ = 0;
            return std::move(blank_);
        }
        return std::move(kept_);
    }
    std::size_t files() const { return files_; }
    std::size_t page_files_left() const { return list_page_files(folder_).size(); }
    std::size_t skipped() const { return skipped_; }
    std::size_t handed() const { return handed_; }
    bool refused() const { return refused_; }
    const std::wstring& failure() const { return failure_; }

    // Pages read off the disk so far; read by the engine's hold on its own thread.
    const std::atomic<std::size_t>& taken() const { return taken_; }

private:
    bool add(RenderPage page) {
        const std::uint64_t bytes = page.pixels.size();
        if (is_blank_raster(page)) {
            ++skipped_;
            if (marked_) return true;
            blank_.push_back(std::move(page));
            held_ += bytes;
            return true;
        }
        if (!marked_) {
            for (const auto& b : blank_) held_ -= b.pixels.size();
            blank_.clear();
            marked_ = true;
        }
        return hand_on(std::move(page));
    }

    bool hand_on(RenderPage page) {
        ++handed_;
        if (sink_ == nullptr) {
            held_ += page.pixels.size();
            kept_.push_back(std::move(page));
            return true;
        }
        sent_ += page.pixels.size();
        refused_ = !(*sink_)(page);
        return !refused_;
    }

    // At the end: a job of blank pages only hands them all on.
    bool flush_blank() {
        if (sink_ == nullptr || marked_) return true;
        skipped_ = 0;
        for (RenderPage& page : blank_)
            if (!hand_on(std::move(page))) return false;
        blank_.clear();
        return true;
    }

    const std::wstring& folder_;
    const GhostPdlSettings& settings_;
    const PageSink* sink_;
    std::size_t files_ = 0;
    std::atomic<std::size_t> taken_{0};
    std::size_t skipped_ = 0;
    std::size_t handed_ = 0;
    std::uint64_t held_ = 0;  // by the pages kept
    std::uint64_t sent_ = 0;  // by the pages handed on
    bool marked_ = false;
    bool refused_ = false;
    std::vector<RenderPage> kept_;
    std::vector<RenderPage> blank_;
    std::wstring failure_;
};

// Holds the engine back while the printer is behind: a thread of its own looks at the folder
// every few milliseconds, also while a page is being printed, and keeps the engine paused
// while kPagesAhead finished pages wait (the page after them exists). So the folder holds at
// most kPagesAhead + 2 page files (the one being read, the last perhaps half written) and
// what the engine writes within one look, however slow the printer.
class EngineHold {
public:
    static constexpr std::size_t kPagesAhead = 2;
    static constexpr int kLookMs = 3;

    EngineHold(const std::wstring& folder, const std::atomic<std::size_t>& taken, proc::ChildPause& engine)
        : folder_(folder), taken_(taken), engine_(engine), thread_([this] { watch(); }) {}
    ~EngineHold() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
        engine_.set(false);
    }
    EngineHold(const EngineHold&) = delete;
    EngineHold& operator=(const EngineHold&) = delete;

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(kLookMs), [this] { return done_; }))
            engine_.set(fs::exists(page_path(folder_, taken_.load() + 1 + kPagesAhead)));
    }

    const std::wstring& folder_;
    const std::atomic<std::size_t>& taken_;
    proc::ChildPause& engine_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;  // last: started once the members it uses are made
};

// The job folders of this process carry its id, so that one left by a run that was killed
// can be told from one in use.
bool stale_folder(const std::wstring& name) {
    if (!starts_with(name, std::wstring(kFolderPrefix))) return false;
    const std::wstring rest = name.substr(kFolderPrefix.size());
    const std::size_t end = rest.find(L'_');
    // The name must have digits followed by an underscore after the prefix; anything else was not
    // named by rasterise_with_ghostpdl and is left alone.
    if (end == 0 || end == std::wstring::npos ||
        rest.substr(0, end).find_first_not_of(L"0123456789") != std::wstring::npos)
        return false;
    std::uint64_t pid = 0;
    for (wchar_t c : rest.substr(0, end)) pid = pid * 10 + static_cast<std::uint64_t>(c - L'0');
    // A folder with this process's own id may belong to a job on another thread, so it never
    // counts as stale.
    return pid != clock::current_process_id() && !proc::process_running(pid);
}

}  // namespace

// Returns how many folders were really removed; one that is stale but cannot be deleted is not
// counted and stays for a later call.
unsigned remove_stale_ghostpdl_folders(const std::wstring& temp) {
    std::vector<fs::DirEntry> entries;
    if (temp.empty() || !fs::list_directory(temp, entries)) return 0;
    unsigned removed = 0;
    for (const auto& e : entries)
        if (e.is_directory && stale_folder(e.name) && fs::remove_directory_tree(join(temp, e.name))) ++removed;
    return removed;
}

// Looks beside the executable and one level above it, then for known program names. The upper root
// is resolved to a full path, so that engines found below it carry no ".." and can be compared as
// text with the same path from another source.
GhostEngineSearch default_ghost_engine_search() {
    GhostEngineSearch search;
    std::wstring folder = directory_of(fs::executable_path());
    if (folder.empty()) folder = L".";
    const std::wstring tail = join(L"third_party", L"ghostpdl");
    search.roots.push_back(join(folder, tail));
    const std::wstring up = fs::full_path(join(join(folder, L".."), tail));
    if (!up.empty()) search.roots.push_back(up);
#ifdef _WIN32
    search.program_names = {L"gpdl.exe", L"gpdl-win64.exe", L"gswin64c.exe", L"gpcl6win64.exe", L"gpcl6.exe"};
#else
    search.program_names = {L"gpdl", L"gs", L"gpcl6"};
#endif
    return search;
}

bool ghost_engine_kind(const std::wstring& lower_name, GhostEngine& engine) {
    for (const auto& kind : kEngineKinds) {
        if (!kind_matches(lower_name, kind)) continue;
        engine.pcl = kind.pcl;
        engine.postscript = kind.postscript;
        engine.priority = kind.priority;
        return true;
    }
    return false;
}

// Roots are scanned before the program names are looked up, and the stable sort keeps that order
// within a priority. An engine in a root therefore wins over one of equal priority found by name.
std::vector<GhostEngine> discover_ghostpdl_engines(const GhostEngineSearch& search) {
    std::vector<GhostEngine> found;
    for (const auto& root : search.roots) scan(root, 0, found);
    for (const auto& name : search.program_names) {
        const std::wstring path = proc::find_program(name);
        if (!path.empty()) consider(path, to_lower(name), found);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const GhostEngine& a, const GhostEngine& b) { return a.priority < b.priority; });
    // The same program found twice (a root and the search path) is listed once.
    std::vector<GhostEngine> unique;
    // Runs after the sort, so the entry kept for a path is its best placed one.
    for (auto& e : found) {
        const std::wstring lower = to_lower(e.path);
        if (std::none_of(unique.begin(), unique.end(), [&](const GhostEngine& u) { return to_lower(u.path) == lower; }))
            unique.push_back(std::move(e));
    }
    return unique;
}

std::wstring describe_ghostpdl_engines(const std::vector<GhostEngine>& engines) {
    if (engines.empty())
        return L"GhostPDL/Ghostscript engine not found; PCL/PostScript jobs stay on the RAW path. Install gpdl.exe / "
               L"gpcl6win64.exe / gswin64c.exe into third_party\\ghostpdl\\.";
    return L"GhostPDL engines found:" + engine_items(engines);
}

// Takes the first engine in preference order that meets the payload's need. With gs and gpcl6
// installed, a PCL payload passes over gs and gets gpcl6. A payload recognised as neither language
// sets no condition and gets the first engine of all. On failure `engine` is left as it was.
bool choose_ghostpdl_engine(std::string_view payload, GhostEngine& engine, std::wstring* error,
                            const GhostEngineSearch& search) {
    const std::vector<GhostEngine> engines = discover_ghostpdl_engines(search);
    const bool pcl = needs_pcl(payload);
    const bool ps = needs_postscript(payload);
    for (const auto& e : engines) {
        if ((!pcl || e.pcl) && (!ps || e.postscript)) {
            engine = e;
            return true;
        }
    }
    std::wstring text = L"No GhostPDL/Ghostscript engine found for this payload";
    if (pcl) text += L" (needs PCL)";
    if (ps) text += L" (needs PostScript)";
    text += L". Install gpdl.exe, gpcl6win64.exe or gswin64c.exe into third_party\\ghostpdl\\ or onto PATH.";
    if (!engines.empty()) text += L" Engines found:" + engine_items(engines);
    return set_error(error, std::move(text));
}

bool run_engine_process(const std::wstring& engine_path, const std::wstring& arguments, const std::wstring& folder,
                        std::uint32_t timeout_ms, std::uint32_t& exit_code, std::wstring& log_excerpt,
                        std::wstring* error, const std::function<bool()>& keep_running, std::uint64_t memory_bytes,
                        std::wstring* diagnostic, proc::ChildPause* pause) {
    proc::ChildSpec child;
    child.program = engine_path;
    child.command_line = arguments;
    child.folder = folder;
    child.output_bytes = kLogExcerptBytes;
    child.timeout_ms = timeout_ms;
    child.keep_running = keep_running;
    child.watch_ms = kWatchMs;
    child.memory_bytes = memory_bytes;
    child.pause = pause;
    const proc::ChildResult run = proc::run_child(child);
    switch (run.status) {
        case proc::ChildStatus::LogFailed:
            return set_error(error, L"Could not capture the output of " + engine_path + L": " + run.error);
        case proc::ChildStatus::StartFailed:
            return set_error(error, L"Could not launch " + engine_path + L": " + run.error);
        case proc::ChildStatus::TimedOut:
            return set_error(error, L"The GhostPDL engine timed out and was terminated.");
        case proc::ChildStatus::Stopped: return set_error(error, L"The GhostPDL engine was stopped.");
        case proc::ChildStatus::Exited: break;
    }
    if (!run.contained && diagnostic) diagnose(*diagnostic, L"not contained");
    exit_code = run.exit_code;
    log_excerpt = utf8_to_wide(run.output);
    if (run.exit_code != 0)
        return set_error(
            error, L"The GhostPDL engine exited with code " + std::to_wstring(run.exit_code) + L". " + log_excerpt);
    return true;
}

bool read_bmp_page(const std::wstring& path, RenderPage& page, std::wstring* error) {
    std::uint64_t size = 0;
    std::string bytes;
    // An empty file, or one above kMaxBmpFileBytes, is deliberately not read. `bytes` then stays
    // empty and the next check refuses the page.
    if (!fs::file_size(path, size) || (size >= 1 && size <= kMaxBmpFileBytes && !fs::read_file(path, bytes)))
        return set_error(error, L"Could not open raster page " + path + L": " + windows_error_text());
    // 54 bytes are the BMP file header (14) and the basic info header (40), so the fixed offsets
    // read below lie inside the string.
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M')
        return set_error(error, L"Raster page is not a BMP file: " + path);
    const std::uint32_t offset = le32(bytes, 10);
    std::int32_t width = 0, height = 0;
    std::int64_t rows = 0;
    bmp_dimensions(bytes, width, height, rows);
    if (le16(bytes, 28) != 24 || le32(bytes, 30) != 0 || le16(bytes, 26) != 1 || width <= 0 || height == 0)
        return set_error(error, L"Raster page has an unsupported BMP format (expect 24bpp uncompressed): " + path);
    // BMP rows are padded to a multiple of four bytes: 5 pixels take 15 bytes and are stored in
    // 16.
    const std::int64_t row_size = (static_cast<std::int64_t>(width) * 3 + 3) / 4 * 4;
    if (static_cast<std::int64_t>(bytes.size()) < static_cast<std::int64_t>(offset) + rows * row_size)
        return set_error(error, L"Raster page BMP is truncated: " + path);
    if (rows > 0x7FFFFFFF)
        return set_error(error, L"Raster page has an unsupported BMP format (expect 24bpp uncompressed): " + path);

    page = RenderPage{};
    page.is_image = page.is_raster = true;
    const std::int64_t f = fit_factor(width, rows);
    const std::int64_t out_width = std::max<std::int64_t>(width / f, 1);
    // At least 1, because a very long, thin page can have a short side smaller than the factor:
    // 50000 by 2 with factor 3 would otherwise get no rows.
    const std::int64_t out_rows = std::max<std::int64_t>(rows / f, 1);
    page.width = static_cast<std::int32_t>(out_width);
    page.height = static_cast<std::int32_t>(out_rows);
    page.pixels.resize(static_cast<std::size_t>(out_width) * static_cast<std::size_t>(out_rows) * 4);
    char* out = page.pixels.data();
    // `i` counts from the top of the page. With a positive height the top row is stored last, so
    // for 100 rows i = 0 reads stored row 99.
    auto file_row = [&](std::int64_t i) { return bytes.data() + offset + (height < 0 ? i : rows - 1 - i) * row_size; };
    if (f == 1) {
        for (std::int64_t i = 0; i < rows; ++i) {
            const char* in = file_row(i);
            for (std::int32_t x = 0; x < width; ++x, in += 3, out += 4) {
                // The file's blue, green, red order is kept as it is, and the added fourth byte is
                // full opacity.
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
                out[3] = '\xFF';
            }
        }
        return true;
    }
    // Each pixel is the mean of its f x f block; pixels past the last whole block are dropped
    // (a side shorter than f makes one block of what there is).
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(out_width) * 3);
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(out_width));
    for (std::int64_t oy = 0; oy < out_rows; ++oy) {
        std::fill(sums.begin(), sums.end(), 0);
        std::fill(counts.begin(), counts.end(), 0);
        for (std::int64_t dy = 0; dy < f && oy * f + dy < rows; ++dy) {
            const auto* in = reinterpret_cast<const unsigned char*>(file_row(oy * f + dy));
            for (std::int64_t x = 0; x < out_width * f && x < width; ++x) {
                const auto at = static_cast<std::size_t>(x / f);
                // Counted per block instead of assuming f * f, since a block may be cut short: a
                // page only 2 rows high with factor 3 gives 6 pixels per block, not 9.
                ++counts[at];
                for (int c = 0; c < 3; ++c) sums[at * 3 + static_cast<std::size_t>(c)] += in[x * 3 + c];
            }
        }
        for (std::int64_t x = 0; x < out_width; ++x, out += 4) {
            const std::uint64_t n = std::max<std::uint64_t>(counts[static_cast<std::size_t>(x)], 1);
            for (int c = 0; c < 3; ++c) out[c] = static_cast<char>(sums[static_cast<std::size_t>(x * 3 + c)] / n);
            out[3] = '\xFF';
        }
    }
    return true;
}

// Looks at every 16th pixel and treats a channel value of 250 or more as white, so faint off-white
// does not count as a mark. The page is blank while marked samples * 32000 stay below its pixel
// count, roughly 0.05% of its area. At 2480 by 3508 pixels, 271 marked samples are still blank and
// 272 are not; at 32000 pixels or fewer a single one is enough. A page without pixels is not
// blank, as 0 < 0 is false.
bool is_blank_raster(const RenderPage& page) {
    const std::uint64_t n = static_cast<std::uint64_t>(std::max(page.width, 0)) * std::max(page.height, 0);
    const auto* p = reinterpret_cast<const unsigned char*>(page.pixels.data());
    const std::uint64_t available = page.pixels.size() / 4;
    std::uint64_t marked = 0;
    for (std::uint64_t i = 0; i < n && i < available; i += 16) {
        const unsigned char* px = p + i * 4;
        if (px[0] < 250 || px[1] < 250 || px[2] < 250) ++marked;
    }
    return marked * 32000 < n;
}

namespace {

// One run of the engine; its pages are kept in `pages`, or handed to `sink` when given.
bool run_ghostpdl(std::string_view payload, int dpi, std::vector<RenderPage>* pages, const PageSink* sink,
                  std::wstring* error, const GhostPdlSettings& settings, std::wstring* diagnostic) {
    std::wstring unwanted;
    std::wstring& diag = diagnostic != nullptr ? *diagnostic : unwanted;
    diag.clear();
    if ((pages == nullptr && sink == nullptr) || payload.empty()) return set_error(error, L"The payload is empty.");
    GhostEngine engine;
    if (!choose_ghostpdl_engine(payload, engine, error, settings.search)) {
        diagnose(diag, L"no usable engine for this payload");
        return false;
    }
    diagnose(diag, L"engine=" + engine.path);
    const std::uint64_t started = clock::tick_count_ms();

    const std::wstring temp = env::temp_folder();
    if (temp.empty()) return set_error(error, L"Could not resolve the temporary directory.");
    const std::wstring base =
        join(temp, std::wstring(kFolderPrefix) + std::to_wstring(clock::current_process_id()) + L"_" +
                       std::to_wstring(clock::tick_count_ms()) + L"_" + std::to_wstring(clock::current_thread_id()));
    // The job's copy and its pages are private to this user, in a folder made for this run
    // alone: one a failed clean-up left behind, or one someone else made under that name
    // in a shared temporary folder, is never used.
    std::wstring folder = base;
    for (int n = 2; !fs::create_private_directory(folder); ++n) {
        const std::wstring why = windows_error_text();
        if (!fs::exists(folder) || n > 100)
            return set_error(error, L"Could not create the job directory " + folder + L": " + why);
        folder = base + L"_" + std::to_wstring(n);
    }
    JobFolder cleanup(folder);

    const std::wstring job = join(folder, needs_pcl(payload) ? L"job.pcl" : L"job.ps");
    if (!fs::write_file(job, payload))
        return set_error(error, L"Could not write the job file: " + windows_error_text());

    const std::wstring arguments = L" -dBATCH -dNOPAUSE -sDEVICE=bmp16m -r" +
                                   std::to_wstring(dpi < 1 ? kDefaultDpi : dpi) + L" -sOutputFile=\"" +
                                   join(folder, L"page%06d.bmp") + L"\" \"" + job + L"\"";
    PageReader reader(folder, settings, sink);
    std::uint32_t exit_code = 0;
    std::wstring excerpt;
    std::wstring run_error;
    proc::ChildPause pause;
    bool ran = false;
    {
        EngineHold hold(folder, reader.taken(), pause);
        ran = run_engine_process(
            engine.path, arguments, folder, settings.timeout_ms, exit_code, excerpt, &run_error,
            [&] { return reader.take(false); }, settings.memory_limit_bytes, &diag, &pause);
    }
    diagnose(diag, L"exit=" + std::to_wstring(ran ? static_cast<long long>(exit_code) : -1LL) + L", elapsedMs=" +
             std::to_wstring(clock::tick_count_ms() - started));
    const bool complete = ran && reader.take(true);
    diagnose(diag, L"bmpFiles=" + std::to_wstring(reader.files() + reader.page_files_left()));
    if (reader.refused()) return false;  // the printer failed: its error is the job's
    if (!reader.failure().empty()) return set_error(error, reader.failure());
    if (!ran) return set_error(error, run_error);
    if (!complete) return false;
    if (reader.files() == 0)
        return set_error(error, L"The GhostPDL engine exited normally but produced no pages. " + excerpt);
    if (pages != nullptr) *pages = reader.pages();
    diagnose(diag, L"pages=" + std::to_wstring(pages != nullptr ? pages->size() : reader.handed()) +
                       L", blankSkipped=" + std::to_wstring(reader.skipped()));
    return true;
}

}  // namespace

bool rasterise_with_ghostpdl(std::string_view payload, int dpi, std::vector<RenderPage>* pages, std::wstring* error,
                             const GhostPdlSettings& settings, std::wstring* diagnostic) {
    if (pages == nullptr) return set_error(error, L"The payload is empty.");
    return run_ghostpdl(payload, dpi, pages, nullptr, error, settings, diagnostic);
}

bool stream_with_ghostpdl(std::string_view payload, int dpi, const PageSink& sink, std::wstring* error,
                          const GhostPdlSettings& settings, std::wstring* diagnostic) {
    return run_ghostpdl(payload, dpi, nullptr, &sink, error, settings, diagnostic);
}

}  // namespace sg
