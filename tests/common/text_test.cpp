/*
 * Checks the wide-string helpers against fixed expected results: printf-style formatting, trimming
 * and lower-casing, UTF-8 conversion, path joining and system error texts. The larger groups are
 * tables of input and expected output walked by one loop, so a new case is a new row. Several
 * expectations pin one behaviour for both Windows and other systems, where wchar_t width, path
 * separators and the C library's formatting differ.
 */
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "common/text.h"
#include "platform/error.h"

namespace sg {
namespace {

// Holds finished strings, not formats: the calls differ in number and type of arguments, so each
// row runs format_message while the table is being built and the loop only compares.
struct FormatCase {
    std::wstring expected;
    std::wstring actual;
};

TEST(FormatMessage, EveryConversionTheProgramUses) {
    // %s takes wide text and %S narrow UTF-8 on every platform. 2.5000001 lies just above the
    // half, so it rounds to 3 without depending on how ties are treated. The smallest long long is
    // written as a subtraction because 9223372036854775808 does not fit the type as a literal.
    const FormatCase cases[] = {
        {L"wide Straße 印表機", format_message(L"wide %s", L"Straße 印表機")},
        {L"narrow héllo 打印", format_message(L"narrow %S", "h\xC3\xA9llo \xE6\x89\x93\xE5\x8D\xB0")},
        {L"-42 and 7", format_message(L"%d and %d", -42, 7)},
        {L"4294967295", format_message(L"%u", 4294967295u)},
        {L"123456789", format_message(L"%lu", 123456789ul)},
        {L"0xC0000005", format_message(L"0x%08X", 0xC0000005u)},
        {L"000000FF", format_message(L"%08X", 255u)},
        {L"3", format_message(L"%.0f", 2.5000001)},
        {L"100%", format_message(L"%d%%", 100)},
        {L"[  7][7  ][007]", format_message(L"[%3d][%-3d][%03d]", 7, 7, 7)},
        {L"2024-03-05 14:07:09", format_message(L"%04u-%02u-%02u %02u:%02u:%02u", 2024u, 3u, 5u, 14u, 7u, 9u)},
        {L"-9223372036854775808", format_message(L"%lld", static_cast<long long>(-9223372036854775807LL - 1))},
        {L"(null)", format_message(L"%s", static_cast<const wchar_t*>(nullptr))},
        {L"ab", format_message(L"%.2s", L"abc")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.actual);
}

// The rarer directives, several per format so that each one is seen to take its own
// arguments (and only those) in order.
TEST(FormatMessage, StarsLengthsFlagsAndOddDirectivesTakeTheirArguments) {
    // A negative star width means left-justified, so -3 with 9 gives "9  ". Precision 0 with the
    // value 0 prints nothing, hence the empty field before "|007|". An unknown %q must not consume
    // an argument, otherwise the following %d would miss its 5, and a lone % at the end vanishes.
    const FormatCase cases[] = {
        {L"[   7][8  ][9  ]", format_message(L"[%*d][%-*d][%*d]", 4, 7, 3, 8, -3, 9)},
        {L"ab|xyz|(null)", format_message(L"%.*s|%.3S|%S", 2, L"abcdef", "xyz123", static_cast<const char*>(nullptr))},
        {L"5 -6 7 8 9", format_message(L"%zu %I64d %hd %i %lld", std::size_t{5}, -6LL, 7, 8, 9LL)},
        {L"A\u5370|  B", format_message(L"%c%c|%3c", L'A', L'\u5370', L'B')},
        {L"+5  5 0xff 0XFF ab -0042", format_message(L"%+d % d %#x %#X %x %05d", 5, 5, 255u, 255u, 171u, -42)},
        {L"|007|0003.142|2.50    |", format_message(L"%.0d|%.3d|%08.3f|%-8.2f|", 0, 7, 3.14159, 2.5)},
        {L"%q 5", format_message(L"%q %d", 5)},  // unknown: shown, no argument taken
        {L"end ", format_message(L"end %")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.actual);
}

TEST(FormatMessage, OutputIsCutAt2047Characters) {
    const std::wstring long_text(5000, L'x');
    const std::wstring out = format_message(L"a%sb", long_text.c_str());
    // The cut falls inside the inserted text: one 'a' and 2046 of the 5000 x's remain, and the
    // closing b is lost.
    ASSERT_EQ(out.size(), 2047u);
    EXPECT_EQ(out.front(), L'a');
    EXPECT_EQ(out.back(), L'x');
    EXPECT_EQ(format_message(L"%s", std::wstring(2047, L'y').c_str()).size(), 2047u);
}

TEST(Trim, RemovesSpaceTabCrLfOnlyFromBothEnds) {
    EXPECT_EQ(trim(L" \t\r\n a b \n\t"), L"a b");
    EXPECT_EQ(trim(L"\u3000x\u3000"), L"\u3000x\u3000");  // ideographic space is content
    EXPECT_EQ(trim(L" \t "), L"");
    // Only ASCII letters are lowered; Ä stays as it is.
    EXPECT_EQ(to_lower(L"AbC-Ä"), L"abc-Ä");
}

TEST(Utf8, RoundTripsEveryPlane) {
    // One character each of one, two, three and four UTF-8 bytes.
    const std::string bytes = "A\xC3\xA9\xE5\x8D\xB0\xF0\x9F\x96\xA8";  // A é 印 🖨
    const std::wstring wide = utf8_to_wide(bytes);
    EXPECT_EQ(wide_to_utf8(wide), bytes);
    // The last character lies above U+FFFF, so a 16-bit wchar_t needs a surrogate pair for it: 3 +
    // 2 = 5 units, against 4 with a 32-bit one.
    EXPECT_EQ(wide.size(), sizeof(wchar_t) == 2 ? 5u : 4u);
}

TEST(Utf8, IllFormedInputBecomesReplacementCharacters) {
    // A cut-off but so far valid sequence becomes one U+FFFD, while a byte that cannot continue
    // its lead byte is replaced on its own: E5 8D gives one mark, ED A0 80 gives three because A0
    // may not follow ED. The first row splits its literal because "\xFFb" would read b as another
    // hex digit.
    struct Case {
        std::string in;
        std::wstring out;
    } cases[] = {
        {"a\xFF" "b", L"a\uFFFDb"},
        {"\xC3", L"\uFFFD"},                      // truncated pair
        {"\xE5\x8D", L"\uFFFD"},                  // truncated triple: one maximal subpart
        {"\xC0\xAF", L"\uFFFD\uFFFD"},            // overlong
        {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_to_wide(c.in), c.out) << c.in.size();
    EXPECT_FALSE(is_valid_utf8("\xE5\x8D"));
    EXPECT_TRUE(is_valid_utf8("\xE5\x8D\xB0"));
}

TEST(Paths, JoinInsertsOneSeparatorUnlessPresent) {
    // Takes the platform's separator from path_join itself, as the middle character of "a?b". The
    // checks below also expect a trailing slash of either style to be recognised on every system.
    const std::wstring sep(1, path_join(L"a", L"b")[1]);
    EXPECT_EQ(path_join(L"C:\\dir\\", L"config.json"), L"C:\\dir\\config.json");
    EXPECT_EQ(path_join(L"/opt/sg/", L"config.json"), L"/opt/sg/config.json");
    EXPECT_EQ(path_join(L"dir", L"x"), L"dir" + sep + L"x");
    EXPECT_EQ(directory_of(L"C:\\Program Files\\sg\\spoolgate.exe"), L"C:\\Program Files\\sg");
    EXPECT_EQ(directory_of(L"/usr/bin/spoolgate"), L"/usr/bin");
}

TEST(ErrorText, UnknownCodeGivesNumber) {
    // 0x2FFFFFFF is 805306367 in decimal, the form used when the system has no text for a code.
    EXPECT_EQ(error_text_for(0x2FFFFFFFu), L"error=805306367");
    const std::wstring known = error_text_for(2);  // "file not found" on both systems
    EXPECT_FALSE(known.empty());
    EXPECT_NE(known.rfind(L"error=", 0), 0u) << "system text expected";
    // System messages can end in a line break, as those on Windows do; the text must arrive
    // already trimmed.
    EXPECT_EQ(known, trim(known));
    // windows_error_text() takes no code and reads the last-error value, so nothing that could
    // change it may come between these two lines.
    set_last_error_code(2);
    EXPECT_EQ(windows_error_text(), known);
}

}  // namespace
}  // namespace sg
