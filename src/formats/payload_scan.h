// The whole-buffer search behind looks_like_xps, kept apart so tests can run every
// block scanner this machine supports against a plain search.
#pragma once

#include <string_view>

namespace sg::detail {

// Whether "[Content_Types].xml" and "FixedDocumentSequence.fdseq" both occur in `bytes`.
// `vector_bytes` picks the block scanner: 0 the fastest the CPU runs, 16 or 32 that one.
bool has_xps_part_names(std::string_view bytes, int vector_bytes = 0);

// Whether the scanner of that width runs on this CPU (16 always does).
bool vector_width_supported(int vector_bytes);

}  // namespace sg::detail
