#include "render/ghostpdl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include "common/text.h"
#include "formats/render_document.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "render/raster_budget.h"
#include "render/render_engines.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace sg {
namespace {

using testing::TempDir;

#ifdef _WIN32
const std::wstring kGpdl = L"gpdl.exe";
const std::wstring kPsOnly = L"gswin64c.exe";
const std::wstring kPsOnlyUpper = L"GSWIN64C.EXE";
const std::wstring kFakeName = L"fake_ghostpdl.exe";
#else
const std::wstring kGpdl = L"gpdl";
const std::wstring kPsOnly = L"gs";
const std::wstring kPsOnlyUpper = L"GS";
const std::wstring kFakeName = L"fake_ghostpdl";
#endif
const std::wstring kSep(1, fs::kPathSeparator);

bool running_on_wine() {
#ifdef _WIN32
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
}

std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

struct BmpHeader {
    std::int32_t width = 3;
    std::int32_t height = 2;  // negative: top-down
    std::uint16_t planes = 1;
    std::uint16_t bpp = 24;
    std::uint32_t compression = 0;
    std::uint32_t offset = 54;
};

// 3 x 2 pixels, row 0 (top) blue red green, row 1 white black grey; each row padded to 12.
std::string bmp(const BmpHeader& h, std::size_t cut = 0) {
    const std::string top = std::string(
                                "\xFF\x00\x00"
                                "\x00\x00\xFF"
                                "\x00\xFF\x00",
                                9) +
                            std::string(3, '\x7E');
    const std::string bottom = std::string(
                                   "\xFF\xFF\xFF"
                                   "\x00\x00\x00"
                                   "\x80\x80\x80",
                                   9) +
                               std::string(3, '\x7E');
    std::string b = "BM" + le32(0) + le32(0) + le32(h.offset) + le32(40) + le32(h.width) +
                    le32(static_cast<std::uint32_t>(h.height));
    b += std::string{static_cast<char>(h.planes), static_cast<char>(h.planes >> 8), static_cast<char>(h.bpp),
                     static_cast<char>(h.bpp >> 8)};
    b += le32(h.compression) + std::string(20, '\0');
    b.resize(h.offset, '\0');
    b += h.height < 0 ? top + bottom : bottom + top;
    if (cut) b.resize(b.size() - cut);
    return b;
}

TEST(ReadBmpPage, OrientationsAndFormatChecks) {
    TempDir dir;
    const std::string expected = std::string(
        "\xFF\x00\x00\xFF"
        "\x00\x00\xFF\xFF"
        "\x00\xFF\x00\xFF"
        "\xFF\xFF\xFF\xFF"
        "\x00\x00\x00\xFF"
        "\x80\x80\x80\xFF",
        24);
    for (std::int32_t height : {2, -2}) {
        BmpHeader h;
        h.height = height;
        ASSERT_TRUE(testing::write_bytes(dir.file(L"p.bmp"), bmp(h)));
        RenderPage page;
        std::wstring error;
        ASSERT_TRUE(read_bmp_page(dir.file(L"p.bmp"), page, &error)) << wide_to_utf8(error);
        EXPECT_TRUE(page.is_raster && page.is_image);
        EXPECT_EQ(page.width, 3);
        EXPECT_EQ(page.height, 2);
        EXPECT_EQ(page.pixels, expected) << "height " << height;
    }

    const std::wstring path = dir.file(L"bad.bmp");
    const std::wstring unsupported = L"Raster page has an unsupported BMP format (expect 24bpp uncompressed): " + path;
    auto with = [](auto change) {
        BmpHeader h;
        change(h);
        return bmp(h);
    };
    struct Case {
        std::string bytes;
        std::wstring error;
    } cases[] = {
        {"BM" + std::string(51, '\0'), L"Raster page is not a BMP file: " + path},
        {"XM" + bmp(BmpHeader{}).substr(2), L"Raster page is not a BMP file: " + path},
        {"", L"Raster page is not a BMP file: " + path},
        {with([](BmpHeader& h) { h.bpp = 32; }), unsupported},
        {with([](BmpHeader& h) { h.compression = 1; }), unsupported},
        {with([](BmpHeader& h) { h.planes = 2; }), unsupported},
        {with([](BmpHeader& h) { h.width = 0; }), unsupported},
        {with([](BmpHeader& h) { h.width = -3; }), unsupported},
        {with([](BmpHeader& h) { h.height = 0; }), unsupported},
        {bmp(BmpHeader{}, 1), L"Raster page BMP is truncated: " + path},
        {with([](BmpHeader& h) { h.offset = 4000; }).substr(0, 100), L"Raster page BMP is truncated: " + path},
        {with([](BmpHeader& h) { h.height = -0x7FFFFFFF - 1; }), L"Raster page BMP is truncated: " + path},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(testing::write_bytes(path, c.bytes));
        RenderPage page;
        std::wstring error;
        EXPECT_FALSE(read_bmp_page(path, page, &error));
        EXPECT_EQ(error, c.error);
    }
    std::wstring error;
    RenderPage page;
    EXPECT_FALSE(read_bmp_page(dir.file(L"missing.bmp"), page, &error));
    EXPECT_EQ(error.rfind(L"Could not open raster page " + dir.file(L"missing.bmp") + L": ", 0), 0u);
}

// A page past 20000 pixels a side is shrunk by a whole factor, each pixel the mean of its block.
TEST(ReadBmpPage, PagesPastTheSideLimitAreFitted) {
    TempDir dir;
    const int width = 20001, rows = 2;
    const int row = (width * 3 + 3) / 4 * 4;
    std::string b = "BM" + le32(0) + le32(0) + le32(54) + le32(40) + le32(width) + le32(rows);
    b += std::string("\x01\x00\x18\x00", 4) + le32(0) + std::string(20, '\0');
    std::string pixels(static_cast<std::size_t>(row) * rows, '\xFF');
    pixels[0] = pixels[1] = pixels[2] = '\0';  // one black pixel at the bottom left
    b += pixels;
    ASSERT_TRUE(testing::write_bytes(dir.file(L"wide.bmp"), b));
    RenderPage page;
    std::wstring error;
    ASSERT_TRUE(read_bmp_page(dir.file(L"wide.bmp"), page, &error)) << wide_to_utf8(error);
    EXPECT_EQ(page.width, 10000);
    EXPECT_EQ(page.height, 1);
    ASSERT_EQ(page.pixels.size(), 10000u * 4);
    EXPECT_EQ(page.pixels.substr(0, 8), std::string("\xBF\xBF\xBF\xFF\xFF\xFF\xFF\xFF", 8));  // 3/4 white
}

TEST(BlankRaster, SampledPixelsAgainstTheRatio) {
    // 800 x 640 = 512000 pixels: blank while fewer than 16 sampled pixels are marked.
    struct Case {
        int marked;           // sampled pixels (every 16th) given the colour below
        unsigned char value;  // written to the blue channel only
        bool unsampled;       // mark the pixel after each sampled one instead
        bool blank;
    } cases[] = {
        {0, 0, false, true},     {15, 0, false, true},   {16, 0, false, false},
        {16, 249, false, false}, {16, 250, false, true}, {400, 0, true, true},
    };
    for (const auto& c : cases) {
        RenderPage page;
        page.is_image = page.is_raster = true;
        page.width = 800;
        page.height = 640;
        page.pixels.assign(800u * 640 * 4, '\xFF');
        for (int k = 0; k < c.marked; ++k)
            page.pixels[(static_cast<std::size_t>(k) * 16 * 997 % 512000 / 16 * 16 + (c.unsampled ? 1 : 0)) * 4] =
                static_cast<char>(c.value);
        EXPECT_EQ(is_blank_raster(page), c.blank) << c.marked << " at " << int(c.value);
    }
}

std::wstring make_file(const std::wstring& path) {
    fs::create_directories(directory_of(path));
    testing::write_bytes(path, "");
    return path;
}

TEST(GhostEngines, DiscoveryDepthPriorityAndChoice) {
    TempDir root;
    const std::wstring ps_deep = make_file(root.path() + kSep + L"a" + kSep + L"b" + kSep + kPsOnlyUpper);
    make_file(root.path() + kSep + L"a" + kSep + L"b" + kSep + L"c" + kSep + L"d" + kSep + L"e" + kSep + kGpdl);
    make_file(root.path() + kSep + L"notes.txt");
    GhostEngineSearch search{{root.path(), root.path()}, {}};  // one root twice: listed once

    std::vector<GhostEngine> engines = discover_ghostpdl_engines(search);
    ASSERT_EQ(engines.size(), 1u);
    EXPECT_EQ(engines[0].path, ps_deep);
    EXPECT_TRUE(engines[0].postscript && !engines[0].pcl);
    EXPECT_EQ(describe_ghostpdl_engines(engines), L"GhostPDL engines found: " + ps_deep + L" [PS]");

    GhostEngine chosen;
    std::wstring error;
    EXPECT_FALSE(
        choose_ghostpdl_engine("\x1B"
                               "E",
                               chosen, &error, search));
    EXPECT_EQ(error,
              L"No GhostPDL/Ghostscript engine found for this payload (needs PCL). Install gpdl.exe, "
              L"gpcl6win64.exe or gswin64c.exe into third_party\\ghostpdl\\ or onto PATH. Engines found: " +
                  ps_deep + L" [PS]");
    ASSERT_TRUE(choose_ghostpdl_engine("%!PS-Adobe-3.0", chosen, &error, search));
    EXPECT_EQ(chosen.path, ps_deep);

    // Three levels below the root is still searched; gpdl then comes first.
    const std::wstring gpdl = make_file(root.path() + kSep + L"x" + kSep + L"y" + kSep + L"z" + kSep + kGpdl);
    engines = discover_ghostpdl_engines(search);
    ASSERT_EQ(engines.size(), 2u);
    EXPECT_EQ(engines[0].path, gpdl);
    EXPECT_TRUE(engines[0].pcl && engines[0].postscript);
    ASSERT_TRUE(choose_ghostpdl_engine("%!PS-Adobe-3.0", chosen, &error, search));
    EXPECT_EQ(chosen.path, gpdl);
    ASSERT_TRUE(choose_ghostpdl_engine("^XA", chosen, &error, search));  // needs neither: the first
    EXPECT_EQ(chosen.path, gpdl);

    EXPECT_FALSE(choose_ghostpdl_engine("%!PS", chosen, &error, GhostEngineSearch{}));
    EXPECT_EQ(error,
              L"No GhostPDL/Ghostscript engine found for this payload (needs PostScript). Install gpdl.exe, "
              L"gpcl6win64.exe or gswin64c.exe into third_party\\ghostpdl\\ or onto PATH.");
    EXPECT_EQ(describe_ghostpdl_engines({}),
              L"GhostPDL/Ghostscript engine not found; PCL/PostScript jobs stay on the RAW path. Install gpdl.exe / "
              L"gpcl6win64.exe / gswin64c.exe into third_party\\ghostpdl\\.");
}

// Child processes of this test program that have not been reaped (Linux: zombies included).
std::size_t unreaped_children() {
#ifdef _WIN32
    return 0;
#else
    std::vector<fs::DirEntry> tasks;
    fs::list_directory(L"/proc/self/task", tasks);
    std::size_t n = 0;
    for (const auto& t : tasks) {
        std::string children;
        fs::read_file(L"/proc/self/task/" + t.name + L"/children", children);
        n += std::count(children.begin(), children.end(), ' ');
    }
    return n;
#endif
}

// The fake engine installed as gpdl in a search root, and a private temporary folder.
class GhostPdlRun : public ::testing::Test {
protected:
    void SetUp() override {
        const std::wstring fake = path_join(directory_of(fs::executable_path()), kFakeName);
        engine_path = root.file(kGpdl);
        std::filesystem::copy_file(std::filesystem::path(fake), std::filesystem::path(engine_path));
        settings.search = GhostEngineSearch{{root.path()}, {}};
        saved_tmp = env::get(L"TMP");
        env::set(L"TMP", temp.path());
        env::set(L"SPOOLGATE_FAKE_ENGINE_ARGS", root.file(L"args.txt"));
    }
    void TearDown() override {
        if (saved_tmp)
            env::set(L"TMP", *saved_tmp);
        else
            env::unset(L"TMP");
        env::unset(L"SPOOLGATE_FAKE_ENGINE");
        env::unset(L"SPOOLGATE_FAKE_ENGINE_ARGS");
    }
    bool run(const std::string& mode, const std::string& payload = "%!PS-Adobe-3.0\nshowpage\n", int dpi = 150) {
        env::set(L"SPOOLGATE_FAKE_ENGINE", utf8_to_wide(mode));
        pages.assign(1, RenderPage{});
        error.clear();
        return rasterise_with_ghostpdl(payload, dpi, &pages, &error, settings, &diagnostic);
    }
    // Every job folder is gone afterwards.
    void expect_no_job_folder() {
        std::vector<fs::DirEntry> left;
        ASSERT_TRUE(fs::list_directory(temp.path(), left));
        for (const auto& e : left)
            if (e.name != L"." && e.name != L"..") {
                std::vector<fs::DirEntry> inner;
                fs::list_directory(temp.path() + kSep + e.name, inner);
                std::string names;
                for (const auto& i : inner) names.append(1, ' ').append(wide_to_utf8(i.name));
                ADD_FAILURE() << "left behind: " << wide_to_utf8(e.name) << ":" << names;
            }
    }

    TempDir root;
    TempDir temp;
    std::wstring engine_path;
    GhostPdlSettings settings;
    std::optional<std::wstring> saved_tmp;
    std::vector<RenderPage> pages;
    std::wstring error;
    std::wstring diagnostic;  // of the last run
};

TEST_F(GhostPdlRun, PagesBlankSkippingCommandLineAndCleanUp) {
    ASSERT_TRUE(run("pages:bwb")) << wide_to_utf8(error);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].width, 40);
    EXPECT_EQ(pages[0].height, 30);
    EXPECT_EQ(pages[0].pixels.substr((15 * 40 + 15) * 4, 4), std::string("\0\0\0\xFF", 4));
    EXPECT_EQ(diagnostic.rfind(L"engine=" + engine_path + L"; exit=0, elapsedMs=", 0), 0u) << wide_to_utf8(diagnostic);
    EXPECT_TRUE(ends_with(diagnostic, L"; bmpFiles=3; pages=2, blankSkipped=1")) << wide_to_utf8(diagnostic);
    expect_no_job_folder();

    // The arguments as the engine received them.
    const std::string args = testing::read_bytes(root.file(L"args.txt"));
    const std::size_t at = args.find("-sOutputFile=");
    ASSERT_NE(at, std::string::npos) << args;
    const std::string folder = args.substr(at + 13, args.find("page%06d.bmp", at) - at - 13);
    EXPECT_EQ(folder.rfind(wide_to_utf8(temp.path() + kSep + L"Spoolgate_pdl_"), 0), 0u) << folder;
    EXPECT_EQ(args, "-dBATCH\n-dNOPAUSE\n-sDEVICE=bmp16m\n-r150\n-sOutputFile=" + folder + "page%06d.bmp\n" + folder +
                        "job.ps\n");

    ASSERT_TRUE(run("pages:ww",
                    "\x1B"
                    "E",
                    0));  // all white: every page kept; PCL job file; 300 dpi
    EXPECT_EQ(pages.size(), 2u);
    EXPECT_TRUE(ends_with(diagnostic, L"pages=2, blankSkipped=0"));
    EXPECT_NE(testing::read_bytes(root.file(L"args.txt")).find("\n-r300\n"), std::string::npos);
    EXPECT_NE(testing::read_bytes(root.file(L"args.txt")).find("job.pcl\n"), std::string::npos);

    ASSERT_FALSE(run("pages:"));
    EXPECT_EQ(error.rfind(L"The GhostPDL engine exited normally but produced no pages. fake engine wrote 0 page(s)", 0),
              0u)
        << wide_to_utf8(error);
    EXPECT_FALSE(run("pages:b", ""));
    EXPECT_EQ(error, L"The payload is empty.");
    expect_no_job_folder();
}

// Streamed, the pages reach the sink in order, none kept, under the same blank rule; a sink
// that refuses a page ends the engine: false without an error, nothing left on disk.
TEST_F(GhostPdlRun, StreamedPagesKeepTheBlankRuleAndARefusalEndsTheEngine) {
    struct Case {
        const char* mode;
        int refuse_at;
        bool ok;
        std::vector<bool> marked;  // of the pages the sink got
        const wchar_t* summary;
    } cases[] = {
        {"pages:wbwb", -1, true, {true, true}, L"pages=2, blankSkipped=2"},
        {"pages:ww", -1, true, {false, false}, L"pages=2, blankSkipped=0"},
        {"pages:bbbb", 1, false, {true, true}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        env::set(L"SPOOLGATE_FAKE_ENGINE", utf8_to_wide(c.mode));
        std::vector<bool> seen;
        const auto sink = [&](const RenderPage& page) {
            seen.push_back(!is_blank_raster(page));
            return static_cast<int>(seen.size()) - 1 != c.refuse_at;
        };
        std::wstring why;
        EXPECT_EQ(stream_with_ghostpdl("%!PS-Adobe-3.0\nshowpage\n", 150, sink, &why, settings, &diagnostic), c.ok);
        EXPECT_EQ(seen, c.marked);
        if (c.summary != nullptr) {
            EXPECT_TRUE(ends_with(diagnostic, c.summary)) << wide_to_utf8(diagnostic);
        }
        if (!c.ok) {
            EXPECT_EQ(why, L"");
        }
        expect_no_job_folder();
    }
    // The job's raster bound counts the pages handed on, though none is kept.
    env::set(L"SPOOLGATE_FAKE_ENGINE", L"pages:bbb");
    settings.max_job_raster_bytes = 2 * 40 * 30 * 4;
    std::size_t handed = 0;
    std::wstring why;
    EXPECT_FALSE(stream_with_ghostpdl(
        "%!PS-Adobe-3.0\nshowpage\n", 150, [&](const RenderPage&) { return ++handed > 0; }, &why, settings));
    EXPECT_EQ(handed, 2u);
    EXPECT_EQ(
        why.rfind(L"The job is too large to rasterise: its pages pass the limit of 0 MiB of raster memory at page 3",
                  0),
        0u)
        << wide_to_utf8(why);
    expect_no_job_folder();
}

// An engine that writes pages faster than the printer takes them is paused: the job folder
// holds at most four page files and what the engine writes within one look (a page every
// 20 ms here; one more allowed for a late look), and every page still comes. Unheld, about
// twelve pile up.
TEST_F(GhostPdlRun, AFastEngineWaitsForASlowPrinter) {
    const std::size_t total = 20;
    env::set(L"SPOOLGATE_FAKE_ENGINE", L"paced:20:20");
    const auto page_files_on_disk = [&] {
        std::size_t n = 0;
        for (const auto& job : std::filesystem::directory_iterator(wide_to_utf8(temp.path())))
            for (const auto& f : std::filesystem::directory_iterator(job.path())) n += f.path().extension() == ".bmp";
        return n;
    };
    std::size_t handed = 0, most_on_disk = 0;
    const auto slow_sink = [&](const RenderPage&) {
        ++handed;
        most_on_disk = std::max(most_on_disk, page_files_on_disk());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
    };
    std::wstring why;
    ASSERT_TRUE(stream_with_ghostpdl("%!PS-Adobe-3.0\nshowpage\n", 150, slow_sink, &why, settings, &diagnostic))
        << wide_to_utf8(why);
    EXPECT_EQ(handed, total);
    EXPECT_LE(most_on_disk, 5u);
    EXPECT_TRUE(ends_with(diagnostic, L"pages=" + std::to_wstring(total) + L", blankSkipped=0"))
        << wide_to_utf8(diagnostic);
    expect_no_job_folder();
}

TEST_F(GhostPdlRun, FailureTimeOutAndRasterBound) {
    ASSERT_FALSE(run("fail"));
    const std::string log = "fake engine: unreadable input. " + std::string(2000, 'x');
    EXPECT_EQ(error, L"The GhostPDL engine exited with code 1. " + utf8_to_wide(log.substr(0, 1500)));
    EXPECT_NE(diagnostic.find(L"; exit=-1, elapsedMs="), std::wstring::npos);
    EXPECT_TRUE(ends_with(diagnostic, L"; bmpFiles=0"));
    expect_no_job_folder();

    settings.timeout_ms = 300;
    ASSERT_FALSE(run("hang"));
    EXPECT_EQ(error, L"The GhostPDL engine timed out and was terminated.");
    expect_no_job_folder();
    EXPECT_EQ(unreaped_children(), 0u);

    // Three 4800-byte pages against a bound of two pages: fails at page 3, nothing kept (the
    // total is told when the engine had ended by then).
    settings.timeout_ms = 300000;
    settings.max_job_raster_bytes = 2 * 40 * 30 * 4;
    ASSERT_FALSE(run("pages:bbb"));
    EXPECT_TRUE(error.find(L"at page 3 of 3.") != std::wstring::npos || error.find(L"at page 3.") != std::wstring::npos)
        << wide_to_utf8(error);
    ASSERT_TRUE(run("pages:bb"));
    EXPECT_EQ(pages.size(), 2u);
    expect_no_job_folder();

    // An engine still writing pages is stopped once they pass the bound, long before its
    // time-out: a long job never fills the temporary folder.
    settings.timeout_ms = 30000;
    ASSERT_FALSE(run("flood"));
    // The page where the bound was seen; the total is not known yet.
    const std::wstring head =
        L"The job is too large to rasterise: its pages pass the limit of 0 MiB of raster memory at page ";
    const std::wstring tail = L". Nothing of it was printed.";
    ASSERT_TRUE(starts_with(error, head) && ends_with(error, tail)) << wide_to_utf8(error);
    const std::wstring page = error.substr(head.size(), error.size() - head.size() - tail.size());
    EXPECT_TRUE(!page.empty() && page.find_first_not_of(L"0123456789") == std::wstring::npos) << wide_to_utf8(error);
    EXPECT_NE(diagnostic.find(L"; exit=-1, elapsedMs="), std::wstring::npos);
    expect_no_job_folder();
    EXPECT_EQ(unreaped_children(), 0u);
}

// Each page's raster and its file while it is read are reserved among all jobs before it is
// read, beside the pages kept so far; with no room the job fails and leaves nothing.
TEST_F(GhostPdlRun, PagesAreReservedBeforeTheyAreRead) {
    RasterBudget budget(1 << 20, std::chrono::milliseconds(150));
    {
        RasterJobScope scope(budget, {}, {});
        settings.job = &scope;
        ASSERT_TRUE(run("pages:bwb")) << wide_to_utf8(error);
        // The two kept pages and the last file; the blank page was dropped after the first marked one.
        EXPECT_EQ(scope.held_bytes(), 2u * 40 * 30 * 4 + 54 + 30 * 120);
    }
    RasterReservation other_jobs;
    ASSERT_EQ(budget.reserve(budget.total(), other_jobs), RasterBudget::Outcome::Granted);
    RasterJobScope scope(budget, {}, {});
    settings.job = &scope;
    ASSERT_FALSE(run("pages:bb"));
    EXPECT_TRUE(starts_with(error, L"The server is busy rasterising other large jobs")) << wide_to_utf8(error);
    EXPECT_TRUE(scope.refused());
    expect_no_job_folder();
}

// The job's copy sits in a folder made for this run alone; in a shared temporary folder
// no one else can read it or have prepared it.
TEST_F(GhostPdlRun, JobFolderIsNewAndPrivate) {
    const std::wstring mine = temp.path() + kSep + L"made-once";
    EXPECT_TRUE(fs::create_private_directory(mine));
    EXPECT_FALSE(fs::create_private_directory(mine));
    EXPECT_FALSE(fs::create_private_directory(temp.path() + kSep + L"missing" + kSep + L"child"));
    ASSERT_TRUE(fs::remove_directory_tree(mine));

    env::set(L"SPOOLGATE_FAKE_ENGINE_FOLDER", root.file(L"folder.txt"));
    const bool ran = run("pages:b");
    env::unset(L"SPOOLGATE_FAKE_ENGINE_FOLDER");
    ASSERT_TRUE(ran) << wide_to_utf8(error);
#ifndef _WIN32
    EXPECT_EQ(testing::read_bytes(root.file(L"folder.txt")), "700");
#endif
    expect_no_job_folder();
}

// A hostile job's engine is bounded in pages, time (a stop ends it at once), memory and
// output, and leaves neither a process nor a file behind.
TEST_F(GhostPdlRun, PageBombStopMemoryAndOutputAreBounded) {
    settings.timeout_ms = 60000;
    settings.max_pages = 5;
    ASSERT_FALSE(run("bomb"));
    EXPECT_EQ(error, too_many_pages_text());
    expect_no_job_folder();
    EXPECT_EQ(unreaped_children(), 0u);
    settings.max_pages = kMaxJobPages;

    std::atomic<bool> stop{false};
    settings.stop_requested = [&] { return stop.load(); };
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    const bool ran = run("hang");
    stopper.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(error, L"The GhostPDL engine was stopped.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));  // not the 60 s time-out
    expect_no_job_folder();
    EXPECT_EQ(unreaped_children(), 0u);
    settings.stop_requested = {};

    settings.memory_limit_bytes = 256ull << 20;
    if (running_on_wine()) {
        // Wine takes the job object but does not enforce its per-process memory limit.
        std::cout << "[ NOTE     ] memory limit not checked: Wine does not enforce it\n";
    } else {
        ASSERT_FALSE(run("alloc:1024")) << wide_to_utf8(diagnostic);
        EXPECT_TRUE(starts_with(error, L"The GhostPDL engine exited with code 3. fake engine: out of memory after"))
            << wide_to_utf8(error);
        expect_no_job_folder();
    }
    settings.memory_limit_bytes = 0;
    ASSERT_TRUE(run("alloc:64")) << wide_to_utf8(error);  // the fixture itself is sound

    // 64 MiB of output: only the excerpt is kept, none of it on disk.
    proc::ChildSpec chatter;
    chatter.program = engine_path;
    chatter.command_line = L" -sOutputFile=page%06d.bmp";
    chatter.folder = temp.path();
    chatter.output_bytes = 1500;
    chatter.timeout_ms = 60000;
    env::set(L"SPOOLGATE_FAKE_ENGINE", L"chatter:64");
    const proc::ChildResult chatty = proc::run_child(chatter);
    EXPECT_EQ(chatty.status, proc::ChildStatus::Exited);
    EXPECT_EQ(chatty.exit_code, 0u);
    EXPECT_EQ(chatty.output, std::string(1500, 'c'));
    EXPECT_EQ(chatty.output_total, 64u << 20);
    std::vector<fs::DirEntry> left;
    ASSERT_TRUE(fs::list_directory(temp.path(), left));
    std::uint64_t bytes = 0;
    for (const auto& e : left) bytes += e.is_directory ? 0 : e.size;
    EXPECT_LT(bytes, 1u << 20);  // the one page the fixture writes, no log
    ASSERT_TRUE(run("chatter:8")) << wide_to_utf8(error);
    EXPECT_EQ(pages.size(), 1u);
}

// Job folders carry the server's process id: those of a process that is gone are removed,
// those of running processes and other names are left alone.
TEST_F(GhostPdlRun, StaleJobFoldersOfAGoneProcessAreRemoved) {
    const std::wstring own = L"Spoolgate_pdl_" + std::to_wstring(clock::current_process_id()) + L"_5_6";
    const std::wstring gone = L"Spoolgate_pdl_999999999_5_6";
    for (const std::wstring& name :
         {own, gone, std::wstring(L"Spoolgate_pdl_12345"), std::wstring(L"other_999999999_1")}) {
        ASSERT_TRUE(fs::create_directories(temp.path() + kSep + name));
        ASSERT_TRUE(testing::write_bytes(temp.path() + kSep + name + kSep + L"job.ps", "%!PS"));
    }
    EXPECT_EQ(remove_stale_ghostpdl_folders(temp.path()), 1u);
    EXPECT_FALSE(fs::exists(temp.path() + kSep + gone));
    EXPECT_TRUE(fs::exists(temp.path() + kSep + own + kSep + L"job.ps"));
    EXPECT_TRUE(fs::exists(temp.path() + kSep + L"Spoolgate_pdl_12345"));
    EXPECT_TRUE(fs::exists(temp.path() + kSep + L"other_999999999_1"));
    EXPECT_EQ(remove_stale_ghostpdl_folders(temp.path()), 0u);
}

// Stands in for a server that ends abruptly while its engine runs: only active in the copy
// of this program that the next test starts.
TEST(GhostPdlHost, EndsAbruptlyWhileItsEngineRuns) {
    const std::optional<std::wstring> host = env::get(L"SPOOLGATE_ENGINE_HOST");
    if (!host) GTEST_SKIP() << "started only by EngineDiesWithTheServer";
    const std::wstring engine_path = host->substr(0, host->find(L'|'));
    const std::wstring pid_file = host->substr(host->find(L'|') + 1);
    env::set(L"SPOOLGATE_FAKE_ENGINE", L"pid:" + pid_file);
    std::thread crash([pid_file] {
        testing::wait_until([&] { return !testing::read_bytes(pid_file).empty(); }, std::chrono::seconds(10));
        std::_Exit(7);  // no clean-up of any kind, as when the server is killed
    });
    proc::ChildSpec spec;
    spec.program = engine_path;
    spec.folder = directory_of(pid_file);
    spec.timeout_ms = 60000;
    proc::run_child(spec);
    crash.join();
}

// The exit code of the command line run by the system's shell, which ties it to nothing:
// started by run_child, the host's own job object would end the engine on Windows whether
// or not the host tied it.
int run_untied(const std::wstring& command) {
#ifdef _WIN32
    return ::_wsystem((L"\"" + command + L"\"").c_str());
#else
    const int status = std::system(wide_to_utf8(command).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

TEST_F(GhostPdlRun, EngineDiesWithTheServer) {
    const std::wstring pid_file = root.file(L"engine.pid");
    const std::wstring host_log = root.file(L"host.log");
    env::set(L"SPOOLGATE_ENGINE_HOST", engine_path + L"|" + pid_file);
    const int code =
        run_untied(L"\"" + fs::executable_path() + L"\" --gtest_filter=GhostPdlHost.* > \"" + host_log + L"\" 2>&1");
    env::unset(L"SPOOLGATE_ENGINE_HOST");
    ASSERT_EQ(code, 7) << testing::read_bytes(host_log);
    const std::string pid_text = testing::read_bytes(pid_file);
    ASSERT_FALSE(pid_text.empty());
    const std::uint64_t pid = std::stoull(pid_text);
    testing::wait_until([&] { return !proc::process_running(pid); }, std::chrono::seconds(10));
    EXPECT_FALSE(proc::process_running(pid)) << "engine " << pid << " outlived the server";
}

#ifndef _WIN32
// Debian's Ghostscript as the engine, found on the search path.
TEST(GhostPdlGhostscript, PostScriptJobBecomesPages) {
    GhostPdlSettings settings;
    settings.search = GhostEngineSearch{{}, {L"gs"}};
    if (discover_ghostpdl_engines(settings.search).empty()) GTEST_SKIP() << "gs is not installed";
    const std::string ps =
        "%!PS-Adobe-3.0\n<< /PageSize [612 792] >> setpagedevice\n"
        "0 setgray 72 72 144 144 rectfill showpage\n"
        "showpage\n"
        "0 setgray 300 500 100 100 rectfill showpage\n";
    std::vector<RenderPage> pages;
    std::wstring error;
    std::wstring diagnostic;
    ASSERT_TRUE(rasterise_with_ghostpdl(ps, 72, &pages, &error, settings, &diagnostic)) << wide_to_utf8(error);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].width, 612);
    EXPECT_EQ(pages[0].height, 792);
    auto pixel = [&](const RenderPage& p, int x, int y) { return p.pixels.substr((y * p.width + x) * 4, 4); };
    const std::string black("\0\0\0\xFF", 4), white("\xFF\xFF\xFF\xFF", 4);
    EXPECT_EQ(pixel(pages[0], 100, 792 - 100), black);  // PostScript's origin is bottom left
    EXPECT_EQ(pixel(pages[0], 300, 300), white);
    EXPECT_EQ(pixel(pages[1], 350, 792 - 550), black);
    EXPECT_NE(diagnostic.find(L"/gs; exit=0"), std::wstring::npos) << wide_to_utf8(diagnostic);
    EXPECT_TRUE(ends_with(diagnostic, L"bmpFiles=3; pages=2, blankSkipped=1")) << wide_to_utf8(diagnostic);
}
// A few bytes of PostScript that would print pages without end, and one that loops without
// end, against Debian's Ghostscript.
TEST(GhostPdlGhostscript, PageBombAndEndlessLoopAreBounded) {
    GhostPdlSettings settings;
    settings.search = GhostEngineSearch{{}, {L"gs"}};
    if (discover_ghostpdl_engines(settings.search).empty()) GTEST_SKIP() << "gs is not installed";
    settings.max_pages = 50;
    std::vector<RenderPage> pages;
    std::wstring error;
    EXPECT_FALSE(rasterise_with_ghostpdl("%!PS\n<< /PageSize [72 72] >> setpagedevice {showpage} loop\n", 72, &pages,
                                         &error, settings));
    EXPECT_EQ(error, too_many_pages_text());

    std::atomic<bool> stop{false};
    settings.stop_requested = [&] { return stop.load(); };
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(rasterise_with_ghostpdl("%!PS\n{} loop\n", 72, &pages, &error, settings));
    stopper.join();
    EXPECT_EQ(error, L"The GhostPDL engine was stopped.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}
#endif

}  // namespace
}  // namespace sg
