// A standard ZIP archive of a folder's files, written in one pass: deflated entries,
// stored ones where deflate does not help, UTF-8 names flagged as such, no ZIP64.
#pragma once

#include <string>

namespace sg {

// Every file below `source_folder` becomes an entry named by its path relative to the
// folder ("/" between parts). The archive is written to `zip_path` (replaced). On
// failure `error` says why and no file is left at `zip_path`.
bool write_zip_of_folder(const std::wstring& source_folder, const std::wstring& zip_path, std::wstring& error);

}  // namespace sg
