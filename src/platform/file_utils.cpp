/*
 * File, folder and text helpers built on the fs layer, plus a runner for PowerShell scripts.
 * Listing is a bounded recursion that shares one Walk, while deletion recurses without limits and
 * steps around links. Readers turn bytes into wide text and answer an unreadable file with an
 * empty string; writers take bytes that are already UTF-8. Most failures come back as a plain
 * bool, and intermediate results are often ignored because the last file operation shows whether
 * the work succeeded.
 */
#include "platform/file_utils.h"

#include <set>

#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/locale.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace sg {
namespace {

// What a script prints is kept up to this much; the driver scripts print a few lines.
constexpr std::size_t kScriptOutputBytes = 1024 * 1024;

// State shared by every recursion level of one listing. The budget counts down over the whole
// tree, not per folder, and root must be lower-cased without a trailing separator before the first
// comparison.
struct Walk {
    std::wstring root;                // the folder's final path, compared without case
    std::set<std::wstring> seen;      // final paths of the folders entered, likewise
    std::size_t budget = 0;
    WalkLimits limits;
};

// Where the entry really is, lower-cased; empty when that is outside the walked folder.
// A link that the listing does not flag (Wine shows POSIX links as plain entries) is
// caught here.
std::wstring inside_final_path(const Walk& walk, const std::wstring& path) {
    std::wstring resolved;
    if (!fs::final_path(path, resolved)) return {};
    resolved = to_lower(resolved);
    if (resolved.size() <= walk.root.size() || resolved.compare(0, walk.root.size(), walk.root) != 0) return {};
    // A matching prefix is not enough: with root "c:\drv", "c:\drv\a.inf" passes, but
    // "c:\drv2\a.inf" has '2' here and is rejected.
    const wchar_t next = resolved[walk.root.size()];
    return next == L'\\' || next == L'/' ? resolved : std::wstring();
}

// False when a limit stopped the walk.
bool list_into(const std::wstring& folder, std::vector<std::wstring>& files, int depth, Walk& walk) {
    std::vector<fs::DirEntry> entries;
    // A folder that cannot be listed adds nothing and does not count as a limit being hit.
    if (!fs::list_directory(folder, entries)) return true;
    for (const auto& e : entries) {
        if (walk.budget == 0) return false;
        // Charged before the link and location checks, so skipped entries use up the budget too.
        // With a budget of 2, a third entry ends the walk.
        --walk.budget;
        if (e.is_link) continue;
        const std::wstring child = path_join(folder, e.name);
        const std::wstring resolved = inside_final_path(walk, child);
        if (resolved.empty()) continue;
        if (!e.is_directory) {
            // The path is kept as spelled under the caller's folder; the resolved, lower-cased
            // form serves only for comparison.
            files.push_back(child);
            continue;
        }
        // A folder reached twice is a loop through a link.
        if (!walk.seen.insert(resolved).second) continue;
        // The top folder is depth 1. With a depth limit of 3, a subfolder met at depth 3 ends the
        // walk as incomplete, even if it is empty.
        if (depth >= walk.limits.depth || !list_into(child, files, depth + 1, walk)) return false;
    }
    return true;
}

// Little-endian UTF-16 bytes (an odd last byte dropped) to wide text; an unpaired
// surrogate becomes U+FFFD.
std::wstring utf16le_to_wide(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size() / 2);
    auto unit = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t u = unit(i);
        // With a 16-bit wchar_t the units pass through as they are, unpaired surrogates included;
        // pairing matters only where wchar_t is wider.
        if constexpr (sizeof(wchar_t) == 2) {
            out += static_cast<wchar_t>(u);
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
                // step of i then skips the low half.
                out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        out += static_cast<wchar_t>(u);
    }
    return out;
}

}  // namespace

// True means that the script ran to its end, whatever its exit code, so callers must check
// exit_code as well. On false neither output parameter is written.
bool run_powershell_script(const std::wstring& script, std::uint32_t& exit_code, std::wstring& output) {
    const std::wstring temp = env::temp_folder();
    std::wstring created;
    if (temp.empty() || !fs::create_unique_file(temp, L"psc", created)) return false;
    // The unique file reserves a name, then is renamed because PowerShell's -File wants the .ps1
    // extension.
    const std::wstring path = created + L".ps1";
    if (!fs::replace_file(created, path)) {
        fs::remove_file(created);
        return false;
    }
    // Windows PowerShell reads a script without a byte order mark in the system code page, which
    // would garble non-ASCII text.
    if (!write_utf8_file(path, wide_to_utf8(script), true)) {
        fs::remove_file(path);
        return false;
    }
    proc::ChildSpec spec;
    spec.command_line = L"powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"" + path + L"\"";
    spec.output_bytes = kScriptOutputBytes;
    spec.inherit_input = true;
    const proc::ChildResult run = proc::run_child(spec);
    // Removed before the status is looked at, so a failed or timed-out run leaves no script behind
    // either.
    fs::remove_file(path);
    if (run.status != proc::ChildStatus::Exited) return false;
    exit_code = run.exit_code;
    output = run.output_text();
    return true;
}

std::wstring powershell_literal(const std::wstring& text) {
    std::wstring out = L"'";
    for (wchar_t c : text) {
        out += c;
        if (c == L'\'') out += c;
    }
    return out + L"'";
}

// When a limit is hit, files still holds the partial list, so callers must go by the result and
// not by the list.
bool list_driver_folder(const std::wstring& folder, std::vector<std::wstring>& files, std::wstring& error) {
    if (!is_folder(folder)) {
        error = L"Driver source folder does not exist.";
        return false;
    }
    bool complete = true;
    files = list_files_recursive(folder, &complete);
    if (!complete) {
        error = L"The driver source folder holds too many files or folders to package.";
        return false;
    }
    return true;
}

// A missing folder gives an empty list that counts as complete; callers who need the difference
// test the folder first, as list_driver_folder does. complete may be null.
std::vector<std::wstring> list_files_recursive(const std::wstring& folder, bool* complete, const WalkLimits& limits) {
    std::vector<std::wstring> files;
    Walk walk;
    walk.budget = limits.entries;
    walk.limits = limits;
    bool whole = true;
    if (is_folder(folder) && fs::final_path(folder, walk.root)) {
        // Trailing separators are cut next, since inside_final_path expects the separator right
        // after the root: "c:\drv\" becomes "c:\drv".
        walk.root = to_lower(walk.root);
        while (walk.root.size() > 1 && (walk.root.back() == L'\\' || walk.root.back() == L'/')) walk.root.pop_back();
        walk.seen.insert(walk.root);
        whole = list_into(folder, files, 1, walk);
    }
    if (complete) *complete = whole;
    return files;
}

bool copy_file_into(const std::wstring& source, const std::wstring& target) {
    create_folders(directory_of(target));
    return fs::copy_file(source, target);
}

// Works upwards to the nearest existing parent, then creates folders on the way back down. The
// final is_folder check decides the result, so a folder that someone else created in the meantime
// counts as success.
bool create_folders(const std::wstring& folder) {
    if (folder.empty() || is_folder(folder)) return true;
    const std::wstring parent = directory_of(folder);
    // A drive root ("C:") or the file system root has no parent to create.
    if (!parent.empty() && !(parent.size() == 2 && parent[1] == L':') && !is_folder(parent)) create_folders(parent);
    fs::create_directory(folder);
    return is_folder(folder);
}

// A path that is not a folder returns true and is left alone. Failures on children are not
// reported directly; a child left behind makes the final folder removal fail.
bool delete_tree(const std::wstring& path) {
    if (!is_folder(path)) return true;
    fs::make_deletable(path);
    std::vector<fs::DirEntry> entries;
    fs::list_directory(path, entries);
    for (const auto& e : entries) {
        const std::wstring child = path_join(path, e.name);
        // Tested before is_directory so that a linked folder is never descended into. The second
        // attempt covers systems such as Linux, where rmdir refuses a symbolic link to a folder.
        if (e.is_link) {
            // The link goes, never what it points to.
            if (!(e.is_directory ? fs::remove_directory(child) : fs::remove_file(child))) fs::remove_file(child);
        } else if (e.is_directory) {
            delete_tree(child);
        } else {
            fs::make_deletable(child);
            fs::remove_file(child);
        }
    }
    fs::make_deletable(path);
    return fs::remove_directory(path);
}

bool is_folder(const std::wstring& path) { return !path.empty() && fs::is_directory(path); }

bool is_file(const std::wstring& path) { return !path.empty() && fs::exists(path) && !fs::is_directory(path); }

// Byte order marks are tested first, then UTF-8 validity, and the system code page comes last
// because it has no such check. Bytes D6 D0, for instance, are not valid UTF-8 and go to the code
// page. An empty result can mean an empty, unreadable or undecodable file.
std::wstring read_text_file_detect(const std::wstring& path) {
    std::string bytes;
    if (!fs::read_file(path, bytes) || bytes.empty()) return L"";
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        return utf16le_to_wide(std::string_view(bytes).substr(2));
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return utf8_to_wide(bytes.substr(3));
    if (is_valid_utf8(bytes)) return utf8_to_wide(bytes);
    std::wstring text;
    if (!locale::decode_system_code_page(bytes, text)) return L"";
    return text;
}

std::wstring read_utf8_text_file(const std::wstring& path) {
    std::string bytes;
    if (!fs::read_file(path, bytes)) return L"";
    std::string_view view(bytes);
    if (view.size() > 2 && view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
    return utf8_to_wide(view);
}

bool write_utf8_file(const std::wstring& path, std::string_view bytes, bool with_bom) {
    const std::wstring dir = directory_of(path);
    // The result is not checked; if the folder is missing, the write below fails and reports it.
    if (!dir.empty()) fs::create_directories(dir);
    if (!with_bom) return fs::write_file(path, bytes);
    std::string all = "\xEF\xBB\xBF";
    all.append(bytes);
    return fs::write_file(path, all);
}

bool write_utf8_file_replacing(const std::wstring& path, std::string_view bytes, bool with_bom) {
    // Callers serialise saves of one file, so one fixed temporary name suffices and a
    // crash leaves at most that one stray file.
    const std::wstring temp = path + L".tmp";
    // The replacement runs only after a complete write, so a failed write leaves the existing file
    // untouched.
    if (!write_utf8_file(temp, bytes, with_bom) || !fs::replace_file(temp, path)) {
        fs::remove_file(temp);
        return false;
    }
    return true;
}

}  // namespace sg
