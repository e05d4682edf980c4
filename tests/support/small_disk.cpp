/*
 * Mounts a tmpfs of the given size on a folder inside a TempDir. The unmount runs in the
 * destructor's body, so before the TempDir member deletes the tree that holds the mount point.
 */
#include "support/small_disk.h"

#include <cstdlib>

#include "common/text.h"
#include "platform/fs.h"

namespace sg::testing {

SmallDisk::SmallDisk(unsigned kib) : path_(dir_.file(L"disk")) {
#ifndef _WIN32
    fs::create_directories(path_);
    const std::string cmd = "mount -t tmpfs -o size=" + std::to_string(kib) + "k,mode=0755 spoolgate-test '" +
                            wide_to_utf8(path_) + "' 2>/dev/null";
    mounted_ = std::system(cmd.c_str()) == 0;
#else
    (void)kib;
#endif
}

SmallDisk::~SmallDisk() {
#ifndef _WIN32
    if (mounted_) std::system(("umount -l '" + wide_to_utf8(path_) + "'").c_str());
#endif
}

}  // namespace sg::testing
