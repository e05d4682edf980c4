// Child processes, the current process's rights, and the few file operations the
// client setup packages need beyond fs.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sg::proc {

// Starts `command_line` as a hidden child (no console window) and waits for it without a
// time limit. When `output` is given, the child's standard output and error both go to
// one pipe that is read to its end before the wait, so a chatty child never blocks;
// the bytes are decoded as UTF-8, or with the system code page when that gives nothing.
// False when the process could not be started; then no handle stays open.
//
// Windows: the line goes to CreateProcess as it is (no application name), so the
// system's own rules find the program and split the arguments.
// Linux: the line is split into arguments by the Windows rules, so callers write one
// line for both systems: blanks separate arguments; a double quote starts or ends a
// quoted part in which blanks are kept; 2n backslashes before a quote give n
// backslashes and the quote acts; 2n+1 give n backslashes and a literal quote; other
// backslashes are literal. The first argument is looked up on PATH (posix_spawnp).
bool run_process(const std::wstring& command_line, std::uint32_t* exit_code, std::wstring* output);

// Whether the process runs with an elevated token of the built-in Administrators group
// (Windows), or as root (Linux). Any failure counts as not.
bool is_administrator();

// Whether inbound rules of this system's firewall are made with netsh (Windows).
bool netsh_firewall_available();

// Bytes in the system's ANSI code page (Windows) or the environment locale's character
// set (Linux; ISO-8859-1 when that is UTF-8 or unknown, so every byte maps).
// False when the bytes are not valid in it.
bool decode_system_code_page(std::string_view bytes, std::wstring& text);

// A new empty file with a unique name in `folder`, its name starting with `prefix`.
bool create_unique_temp_file(const std::wstring& folder, const std::wstring& prefix, std::wstring& path);

// Copies the file, replacing an existing target.
bool copy_file(const std::wstring& source, const std::wstring& target);
// Clears read-only and other attributes that stop a delete (Windows); makes the path
// writable for its owner (Linux).
bool make_deletable(const std::wstring& path);
// Creates one folder whose parent exists; an existing folder counts as success.
bool create_folder(const std::wstring& path);
// Removes one empty folder.
bool remove_folder(const std::wstring& path);
// Milliseconds since system start (GetTickCount on Windows).
std::uint32_t tick_count();

}  // namespace sg::proc
