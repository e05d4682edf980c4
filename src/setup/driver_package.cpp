/*
 * Builds the ZIP archives that hold a printer's Windows driver. A request for one printer takes
 * the server's package mutex, returns an archive that already exists, and otherwise looks up the
 * driver, finds its INF and archives either the INF's whole folder or just the collected files.
 * Both ways copy into a temporary staging folder first and share the step that archives it and
 * cleans up. A background pass runs the same request for the server's printers and logs the
 * outcome.
 */
#include "setup/driver_package.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>

#include "common/text.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/file_utils.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "server/server_context.h"
#include "server/web_printer_info.h"
#include "setup/zip_writer.h"

namespace sg {
namespace {

// Gives a form for comparing only, not for opening files: "C:/Windows/INF/" becomes
// "c:\windows\inf". Both sides of a comparison must go through it.
std::wstring normalized_path(const std::wstring& path) {
    std::wstring p = trim(path);
    for (auto& c : p)
        if (c == L'/') c = L'\\';
    if (!p.empty() && p.back() == L'\\') p.pop_back();
    return to_lower(p);
}

std::wstring repository_folder(drivers::DriverStore& store) {
    return path_join(path_join(path_join(store.windows_folder(), L"System32"), L"DriverStore"), L"FileRepository");
}

std::wstring inf_system_folder(drivers::DriverStore& store) { return path_join(store.windows_folder(), L"INF"); }

// Where working folders go: TEMP, else the system's temporary folder.
std::wstring working_root() {
    // A TEMP that is set but blank counts as unset.
    if (auto temp = env::get(L"TEMP"); temp && !trim(*temp).empty()) return trim(*temp);
    const std::wstring system = env::temp_folder();
    return system.empty() ? std::wstring(L"C:\\Windows\\Temp") : system;
}

// A fresh working folder named `stem` + tick count (counted on while the name is taken).
std::wstring new_working_folder(const std::wstring& stem) {
    // Only picks a name and creates nothing; the caller makes the folder. If tick 5000 is taken,
    // 5001 is tried next.
    std::uint64_t tick = clock::tick_count_ms();
    std::wstring folder;
    do {
        folder = path_join(working_root(), stem + std::to_wstring(tick++));
    } while (fs::exists(folder));
    return folder;
}

// The archive is written beside its place and moved there only when complete, so a
// crash or a full disk never leaves a broken package that later requests would serve.
bool build_archive(const std::wstring& staging, const std::wstring& zip_path, std::wstring& error) {
    // The old archive goes first, so a failed build leaves no package at all rather than an
    // outdated one.
    fs::remove_file(zip_path);
    create_folders(directory_of(zip_path));
    const std::wstring partial = zip_path + L".partial";
    if (!write_zip_of_folder(staging, partial, error)) return false;
    if (!fs::replace_file(partial, zip_path)) {
        fs::remove_file(partial);
        error = L"The driver package could not be moved into place: " + zip_path;
        return false;
    }
    // A false result here leaves the error empty; archive_and_clean then supplies its fallback
    // text.
    return is_file(zip_path);
}

// Archives the staging folder, then removes the working folder whatever the outcome.
bool archive_and_clean(const std::wstring& work, const std::wstring& staging, const std::wstring& zip_path,
                       const wchar_t* fallback_error, std::wstring& error) {
    // The reason is collected apart, so the caller's error text stays untouched on success.
    std::wstring zip_error;
    const bool ok = build_archive(staging, zip_path, zip_error);
    delete_tree(work);
    if (!ok) error = zip_error.empty() ? std::wstring(fallback_error) : zip_error;
    return ok;
}

// "name.ext" -> "name_<n>.ext"; a name without a dot gets "_<n>" appended.
std::wstring counted_name(const std::wstring& name, unsigned counter) {
    // Splits at the first dot, not the last: "a.b.dll" with counter 2 becomes "a_2.b.dll".
    const auto dot = name.find(L'.');
    const std::wstring suffix = L"_" + std::to_wstring(counter);
    if (dot == std::wstring::npos) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

}  // namespace

// Rates how well an INF text fits a driver. The text and the file names must already be lower
// case, since only the driver name is lowered here. The full name found scores 100; otherwise its
// words are counted, and each file name found adds 35 in either case. For "Office Laser 400", all
// three words score 30, two score 8, and one scores nothing.
int score_inf_text(const std::wstring& inf_text, const std::wstring& driver_name,
                   const std::vector<std::wstring>& file_names) {
    const std::wstring n = to_lower(trim(driver_name));
    int score = 0;
    if (!n.empty() && inf_text.find(n) != std::wstring::npos) {
        score = 100;
    } else {
        std::vector<std::wstring> tokens;
        std::wstring token;
        // Runs one step past the end, where a made-up blank closes the last word; without it a
        // name ending in a letter or digit would lose that word.
        for (std::size_t i = 0; i <= n.size(); ++i) {
            const wchar_t c = i < n.size() ? n[i] : L' ';
            if ((c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9')) {
                token += c;
            } else {
                // Words of one or two characters, such as "v4", would match almost any text and
                // are dropped.
                if (token.size() >= 3) tokens.push_back(token);
                token.clear();
            }
        }
        const int k = static_cast<int>(tokens.size());
        int f = 0;
        for (const auto& t : tokens)
            if (inf_text.find(t) != std::wstring::npos) ++f;
        // A full match earns 10 a word. A partial one earns 4 a word and needs at least half of
        // the words, rounded down, and never fewer than two: with six words, three hits give 12
        // and two give 0.
        if (k > 0 && f == k)
            score = 10 * f;
        else if (k > 0 && f >= std::max(k / 2, 2))
            score = 4 * f;
    }
    for (const auto& name : file_names)
        if (!name.empty() && inf_text.find(name) != std::wstring::npos) score += 35;
    return score;
}

// The folder itself counts as inside, and an empty folder contains nothing. The comparison works
// on the text of the paths and does not touch the disk.
bool path_is_inside(const std::wstring& path, const std::wstring& folder) {
    const std::wstring p = normalized_path(path), f = normalized_path(folder);
    if (f.empty() || p.compare(0, f.size(), f) != 0) return false;
    // The match must end at a separator, or "c:\drv2" would pass as being inside "c:\drv".
    return p.size() == f.size() || p[f.size()] == L'\\';
}

// Tries the driver's own environment first, then the two fixed ones, and within each the highest
// version first. The first entry whose file exists wins; an empty result means none did.
std::wstring find_inf_in_registry(drivers::DriverStore& store, const std::wstring& driver_name,
                                  const std::wstring& environment) {
    const std::wstring environments[] = {environment, L"Windows x64", L"Windows NT x86"};
    const wchar_t* const versions[] = {L"Version-4", L"Version-3", L"Version-2"};
    for (const auto& env_name : environments) {
        if (is_blank(env_name)) continue;
        for (const wchar_t* version : versions) {
            std::wstring value;
            if (!store.registry_inf_path(env_name, version, driver_name, value)) continue;
            value = trim(value);
            if (value.empty()) continue;
            // A value without a drive is relative to the INF folder ("/" roots the paths
            // of a stand-in store on Linux).
            if (value.find(L":\\") == std::wstring::npos && value.front() != L'/')
                value = path_join(inf_system_folder(store), value);
            // An entry whose file is gone does not end the search; the next version or environment
            // is tried.
            if (is_file(value)) return value;
        }
    }
    return L"";
}

// Reads each INF below the repository and keeps the best-scoring one. The output paths are written
// only on success, so a caller's earlier values survive a miss.
bool find_inf_in_driver_store(drivers::DriverStore& store, const std::wstring& driver_name,
                              const std::vector<std::wstring>& file_names, std::wstring& inf_path,
                              std::wstring& inf_folder) {
    const std::wstring repository = repository_folder(store);
    if (!is_folder(repository)) return false;
    int best_score = 0;
    std::wstring best_path, best_folder;
    for (const auto& path : list_files_recursive(repository)) {
        if (!ends_with(to_lower(path), L".inf")) continue;
        // Lowered because score_inf_text searches with lower-case words.
        const std::wstring text = to_lower(read_text_file_detect(path));
        if (text.empty()) continue;
        const int score = score_inf_text(text, driver_name, file_names);
        const std::wstring folder = directory_of(path);
        // On equal scores the shorter folder path wins. The check for an empty best path keeps an
        // INF that scores 0 from being taken as a tie with the starting score.
        if (score > best_score || (score == best_score && !best_path.empty() && folder.size() < best_folder.size())) {
            best_score = score;
            best_path = path;
            best_folder = folder;
        }
    }
    if (best_score <= 0) return false;
    inf_path = best_path;
    inf_folder = best_folder;
    return true;
}

// Fills the details from the driver store: names first, then the INF, then the files. They are
// reset at the start and may be partly filled when it returns false.
bool query_driver_details(drivers::DriverStore& store, const WebPrinterInfo& printer, DriverDetails& details,
                          std::wstring& error) {
    details = DriverDetails{};
    details.package_file_name = printer.package_file_name;
    drivers::DriverFiles info;
    if (!store.printer_driver(printer.printer_name, info, error)) return false;
    details.driver_name = info.driver_name.empty() ? printer.driver_name : info.driver_name;
    const std::wstring environment = info.environment.empty() ? std::wstring(L"Windows x64") : info.environment;
    details.inf_path = find_inf_in_registry(store, details.driver_name, environment);
    if (details.inf_path.empty()) {
        error = L"INF path for the printer driver was not found in the registry.";
        return false;
    }
    details.inf_folder = directory_of(details.inf_path);
    // The INF leads the list, so it is the first file packed and keeps its own name if a later
    // file has the same one.
    std::vector<std::wstring> candidates = {details.inf_path, info.driver_path, info.data_file, info.config_file,
                                            info.help_file};
    candidates.insert(candidates.end(), info.dependent_files.begin(), info.dependent_files.end());
    for (const auto& candidate : candidates) {
        // Blank entries and files missing from disk are skipped silently; duplicates are found by
        // exact text, so case matters here.
        const std::wstring file = trim(candidate);
        if (is_file(file) && std::find(details.files.begin(), details.files.end(), file) == details.files.end())
            details.files.push_back(file);
    }
    if (details.files.empty()) {
        error = L"No driver files were collected for packaging.";
        return false;
    }
    // An INF outside the repository, typically a copy in the Windows INF folder, does not have the
    // driver's files around it. The repository is searched for the matching original by driver
    // name and collected file names. If nothing scores, the registry's path stays. The collected
    // file list is not changed either way.
    if (!path_is_inside(details.inf_folder, repository_folder(store))) {
        std::vector<std::wstring> names;
        for (const auto& f : details.files) {
            const std::wstring name = to_lower(trim(file_name_of(f)));
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
        std::wstring inf_path, inf_folder;
        if (find_inf_in_driver_store(store, details.driver_name, names, inf_path, inf_folder)) {
            details.inf_path = inf_path;
            details.inf_folder = inf_folder;
        }
    }
    return true;
}

bool query_driver_details(const WebPrinterInfo& printer, DriverDetails& details, std::wstring& error) {
    return query_driver_details(drivers::system_driver_store(), printer, details, error);
}

// Packs a whole folder with its subfolders kept, so that the relative paths an INF uses for its
// files still hold after unpacking.
bool zip_driver_folder(const std::wstring& source_folder, const std::wstring& zip_path, std::wstring& error) {
    std::vector<std::wstring> files;
    if (!list_driver_folder(source_folder, files, error)) return false;
    if (files.empty()) {
        error = L"No files were found in the driver source folder.";
        return false;
    }
    const std::wstring work = new_working_folder(L"Spoolgate_pkg_");
    const std::wstring staging = path_join(work, L"files");
    create_folders(staging);
    for (const auto& file : files) {
        // Relies on the listed paths starting with source_folder as given. For "D:\drv" the file
        // "D:\drv\x64\a.dll" leaves "\x64\a.dll", and the loop below strips the leading separator
        // so that the rest can be joined to the staging folder.
        std::wstring relative = file.substr(source_folder.size());
        while (!relative.empty() && (relative.front() == L'\\' || relative.front() == L'/')) relative.erase(0, 1);
        if (relative.empty()) continue;
        // One failed copy gives up the whole package, since a driver with a file missing would not
        // install.
        if (!copy_file_into(file, path_join(staging, relative))) {
            delete_tree(work);
            error = L"CopyFile failed while copying the full driver package folder.";
            return false;
        }
    }
    return archive_and_clean(work, staging, zip_path, L"ZIP creation failed for the driver folder.", error);
}

// Packs the collected files side by side in one folder, so files from different folders can clash
// by name and are then numbered.
bool zip_driver_files(const DriverDetails& details, const std::wstring& zip_path, std::wstring& error) {
    const std::wstring work = new_working_folder(L"Spoolgate_" + safe_port_token(details.driver_name) + L"_");
    const std::wstring staging = path_join(work, L"files");
    create_folders(staging);
    // Names compare without case: the package is unpacked on Windows.
    std::set<std::wstring> taken;
    // Shared by all files and not reset: a.dll, a.dll, b.dll, b.dll are stored as a.dll, a_1.dll,
    // b.dll, b_2.dll.
    unsigned counter = 1;
    for (const auto& file : details.files) {
        const std::wstring name = file_name_of(file);
        std::wstring chosen = name;
        // Each try starts again from the original name, so suffixes do not pile up.
        while (taken.count(to_lower(chosen)) != 0 || fs::exists(path_join(staging, chosen)))
            chosen = counted_name(name, counter++);
        taken.insert(to_lower(chosen));
        if (!copy_file_into(file, path_join(staging, chosen))) {
            delete_tree(work);
            error = L"CopyFile failed while preparing the driver package.";
            return false;
        }
    }
    return archive_and_clean(work, staging, zip_path, L"ZIP creation failed.", error);
}

// On success package_path names an existing archive; it is set on failure too, so callers must go
// by the result.
bool ensure_driver_package(ServerContext& server, const WebPrinterInfo& printer, std::wstring& package_path,
                           std::wstring& error) {
    // Held through the whole build: a second caller for the same package waits, then finds the
    // finished file below instead of building it again.
    std::lock_guard<std::mutex> lock(server.package_mutex());
    package_path = printer.package_path;
    // An existing archive is used as it is, without comparing it with the installed driver; it is
    // built anew only after the file has been removed. This is also how a package placed by hand
    // gets served.
    if (is_file(package_path)) return true;
    drivers::DriverStore& store = server.driver_store();
    if (!store.available()) {
        error = format_message(
            L"This system has no Windows printer driver store: place the driver package %s in %s to offer it.",
            printer.package_file_name.c_str(), directory_of(package_path).c_str());
        return false;
    }
    DriverDetails details;
    if (!query_driver_details(store, printer, details, error)) return false;
    const std::wstring& folder = details.inf_folder;
    // The Windows INF folder holds the INFs of many unrelated drivers, so it must not be packed
    // whole; only the collected files are.
    if (folder.empty() || !is_folder(folder) ||
        normalized_path(folder) == normalized_path(inf_system_folder(store)))
        return zip_driver_files(details, package_path, error);
    std::wstring folder_error;
    if (zip_driver_folder(folder, package_path, folder_error)) return true;
    // Only a repository folder gets a second try with the single files. For a folder elsewhere its
    // own error is final.
    if (!path_is_inside(folder, repository_folder(store))) {
        error = folder_error;
        return false;
    }
    std::wstring files_error;
    if (zip_driver_files(details, package_path, files_error)) return true;
    // The folder's reason is preferred because that was the first attempt to fail.
    error = !folder_error.empty() ? folder_error : files_error;
    return false;
}

namespace {

void prepare_each_package(ServerContext& server) {
    const std::vector<WebPrinterInfo> printers = collect_web_printers(server);
    std::vector<std::wstring> handled, ready;
    for (const auto& printer : printers) {
        // A build in progress runs to its end; the stop is seen between printers.
        if (server.stop_requested()) return;
        // Printers with the same driver share a package name. It is noted before the build, so a
        // failed package is neither retried nor logged again for the next such printer.
        if (std::find(handled.begin(), handled.end(), printer.package_file_name) != handled.end()) continue;
        handled.push_back(printer.package_file_name);
        std::wstring path, error;
        if (ensure_driver_package(server, printer, path, error))
            ready.push_back(printer.package_file_name);
        else
            server.log(
                format_message(L"Driver package skipped for %s: %s", printer.driver_name.c_str(), error.c_str()));
    }
    // Ready packages include those that already existed; with none, no summary is logged.
    if (ready.empty()) return;
    std::wstring names;
    for (const auto& n : ready) names += (names.empty() ? L"" : L"\u3001") + n;
    server.log(format_message(L"%u driver package(s) ready: %s", static_cast<unsigned>(ready.size()), names.c_str()));
}

}  // namespace

// An exception ends the pass and is logged; packages finished before it stay in place.
void prepare_driver_packages(ServerContext& server) {
    // Nothing may leave a thread body.
    try {
        prepare_each_package(server);
    } catch (const std::exception& e) {
        server.log(L"Driver package preparation aborted: " + utf8_to_wide(e.what()));
    } catch (...) {
        server.log(L"Driver package preparation aborted by an unknown exception.");
    }
}

}  // namespace sg
