/*
 * Reads files front to back and writes them with a movable position, over Win32 handles owned by
 * the Impl objects. The writer keeps its logical position in position_, apart from the handle's
 * file pointer, so write_at can patch earlier bytes and go back. finish is the last step of a good
 * write: it cuts the file at position_, flushes and closes, while close only drops the handle.
 */
#include "platform/file_stream.h"

#include <algorithm>

#include "platform/win32/win_util.h"

namespace sg::fs {

struct FileReader::Impl {
    UniqueHandle h;
};

FileReader::FileReader() : impl_(std::make_unique<Impl>()) {}
FileReader::~FileReader() = default;

bool FileReader::open(const std::wstring& path) {
    impl_->h = UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    return static_cast<bool>(impl_->h);
}

long long FileReader::read(void* buffer, std::size_t size) {
    DWORD n = 0;
    // ReadFile counts in 32 bits, so one call asks for at most 1 GiB; callers must expect short
    // reads, and 0 at the end.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!impl_->h || !::ReadFile(impl_->h.get(), buffer, want, &n, nullptr)) return -1;
    return n;
}

bool FileReader::rewind() {
    LARGE_INTEGER zero{};
    return impl_->h && ::SetFilePointerEx(impl_->h.get(), zero, nullptr, FILE_BEGIN);
}

void FileReader::close() { impl_->h.reset(); }

struct FileWriter::Impl {
    UniqueHandle h;
    bool seek(std::uint64_t offset) {
        LARGE_INTEGER pos;
        pos.QuadPart = static_cast<LONGLONG>(offset);
        return ::SetFilePointerEx(h.get(), pos, nullptr, FILE_BEGIN) != 0;
    }
    bool write_all(std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
            DWORD written = 0;
            // Success with zero bytes counts as failure, or the loop would never end.
            if (!::WriteFile(h.get(), bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
            done += written;
        }
        return true;
    }
};

FileWriter::FileWriter() : impl_(std::make_unique<Impl>()) {}
FileWriter::~FileWriter() = default;

bool FileWriter::create(const std::wstring& path) {
    impl_->h = UniqueHandle(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    position_ = 0;
    return static_cast<bool>(impl_->h);
}

bool FileWriter::write(std::string_view bytes) {
    if (!impl_->h || !impl_->write_all(bytes)) return false;
    position_ += bytes.size();
    return true;
}

bool FileWriter::write_at(std::uint64_t offset, std::string_view bytes) {
    // With position_ at 100, patching 8 bytes at offset 0 ends with the pointer back at 100.
    return impl_->h && impl_->seek(offset) && impl_->write_all(bytes) && impl_->seek(position_);
}

bool FileWriter::set_position(std::uint64_t offset) {
    if (!impl_->h || !impl_->seek(offset)) return false;
    position_ = offset;
    return true;
}

bool FileWriter::finish() {
    if (!impl_->h) return false;
    // SetEndOfFile cuts at the file pointer, hence the seek first.
    const bool ok = impl_->seek(position_) && ::SetEndOfFile(impl_->h.get()) && ::FlushFileBuffers(impl_->h.get());
    // Released so that the result of closing can be reported and the destructor does not close it
    // again.
    HANDLE raw = impl_->h.release();
    return ::CloseHandle(raw) != 0 && ok;
}

void FileWriter::close() { impl_->h.reset(); }

}  // namespace sg::fs
