#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/posix/posix_util.h"

namespace sg::fs {

struct AppendFile::Impl {
    std::string path;
    UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
};

AppendFile::AppendFile() : impl_(std::make_unique<Impl>()) {}
AppendFile::~AppendFile() = default;

bool AppendFile::open(const std::wstring& path) {
    close();
    impl_->path = native_path(path);
    impl_->fd = UniqueFd(::open(impl_->path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    struct stat st {};
    if (!impl_->fd || ::fstat(impl_->fd.get(), &st) != 0) {
        impl_->fd.reset();
        return false;
    }
    impl_->device = st.st_dev;
    impl_->inode = st.st_ino;
    impl_->size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool AppendFile::is_open() const { return static_cast<bool>(impl_->fd); }

bool AppendFile::still_named() {
    if (!impl_->fd) return false;
    struct stat st {};
    if (::stat(impl_->path.c_str(), &st) != 0 || st.st_dev != impl_->device || st.st_ino != impl_->inode) return false;
    impl_->size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool AppendFile::append(std::string_view bytes) {
    if (!impl_->fd) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(impl_->fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    impl_->size += bytes.size();
    return true;
}

std::uint64_t AppendFile::size() const { return impl_->size; }

void AppendFile::close() { impl_->fd.reset(); }

}  // namespace sg::fs
