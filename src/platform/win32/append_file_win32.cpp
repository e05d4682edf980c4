#include "platform/append_file.h"

#include "platform/fs.h"

namespace sg::fs {

// Opened per line: a handle kept open would stop others deleting or rotating the file.
struct AppendFile::Impl {
    std::wstring path;
    bool open = false;
    std::uint64_t size = 0;
};

AppendFile::AppendFile() : impl_(std::make_unique<Impl>()) {}
AppendFile::~AppendFile() = default;

bool AppendFile::open(const std::wstring& path) {
    impl_->path = path;
    impl_->open = append_file(path, {});
    impl_->size = 0;
    if (impl_->open) file_size(path, impl_->size);
    return impl_->open;
}

bool AppendFile::is_open() const { return impl_->open; }

bool AppendFile::still_named() {
    // The next append opens the path again, so it always names the file written.
    if (impl_->open && !file_size(impl_->path, impl_->size)) impl_->size = 0;
    return impl_->open;
}

bool AppendFile::append(std::string_view bytes) {
    if (!impl_->open || !append_file(impl_->path, bytes)) return false;
    impl_->size += bytes.size();
    return true;
}

std::uint64_t AppendFile::size() const { return impl_->size; }

void AppendFile::close() { impl_->open = false; }

}  // namespace sg::fs
