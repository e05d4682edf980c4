// Payload classification: every answer for any bytes, and the block scanners of the XPS
// test against a plain search.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "formats/payload.h"
#include "formats/payload_scan.h"

using namespace sg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const bool xps = looks_like_xps(payload);
    // Passing in an XPS answer already worked out must give the same text as the call without it.
    FUZZ_CHECK(describe_payload(payload) == describe_payload(payload, xps));
    const PayloadKind kind = classify_payload(payload);
    FUZZ_CHECK(!xps || kind == PayloadKind::ZipPackage);
    FUZZ_CHECK(payload.empty() == (describe_payload(payload) == "empty"));
    // The result is dropped: there is no second answer to hold it against, so the call only has to
    // get through any bytes.
    is_printer_language(payload);

    // Both names must occur somewhere, in either order; one alone gives false.
    const bool plain = payload.find("[Content_Types].xml") != std::string_view::npos &&
                       payload.find("FixedDocumentSequence.fdseq") != std::string_view::npos;
    for (int width : {0, 16, 32}) {
        // Width 0 is tried on every machine, the others only where support is reported.
        if (width != 0 && !detail::vector_width_supported(width)) continue;
        FUZZ_CHECK(detail::has_xps_part_names(payload, width) == plain);
    }
    return 0;
}
