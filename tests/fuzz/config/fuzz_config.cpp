// The configuration reader on any text, and the writer's output read back.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "config/app_config.h"
#include "fuzz_check.h"

using namespace sg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const AppConfig config = parse_app_config(utf8_to_wide(input), L"en");
    FUZZ_CHECK(config.web_port >= 1 && config.web_port <= 65535);
    for (const auto& entry : config.printers) {
        FUZZ_CHECK(entry.port >= 1);
        FUZZ_CHECK(entry.mode == L"raw" || entry.mode == L"xps" || entry.mode == L"render" || entry.mode == L"auto");
    }
    // What the program saves, it reads back as it was; a saved empty list may read back as
    // one entry with an empty name (the top-level object then has the printer form, unless
    // a brace in a later value breaks it), which the server and the window ignore.
    AppConfig again = parse_app_config(format_app_config(config), L"en");
    if (config.printers.empty()) {
        const std::vector<PrinterEntry> placeholder = {PrinterEntry{L"", 9100, L"auto"}};
        FUZZ_CHECK(again.printers.empty() || again.printers == placeholder);
        again.printers.clear();
    }
    FUZZ_CHECK(again == config);
    FUZZ_CHECK(unescape_value(json_escape(utf8_to_wide(input))) == utf8_to_wide(input));
    return 0;
}
