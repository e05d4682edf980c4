#include <gtest/gtest.h>

#include "common/json.h"
#include "common/text.h"
#include "config/app_config.h"
#include "platform/file_utils.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace sg {
namespace {

AppConfig parse(const std::wstring& text) { return parse_app_config(text, L"en"); }

TEST(ConfigRead, DefaultsWhenNothingUsable) {
    testing::TempDir dir;
    const AppConfig defaults = parse(L"");
    EXPECT_TRUE(defaults.printers.empty());
    EXPECT_EQ(defaults.web_port, 80);
    EXPECT_TRUE(defaults.minimize_to_tray);
    EXPECT_FALSE(defaults.enable_lpd);
    EXPECT_EQ(defaults.lpd_port, 515);
    EXPECT_TRUE(defaults.enable_mdns);
    EXPECT_TRUE(defaults.enable_ipp);
    EXPECT_EQ(defaults.ipp_port, 631);
    EXPECT_EQ(defaults.print_api_token, L"");

    const AppConfig ipp = parse(L"{\"ipp_port\": 0, \"enable_ipp\": false}");
    EXPECT_EQ(ipp.ipp_port, 631);
    EXPECT_FALSE(ipp.enable_ipp);

    AppConfig a = parse(L"{}");
    a.language = defaults.language;
    EXPECT_EQ(a, defaults);
    // Missing file and a directory in its place read as the defaults.
    EXPECT_TRUE(load_app_config(dir.file(L"missing.json")).printers.empty());
    fs::create_directories(dir.file(L"config.json"));
    EXPECT_EQ(load_app_config(dir.file(L"config.json")).web_port, 80);
}

TEST(ConfigRead, ScalarKeysTable) {
    struct Case {
        const wchar_t* text;
        int web_port, lpd_port;
        bool tray, lpd, mdns;
    } cases[] = {
        {L"{\"WEB_Port\": 8080}", 8080, 515, true, false, true},
        {L"{\"web_port\": \"8080\"}", 80, 515, true, false, true},       // quoted number
        {L"{\"web_port\": 0, \"lpd_port\": -1}", 80, 515, true, false, true},
        {L"{\"web_port\": 65536}", 80, 515, true, false, true},
        {L"{\"web_port\": 99999999999}", 80, 515, true, false, true},    // saturates, then out of range
        {L"{\"web_port\" :\n\t 65535, \"lpd_port\":1}", 65535, 1, true, false, true},
        {L"{\"enable_mdns\": FALSE, \"minimize_to_tray\": 0}", 80, 515, false, false, false},
        {L"{\"enable_lpd\": 10}", 80, 515, true, true, true},           // leading 1 reads true
        {L"{\"enable_lpd\": \"yes\", \"x\": {\"enable_lpd\": True}}", 80, 515, true, true, true},  // later match
        {L"{\"web_port\": \"a\", \"web_port\": 81}", 81, 515, true, false, true},
    };
    for (const auto& c : cases) {
        const AppConfig a = parse(c.text);
        EXPECT_EQ(a.web_port, c.web_port) << c.text;
        EXPECT_EQ(a.lpd_port, c.lpd_port) << c.text;
        EXPECT_EQ(a.minimize_to_tray, c.tray) << c.text;
        EXPECT_EQ(a.enable_lpd, c.lpd) << c.text;
        EXPECT_EQ(a.enable_mdns, c.mdns) << c.text;
    }
}

TEST(ConfigRead, PrinterObjectsTable) {
    struct Case {
        const wchar_t* text;
        std::vector<PrinterEntry> expected;
    } cases[] = {
        {L"{\"printers\": [{\"printer_name\": \"A\", \"port\": 9100, \"mode\": \"raw\"},"
         L" {\"x\": 1, \"Printer_Name\": \"B\" , \"PORT\" : 0 }]}",
         {{L"A", 9100, L"raw"}, {L"B", 9100, L"auto"}}},
        {L"[{\"printer_name\": \"R\", \"port\": 1, \"mode\": \"Render \"}, {\"printer_name\": \"P\", \"port\": 2, "
         L"\"mode\": \"pdf\"}]",
         {{L"R", 1, L"render"}, {L"P", 2, L"auto"}}},
        // port before printer_name: not an object; legacy keys take over with the first "port".
        {L"{\"printers\": [{\"port\": 9101, \"printer_name\": \"Late\"}]}", {{L"Late", 9101, L"auto"}}},
        // an object holding a nested object does not count; the legacy keys then find it
        {L"[{\"printer_name\": \"N\", \"port\": 5, \"o\": {\"a\": 1}}, {\"printer_name\": \"M\", \"port\": 6}]",
         {{L"M", 6, L"auto"}}},
        {L"[{\"printer_name\": \"N\", \"port\": 5, \"o\": {\"a\": 1}}]", {{L"N", 5, L"auto"}}},
        {L"{\"printer_name\": \"  \", \"port\": 3}", {{L"  ", 3, L"auto"}}},  // object form: blank name kept
        {L"{\"a\": [1], \"printer_name\": \"   \"}", {}},                      // legacy: blank name dropped
        {L"{\"printer_name\": \"Legacy\", \"x\": 1, \"port\": -5}", {{L"Legacy", 9100, L"auto"}}},
        {L"[{\"printer_name\": \"br{ace}\", \"port\": 7}]", {{L"br{ace}", 7, L"auto"}}},
        {L"[{\"printer_name\": \"\\\\\\\\srv\\\\q \\\"x\\\"\", \"port\": 8}]", {{L"\\\\srv\\q \"x\"", 8, L"auto"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text).printers, c.expected) << c.text;
}

// Thousands of printer keys inside one object: every candidate used to look for its
// closing brace anew, so reading grew with the square of the size (546 KiB took 19 s).
// At 4 MiB that is well over ten minutes; read in one pass it takes milliseconds.
TEST(ConfigRead, PathologicalFileReadsInOnePass) {
    const std::wstring unit = L"\"printer_name\":\"a\",\"port\":1,";
    std::wstring many;
    while (many.size() < (4u << 20)) many += unit;
    struct Case {
        std::wstring text;
        std::vector<PrinterEntry> expected;
    } cases[] = {
        {L"{" + many + L"\"port\":2}", {{L"a", 1, L"auto"}}},  // one object: its last candidate
        {L"{" + many, {{L"a", 1, L"auto"}}},                   // no object: the legacy keys
        {L"{" + many + L"{}", {{L"a", 1, L"auto"}}},
        // Every brace used to look for the next quote, at the far end.
        {std::wstring(4u << 20, L'{') + L"\"printer_name\":\"b\",\"port\":3}", {{L"b", 3, L"auto"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text).printers, c.expected) << wide_to_utf8(c.text.substr(0, 40));
}

TEST(ConfigRead, ByteOrderMarkAndLanguage) {
    testing::TempDir dir;
    const std::string body = "{\"printers\": [{\"printer_name\": \"\xE5\x8D\xB0\", \"port\": 9100}], \"language\": \"zh_TW\"}";
    testing::write_bytes(dir.file(L"bom.json"), "\xEF\xBB\xBF" + body);
    testing::write_bytes(dir.file(L"plain.json"), body);
    const AppConfig a = load_app_config(dir.file(L"bom.json"));
    EXPECT_EQ(a, load_app_config(dir.file(L"plain.json")));
    ASSERT_EQ(a.printers.size(), 1u);
    EXPECT_EQ(a.printers[0].printer_name, L"\u5370");
    EXPECT_EQ(a.language, L"tw");
    EXPECT_EQ(parse(L"{\"language\": \"\"}").language, L"en");
    EXPECT_EQ(parse_app_config(L"{\"web_port\": 80}", L"zh-Hans").language, L"zh-cn");
}

TEST(ConfigWrite, ExactLayout) {
    AppConfig c;
    c.printers = {{L"Office \"A\"", 9100, L"RAW"}, {L"\u5370\u8868\u6A5F", 9101, L"bogus"}};
    c.web_port = 8080;
    c.language = L"zh_TW";
    c.enable_lpd = true;
    c.print_api_token = L"t\\k";
    const std::wstring expected =
        L"{\n"
        L"  \"printers\": [\n"
        L"    {\n"
        L"      \"printer_name\": \"Office \\\"A\\\"\",\n"
        L"      \"port\": 9100,\n"
        L"      \"mode\": \"raw\"\n"
        L"    },\n"
        L"    {\n"
        L"      \"printer_name\": \"\u5370\u8868\u6A5F\",\n"
        L"      \"port\": 9101,\n"
        L"      \"mode\": \"auto\"\n"
        L"    }\n"
        L"  ],\n"
        L"  \"printer_name\": \"Office \\\"A\\\"\",\n"
        L"  \"port\": 9100,\n"
        L"  \"web_port\": 8080,\n"
        L"  \"language\": \"tw\",\n"
        L"  \"minimize_to_tray\": true,\n"
        L"  \"enable_lpd\": true,\n"
        L"  \"lpd_port\": 515,\n"
        L"  \"enable_mdns\": true,\n"
        L"  \"enable_ipp\": true,\n"
        L"  \"ipp_port\": 631,\n"
        L"  \"print_api_token\": \"t\\\\k\"\n"
        L"}\n";
    EXPECT_EQ(format_app_config(c), expected);
}

TEST(ConfigWrite, RoundTripKeepsBackslashesAndControlCharacters) {
    testing::TempDir dir;
    AppConfig c;
    c.printers = {{L"\\\\server\\Queue\\new", 9100, L"xps"}, {L"tab\there\r\nline", 65535, L"render"},
                  {L"\u6253\u5370\u673A", 70000, L"auto"}};
    c.web_port = 81;
    c.language = L"zh-cn";
    c.minimize_to_tray = false;
    c.enable_mdns = false;
    c.lpd_port = 5515;
    c.enable_ipp = false;
    c.ipp_port = 8631;
    c.print_api_token = L"C:\\tok\\n\"q\"";
    ASSERT_TRUE(save_app_config(dir.file(L"config.json"), c));
    const std::string bytes = testing::read_bytes(dir.file(L"config.json"));
    EXPECT_EQ(bytes.find('\r'), std::string::npos) << "LF line ends only";
    EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(load_app_config(dir.file(L"config.json")), c);
}

TEST(ConfigWrite, NoPrintersReadsBackAsOneEmptyEntry) {
    testing::TempDir dir;
    AppConfig c;
    ASSERT_TRUE(save_app_config(dir.file(L"config.json"), c));
    const std::string bytes = testing::read_bytes(dir.file(L"config.json"));
    EXPECT_NE(bytes.find("  \"printers\": [\n  ],\n  \"printer_name\": \"\",\n  \"port\": 9100,\n"), std::string::npos);
    const AppConfig back = load_app_config(dir.file(L"config.json"));
    ASSERT_EQ(back.printers.size(), 1u);
    EXPECT_EQ(back.printers[0], (PrinterEntry{L"", 9100, L"auto"}));
}

TEST(ConfigWrite, FailedSaveLeavesOldFileIntact) {
    testing::TempDir dir;
    AppConfig old;
    old.printers = {{L"Old", 9100, L"raw"}};
    const std::wstring path = dir.file(L"config.json");
    ASSERT_TRUE(save_app_config(path, old));
    const std::string before = testing::read_bytes(path);
    // The new text cannot be written when its temporary file's name is taken by a folder.
    ASSERT_TRUE(fs::create_directories(path + L".tmp/held"));
    AppConfig next;
    next.printers = {{L"New", 9200, L"auto"}};
    EXPECT_FALSE(save_app_config(path, next));
    EXPECT_EQ(testing::read_bytes(path), before);
    EXPECT_EQ(load_app_config(path), [&] { AppConfig c = old; c.language = load_app_config(path).language; return c; }());
    // A folder that cannot exist: the save fails and reports it.
    testing::write_bytes(dir.file(L"blocker"), "file");
    EXPECT_FALSE(save_app_config(dir.file(L"blocker") + L"/sub/config.json", next));
    // Success leaves no temporary file behind.
    ASSERT_TRUE(save_app_config(dir.file(L"second.json"), next));
    EXPECT_FALSE(fs::exists(dir.file(L"second.json.tmp")));
}

TEST(Modes, NormaliseAndDisplay) {
    struct Case {
        const wchar_t* in;
        const wchar_t* mode;
        const wchar_t* shown;
    } cases[] = {{L"RAW", L"raw", L"RAW"},        {L" xps\t", L"xps", L"XPS"}, {L"Render\r\n", L"render", L"RENDER"},
                 {L"auto", L"auto", L"AUTO"},      {L"", L"auto", L"AUTO"},    {L"pdf", L"auto", L"AUTO"},
                 {L"r a w", L"auto", L"AUTO"}};
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_mode(c.in), c.mode) << c.in;
        EXPECT_EQ(mode_display_name(c.in), c.shown) << c.in;
    }
}

TEST(Escapes, JsonEscapeDecodesBack) {
    const std::wstring nul_name(L"a\0b", 3);
    const std::wstring samples[] = {L"plain",  L"a\\b",        L"\\n literal", L"q\"q",     L"\t\r\n",
                                    L"\\\\\\", L"\x01\u00e9", nul_name,      L"\\u0001", L"\x1F\x7F"};
    for (const auto& s : samples) EXPECT_EQ(unescape_value(json_escape(s)), s);
    // Control characters have no raw form in JSON.
    EXPECT_EQ(json_escape(nul_name), L"a\\u0000b");
    EXPECT_EQ(json_escape(L"\x01\x1F\x7F"), L"\\u0001\\u001F\x7F");
}

// Every "\\uXXXX" is a character, as other JSON writers (Python's json.dump) use them;
// a backslash that starts no escape stays as it was written by hand.
TEST(Escapes, UnicodeEscapesDecode) {
    const std::wstring g_clef = utf8_to_wide("\xF0\x9D\x84\x9E");  // U+1D11E
    struct Case {
        std::wstring raw, decoded;
    } cases[] = {
        {L"\\u00c4rzte", L"\u00C4rzte"},
        {L"\\u6253\\u5370\\u0041\\u0020", L"\u6253\u5370A "},
        {L"\\u001f", L"\x1F"},
        {L"\\uD834\\uDD1E!", g_clef + L"!"},  // a surrogate pair is one character
        {L"\\ud834x", L"\uFFFDx"},            // a lone high surrogate
        {L"\\uDD1E\\uD834", L"\uFFFD\uFFFD"},  // wrong order
        {L"\\users\\u12", L"\\users\\u12"},   // not four hexadecimal digits
        {L"\\u00G1", L"\\u00G1"},
        {L"a\\qb\\", L"a\\qb\\"},             // unknown escape and a trailing backslash
        {L"\\\\u0041", L"\\u0041"},             // an escaped backslash, then plain text
    };
    for (const auto& c : cases) EXPECT_EQ(unescape_value(c.raw), c.decoded) << wide_to_utf8(c.raw);

    // As Python writes a config by default: every non-ASCII character escaped.
    const AppConfig config = parse_app_config(
        L"{\"printers\": [{\"printer_name\": \"\\u00c4rzte \\u6253\\u5370\", \"port\": 9100, \"mode\": \"raw\"}], "
        L"\"print_api_token\": \"t\\u00f6ken\"}",
        L"en");
    ASSERT_EQ(config.printers.size(), 1u);
    EXPECT_EQ(config.printers[0].printer_name, L"\u00C4rzte \u6253\u5370");
    EXPECT_EQ(config.print_api_token, L"t\u00F6ken");
}

TEST(Utf8Files, ReadAndWrite) {
    testing::TempDir dir;
    const std::wstring nested = dir.file(L"a") + L"/b/c.txt";
    ASSERT_TRUE(write_utf8_file(nested, "x\xE5\x8D\xB0", true));
    EXPECT_EQ(testing::read_bytes(nested), "\xEF\xBB\xBFx\xE5\x8D\xB0");
    EXPECT_EQ(read_utf8_text_file(nested), L"x\u5370");
    testing::write_bytes(dir.file(L"bom-only"), "\xEF\xBB\xBF");
    EXPECT_EQ(read_utf8_text_file(dir.file(L"bom-only")), L"");
    testing::write_bytes(dir.file(L"bad"), "a\xFF");
    EXPECT_EQ(read_utf8_text_file(dir.file(L"bad")), L"a\uFFFD");
    EXPECT_EQ(read_utf8_text_file(dir.file(L"none")), L"");
}

// The spooler choice of the Linux build: read trimmed and lower-cased, written only when set,
// so the files of every other installation keep their layout.
TEST(ConfigKeys, SpoolerWrittenOnlyWhenSet) {
    EXPECT_EQ(parse(L"{\"spooler\": \" CUPS \"}").spooler, L"cups");
    EXPECT_EQ(parse(L"{\"web_port\": 81}").spooler, L"");

    AppConfig c;
    c.printers = {{L"Office", 9100, L"raw"}};
    EXPECT_EQ(format_app_config(c).find(L"spooler"), std::wstring::npos);
    c.spooler = L"directory";
    const std::wstring text = format_app_config(c);
    EXPECT_NE(text.find(L"  \"spooler\": \"directory\",\n  \"print_api_token\": \"\"\n}"), std::wstring::npos) << text;
    AppConfig back = parse(text);
    back.language = c.language;
    EXPECT_EQ(back, c);
}

}  // namespace
}  // namespace sg
