// Building a driver package from a folder of 200 files (60 MiB, half compressible text,
// half random data) against Info-ZIP's `zip -r -6` of the same folder, in one run:
// median wall time of REPS alternating rounds, archive sizes, and the ratios.
//   build/bench/driver_package_bench [work folder (default /tmp)] [reps (default 5)]
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "common/text.h"
#include "platform/file_utils.h"
#include "platform/fs.h"
#include "setup/driver_package.h"
#include "setup/zip_writer.h"

using namespace sg;

namespace {

double seconds_of(const std::function<bool()>& step) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!step()) {
        std::fprintf(stderr, "a step failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Words drawn from a small vocabulary: compresses about as well as INF, GPD and PPD text.
std::string text_bytes(std::mt19937_64& rng, std::size_t size) {
    static const char* words[] = {"printer", "driver", "*Resolution", "Option", "=", "[Strings]", "CopyFiles",
                                  "DestinationDirs", "0x0001", "Contoso", "Mono", "M404", "\r\n", "ppd", "ID_",
                                  "1200dpi", "Feature", "{", "}", "Name:", "\"Letter\"", "A4", "Tray1", "Duplex"};
    std::string out;
    out.reserve(size + 16);
    while (out.size() < size) {
        out += words[rng() % (sizeof words / sizeof *words)];
        out += (rng() % 7 == 0) ? std::to_string(rng() % 100000) : " ";
    }
    out.resize(size);
    return out;
}

std::string random_bytes(std::mt19937_64& rng, std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(&out[i], &v, 8);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::wstring root = path_join(utf8_to_wide(argc > 1 ? argv[1] : "/tmp"), L"sg-package-bench");
    const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
    delete_tree(root);
    const std::wstring src = path_join(root, L"driver");
    std::mt19937_64 rng(404);
    // 200 files, sizes spread from 4 KiB to ~1.2 MiB, scaled to 60 MiB in total; every
    // other one random. A few sub-folders as a real driver folder has them.
    std::vector<double> weights(200);
    double sum = 0;
    for (auto& w : weights) sum += (w = std::exp(std::uniform_real_distribution<double>(0, 5.7)(rng)));
    const std::size_t total = 60u << 20;
    std::size_t written = 0;
    for (int i = 0; i < 200; ++i) {
        const std::size_t size = static_cast<std::size_t>(weights[i] / sum * total);
        const std::wstring folder = i % 5 == 0 ? path_join(src, L"amd64") : (i % 7 == 0 ? path_join(src, L"i386") : src);
        const std::wstring name = path_join(folder, L"file" + std::to_wstring(i) + (i % 2 ? L".cab" : L".gpd"));
        const std::string data = i % 2 ? random_bytes(rng, size) : text_bytes(rng, size);
        if (!create_folders(folder) || !fs::write_file(name, data)) return 1;
        written += size;
    }
    std::printf("input: 200 files, %.1f MiB (half text, half random)\n", written / 1048576.0);

    const std::wstring ours = path_join(root, L"ours.zip"), writer_only = path_join(root, L"writer.zip"),
                       theirs = path_join(root, L"theirs.zip");
    const std::string zip_cmd = "cd '" + wide_to_utf8(src) + "' && zip -q -r -6 '" + wide_to_utf8(theirs) + "' .";
    std::vector<double> t_ours, t_writer, t_zip;
    for (int r = 0; r < reps; ++r) {
        std::wstring error;
        t_ours.push_back(seconds_of([&] { return zip_driver_folder(src, ours, error); }));
        t_writer.push_back(seconds_of([&] { return write_zip_of_folder(src, writer_only, error); }));
        fs::remove_file(theirs);
        t_zip.push_back(seconds_of([&] { return std::system(zip_cmd.c_str()) == 0; }));
    }
    std::uint64_t s_ours = 0, s_zip = 0;
    fs::file_size(ours, s_ours);
    fs::file_size(theirs, s_zip);
    const double m_ours = median(t_ours), m_writer = median(t_writer), m_zip = median(t_zip);
    std::printf("package (staging copy + archive): %.3f s, %.2f MiB\n", m_ours, s_ours / 1048576.0);
    std::printf("archive writer alone:             %.3f s\n", m_writer);
    std::printf("zip -r -6:                        %.3f s, %.2f MiB\n", m_zip, s_zip / 1048576.0);
    std::printf("time ratio package/zip: %.2f (target <= 1.0); writer/zip: %.2f\n", m_ours / m_zip, m_writer / m_zip);
    std::printf("size ratio package/zip: %.3f (target <= 1.05)\n", static_cast<double>(s_ours) / s_zip);
    delete_tree(root);
    return 0;
}
