// File operations beyond fs.h (folder walks, copies, text files) and the PowerShell runner,
// shared by the driver packages, the firewall rules and the configuration.
// Nothing here logs or throws; results are a bool or an empty value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sg {

// Writes the script to a unique temporary .ps1 (UTF-8 with byte-order mark), runs it with
// "powershell.exe -NoProfile -ExecutionPolicy Bypass -File" (a hidden child, see
// platform/process.h), deletes it. True when the file was written and the process started.
bool run_powershell_script(const std::wstring& script, std::uint32_t& exit_code, std::wstring& output);

// The text as a PowerShell single-quoted literal: 'It''s'.
std::wstring powershell_literal(const std::wstring& text);

// How far list_files_recursive goes: entries looked at (files and folders) and folder depth.
// The driver store of a full system holds some tens of thousands of entries.
struct WalkLimits {
    std::size_t entries = 200000;
    int depth = 32;
};

// Full paths of every file below the folder, depth first, in the file system's order;
// empty when the path is not a folder. Links (symbolic links, junctions) are neither
// listed nor entered, so nothing outside the folder is reached and no loop is walked.
// `complete`, when given, is false when the walk stopped at a limit.
std::vector<std::wstring> list_files_recursive(const std::wstring& folder, bool* complete = nullptr,
                                               const WalkLimits& limits = {});
// The files of a driver source folder to package: false, with the reason, when the folder is
// missing or the walk stopped at a limit (a cut listing would package a partial driver).
bool list_driver_folder(const std::wstring& folder, std::vector<std::wstring>& files, std::wstring& error);
// Creates the target's parent folders, then copies, replacing an existing target.
bool copy_file_into(const std::wstring& source, const std::wstring& target);
// True when the folder exists afterwards (parents are created first).
bool create_folders(const std::wstring& folder);
// Removes the folder with everything in it, read-only files included. True when the
// folder itself was removed, or when the path is not a folder.
bool delete_tree(const std::wstring& path);
bool is_folder(const std::wstring& path);
bool is_file(const std::wstring& path);
// UTF-16 with FF FE, UTF-8 with or without EF BB BF, else the system code page;
// empty when unreadable or undecodable.
std::wstring read_text_file_detect(const std::wstring& path);

// Empty text when the file cannot be opened; a leading UTF-8 BOM is dropped.
std::wstring read_utf8_text_file(const std::wstring& path);
// Creates missing parent folders, truncates, writes an optional BOM and the bytes.
bool write_utf8_file(const std::wstring& path, std::string_view bytes, bool with_bom);
// write_utf8_file to a temporary file beside `path`, then replace `path`.
bool write_utf8_file_replacing(const std::wstring& path, std::string_view bytes, bool with_bom);

}  // namespace sg
