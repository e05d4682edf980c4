/*
 * Reads a file front to back, and writes one at a position kept in the writer rather than in the
 * descriptor. Sequential writes advance position_, write_at patches elsewhere without moving it,
 * and finish cuts the file to position_ before closing. Reading, writing or finishing without an
 * open file fails.
 */
#include "platform/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_util.h"

namespace sg::fs {

struct FileReader::Impl {
    UniqueFd fd;
};

FileReader::FileReader() : impl_(std::make_unique<Impl>()) {}
FileReader::~FileReader() = default;

bool FileReader::open(const std::wstring& path) {
    impl_->fd = UniqueFd(::open(native_path(path).c_str(), O_RDONLY | O_CLOEXEC));
    // A readahead hint; its result does not affect the open.
    if (impl_->fd) ::posix_fadvise(impl_->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return static_cast<bool>(impl_->fd);
}

// Returns the byte count, which may be below size, 0 at the end of the file and -1 on failure.
long long FileReader::read(void* buffer, std::size_t size) {
    if (!impl_->fd) return -1;
    for (;;) {
        const ssize_t n = ::read(impl_->fd.get(), buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool FileReader::rewind() { return impl_->fd && ::lseek(impl_->fd.get(), 0, SEEK_SET) == 0; }

void FileReader::close() { impl_->fd.reset(); }

struct FileWriter::Impl {
    UniqueFd fd;
    // pwrite may take part of the data, so the loop resumes at done. The descriptor's own offset
    // stays untouched.
    bool write_all_at(std::uint64_t offset, std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done,
                                       static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
};

FileWriter::FileWriter() : impl_(std::make_unique<Impl>()) {}
FileWriter::~FileWriter() = default;

bool FileWriter::create(const std::wstring& path) {
    impl_->fd = UniqueFd(::open(native_path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    position_ = 0;
    return static_cast<bool>(impl_->fd);
}

bool FileWriter::write(std::string_view bytes) {
    if (!impl_->fd || !impl_->write_all_at(position_, bytes)) return false;
    // Moves after a complete write, so a failed one leaves the position where it was.
    position_ += bytes.size();
    return true;
}

bool FileWriter::write_at(std::uint64_t offset, std::string_view bytes) {
    return impl_->fd && impl_->write_all_at(offset, bytes);
}

bool FileWriter::set_position(std::uint64_t offset) {
    if (!impl_->fd) return false;
    position_ = offset;
    return true;
}

bool FileWriter::finish() {
    if (!impl_->fd) return false;
    // After 100 written bytes and set_position(60), 60 bytes remain. The close below runs even
    // when this cut fails.
    const bool ok = ::ftruncate(impl_->fd.get(), static_cast<off_t>(position_)) == 0;
    return impl_->fd.close() && ok;
}

void FileWriter::close() { impl_->fd.reset(); }

}  // namespace sg::fs
