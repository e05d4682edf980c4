// Sequential file reading and writing with in-place patches, for archives written in
// one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sg::fs {

class FileReader {
public:
    FileReader();
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    bool open(const std::wstring& path);
    // Bytes read into `buffer`; 0 at the end; -1 on failure.
    long long read(void* buffer, std::size_t size);
    // Back to the first byte.
    bool rewind();
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class FileWriter {
public:
    FileWriter();
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    // Creates or truncates the file.
    bool create(const std::wstring& path);
    // Appends at the current end position.
    bool write(std::string_view bytes);
    // Overwrites bytes at `offset` without moving the end position.
    bool write_at(std::uint64_t offset, std::string_view bytes);
    // Moves the end position back (later writes overwrite what lies beyond).
    bool set_position(std::uint64_t offset);
    std::uint64_t position() const { return position_; }
    // Cuts the file at the end position, flushes and closes; true when all of that worked.
    bool finish();
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint64_t position_ = 0;
};

}  // namespace sg::fs
