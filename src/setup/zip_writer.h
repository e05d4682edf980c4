// A standard ZIP archive of a folder's files, written in one pass: deflated entries,
// stored ones where deflate does not help, UTF-8 names flagged as such, and ZIP64 records
// only where a file, an offset or the number of files needs them.
#pragma once

#include <cstdint>
#include <string>

namespace sg {

// Where the classic fields end and ZIP64 records begin; tests lower them to reach the
// ZIP64 records with small data.
struct ZipLimits {
    std::uint64_t field_limit = 0xFFFFFFFFull;  // sizes and offsets at or above this
    std::uint64_t entry_limit = 0xFFFF;         // more entries than this
};

// Every file below `source_folder` becomes an entry named by its path relative to the
// folder ("/" between parts). The archive is written to `zip_path` (replaced). A missing
// folder or one too large to list whole fails. On failure `error` says why and no file is
// left at `zip_path`.
bool write_zip_of_folder(const std::wstring& source_folder, const std::wstring& zip_path, std::wstring& error,
                         const ZipLimits& limits = {});

}  // namespace sg
