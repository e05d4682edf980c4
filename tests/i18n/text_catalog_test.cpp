#include "i18n/text_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace sg {
namespace {

const std::string kBom = "\xEF\xBB\xBF";
const std::string kHeader =
    "# Spoolgate language file\r\n# Edit the values after '=' and restart the app.\r\n\r\n";

// A language folder of its own per test, removed afterwards.
class LanguageFolder : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<unsigned> counter{0};
        std::random_device rd;
        root_ = path_join(env::temp_folder(), format_message(L"sg_catalog_%08X_%u", static_cast<unsigned>(rd()),
                                                             counter.fetch_add(1)));
        folder_ = path_join(root_, L"language");
    }
    void TearDown() override { fs::remove_directory_tree(root_); }

    std::wstring file(const std::wstring& name) const { return path_join(folder_, name); }
    void put(const std::wstring& name, const std::string& bytes) const {
        ASSERT_TRUE(fs::create_directories(folder_));
        ASSERT_TRUE(fs::write_file(file(name), bytes));
    }
    std::string bytes_of(const std::wstring& name) const {
        std::string b;
        fs::read_file(file(name), b);
        return b;
    }
    std::vector<std::wstring> folder_names() const {
        std::vector<fs::DirEntry> entries;
        fs::list_directory(folder_, entries);
        std::vector<std::wstring> names;
        for (const auto& e : entries) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::wstring root_;
    std::wstring folder_;
};

// Equal bytes, or a failure that shows the first line that differs: whole files are long.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    const std::size_t line_start = actual.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = (line_start == std::string::npos || at == 0) ? 0 : line_start + 1;
    auto line_of = [from](const std::string& s) {
        if (from >= s.size()) return std::string("<end of file>");
        return s.substr(from, s.find('\n', from) - from);
    };
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                         << ", first difference at byte " << at << "\n  actual:   "
                                         << line_of(actual) << "\n  expected: " << line_of(expected);
}

std::set<std::wstring> keys_of(const TextMap& t) {
    std::set<std::wstring> keys;
    for (const auto& [k, v] : t) keys.insert(k);
    return keys;
}

// Count of each placeholder a using Part fills in.
std::vector<std::size_t> placeholders(const std::wstring& text) {
    std::vector<std::size_t> counts;
    for (const wchar_t* p : {L"%s", L"%d", L"__PRINTER_NAME__", L"%ERR%"}) {
        std::size_t n = 0;
        for (std::size_t at = text.find(p); at != std::wstring::npos; at = text.find(p, at + 1)) ++n;
        counts.push_back(n);
    }
    return counts;
}

TEST(BuiltinTexts, ThreeCompleteTablesWithMatchingKeysAndPlaceholders) {
    const TextMap en = builtin_texts(L"en");
    const TextMap cn = builtin_texts(L"zh-cn");
    const TextMap tw = builtin_texts(L"tw");
    ASSERT_EQ(en.size(), 139u);
    ASSERT_EQ(kBuiltinTextCount, 139u);
    EXPECT_EQ(keys_of(cn), keys_of(en));
    EXPECT_EQ(keys_of(tw), keys_of(en));
    for (const auto& [key, english] : en) {
        SCOPED_TRACE(wide_to_utf8(key));
        EXPECT_FALSE(english.empty());
        EXPECT_FALSE(cn.at(key).empty());
        EXPECT_FALSE(tw.at(key).empty());
        EXPECT_EQ(placeholders(cn.at(key)), placeholders(english));
        EXPECT_EQ(placeholders(tw.at(key)), placeholders(english));
    }
    // The two Chinese tables are real translations, not copies of each other or of English.
    EXPECT_EQ(cn.at(L"app_title"), L"Spoolgate - Windows 网络打印机服务器");
    EXPECT_EQ(tw.at(L"app_title"), L"Spoolgate - Windows 網路印表機伺服器");
    EXPECT_EQ(en.at(L"language_option_tw"), L"繁體中文");
    EXPECT_EQ(en.at(L"installer_error_create_port"), L"Failed to create printer port: ");
    EXPECT_EQ(std::count(en.at(L"about_text").begin(), en.at(L"about_text").end(), L'\n'), 4);
}

TEST(BuiltinTexts, CodeIsNormalisedAndUnknownCodesGetEnglish) {
    EXPECT_EQ(builtin_texts(L"zh_TW").at(L"tab_server"), L"伺服器管理");
    EXPECT_EQ(builtin_texts(L"zh-Hans").at(L"tab_server"), L"服务器管理");
    EXPECT_EQ(builtin_texts(L"fr").at(L"tab_server"), L"Server");
}

TEST(Utf16Order, SupplementaryCharactersSortBeforeUpperBmp) {
    // UTF-16: U+1F600 is D83D DE00, which comes before U+FF21 but after U+4E00.
    const std::wstring emoji = utf8_to_wide("\xF0\x9F\x98\x80");
    Utf16Less less;
    EXPECT_TRUE(less(emoji, L"\xFF21"));
    EXPECT_FALSE(less(L"\xFF21", emoji));
    EXPECT_TRUE(less(L"\x4E00", emoji));
    EXPECT_TRUE(less(L"ab", L"abc"));
    EXPECT_FALSE(less(L"abc", L"abc"));
}

TEST(LanguageValueEscapes, RoundTripAndLiteralBackslashes) {
    const std::wstring text = L"C:\\Spool\\new\r\nline\ttab";
    EXPECT_EQ(escape_language_value(text), L"C:\\\\Spool\\\\new\\r\\nline\\ttab");
    EXPECT_EQ(unescape_language_value(escape_language_value(text)), text);
    // Unknown escapes and a lone trailing backslash stay as they are; "\\n" is a
    // backslash followed by n, not a line break.
    EXPECT_EQ(unescape_language_value(L"a\\xb\\"), L"a\\xb\\");
    EXPECT_EQ(unescape_language_value(L"\\\\n"), L"\\n");
    EXPECT_EQ(unescape_language_value(L"two\\nlines"), L"two\nlines");
}

TEST(LanguageFileText, HeaderThenSortedEscapedLines) {
    TextMap t;
    t[L"b"] = L"x\ny";
    t[L"a"] = L" lead";
    EXPECT_EQ(wide_to_utf8(language_file_text(t)), kHeader + "a= lead\r\nb=x\\ny\r\n");
}

TEST_F(LanguageFolder, ConstructionTouchesNoFileAndFallsBackToKey) {
    TextCatalog catalog(folder_);
    EXPECT_FALSE(fs::exists(folder_));
    EXPECT_EQ(catalog.current_code(), L"en");
    EXPECT_EQ(catalog.text(L"tab_server"), L"Server");
    EXPECT_EQ(catalog.text(L"no_such_key"), L"no_such_key");
    EXPECT_EQ(catalog.language_file_path(L"ZH_tw"), file(L"tw.txt"));
}

TEST_F(LanguageFolder, RefreshWritesTheThreeBuiltinFiles) {
    TextCatalog catalog(folder_);
    catalog.set_language(L"tw");
    EXPECT_EQ(folder_names(), (std::vector<std::wstring>{L"en.txt", L"tw.txt", L"zh-cn.txt"}));
    // Each file: BOM, the two comment lines, an empty line, then one line per key in
    // ascending key order, every line ending in CR LF.
    const struct {
        const wchar_t* file;
        std::vector<std::string> lines;  // some of its lines, as written
    } expected[] = {
        {L"en.txt",
         {"app_title=Spoolgate - Windows Network Print Server", "installer_error_create_port=Failed to create printer port: ",
          "language_option_tw=繁體中文", "web_printer_badge=Printer %d",
          "about_text=Spoolgate - Windows Network Print Server\\r\\nVersion 2.2.0\\r\\n\\r\\n64-bit edition for Windows 7, "
          "Windows 10 and Windows 11\\r\\nSupports RAW 9100 print sharing and a built-in setup web page."}},
        {L"tw.txt", {"app_title=Spoolgate - Windows 網路印表機伺服器", "tab_server=伺服器管理", "label_raw_port=連接埠"}},
        {L"zh-cn.txt", {"app_title=Spoolgate - Windows 网络打印机服务器", "tab_server=服务器管理", "label_raw_port=端口"}},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(wide_to_utf8(e.file));
        const std::string b = bytes_of(e.file);
        ASSERT_EQ(b.rfind(kBom + kHeader, 0), 0u);
        ASSERT_GE(b.size(), 2u);
        EXPECT_EQ(b.substr(b.size() - 2), "\r\n");
        std::vector<std::string> lines;
        for (std::size_t at = kBom.size() + kHeader.size(); at < b.size();) {
            const std::size_t end = b.find("\r\n", at);
            ASSERT_NE(end, std::string::npos);
            lines.push_back(b.substr(at, end - at));
            at = end + 2;
        }
        EXPECT_EQ(lines.size(), kBuiltinTextCount);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            EXPECT_LT(lines[i - 1].substr(0, lines[i - 1].find('=')), lines[i].substr(0, lines[i].find('=')));
            EXPECT_EQ(lines[i].find('\n'), std::string::npos);
        }
        for (const auto& line : e.lines) EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
    EXPECT_EQ(catalog.current_code(), L"tw");
    EXPECT_EQ(catalog.text(L"app_title"), L"Spoolgate - Windows 網路印表機伺服器");
}

TEST_F(LanguageFolder, UserEditSurvivesAndFileIsRewrittenSorted) {
    // An edited value, a new key, a comment, a deleted built-in key, LF line ends, no BOM.
    put(L"tw.txt",
        "# my notes\n"
        " zz_extra =\xE9\xA1\x8D\xE5\xA4\x96  \n"
        "tab_server=  \xE4\xB8\xBB\xE6\xA9\x9F\n"
        "about_text=one\\ntwo\\\\three\n"
        "no equals sign here\n"
        "=empty key\n");
    TextCatalog catalog(folder_);
    catalog.set_language(L"tw");

    EXPECT_EQ(catalog.text(L"tab_server"), L"  主機");  // blanks after "=" belong to the value
    EXPECT_EQ(catalog.text(L"zz_extra"), L"額外");
    EXPECT_EQ(catalog.text(L"about_text"), L"one\ntwo\\three");
    EXPECT_EQ(catalog.text(L"column_printer"), L"印表機");  // deleted key is back

    TextMap expected = builtin_texts(L"tw");
    expected[L"tab_server"] = L"  主機";
    expected[L"zz_extra"] = L"額外";
    expected[L"about_text"] = L"one\ntwo\\three";
    const std::string written = bytes_of(L"tw.txt");
    EXPECT_TRUE(same_bytes(written, kBom + wide_to_utf8(language_file_text(expected))));
    EXPECT_EQ(written.find("# my notes"), std::string::npos);

    // A second refresh changes nothing: the file is stable.
    catalog.refresh_language_files();
    EXPECT_TRUE(same_bytes(bytes_of(L"tw.txt"), written));
}

TEST_F(LanguageFolder, TrailingBlankOfABuiltinTextSurvivesTheFileRoundTrip) {
    TextCatalog catalog(folder_);
    catalog.set_language(L"en");
    catalog.set_language(L"en");
    EXPECT_EQ(catalog.text(L"installer_error_create_port"), L"Failed to create printer port: ");
    // A real edit still wins.
    put(L"en.txt", "installer_error_create_port=Port error:\r\n");
    catalog.set_language(L"en");
    EXPECT_EQ(catalog.text(L"installer_error_create_port"), L"Port error:");
}

TEST_F(LanguageFolder, FileOnlyLanguageWithOneKeyIsChoosable) {
    put(L"fr.txt", "app_title=Serveur\r\n");
    TextCatalog catalog(folder_);
    EXPECT_EQ(catalog.available_languages(), (std::vector<std::wstring>{L"zh-cn", L"tw", L"en", L"fr"}));
    catalog.set_language(L"FR");
    EXPECT_EQ(catalog.current_code(), L"fr");
    EXPECT_EQ(catalog.text(L"app_title"), L"Serveur");
    EXPECT_EQ(catalog.text(L"tab_server"), L"Server");
    EXPECT_EQ(bytes_of(L"fr.txt"), "app_title=Serveur\r\n");  // not one of ours: left as it is
}

TEST_F(LanguageFolder, FileNamesMatchWithoutRegardToCase) {
    put(L"FR.txt", "app_title=Serveur\r\n");
    put(L"EN.txt", "tab_server=Server (edited)\r\n");
    TextCatalog catalog(folder_);
    catalog.set_language(L"fr");
    EXPECT_EQ(catalog.current_code(), L"fr");
    EXPECT_EQ(catalog.text(L"app_title"), L"Serveur");
    std::string at_path;
    EXPECT_TRUE(fs::read_file(catalog.language_file_path(L"fr"), at_path));
    EXPECT_EQ(at_path, "app_title=Serveur\r\n");
    catalog.set_language(L"en");
    EXPECT_EQ(catalog.text(L"tab_server"), L"Server (edited)");
    // The edited English file was brought up to date in place, not joined by a second one.
    const auto names = folder_names();
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::wstring& n) { return to_lower(n) == L"en.txt"; }),
              1);
    EXPECT_NE(bytes_of(L"EN.txt").find("\r\ntab_server=Server (edited)\r\n"), std::string::npos);
    EXPECT_EQ(catalog.available_languages(), (std::vector<std::wstring>{L"zh-cn", L"tw", L"en", L"fr"}));
}

TEST_F(LanguageFolder, CommentOnlyFileIsListedButGivesEnglish) {
    put(L"de.txt", "# nur Kommentare\r\n; noch einer\r\n\r\n");
    put(L"en.txt", "tab_server=Server (edited)\r\n");
    TextCatalog catalog(folder_);
    catalog.set_language(L"tw");
    catalog.set_language(L"de");
    EXPECT_EQ(catalog.current_code(), L"en");
    EXPECT_EQ(catalog.text(L"tab_server"), L"Server (edited)");  // English with its file
    EXPECT_EQ(catalog.text(L"app_title"), L"Spoolgate - Windows Network Print Server");
    const auto codes = catalog.available_languages();
    EXPECT_NE(std::find(codes.begin(), codes.end(), L"de"), codes.end());
}

TEST_F(LanguageFolder, ChooserListsEachCodeOnceSortedAfterTheChinesePair) {
    put(L"de.txt", "app_title=Druckserver\r\n");
    put(L"DE.backup.txt", "app_title=alt\r\n");
    put(L"ja_JP.txt", "app_title=x\r\n");
    put(L"ab.TXT", "app_title=x\r\n");
    put(L"notes.md", "app_title=x\r\n");
    put(L"zh-Hant.txt", "app_title=x\r\n");  // normalises to "tw", already listed
    ASSERT_TRUE(fs::create_directories(file(L"folder.txt")));
    TextCatalog catalog(folder_);
    EXPECT_EQ(catalog.available_languages(),
              (std::vector<std::wstring>{L"zh-cn", L"tw", L"ab", L"de", L"en", L"ja-jp"}));
}

TEST_F(LanguageFolder, LfOnlyFilesGetCrLfAndABom) {
    put(L"fr.txt", "# commentaire\napp_title=Serveur\n");
    put(L"it.txt", "\xEF\xBB\xBF" "app_title=Server\r\nx=y\n");  // has CR LF already: left alone
    TextCatalog(folder_).refresh_language_files();
    EXPECT_EQ(bytes_of(L"fr.txt"), kBom + "# commentaire\r\napp_title=Serveur\r\n");
    EXPECT_EQ(bytes_of(L"it.txt"), "\xEF\xBB\xBF" "app_title=Server\r\nx=y\n");
}

TEST_F(LanguageFolder, FilesThatAreNotUtf8AreLeftByteForByte) {
    // Big5 and GBK bytes, as an editor might have saved them, in an LF file.
    const std::string big5 = "tab_server=\xA6\xF8\xAA\x41\xBE\xB9\n";
    const std::string gbk = "app_title=\xB7\xFE\xCE\xF1\xC6\xF7\n";
    put(L"tw.txt", big5);
    put(L"ko.txt", gbk);
    TextCatalog catalog(folder_);
    catalog.set_language(L"en");
    catalog.available_languages();
    EXPECT_EQ(bytes_of(L"tw.txt"), big5);
    EXPECT_EQ(bytes_of(L"ko.txt"), gbk);
}

TEST_F(LanguageFolder, UnreadableFolderLeavesBuiltinTexts) {
    // A file where the folder should be: nothing can be written, the built-ins stay.
    ASSERT_TRUE(fs::create_directories(root_));
    ASSERT_TRUE(fs::write_file(folder_, "not a folder"));
    TextCatalog catalog(folder_);
    EXPECT_TRUE(catalog.set_language(L"zh-cn"));
    EXPECT_EQ(catalog.current_code(), L"zh-cn");
    EXPECT_EQ(catalog.text(L"tab_server"), L"服务器管理");
    EXPECT_EQ(catalog.available_languages(), (std::vector<std::wstring>{L"zh-cn", L"tw", L"en"}));
}

TEST_F(LanguageFolder, ConcurrentRefreshesKeepEditsAndLeaveCompleteFiles) {
    put(L"tw.txt", "tab_server=edited\nextra_key=kept\n");
    put(L"fr.txt", "app_title=Serveur\n");
    std::atomic<bool> go{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 25; ++i) {
                TextCatalog catalog(folder_);
                if (t % 2 == 0) {
                    catalog.set_language(L"tw");
                    if (catalog.text(L"tab_server") != L"edited" || catalog.text(L"extra_key") != L"kept") ++bad;
                } else {
                    if (catalog.available_languages().size() != 4) ++bad;
                }
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);

    TextMap expected = builtin_texts(L"tw");
    expected[L"tab_server"] = L"edited";
    expected[L"extra_key"] = L"kept";
    EXPECT_TRUE(same_bytes(bytes_of(L"tw.txt"), kBom + wide_to_utf8(language_file_text(expected))));
    EXPECT_EQ(bytes_of(L"fr.txt"), kBom + "app_title=Serveur\r\n");
    EXPECT_EQ(folder_names(), (std::vector<std::wstring>{L"en.txt", L"fr.txt", L"tw.txt", L"zh-cn.txt"}));
}

// Catalogs keep what they derived from a file while the file is unchanged; every change a
// user can make must still show in the next catalog, even one that keeps the file's size
// and write time (coarse clocks, or a time put back).
TEST_F(LanguageFolder, EveryEditShowsInTheNextCatalog) {
    const std::int64_t now = clock::unix_now();
    const std::int64_t old = now - 3600;
    auto title_for = [&](const std::wstring& code) {
        TextCatalog catalog(folder_);
        catalog.set_language(code);
        return std::make_pair(catalog.current_code(), catalog.text(L"app_title"));
    };
    using Result = std::pair<std::wstring, std::wstring>;
    const std::wstring english = L"Spoolgate - Windows Network Print Server";

    put(L"fr.txt", "app_title=Serveur\r\n");
    ASSERT_TRUE(fs::set_modified_time(file(L"fr.txt"), now));
    EXPECT_EQ(title_for(L"fr"), (Result{L"fr", L"Serveur"}));

    // Same size, same write time to the second (and on most systems to the nanosecond).
    put(L"fr.txt", "app_title=Servuer\r\n");
    ASSERT_TRUE(fs::set_modified_time(file(L"fr.txt"), now));
    EXPECT_EQ(title_for(L"fr"), (Result{L"fr", L"Servuer"}));

    // A file long unchanged, looked at twice, then edited as an editor does.
    ASSERT_TRUE(fs::set_modified_time(file(L"fr.txt"), old));
    EXPECT_EQ(title_for(L"fr"), (Result{L"fr", L"Servuer"}));
    EXPECT_EQ(title_for(L"fr"), (Result{L"fr", L"Servuer"}));
    put(L"fr.txt", "app_title=Serveur\r\n");
    EXPECT_EQ(title_for(L"fr"), (Result{L"fr", L"Serveur"}));

    // An LF-only edit still gets converted; a comment-only one still gives English.
    put(L"fr.txt", "app_title=Imprimante\n");
    EXPECT_EQ(title_for(L"fr"), (Result{L"fr", L"Imprimante"}));
    EXPECT_EQ(bytes_of(L"fr.txt"), kBom + "app_title=Imprimante\r\n");
    put(L"fr.txt", "# vide\r\n");
    EXPECT_EQ(title_for(L"fr"), (Result{L"en", english}));

    // A removed file is gone from the chooser and from the texts.
    ASSERT_TRUE(fs::remove_file(file(L"fr.txt")));
    EXPECT_EQ(TextCatalog(folder_).available_languages(), (std::vector<std::wstring>{L"zh-cn", L"tw", L"en"}));
    EXPECT_EQ(title_for(L"fr"), (Result{L"en", english}));

    // A built-in file: an edit of a settled file is taken and the file rewritten in full;
    // a file made invalid afterwards is left alone.
    ASSERT_TRUE(fs::set_modified_time(file(L"tw.txt"), old));
    EXPECT_EQ(title_for(L"tw").second, L"Spoolgate - Windows 網路印表機伺服器");
    put(L"tw.txt", "app_title=\xE4\xB8\xBB\xE6\xA9\x9F\n");
    EXPECT_EQ(title_for(L"tw"), (Result{L"tw", L"主機"}));
    TextMap expected = builtin_texts(L"tw");
    expected[L"app_title"] = L"主機";
    EXPECT_TRUE(same_bytes(bytes_of(L"tw.txt"), kBom + wide_to_utf8(language_file_text(expected))));
    const std::string big5 = "app_title=\xA6\xF8\xAA\x41\n";
    put(L"tw.txt", big5);
    title_for(L"tw");
    EXPECT_EQ(bytes_of(L"tw.txt"), big5);

    // A deleted built-in file comes back.
    ASSERT_TRUE(fs::remove_file(file(L"en.txt")));
    title_for(L"en");
    EXPECT_TRUE(same_bytes(bytes_of(L"en.txt"), kBom + wide_to_utf8(language_file_text(builtin_texts(L"en")))));
}

TEST_F(LanguageFolder, UnchangedFilesAreNotRewritten) {
    put(L"fr.txt", "app_title=Serveur\r\n");
    put(L"de.txt", "app_title=Druckserver");  // no line end at all: nothing to convert
    TextCatalog(folder_).set_language(L"en");
    // Old write times, so that a rewrite would show as a new time even on a coarse clock.
    const std::int64_t old = clock::unix_now() - 3600;
    const std::vector<std::wstring> names = {L"de.txt", L"en.txt", L"fr.txt", L"tw.txt", L"zh-cn.txt"};
    std::vector<fs::FileStamp> before;
    for (const auto& name : names) {
        ASSERT_TRUE(fs::set_modified_time(file(name), old));
        before.emplace_back();
        ASSERT_TRUE(fs::file_stamp(file(name), before.back()));
    }
    for (int i = 0; i < 5; ++i) {
        TextCatalog catalog(folder_);
        catalog.set_language(i % 2 == 0 ? L"fr" : L"tw");
        EXPECT_EQ(catalog.available_languages().size(), 5u);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(wide_to_utf8(names[i]));
        fs::FileStamp after;
        ASSERT_TRUE(fs::file_stamp(file(names[i]), after));
        EXPECT_EQ(after.modified_ns, before[i].modified_ns);
        EXPECT_EQ(after.file_id, before[i].file_id);
        EXPECT_EQ(after.size, before[i].size);
    }
    EXPECT_EQ(folder_names(), names);  // no temporary file left either
}

TEST_F(LanguageFolder, EditsDuringConcurrentCatalogsAreSeenAtOnce) {
    // One thread edits fr.txt in place, same size, write time set to the whole current
    // second (so the edits of one second share one stamp), and then expects its own edit in
    // a fresh catalog; others build catalogs meanwhile. The current second, not the test's
    // first one: on a loaded machine the loop outlasts the settling time, and a stamp that
    // old is rightly trusted where the system keeps no change time (Windows).
    put(L"fr.txt", "app_title=v0000\r\n");
    std::atomic<bool> done{false};
    std::atomic<int> bad_lists{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            while (!done.load()) {
                TextCatalog catalog(folder_);
                if (t == 0) {
                    if (catalog.available_languages().size() != 4) ++bad_lists;
                } else {
                    catalog.set_language(t == 1 ? L"fr" : L"tw");
                }
            }
        });
    }
    int missed = 0;
    for (int k = 1; k <= 60; ++k) {
        std::string value = std::to_string(10000 + k);  // "v0001" and on: all the same size
        value[0] = 'v';
        ASSERT_TRUE(fs::write_file(file(L"fr.txt"), "app_title=" + value + "\r\n"));
        ASSERT_TRUE(fs::set_modified_time(file(L"fr.txt"), clock::unix_now()));
        TextCatalog catalog(folder_);
        catalog.set_language(L"fr");
        if (catalog.text(L"app_title") != utf8_to_wide(value)) ++missed;
    }
    done = true;
    for (auto& th : readers) th.join();
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(bad_lists.load(), 0);
    EXPECT_EQ(bytes_of(L"fr.txt"), "app_title=v0060\r\n");
}

}  // namespace
}  // namespace sg
