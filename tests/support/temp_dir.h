// A fresh folder under the system temporary folder, removed with its contents at the end.
#pragma once

#include <string>

namespace sg::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::wstring& path() const { return path_; }
    std::wstring file(const std::wstring& name) const;

private:
    std::wstring path_;
};

// Whole file as bytes ("" when missing).
std::string read_bytes(const std::wstring& path);
bool write_bytes(const std::wstring& path, const std::string& bytes);

}  // namespace sg::testing
