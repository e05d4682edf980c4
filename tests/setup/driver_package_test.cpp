/*
 * Lays out a small Windows folder on disk, runs the driver lookup and packaging code on it and
 * reads the resulting archives back. FakeDriverStore answers in place of the spooler and the
 * registry, and InstalledDriver fills both the folders and the store. The INF path a test
 * registers decides the route: an INF inside the file repository gets its whole folder packed as a
 * tree, while one outside it, with no match in the repository, leads to a flat archive of the
 * files found. Separate tests check the ZIP writer's choice of method and its ZIP64 records. The
 * last tests run the preparation for three configured printers, two of which share a driver. Some
 * tests change TEMP or SPOOLGATE_HOME for the whole process and put them back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>

#include "platform/paths.h"
#include "common/text.h"
#include "platform/env.h"
#include "platform/file_utils.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "setup/driver_package.h"
#include "setup/zip_writer.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"
#include "zip_reader.h"

namespace sg {
namespace {

using testing::read_bytes;
using testing::read_zip;
using testing::TempDir;
using testing::write_bytes;

#ifndef _WIN32
// Runs a system tool; true when it ran to its end.
bool run_command(const std::wstring& command_line, std::uint32_t* code, std::wstring* out) {
    proc::ChildSpec spec;
    spec.command_line = command_line;
    spec.output_bytes = 1 << 20;
    const proc::ChildResult run = proc::run_child(spec);
    *code = run.exit_code;
    *out = run.output_text();
    // True says nothing about success: a tool that ends with an error code also returns true, so
    // callers check `code` as well.
    return run.status == proc::ChildStatus::Exited;
}
#endif

// Writes the file, creating its folders first.
bool put(const std::wstring& path, const std::string& bytes) {
    // Nothing is written when the folders can't be made.
    return create_folders(directory_of(path)) && write_bytes(path, bytes);
}

// While the result is still empty a part replaces it, so the path starts at the first part that
// isn't empty, with no separator in front.
std::wstring join(std::initializer_list<std::wstring> parts) {
    std::wstring out;
    for (const auto& p : parts) out = out.empty() ? p : path_join(out, p);
    return out;
}

// A driver store over a folder that stands in for the Windows folder.
class FakeDriverStore : public drivers::DriverStore {
public:
    explicit FakeDriverStore(std::wstring windows) : windows_(std::move(windows)) {}
    bool available() const override { return true; }
    bool printer_driver(const std::wstring& printer, drivers::DriverFiles& files, std::wstring& error) override {
        // Counted before the lookup, so a query for an unknown printer counts too. The hook also
        // runs first, which lets a test act in the middle of a preparation.
        ++queries;
        if (on_query) on_query();
        auto it = drivers_.find(printer);
        if (it == drivers_.end()) {
            // Nothing is written to `files` here. Tests expect this text to reach the caller or
            // the log unchanged.
            error = L"OpenPrinter failed while reading driver details.";
            return false;
        }
        files = it->second;
        return true;
    }
    bool registry_inf_path(const std::wstring& environment, const std::wstring& version, const std::wstring& driver,
                           std::wstring& value) override {
        // The three parts form one exact key, such as "Windows x64|Version-3|XY Contoso Mono
        // M404". A lookup under another version or in another letter case finds nothing.
        auto it = registry_.find(environment + L"|" + version + L"|" + driver);
        if (it == registry_.end()) return false;
        value = it->second;
        return true;
    }
    std::wstring windows_folder() const override { return windows_; }

    void add_printer(const std::wstring& printer, drivers::DriverFiles files) { drivers_[printer] = std::move(files); }
    void set_inf_path(const std::wstring& environment, const std::wstring& version, const std::wstring& driver,
                      const std::wstring& value) {
        registry_[environment + L"|" + version + L"|" + driver] = value;
    }

    // Registry lookups don't count. Tests compare this number to tell a package that was built
    // from one that was already on disk.
    std::atomic<int> queries{0};
    std::function<void()> on_query;

private:
    std::wstring windows_;
    std::map<std::wstring, drivers::DriverFiles> drivers_;
    std::map<std::wstring, std::wstring> registry_;
};

// A driver installed the way the spooler keeps one: INF in the driver store's file
// repository, files in the spooler's driver folder, two of them with the same name.
struct InstalledDriver {
    // The order of these members matters: each path is built from the ones above it, and the store
    // takes the finished Windows path. The temporary folder comes first, so it is also destroyed
    // last.
    TempDir dir;
    std::wstring windows = path_join(dir.path(), L"Windows");
    std::wstring repo = join({windows, L"System32", L"DriverStore", L"FileRepository"});
    std::wstring package_folder = path_join(repo, L"contoso.inf_amd64_1234");
    std::wstring spool = join({windows, L"System32", L"spool", L"drivers", L"x64", L"3"});
    FakeDriverStore store{windows};
    drivers::DriverFiles files;

    InstalledDriver() {
        // The INF carries the full driver name and two of its file names, which makes it the clear
        // winner when the repository is searched.
        put(path_join(package_folder, L"contoso.inf"),
                    "[Version]\r\nSignature=\"$Windows NT$\"\r\n[Models]\r\n\"XY Contoso Mono M404\" = inst\r\n"
                    "[Files]\r\ncmm404.dll\r\ncmm404.gpd\r\n");
        create_folders(path_join(package_folder, L"amd64"));
        // Lies in a subfolder, so a packed repository folder has to show amd64/cmm404.dll and not
        // a flat name.
        put(join({package_folder, L"amd64", L"cmm404.dll"}), std::string(5000, 'D'));
        put(path_join(package_folder, L"cmm404.gpd"), "*GPD\r\n");
        // A decoy that names only one token of the driver.
        const std::wstring decoy = path_join(repo, L"other.inf_amd64_99");
        create_folders(decoy);
        put(path_join(decoy, L"other.inf"), "m404 clone driver\r\n");

        create_folders(spool);
        create_folders(path_join(spool, L"common"));
        put(path_join(spool, L"cmm404.dll"), std::string(5000, 'D'));
        put(path_join(spool, L"cmm404.gpd"), "*GPD\r\n");
        // The two unires.dll files differ in content, so an archive that mixed them up or dropped
        // one would not match.
        put(path_join(spool, L"unires.dll"), "unires spool");
        put(join({spool, L"common", L"unires.dll"}), "unires common");
        files.driver_name = L"XY Contoso Mono M404";
        files.environment = L"Windows x64";
        files.driver_path = path_join(spool, L"cmm404.dll");
        // The spaces are deliberate: the lookup must trim the path, or the file would not be
        // found.
        files.data_file = L"  " + path_join(spool, L"cmm404.gpd") + L" ";
        files.config_file = path_join(spool, L"cmm404.dll");  // a repeat
        files.help_file = path_join(spool, L"missing.hlp");   // not there: left out
        files.dependent_files = {path_join(spool, L"unires.dll"), join({spool, L"common", L"unires.dll"})};
        // The store gets its own copy, so later changes to `files` don't reach the Office printer.
        store.add_printer(L"Office", files);
    }

    // All names share one driver name and one package path, so a package built for one printer is
    // found by the others. The path lies under `program`, the folder PackageThread uses as
    // SPOOLGATE_HOME.
    WebPrinterInfo printer(const std::wstring& name = L"Office") const {
        WebPrinterInfo p;
        p.id = 1;
        p.printer_name = name;
        p.driver_name = L"XY Contoso Mono M404";
        p.package_file_name = L"XY Contoso Mono M404.zip";
        p.package_path = path_join(path_join(dir.path(), L"program"), p.package_file_name);
        return p;
    }
};

// The name part of the score is a single tier: 100 for the whole driver name, 30 for all of its
// tokens, 8 for enough of them, otherwise 0. Each file name found adds 35. The row with the full
// name and two files therefore gives 100 + 70 = 170, without another 30 for the tokens. The INF
// texts are in lower case while the driver names have capitals, so the name is matched without
// regard to case.
TEST(ScoreInfText, TokensWholeNameAndFileNames) {
    // The empty name occurs in any text and must add nothing; otherwise the second row would give
    // 8 + 70 instead of 8 + 35.
    const std::vector<std::wstring> files = {L"cmm404.dll", L"cmm404.gpd", L""};
    struct Case {
        const wchar_t* text;
        const wchar_t* driver;
        std::vector<std::wstring> names;
        int score;
    } cases[] = {
        {L"contoso and m404 here", L"XY Contoso Mono M404", {}, 8},    // 2 of 3 tokens, 2 >= max(1, 2)
        {L"contoso m404 cmm404.dll", L"XY Contoso Mono M404", files, 8 + 35},
        {L"only m404", L"XY Contoso Mono M404", {}, 0},                 // 1 of 3
        {L"xy contoso mono m404 cmm404.gpd cmm404.dll", L"  XY Contoso Mono M404 ", files, 100 + 70},
        {L"contoso mono m404", L"XY Contoso Mono M404", {}, 30},        // all three tokens
        {L"nothing", L"XY", {}, 0},                                     // no token of three characters
        {L"cmm404.dll", L"", files, 35},                                // file names alone
        {L"abc abc", L"abc-abc-zzz-yyy", {}, 8},                        // repeats count: 2 of 4, 2 >= 2
        {L"abc", L"abc-zzz-yyy-www", {}, 0},                            // 1 of 4
    };
    for (const auto& c : cases)
        EXPECT_EQ(score_inf_text(c.text, c.driver, c.names), c.score) << wide_to_utf8(c.text);
}

TEST(PathIsInside, NormalisesSlashesCaseAndTrailingSeparator) {
    EXPECT_TRUE(path_is_inside(L"C:\\Windows\\System32\\DriverStore\\FileRepository\\a.inf_1",
                               L"c:/windows/system32/driverstore/filerepository/"));
    // A folder counts as inside itself, whatever the outer spaces, the closing separator and the
    // letter case.
    EXPECT_TRUE(path_is_inside(L" C:\\Repo\\ ", L"C:\\repo"));
    // RepoX starts with the same characters as Repo but is its neighbour, so a bare prefix
    // comparison would be wrong here.
    EXPECT_FALSE(path_is_inside(L"C:\\RepoX\\a", L"C:\\Repo"));
    EXPECT_FALSE(path_is_inside(L"C:\\Windows\\INF", L"C:\\Windows\\System32"));
    // Any path starts with an empty string, so an empty folder has to be refused separately.
    EXPECT_FALSE(path_is_inside(L"C:\\a", L""));
}

TEST(DriverDetails, RelativeRegistryPathLeadsToTheRepositorySearch) {
    InstalledDriver d;
    // A bare file name lies in the Windows INF folder, outside the repository.
    create_folders(path_join(d.windows, L"INF"));
    put(join({d.windows, L"INF", L"oem12.inf"}), "oem12");
    // The value has outer spaces and no folder. It must be trimmed and then looked up in the
    // Windows INF folder.
    d.store.set_inf_path(L"Windows x64", L"Version-3", L"XY Contoso Mono M404", L" oem12.inf ");
    DriverDetails details;
    std::wstring error;
    ASSERT_TRUE(query_driver_details(d.store, d.printer(), details, error)) << wide_to_utf8(error);
    EXPECT_EQ(details.driver_name, L"XY Contoso Mono M404");
    EXPECT_EQ(details.package_file_name, L"XY Contoso Mono M404.zip");
    // The repository's INF names the whole driver and two file names; the decoy scores 0.
    EXPECT_EQ(details.inf_path, path_join(d.package_folder, L"contoso.inf"));
    EXPECT_EQ(details.inf_folder, d.package_folder);
    // The order is fixed: the INF named by the registry, then driver, data, config and help file,
    // then the dependent files. The config file repeats the driver file and the help file doesn't
    // exist, so neither adds an entry. The repository's INF sets inf_path but is not in this list.
    const std::vector<std::wstring> expected = {join({d.windows, L"INF", L"oem12.inf"}),
                                                path_join(d.spool, L"cmm404.dll"), path_join(d.spool, L"cmm404.gpd"),
                                                path_join(d.spool, L"unires.dll"),
                                                join({d.spool, L"common", L"unires.dll"})};
    EXPECT_EQ(details.files, expected);
}

TEST(DriverDetails, FailuresCarryTheirTexts) {
    InstalledDriver d;
    DriverDetails details;
    std::wstring error;
    EXPECT_FALSE(query_driver_details(d.store, d.printer(L"Unknown"), details, error));
    EXPECT_EQ(error, L"OpenPrinter failed while reading driver details.");
    // No InfPath under any environment and version.
    EXPECT_FALSE(query_driver_details(d.store, d.printer(), details, error));
    // The repository does hold a matching INF at this point. The search there doesn't make up for
    // a missing registry entry.
    EXPECT_EQ(error, L"INF path for the printer driver was not found in the registry.");
    // An InfPath that names no file is passed over; the x86 environment's one is used.
    d.store.set_inf_path(L"Windows x64", L"Version-4", L"XY Contoso Mono M404", L"C:\\nowhere\\x.inf");
    d.store.set_inf_path(L"Windows NT x86", L"Version-2", L"XY Contoso Mono M404",
                         path_join(d.package_folder, L"contoso.inf"));
    drivers::DriverFiles none;
    none.driver_name = L"XY Contoso Mono M404";
    none.driver_path = L"C:\\nowhere\\gone.dll";
    d.store.add_printer(L"Empty", none);
    // The INF itself is a driver file, so only a missing INF leaves the list empty; check
    // that the INF came from the x86 entry instead.
    ASSERT_TRUE(query_driver_details(d.store, d.printer(L"Empty"), details, error)) << wide_to_utf8(error);
    // The driver's only file doesn't exist and is left out without an error, so the INF stands
    // alone.
    EXPECT_EQ(details.files, std::vector<std::wstring>{path_join(d.package_folder, L"contoso.inf")});
}

// The maps must be equal, so an extra entry fails as surely as a missing one. A failed ASSERT
// leaves this helper but not the test that called it.
void expect_zip_holds(const std::wstring& zip_path, const std::map<std::string, std::string>& expected) {
    const auto zip = read_zip(read_bytes(zip_path));
    ASSERT_TRUE(zip.ok) << zip.error;
    EXPECT_EQ(zip.files, expected);
    for (const auto& [name, flags] : zip.flags) EXPECT_EQ(flags & 0x0800, 0x0800) << name << ": UTF-8 flag";
#ifndef _WIN32
    // The system's own unpackers read it too.
    std::uint32_t code = 1;
    std::wstring out;
    ASSERT_TRUE(run_command(L"unzip -tq \"" + zip_path + L"\"", &code, &out));
    EXPECT_EQ(code, 0u) << wide_to_utf8(out);
    // The archive's path is passed as an argument and read from sys.argv, so it needs no quoting
    // inside the Python code.
    ASSERT_TRUE(run_command(L"python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                            L"assert z.testzip() is None; print(len(z.namelist()))\" \"" + zip_path + L"\"",
                            &code, &out));
    EXPECT_EQ(code, 0u) << wide_to_utf8(out);
    // namelist would also count entries for folders, so the archive may hold files only: the tree
    // with amd64 in it must give 3, not 4.
    EXPECT_EQ(trim(out), to_wstring_int(static_cast<long long>(expected.size())));
#endif
}

TEST(EnsureDriverPackage, RepositoryFolderIsPackedWithItsTreeAndServedAfterwards) {
    InstalledDriver d;
    testing::ServerFixture f;
    // Set before make_server, so that the server is built over this store. Registry values can
    // still be added afterwards, because the fixture holds a pointer.
    f.driver_store = &d.store;
    PrintServer& server = f.make_server(f.config_with({}));
    d.store.set_inf_path(L"Windows x64", L"Version-3", L"XY Contoso Mono M404",
                         path_join(d.package_folder, L"contoso.inf"));
    std::wstring path, error;
    ASSERT_TRUE(ensure_driver_package(server, d.printer(), path, error)) << wide_to_utf8(error);
    EXPECT_EQ(path, d.printer().package_path);
    // Entry names are relative to the package folder and use forward slashes. Nothing from the
    // spooler's driver folder is in there, since the repository folder is packed as it stands.
    expect_zip_holds(path, {{"contoso.inf", read_bytes(path_join(d.package_folder, L"contoso.inf"))},
                            {"amd64/cmm404.dll", std::string(5000, 'D')},
                            {"cmm404.gpd", "*GPD\r\n"}});
    // Built once: the next request finds the file and asks the spooler nothing.
    const int queries = d.store.queries;
    ASSERT_TRUE(ensure_driver_package(server, d.printer(), path, error));
    EXPECT_EQ(d.store.queries, queries);
    // No working folder is left in TEMP.
    std::vector<fs::DirEntry> left;
    fs::list_directory(env::get(L"TEMP").value_or(env::temp_folder()), left);
    for (const auto& e : left) EXPECT_FALSE(starts_with(e.name, L"Spoolgate_pkg_")) << wide_to_utf8(e.name);
}

TEST(EnsureDriverPackage, FilesOutsideTheRepositoryArePackedFlatWithCountedNames) {
    InstalledDriver d;
    testing::ServerFixture f;
    f.driver_store = &d.store;
    PrintServer& server = f.make_server(f.config_with({}));
    // The INF lies in the Windows INF folder and the repository holds nothing that matches.
    delete_tree(d.repo);
    create_folders(path_join(d.windows, L"INF"));
    put(join({d.windows, L"INF", L"oem12.inf"}), "oem12 data");
    d.store.set_inf_path(L"Windows x64", L"Version-3", L"XY Contoso Mono M404", L"oem12.inf");
    std::wstring path, error;
    ASSERT_TRUE(ensure_driver_package(server, d.printer(), path, error)) << wide_to_utf8(error);
    // Names are given out in list order: the first unires.dll keeps its name and the second
    // becomes unires_1.dll. There is no cmm404_1.dll, because the repeated config file was dropped
    // before the copying.
    expect_zip_holds(path, {{"oem12.inf", "oem12 data"},
                            {"cmm404.dll", std::string(5000, 'D')},
                            {"cmm404.gpd", "*GPD\r\n"},
                            {"unires.dll", "unires spool"},
                            {"unires_1.dll", "unires common"}});
}

TEST(EnsureDriverPackage, AFailedCopyGivesItsTextAndLeavesNoPackage) {
    InstalledDriver d;
    testing::ServerFixture f;
    f.driver_store = &d.store;
    PrintServer& server = f.make_server(f.config_with({}));
    d.store.set_inf_path(L"Windows x64", L"Version-3", L"XY Contoso Mono M404",
                         path_join(d.package_folder, L"contoso.inf"));
    // TEMP names a file, so no staging folder can be made under it.
    const std::wstring not_a_folder = d.dir.file(L"temp-is-a-file");
    ASSERT_TRUE(put(not_a_folder, "x"));
    const auto old_temp = env::get(L"TEMP");
    env::set(L"TEMP", not_a_folder);
    std::wstring path, error;
    const bool ok = ensure_driver_package(server, d.printer(), path, error);
    // Put back before the checks, since later tests in this process need a usable TEMP.
    if (old_temp) env::set(L"TEMP", *old_temp);
    else env::unset(L"TEMP");
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, L"CopyFile failed while copying the full driver package folder.");
    // A file at this path counts as a finished package for the next request, so a failed build
    // must not leave one, nor a half-written one under the .partial name.
    EXPECT_FALSE(fs::exists(d.printer().package_path));
    EXPECT_FALSE(fs::exists(d.printer().package_path + L".partial"));
}

TEST(ZipWriter, StoresIncompressibleDataAndDeflatesTheRest) {
    TempDir dir;
    const std::wstring src = path_join(dir.path(), L"src");
    // The fixed seed gives the same bytes on each run, and so the same choice of method and the
    // same sizes.
    std::mt19937 rng(7);
    std::string random(6u << 20, '\0');
    for (auto& c : random) c = static_cast<char>(rng());
    std::string text;
    while (text.size() < (1u << 20)) text += "The quick brown fox jumps over the lazy dog. ";
        ASSERT_TRUE(put(join({src, L"random.cab"}), random));
    ASSERT_TRUE(put(join({src, L"text.txt"}), text));
    // Random data under another ending and in a small size, so that storing it can't rest on the
    // .cab ending alone.
    ASSERT_TRUE(put(join({src, L"small random.bin"}), random.substr(0, 1000)));
    ASSERT_TRUE(put(join({src, L"empty.txt"}), ""));
    create_folders(join({src, L"中文", L"sub"}));
    ASSERT_TRUE(put(join({src, L"中文", L"sub", L"印表機.inf"}), "[Version]"));
    const std::wstring zip_path = dir.file(L"out.zip");
    std::wstring error;
    ASSERT_TRUE(write_zip_of_folder(src, zip_path, error)) << wide_to_utf8(error);
    const auto zip = read_zip(read_bytes(zip_path));
    ASSERT_TRUE(zip.ok) << zip.error;
    // In a ZIP, method 0 is stored and 8 is deflated. An empty file has nothing to gain from
    // deflate, so it is stored too.
    EXPECT_EQ(zip.methods.at("random.cab"), 0);
    EXPECT_EQ(zip.methods.at("small random.bin"), 0);
    EXPECT_EQ(zip.methods.at("text.txt"), 8);
    EXPECT_EQ(zip.methods.at("empty.txt"), 0);
    EXPECT_EQ(zip.files.at("中文/sub/印表機.inf"), "[Version]");
    EXPECT_EQ(zip.files.at("random.cab"), random);
    EXPECT_EQ(zip.files.at("text.txt"), text);
    std::uint64_t size = 0;
    fs::file_size(zip_path, size);
    // The limit is 6291456 + 1000 + 200000 = 6492456 bytes. Storing the text, which is at least 1
    // MiB, would go well past it, and so would a second copy of the random data.
    EXPECT_LT(size, random.size() + 1000 + 200000) << "the text compresses; the random data is stored once";

    // A missing source fails and leaves no archive behind (an empty one would pass for a package).
    EXPECT_FALSE(write_zip_of_folder(dir.file(L"none"), dir.file(L"none.zip"), error));
    EXPECT_EQ(error, L"Driver source folder does not exist.");
    EXPECT_FALSE(fs::exists(dir.file(L"none.zip")));
}

#ifndef _WIN32
// What Python's zipfile makes of the archive: "<entries> <total size>", after testzip.
std::string python_zip_summary(const std::wstring& zip_path) {
    std::uint32_t code = 1;
    std::wstring out;
    if (!run_command(L"python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                     L"assert z.testzip() is None; print(len(z.infolist()), sum(i.file_size for i in z.infolist()))\" \"" +
                         zip_path + L"\"",
                     &code, &out) ||
        code != 0)
        return "failed: " + wide_to_utf8(out);
    return wide_to_utf8(trim(out));
}

// ZIP64 records where a field would overflow, reached with small data through lowered
// limits (the records are the same as past 4 GiB and 65535 files): a file past the size
// limit, a file whose offset lies past it, more entries than the entry limit.
TEST(ZipWriter, Zip64RecordsWhereAFieldWouldOverflow) {
    TempDir dir;
    const std::wstring src = path_join(dir.path(), L"src");
    std::mt19937 rng(64);
    std::string random(300000, '\0');
    for (auto& c : random) c = static_cast<char>(rng());
    // The prefixes put the big file first in name order, so the entries written after it start
    // beyond the lowered size limit.
    ASSERT_TRUE(put(path_join(src, L"a_big.bin"), random));  // stored: its sizes are known
    ASSERT_TRUE(put(path_join(src, L"b_after.txt"), "after the big one"));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(put(path_join(src, L"c" + std::to_wstring(i) + L".txt"), "small"));
    // In a local header the extra field follows the name directly. Here it has the ZIP64 id 1 and
    // a length of 16, room for two 8-byte sizes, both little-endian. The explicit length of 13 (9
    // for the name, 4 for the bytes) is needed because the literal contains zero bytes.
    const std::string local_zip64_extra("a_big.bin\x01\x00\x10\x00", 13);
    struct Case {
        const char* what;
        ZipLimits limits;
        // local_extra expects the ZIP64 field after a_big.bin's name, end_record the ZIP64 end
        // record. Passing the entry limit alone, 6 files against 3, needs only the end record,
        // because local headers hold no count.
        bool local_extra, end_record;
    } cases[] = {
        {"no ZIP64", {}, false, false},
        {"sizes and offsets", {100000, 0xFFFF}, true, true},
        {"entry count", {0xFFFFFFFFull, 3}, false, true},
        {"everything", {1000, 2}, true, true},
    };
    for (const auto& c : cases) {
        const std::wstring zip = dir.file(utf8_to_wide(c.what) + L".zip");
        std::wstring error;
        ASSERT_TRUE(write_zip_of_folder(src, zip, error, c.limits)) << c.what << ": " << wide_to_utf8(error);
        const std::string bytes = read_bytes(zip);
        // The search also covers the stored random bytes; the fixed seed keeps its outcome the
        // same on each run.
        EXPECT_EQ(bytes.find(local_zip64_extra) != std::string::npos, c.local_extra) << c.what;
        EXPECT_EQ(bytes.find("PK\x06\x06") != std::string::npos, c.end_record) << c.what;
        // Six files hold 300000 + 17 + 4 * 5 = 300037 bytes, so the summary is "6 300037" in all
        // four cases: the limits change the records, not the content.
        EXPECT_EQ(python_zip_summary(zip), "6 " + std::to_string(random.size() + 17 + 4 * 5)) << c.what;
        std::uint32_t code = 1;
        std::wstring out;
        ASSERT_TRUE(run_command(L"unzip -tq \"" + zip + L"\"", &code, &out));
        EXPECT_EQ(code, 0u) << c.what << ": " << wide_to_utf8(out);
    }
}
#endif

// The package thread, through the real server on an injected driver store.
struct PackageThread : ::testing::Test {
    // Declared before the server fixture and so destroyed after it, which keeps the fixture's
    // pointer to the store valid to the end.
    InstalledDriver d;
    testing::ServerFixture f;
    // Read while the fixture is constructed, before SetUp overwrites the variable.
    std::optional<std::wstring> old_home = env::get(L"SPOOLGATE_HOME");

    void SetUp() override {
        create_folders(path_join(d.dir.path(), L"program"));
        // Set before make_server. Packages then land in the folder that d.printer() and the tests
        // look in.
        env::set(L"SPOOLGATE_HOME", path_join(d.dir.path(), L"program"));
        d.store.set_inf_path(L"Windows x64", L"Version-3", L"XY Contoso Mono M404",
                             path_join(d.package_folder, L"contoso.inf"));
        d.store.add_printer(L"Second", d.files);
        for (const wchar_t* name : {L"Office", L"Second"}) {
            testing::FakePrinter p;
            p.info.driver_name = L"XY Contoso Mono M404";
            f.spooler.add_printer(name, p);
        }
        // The store has no entry for Third, so its query fails. The failure must be logged and
        // must not hold up the others.
        testing::FakePrinter other;
        other.info.driver_name = L"Other Driver";
        f.spooler.add_printer(L"Third", other);
        f.driver_store = &d.store;
        f.make_server(f.config_with({{L"Office", 9301, L"raw"}, {L"Second", 9302, L"raw"}, {L"Third", 9303, L"raw"}}));
    }
    void TearDown() override {
        if (old_home) env::set(L"SPOOLGATE_HOME", *old_home);
        else env::unset(L"SPOOLGATE_HOME");
    }
};

TEST_F(PackageThread, SharedDriverIsBuiltOnceListedOnceAndRebuiltWhenDeleted) {
    prepare_driver_packages(*f.server);
    EXPECT_EQ(d.store.queries, 2) << "Office's package serves Second; Third is asked once";
    EXPECT_EQ(f.log.lines(),
              (std::vector<std::wstring>{L"Driver package skipped for Other Driver: OpenPrinter failed while reading "
                                         L"driver details.",
                                         L"1 driver package(s) ready: XY Contoso Mono M404.zip"}))
        << f.log.dump();
    const std::wstring zip = path_join(path_join(d.dir.path(), L"program"), L"XY Contoso Mono M404.zip");
    ASSERT_TRUE(is_file(zip));
    // With the shared file gone, a request for Second has to build it again from its own store
    // entry, though Office's query produced the first one.
    ASSERT_TRUE(fs::remove_file(zip));
    std::wstring path, error;
    ASSERT_TRUE(ensure_driver_package(*f.server, d.printer(L"Second"), path, error)) << wide_to_utf8(error);
    EXPECT_TRUE(is_file(zip));
}

TEST_F(PackageThread, StopDuringPreparationLogsNoSummary) {
    // The stop arrives while the first package is being built.
    d.store.on_query = [this] { f.server->stop(); };
    prepare_driver_packages(*f.server);
    // Only the first printer is asked; after the stop the loop must not go on to Second and Third.
    EXPECT_EQ(d.store.queries, 1);
    EXPECT_FALSE(f.log.contains(L"ready")) << f.log.dump();
}

}  // namespace
}  // namespace sg
