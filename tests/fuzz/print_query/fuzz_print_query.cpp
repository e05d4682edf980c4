// The print API's query parser and printer list. Input: the query string, then after the
// first LF the request body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "fuzz_check.h"
#include "web/print_api.h"

using namespace sg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::wstring> names = {L"Office Laser", L"\u00C4rzte Drucker", L"Label", L"A%",
                                                    L"\u6253\u5370\u673A"};
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lf = input.find('\n');
    const std::string_view query = input.substr(0, lf);
    const std::string_view body = lf == std::string_view::npos ? std::string_view{} : input.substr(lf + 1);

    for (const std::string& target : {"/api/print?" + std::string(query), std::string(query)}) {
        PrintApiRequest request;
        std::wstring error;
        if (parse_print_request("POST", target, body, names, request, error)) {
            FUZZ_CHECK(request.copies >= 1 && request.copies <= 999);
            FUZZ_CHECK(request.scale > 0.0 && request.scale <= 400.0);
            FUZZ_CHECK(request.fontsize > 0.0 && request.fontsize <= 200.0);
            bool configured = false;
            for (const auto& name : names) configured = configured || name == request.printer;
            FUZZ_CHECK(configured);
            FUZZ_CHECK(request.document == body && !body.empty());
        } else {
            FUZZ_CHECK(!error.empty());
        }
    }

    FUZZ_CHECK(url_decode(input).size() <= input.size());
    // The default decides only for words that are not a flag.
    if (!parse_flag(query, true)) FUZZ_CHECK(!parse_flag(query, false));
    if (parse_flag(query, false)) FUZZ_CHECK(parse_flag(query, true));

    // Whatever a queue is called, the list is JSON without raw control characters.
    const std::string json = printers_json({utf8_to_wide(query), L"x"});
    FUZZ_CHECK(json.rfind("{\"printers\":[{\"name\":\"", 0) == 0);
    FUZZ_CHECK(json.size() >= 2 && json.substr(json.size() - 2) == "]}");
    for (unsigned char c : json) FUZZ_CHECK(c >= 0x20);
    return 0;
}
