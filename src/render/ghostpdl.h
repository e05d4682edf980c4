// PCL and PostScript through an outside GhostPDL or Ghostscript program: found at run
// time, run hidden on a copy of the job in a folder of its own, its BMP pages read back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "render/page_document.h"
#include "render/render_engines.h"

namespace sg::proc {
class ChildPause;
}

namespace sg {

struct RenderPage;
class RasterJobScope;

struct GhostEngine {
    std::wstring path;
    bool pcl = false;
    bool postscript = false;
    std::int32_t priority = 0;  // lower is preferred
};

// Where engines are looked for: folder trees (searched three levels down) and program
// names in the system search order.
struct GhostEngineSearch {
    std::vector<std::wstring> roots;
    std::vector<std::wstring> program_names;
};

// third_party/ghostpdl beside the executable and one folder up, and the usual names.
GhostEngineSearch default_ghost_engine_search();

// Engine kind by file name; false when the file is not an engine.
bool ghost_engine_kind(const std::wstring& lower_name, GhostEngine& engine);

std::vector<GhostEngine> discover_ghostpdl_engines(const GhostEngineSearch& search = default_ghost_engine_search());
std::wstring describe_ghostpdl_engines(const std::vector<GhostEngine>& engines);

bool choose_ghostpdl_engine(std::string_view payload, GhostEngine& engine, std::wstring* error = nullptr,
                            const GhostEngineSearch& search = default_ghost_engine_search());

// What one engine may take: PostScript can loop or allocate without end, so an engine past
// this much memory fails instead of pushing the server's own memory out.
inline constexpr std::uint64_t kEngineMemoryBytes = 1024ull * 1024 * 1024;

struct GhostPdlSettings {
    GhostEngineSearch search = default_ghost_engine_search();
    std::uint32_t timeout_ms = 300000;
    std::uint64_t max_job_raster_bytes = kMaxJobRasterBytes;
    std::uint64_t memory_limit_bytes = kEngineMemoryBytes;
    unsigned max_pages = kMaxJobPages;
    // Asked while the engine runs and between pages; true ends the run ("The GhostPDL engine was stopped.").
    std::function<bool()> stop_requested;
    // Where each page is reserved among all jobs before it is read; nullptr: not counted.
    RasterJobScope* job = nullptr;
};

// `diagnostic` (when given) gets the run's summary, on failure too: the engine, its exit
// and time, the page files, the pages kept.
bool rasterise_with_ghostpdl(std::string_view payload, int dpi, std::vector<RenderPage>* pages, std::wstring* error,
                             const GhostPdlSettings& settings, std::wstring* diagnostic = nullptr);

// The same with each kept page handed to `sink` as the engine writes it (read and its file
// deleted once the next page exists; the engine paused while two finished pages wait, so
// about four page files at most are on disk), none kept: blank pages before the first marked page
// wait for it (and are dropped) or for the end (and are all handed on). False with `error`
// untouched when the sink refused a page (the engine is ended).
bool stream_with_ghostpdl(std::string_view payload, int dpi, const PageSink& sink, std::wstring* error,
                          const GhostPdlSettings& settings, std::wstring* diagnostic = nullptr);

// `keep_running`, when given, is asked about every 20 ms while the engine runs; false ends
// the engine (error "The GhostPDL engine was stopped."). Of the engine's output only the
// excerpt is kept; `memory_bytes` (0: none) limits the engine's memory. An engine that could
// not be tied to the server's life adds "not contained" to `diagnostic`. `pause`, when given,
// lets keep_running hold the engine back.
bool run_engine_process(const std::wstring& engine_path, const std::wstring& arguments, const std::wstring& folder,
                        std::uint32_t timeout_ms, std::uint32_t& exit_code, std::wstring& log_excerpt,
                        std::wstring* error = nullptr, const std::function<bool()>& keep_running = {},
                        std::uint64_t memory_bytes = 0, std::wstring* diagnostic = nullptr,
                        proc::ChildPause* pause = nullptr);

// Removes the job folders in `temp` left by a run of the server that was killed (their
// process is gone); the number removed.
unsigned remove_stale_ghostpdl_folders(const std::wstring& temp);

// A 24-bit uncompressed BMP, bottom-up or top-down, as a raster page.
bool read_bmp_page(const std::wstring& path, RenderPage& page, std::wstring* error = nullptr);

// Few enough non-white pixels (sampled) that the page is taken as empty paper.
bool is_blank_raster(const RenderPage& page);

}  // namespace sg
