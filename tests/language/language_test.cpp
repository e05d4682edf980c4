/*
 * Checks how a language code is brought to one form and how the starting language is picked. Fixed
 * tables drive the first two tests, which pass their inputs straight to the functions. The last
 * test reaches the same choice through environment variables, which the whole process shares, so
 * it saves them, runs its cases and puts them back.
 */
#include <gtest/gtest.h>

#include "language/language.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace sg {
namespace {

TEST(Language, NormaliseTable) {
    // Case, "_" versus "-" and outer blanks don't matter. Other characters are dropped, so
    // "de.DE@x" becomes "dedex", and a code with nothing left, such as "!!!", becomes "en". Bare
    // "zh" stays "zh".
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"zh_TW", L"tw"},          {L"ZH-HK", L"tw"},       {L"zh-Hant-TW", L"tw"},  {L"zh-MO", L"tw"},
        {L"TW", L"tw"},             {L"zh-hant", L"tw"},     {L"zh-SG", L"zh-cn"},    {L"zh-Hans", L"zh-cn"},
        {L" zh_CN ", L"zh-cn"},     {L"zh-hans-sg", L"zh-cn"}, {L"en_GB", L"en"},     {L"en-US", L"en"},
        {L"pt-BR", L"pt-br"},       {L"fr", L"fr"},          {L"ja-JP", L"ja-jp"},    {L"zh", L"zh"},
        {L"", L"en"},               {L"!!!", L"en"},         {L"\u4E2D\u6587", L"en"}, {L"de.DE@x", L"dedex"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_language(in), out) << in;
}

// The low 10 bits of a UI language are the primary language, the bits above the sub-language:
// 0x0C04 is language 4 (Chinese), sub-language 3.
TEST(Language, DefaultFromLocaleThenUiLanguage) {
    struct Case {
        const wchar_t* locale;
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
    for (const auto& c : cases) EXPECT_EQ(default_language_from(c.locale, c.ui), c.expected) << c.locale << c.ui;
}

#ifndef _WIN32
// On Linux the two inputs come from the environment, so the whole path can be steered.
TEST(Language, SystemDefaultFollowsTheEnvironment) {
    const wchar_t* const names[] = {L"LC_ALL", L"LC_MESSAGES", L"LANG", L"LANGUAGE"};
    // An empty optional marks a variable that was unset, as distinct from one set to an empty
    // string.
    std::vector<std::optional<std::wstring>> saved;
    for (const wchar_t* n : names) saved.push_back(env::get(n));
    struct Case {
        const wchar_t *lc_all, *lang, *language, *expected;
    } cases[] = {
        {L"zh_TW.UTF-8", L"en_US.UTF-8", nullptr, L"tw"},   // LC_ALL wins over LANG
        {nullptr, L"zh_CN.GB18030@x", nullptr, L"zh-cn"},
        {L"C", L"zh_TW.UTF-8", nullptr, L"en"},             // C is no locale, and LC_ALL is set
        {L"en_US.UTF-8", nullptr, L"zh_HK:en", L"tw"},      // a Chinese UI language decides
        {nullptr, L"de_DE.UTF-8", L"fr", L"en"},
    };
    for (const auto& c : cases) {
        // Clears what the previous case or the caller's shell left, so a null field really means
        // unset.
        for (const wchar_t* n : names) env::unset(n);
        if (c.lc_all) env::set(L"LC_ALL", c.lc_all);
        if (c.lang) env::set(L"LANG", c.lang);
        if (c.language) env::set(L"LANGUAGE", c.language);
        EXPECT_EQ(system_default_language(), c.expected) << (c.lc_all ? c.lc_all : L"-") << " "
                                                         << (c.lang ? c.lang : L"-");
    }
    // EXPECT_EQ doesn't end the test, so a failed case still gets here.
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i]) env::set(names[i], *saved[i]); else env::unset(names[i]);
    }
}
#endif

}  // namespace
}  // namespace sg
