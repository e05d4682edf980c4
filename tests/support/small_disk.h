// A small tmpfs of its own for tests that need a really full disk (Linux, as root).
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace sg::testing {

class SmallDisk {
public:
    explicit SmallDisk(unsigned kib);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    // False where mounting is not permitted (not root, no CAP_SYS_ADMIN, Windows).
    bool mounted() const { return mounted_; }
    const std::wstring& path() const { return path_; }

private:
    TempDir dir_;
    std::wstring path_;
    bool mounted_ = false;
};

}  // namespace sg::testing
