// The Windows PDF library loader against the tests' own stand-in library
// (fixtures/pdfium_fixture.c). The library is looked for and loaded once per process, so every
// folder layout gets a fresh copy of fixtures/pdfium_probe.exe in a folder of its own.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "common/text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace sg {
namespace {

const std::string kNotFound =
    "pdfium.dll was not found. Place it next to the executable, or in the third_party folder, to enable PDF "
    "printing.";
const std::string kWrongArchitecture =
    "pdfium.dll could not be loaded: the file has the wrong architecture (likely 32-bit). Replace it with the "
    "64-bit (x64) pdfium.dll shipped in third_party\\pdfium\\.";
const std::string kNotLoaded = "pdfium.dll could not be loaded: ";
const std::string kWrongApi =
    "pdfium.dll does not export the expected PDFium API. A different PDFium build may be required.";
const std::string kAvailable = "PDFium is available for PDF printing.";
// What the stand-in counted at exit: initialised once, never de-initialised, nothing left open.
const std::string kClean = "fixture: init=1 destroy=0 documents=0 pages=0 bitmaps=0 renders=0 early=0";
// A Letter page at 300 dpi with the stand-in's black top left quarter.
const std::string kLetterMarked = "2550x3300 white=6311250 black=2103750 other=0";
const std::string kLetterWhite = "2550x3300 white=8415000 black=0 other=0";

// One file or folder of a layout: a path below the program's folder and the stand-in
// variant put there ("full", "no_page_size", "no_page_height", "no_render", "fail_attach",
// "x86"), or "dir" for a folder of that name.
using Layout = std::vector<std::pair<std::wstring, std::wstring>>;

struct Document {
    std::string name;
    std::string content;  // an argument "dpi=<n>" instead when the name is empty
};

std::wstring fixture_folder() { return path_join(directory_of(fs::executable_path()), L"pdfium_fixtures"); }

// The probe's output lines, run from a copy in a fresh folder laid out as given.
std::vector<std::string> run_probe(const Layout& layout, const std::vector<Document>& documents) {
    testing::TempDir dir;
    const std::wstring probe = dir.file(L"pdfium_probe.exe");
    EXPECT_TRUE(fs::copy_file(path_join(directory_of(fs::executable_path()), L"pdfium_probe.exe"), probe));
    for (const auto& [where, variant] : layout) {
        const std::wstring target = dir.file(where);
        if (variant == L"dir") {
            EXPECT_TRUE(fs::create_directories(target));
            continue;
        }
        EXPECT_TRUE(fs::create_directories(directory_of(target)));
        EXPECT_TRUE(fs::copy_file(path_join(path_join(fixture_folder(), variant), L"pdfium.dll"), target))
            << wide_to_utf8(variant);
    }
    std::wstring command = L"\"" + probe + L"\" 300";
    for (const Document& d : documents) {
        if (d.name.empty()) {
            command += L" " + utf8_to_wide(d.content);
            continue;
        }
        const std::wstring file = dir.file(utf8_to_wide(d.name));
        EXPECT_TRUE(testing::write_bytes(file, d.content));
        command += L" \"" + file + L"\"";
    }
    proc::ChildSpec spec;
    spec.command_line = command;
    spec.output_bytes = 1 << 20;
    const proc::ChildResult run = proc::run_child(spec);
    const std::wstring output = run.output_text();
    EXPECT_EQ(run.status, proc::ChildStatus::Exited);
    EXPECT_EQ(run.exit_code, 0u) << wide_to_utf8(output);
    std::vector<std::string> lines;
    std::string text = wide_to_utf8(output), line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

TEST(PdfiumLoader, SearchOrderAndStatusTexts) {
    const std::wstring beside = L"pdfium.dll", third = L"third_party\\pdfium.dll",
                       nested = L"third_party\\pdfium\\pdfium.dll";
    struct Case {
        const char* what;
        Layout layout;
        std::string status;  // a prefix when it ends in ": "
    };
    const std::vector<Case> cases = {
        {"no library anywhere", {}, kNotFound},
        {"beside the program beats both third_party places",
         {{beside, L"full"}, {third, L"x86"}, {nested, L"no_render"}},
         kAvailable},
        {"third_party beats third_party\\pdfium", {{third, L"full"}, {nested, L"x86"}}, kAvailable},
        {"third_party\\pdfium when the first two are folders, not files",
         {{beside, L"dir"}, {third, L"dir"}, {nested, L"full"}},
         kAvailable},
        {"the first file found is the one loaded, even when it fails", {{beside, L"x86"}, {third, L"full"}},
         kWrongArchitecture},
        {"a library that lacks a required entry point", {{nested, L"no_render"}}, kWrongApi},
        {"a library that refuses to load", {{beside, L"fail_attach"}}, kNotLoaded},
    };
    const std::vector<Document> letter = {{"letter.pdf", "%PDF-fixture\npage 612 792 mark\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> lines = run_probe(c.layout, letter);
        // A library that was loaded and let go again reports its counters first.
        if (!lines.empty() && lines.front().rfind("fixture: ", 0) == 0 && c.status != kAvailable)
            lines.erase(lines.begin());
        ASSERT_GE(lines.size(), 2u) << joined(lines);
        const std::string status = lines[0].substr(std::string("status: ").size());
        if (c.status == kNotLoaded) {
            EXPECT_EQ(status.rfind(kNotLoaded, 0), 0u) << status;
            EXPECT_GT(status.size(), kNotLoaded.size()) << "the system's reason is missing";
            EXPECT_EQ(status.find("wrong architecture"), std::string::npos) << status;
        } else {
            EXPECT_EQ(status, c.status);
        }
        if (c.status == kAvailable) {
            EXPECT_EQ(lines[1], "letter.pdf: " + kLetterMarked);
            ASSERT_EQ(lines.size(), 3u) << joined(lines);
            EXPECT_EQ(lines[2], kClean);
        } else {
            // Every PDF job then fails with the status, and the pipeline forwards it.
            EXPECT_EQ(lines[1], "letter.pdf: error: " + status + " (pages kept: 0)");
            EXPECT_EQ(lines.size(), 2u) << joined(lines);
        }
    }
}

TEST(PdfiumLoader, RasterisesPagesAndNamesTheFailingPage) {
    const std::string head = "%PDF-fixture\n";
    struct Case {
        std::wstring variant;
        std::vector<Document> documents;
        std::vector<std::string> expected;  // one line per document
    };
    const std::vector<Case> cases = {
        {L"full",
         {
             {"two.pdf", head + "page 612 792 mark\npage 612 792\n"},
             {"unsized.pdf", head + "page 0 792 mark\n"},  // no size from the library: Letter
             {"large.pdf", head + "page 612 792\npage 2000 2000\n"},
             {"locked.pdf", head + "locked\npage 612 792\n"},
             {"nopage.pdf", head + "page 612 792\npage 612 792 nopage\n"},
             {"nobitmap.pdf", head + "page 612 792\npage 612 792\npage 612 792 nobitmap\n"},
             {"empty.pdf", head},
             {"", "dpi=150"},
             {"wide.pdf", head + "page 10000 100\n"},
         },
         {
             "two.pdf: " + kLetterMarked + "; " + kLetterWhite,
             "unsized.pdf: " + kLetterMarked,
             "large.pdf: error: Page 2 is too large to rasterise at the requested resolution. Print at a lower "
             "resolution or use a printer whose driver supports the PDF directly. (pages kept: 0)",
             "locked.pdf: error: The PDF document could not be opened. It may be damaged or password protected. "
             "(pages kept: 0)",
             "nopage.pdf: error: Page 2 of the PDF could not be loaded. (pages kept: 0)",
             "nobitmap.pdf: error: A rendering surface for page 3 could not be created. (pages kept: 0)",
             "empty.pdf: error: The PDF document contains no pages. (pages kept: 0)",
             "wide.pdf: 20000x200 white=4000000 black=0 other=0",  // fitted: 20833 pixels would pass the cap
         }},
        // Without the page-size pair (or half of it) every page counts as Letter, even one far
        // too large otherwise.
        {L"no_page_size",
         {{"sizes.pdf", head + "page 300 300 mark\npage 2000 2000\n"}},
         {"sizes.pdf: " + kLetterMarked + "; " + kLetterWhite}},
        {L"no_page_height",
         {{"sizes.pdf", head + "page 300 300 mark\npage 2000 2000\n"}},
         {"sizes.pdf: " + kLetterMarked + "; " + kLetterWhite}},
        // Without the progressive renderer a page is rendered in one call.
        {L"no_progressive",
         {{"two.pdf", head + "page 612 792 mark\npage 612 792\n"}},
         {"two.pdf: " + kLetterMarked + "; " + kLetterWhite}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wide_to_utf8(c.variant));
        const std::vector<std::string> lines = run_probe({{L"pdfium.dll", c.variant}}, c.documents);
        ASSERT_EQ(lines.size(), c.expected.size() + 2) << joined(lines);
        EXPECT_EQ(lines[0], "status: " + kAvailable);
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(lines[i + 1], c.expected[i]);
        EXPECT_EQ(lines.back(), kClean);
    }
}

// A page that never ends holds the library a slice at a time: it is stopped at its bound, and
// another job started after it prints first. A fault inside the library fails its job and
// leaves the library to the next one; what the faulted document held is let go, not closed.
TEST(PdfiumLoader, HostilePagesAreBounded) {
    const std::string head = "%PDF-fixture\n";
    const std::string timed_out =
        "endless.pdf: error: Page 1 of the PDF took longer than 4 seconds to render and was stopped. Nothing of it "
        "was printed. (pages kept: 0)";
    struct Case {
        const char* what;
        std::vector<Document> documents;
        std::vector<std::string> expected;  // the lines after the status
    };
    const std::vector<Case> cases = {
        {"an endless page beside a one-page job",
         {{"", "page_ms=4000"},
          {"", "together"},
          {"endless.pdf", head + "page 612 792 endless\n"},
          {"letter.pdf", head + "page 612 792 mark\n"}},
         {"letter.pdf: " + kLetterMarked, timed_out, kClean}},
        {"a fault inside the library",
         {{"crash.pdf", head + "page 612 792\npage 612 792 crash\n"}, {"letter.pdf", head + "page 612 792 mark\n"}},
         {"crash.pdf: error: The PDF library failed on page 2 (exception 0xC0000005). Nothing of it was printed. "
          "(pages kept: 0)",
          "letter.pdf: " + kLetterMarked,
          "fixture: init=1 destroy=0 documents=1 pages=1 bitmaps=1 renders=1 early=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> lines = run_probe({{L"pdfium.dll", L"full"}}, c.documents);
        ASSERT_EQ(lines.size(), c.expected.size() + 1) << joined(lines);
        EXPECT_EQ(lines[0], "status: " + kAvailable);
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(lines[i + 1], c.expected[i]);
    }
}

}  // namespace
}  // namespace sg

#endif
