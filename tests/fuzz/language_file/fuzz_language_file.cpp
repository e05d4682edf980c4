// A user's language file as the catalog finds it in its folder: read, converted to CR LF
// where it is LF-only text, merged over English.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "platform/paths.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "i18n/text_catalog.h"
#include "platform/env.h"
#include "platform/fs.h"

using namespace sg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::wstring folder = path_join(
        env::temp_folder(), L"sg_fuzz_language_" + to_wstring_int(static_cast<long long>(std::random_device{}())));
    static const bool ready = fs::create_directories(folder);
    FUZZ_CHECK(ready);
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::wstring path = path_join(folder, L"xx.txt");
    FUZZ_CHECK(fs::write_file(path, input));

    TextCatalog catalog(folder);
    catalog.set_language(L"xx");
    FUZZ_CHECK(catalog.current_code() == L"xx" || catalog.current_code() == L"en");
    FUZZ_CHECK(!catalog.text(L"app_title").empty() || catalog.current_code() == L"xx");
    const auto codes = catalog.available_languages();
    FUZZ_CHECK(std::find(codes.begin(), codes.end(), L"xx") != codes.end());

    // The file is left as it was, or it was LF-only UTF-8 and now has CR LF and a BOM.
    std::string after;
    FUZZ_CHECK(fs::read_file(path, after));
    const std::string_view body = std::string_view(input).substr(input.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0);
    if (is_valid_utf8(body) && body.find('\n') != std::string_view::npos &&
        body.find("\r\n") == std::string_view::npos) {
        std::string expected = "\xEF\xBB\xBF";
        for (char c : body) {
            if (c == '\n') expected += '\r';
            expected += c;
        }
        FUZZ_CHECK(after == expected);
    } else {
        FUZZ_CHECK(after == input);
    }

    const std::wstring text = utf8_to_wide(input);
    FUZZ_CHECK(unescape_language_value(escape_language_value(text)) == text);
    return 0;
}
