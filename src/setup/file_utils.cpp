/*
 * Gives the setup code folder walks, copies, tree removal, text decoding and PowerShell runs on
 * top of the fs and proc layers. create_folders judges success by the final state on disk, while
 * delete_tree and copy_file_into return only the result of their last call. No state is shared
 * between calls, and a temporary script is removed by the call that wrote it.
 */
#include "setup/file_utils.h"

#include "common/paths.h"
#include "common/text.h"
#include "config/app_config.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace sg {
namespace {

// Walks depth first and adds files only. A folder that cannot be listed adds nothing and the walk
// goes on, so callers get no sign of a partial list.
void list_into(const std::wstring& folder, std::vector<std::wstring>& files) {
    std::vector<fs::DirEntry> entries;
    if (!fs::list_directory(folder, entries)) return;
    for (const auto& e : entries) {
        const std::wstring child = path_join(folder, e.name);
        if (e.is_directory)
            list_into(child, files);
        else
            files.push_back(child);
    }
}

// Little-endian UTF-16 bytes (an odd last byte dropped) to wide text; an unpaired
// surrogate becomes U+FFFD.
std::wstring utf16le_to_wide(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size() / 2);
    // The casts to unsigned char prevent sign extension of bytes from 0x80 up: 3D D8 gives 0xD83D.
    auto unit = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t u = unit(i);
        if constexpr (sizeof(wchar_t) == 2) {
            out += static_cast<wchar_t>(u);
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        // Reached by a high surrogate without its low one and by a lone low one; the following
        // unit is still decoded on its own.
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        out += static_cast<wchar_t>(u);
    }
    return out;
}

}  // namespace

bool run_process(const std::wstring& command_line, std::uint32_t* exit_code, std::wstring* output) {
    return proc::run_process(command_line, exit_code, output);
}

// The return value says whether the script could be written and started; a failure inside the
// script shows only in `exit_code`.
bool run_powershell_script(const std::wstring& script, std::uint32_t& exit_code, std::wstring& output) {
    const std::wstring temp = env::temp_folder();
    std::wstring created;
    if (temp.empty() || !proc::create_unique_temp_file(temp, L"psc", created)) return false;
    // The created file reserves a unique name, then is renamed because powershell.exe -File wants
    // the .ps1 extension.
    const std::wstring path = created + L".ps1";
    if (!fs::replace_file(created, path)) {
        fs::remove_file(created);
        return false;
    }
    if (!write_utf8_file(path, wide_to_utf8(script), true)) {
        fs::remove_file(path);
        return false;
    }
    const bool ran = run_process(L"powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"" + path + L"\"",
                                 &exit_code, &output);
    fs::remove_file(path);
    return ran;
}

// it's becomes 'it''s', outer quotes included.
std::wstring powershell_literal(const std::wstring& text) {
    std::wstring out = L"'";
    for (wchar_t c : text) {
        out += c;
        if (c == L'\'') out += c;
    }
    return out + L"'";
}

std::vector<std::wstring> list_files_recursive(const std::wstring& folder) {
    std::vector<std::wstring> files;
    if (is_folder(folder)) list_into(folder, files);
    return files;
}

bool copy_file_into(const std::wstring& source, const std::wstring& target) {
    create_folders(directory_of(target));
    return proc::copy_file(source, target);
}

bool create_folders(const std::wstring& folder) {
    if (folder.empty() || is_folder(folder)) return true;
    const std::wstring parent = directory_of(folder);
    // A drive root ("C:") or the file system root has no parent to create.
    if (!parent.empty() && !(parent.size() == 2 && parent[1] == L':') && !is_folder(parent)) create_folders(parent);
    // The result is not needed: a folder that someone else created in the meantime also counts as
    // success.
    proc::create_folder(folder);
    return is_folder(folder);
}

// Anything that is not a folder returns true and stays untouched. Results for the children are not
// checked; the final remove_folder decides.
bool delete_tree(const std::wstring& path) {
    if (!is_folder(path)) return true;
    proc::make_deletable(path);
    std::vector<fs::DirEntry> entries;
    fs::list_directory(path, entries);
    for (const auto& e : entries) {
        const std::wstring child = path_join(path, e.name);
        if (e.is_directory) {
            delete_tree(child);
        } else {
            proc::make_deletable(child);
            fs::remove_file(child);
        }
    }
    proc::make_deletable(path);
    return proc::remove_folder(path);
}

bool is_folder(const std::wstring& path) { return !path.empty() && fs::is_directory(path); }

bool is_file(const std::wstring& path) { return !path.empty() && fs::exists(path) && !fs::is_directory(path); }

// Byte-order marks are tested first, then the content. An unreadable, empty or undecodable file
// gives an empty text, which callers cannot tell apart.
std::wstring read_text_file_detect(const std::wstring& path) {
    std::string bytes;
    if (!fs::read_file(path, bytes) || bytes.empty()) return L"";
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        return utf16le_to_wide(std::string_view(bytes).substr(2));
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return utf8_to_wide(bytes.substr(3));
    // Must come before the code page, which could also decode UTF-8 bytes, but into wrong
    // characters.
    if (is_valid_utf8(bytes)) return utf8_to_wide(bytes);
    std::wstring text;
    if (!proc::decode_system_code_page(bytes, text)) return L"";
    return text;
}

}  // namespace sg
