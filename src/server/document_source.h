// The bytes of a document read as they arrive (an HTTP body in pieces, a file), so a job
// need not be whole in memory before its road is chosen.
#pragma once

#include <cstddef>
#include <string>

namespace sg {

class DocumentSource {
public:
    virtual ~DocumentSource() = default;
    // Up to `size` bytes into `buffer`: the count read (above 0), 0 at the end of the
    // document, -1 when it cannot be read whole (cut short, timed out, malformed framing,
    // over its limit); failure() then says why in English.
    virtual long long read(char* buffer, std::size_t size) = 0;
    virtual std::wstring failure() const = 0;
};

}  // namespace sg
