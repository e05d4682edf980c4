// One text job through the render pipeline to the directory spooler (Linux, cairo/Pango),
// for its time, its peak memory against its size and how many log lines it wrote.
//   text_bench KIND MIB [FONTSIZE]
//   text_bench file PATH [REPS]
// KIND: oneline (one unbroken line), ordinary (English lines of words), zerowidth (words of
// zero-width characters between spaces), formfeed (form feeds only); `file` prints the
// file's bytes REPS times (default 20) in one process and gives the first, the median and
// the fastest time (a profile of warm jobs). The job prints to printer "bench" under
// $SPOOLGATE_SPOOL_DIR, which must exist.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "bench_server.h"
#include "common/text.h"
#include "render/render_trace.h"
#include "server/render_pipeline.h"

namespace {

std::string payload(const std::string& kind, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 64);
    if (kind == "oneline") {
        out.assign(bytes, 'a');
    } else if (kind == "formfeed") {
        out.assign(bytes, '\f');
    } else if (kind == "zerowidth") {
        // U+200B (3 bytes in UTF-8) words of four, then a space.
        while (out.size() < bytes) {
            for (int i = 0; i < 4; ++i) out += "\xE2\x80\x8B";
            out += ' ';
        }
    } else {
        const char* words[] = {"print", "server", "queue", "a", "document", "of", "ordinary", "text", "with", "lines"};
        std::size_t n = 0;
        while (out.size() < bytes) {
            out += words[n % 10];
            out += (++n % 12 == 0) ? '\n' : ' ';
        }
    }
    return out;
}

long peak_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The same file printed `reps` times; the median and the fastest job.
int print_file(const char* path, int reps) {
    std::ifstream in(path, std::ios::binary);
    const std::string job((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 2;
    }
    sg::bench::BenchServer server;
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        std::wstring error;
        if (!sg::render_print_job(server, job, L"bench", sg::RenderOptions{}, error)) {
            std::fprintf(stderr, "job %d failed: %s\n", i, sg::wide_to_utf8(error).c_str());
            return 1;
        }
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("%s: first %.4f s", path, times.front());
    std::sort(times.begin(), times.end());
    std::printf(", median %.4f s, fastest %.4f s of %d jobs\n", times[times.size() / 2], times.front(), reps);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: text_bench oneline|ordinary|zerowidth|formfeed MIB [FONTSIZE]\n"
                     "       text_bench file PATH [REPS]\n");
        return 2;
    }
    const std::string kind = argv[1];
    if (kind == "file") return print_file(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 20);
    const auto bytes = static_cast<std::size_t>(std::atof(argv[2]) * 1024 * 1024);
    sg::RenderOptions options;
    if (argc > 3) options.fontsize = std::atof(argv[3]);
    const std::string job = payload(kind, bytes);
    sg::bench::BenchServer server;
    const long before = peak_kib();
    const auto t0 = std::chrono::steady_clock::now();
    std::wstring error;
    const bool ok = sg::render_print_job(server, job, L"bench", options, error);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long peak = peak_kib();
    std::printf("%s %.2f MiB fontsize %.1f: %s %.2f s (%.2f s/MiB), peak %ld MiB (%.1f bytes per input byte over the "
                "%ld MiB before the job), %ld log lines%s%s\n",
                kind.c_str(), bytes / 1048576.0, options.fontsize, ok ? "printed" : "failed", seconds,
                seconds / (bytes / 1048576.0), peak / 1024, (peak - before) * 1024.0 / bytes, before / 1024,
                server.lines.load(), ok ? "" : ": ", sg::wide_to_utf8(error).c_str());
    return ok ? 0 : 1;
}
