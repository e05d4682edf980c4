/*
 * Gives tests a folder of their own, named under the system's temporary folder, created at
 * construction and deleted with its whole tree at destruction; two free functions read and write
 * whole files.
 */
#include "support/temp_dir.h"

#include <atomic>
#include <random>

#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace sg::testing {

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    // The random part keeps processes apart, the counter keeps objects of one process apart even
    // if the random value repeats.
    path_ = path_join(env::temp_folder(),
                      format_message(L"sgtest_%08X_%u", static_cast<unsigned>(rd()), counter.fetch_add(1)));
    fs::create_directories(path_);
}

TempDir::~TempDir() { fs::remove_directory_tree(path_); }

std::wstring TempDir::file(const std::wstring& name) const { return path_join(path_, name); }

std::string read_bytes(const std::wstring& path) {
    std::string b;
    fs::read_file(path, b);
    return b;
}

bool write_bytes(const std::wstring& path, const std::string& bytes) { return fs::write_file(path, bytes); }

}  // namespace sg::testing
