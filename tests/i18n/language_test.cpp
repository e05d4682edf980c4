/*
 * Checks how language tags are folded to the program's codes, and how a first language is picked
 * from a locale name and a numeric UI language id. Both run on fixed tables; the last check asks
 * the real system.
 */
#include <gtest/gtest.h>

#include "i18n/language.h"

namespace sg {
namespace {

TEST(Language, NormaliseTable) {
    // Case, blanks at the ends and "_" for "-" do not matter. Other signs are dropped, so
    // "de.DE@x" becomes "dedex", and a tag with nothing usable left gives "en".
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"zh_TW", L"tw"},          {L"ZH-HK", L"tw"},       {L"zh-Hant-TW", L"tw"},  {L"zh-MO", L"tw"},
        {L"TW", L"tw"},             {L"zh-hant", L"tw"},     {L"zh-SG", L"zh-cn"},    {L"zh-Hans", L"zh-cn"},
        {L" zh_CN ", L"zh-cn"},     {L"zh-hans-sg", L"zh-cn"}, {L"en_GB", L"en"},     {L"en-US", L"en"},
        {L"pt-BR", L"pt-br"},       {L"fr", L"fr"},          {L"ja-JP", L"ja-jp"},    {L"zh", L"zh"},
        {L"", L"en"},               {L"!!!", L"en"},         {L"\u4E2D\u6587", L"en"}, {L"de.DE@x", L"dedex"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_language(in), out) << in;
}

TEST(Language, DefaultFromLocaleThenUiLanguage) {
    struct Case {
        const wchar_t* locale;
        // A Windows language id: the low ten bits are the language, the rest the sub-language, so
        // 0x0C04 is language 4 (Chinese), sub-language 3.
        std::uint16_t ui;
        const wchar_t* expected;
    } cases[] = {
        {L"ja-JP", 0x0404, L"tw"},     // Japanese locale, Chinese (Taiwan) UI
        {L"zh-TW", 0x0409, L"tw"},
        {L"zh-CN", 0x0409, L"zh-cn"},
        {L"", 0x0804, L"zh-cn"},       {L"", 0x1004, L"zh-cn"},
        {L"", 0x0C04, L"tw"},          {L"", 0x1404, L"tw"},
        {L"", 0x0004, L"en"},          {L"", 0x1804, L"en"},  // neutral and sub-language 6
        {L"en-US", 0x0411, L"en"},     {L"fr-FR", 0, L"en"},
    };
    // A failure prints the id in decimal right behind the locale: "ja-JP1028" is the row with
    // 0x0404.
    for (const auto& c : cases) EXPECT_EQ(default_language_from(c.locale, c.ui), c.expected) << c.locale << c.ui;
    const std::wstring actual = system_default_language();
    // The answer depends on the machine, so only membership can be checked.
    EXPECT_TRUE(actual == L"en" || actual == L"tw" || actual == L"zh-cn");
}

}  // namespace
}  // namespace sg
