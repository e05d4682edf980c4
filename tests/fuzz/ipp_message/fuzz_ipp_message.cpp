// IPP messages: any bytes, whole and in pieces. Both ways must agree, and what decodes must
// encode again and decode to the same message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/ipp_message.h"
#include "fuzz_check.h"

using namespace sg::ipp;

// Decodes the input once whole and once in pieces, and aborts if the two disagree on the error,
// the header state, the end of the message or its content. Input that fails to decode must fail
// both ways and map to a status other than Ok. A decoded message is encoded and decoded again, and
// must come back equal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Decoded whole = decode(bytes);
    FUZZ_CHECK(describe(whole.error) != nullptr);
    FUZZ_CHECK(whole.document_offset <= size);

    // The same bytes in pieces whose sizes the bytes themselves choose.
    Decoder pieces;
    std::size_t offset = 0;
    Decoder::Result result = Decoder::Result::NeedMore;
    for (std::size_t step = 0; result == Decoder::Result::NeedMore && offset < size; ++step) {
        // The size lies between 1 and 97, so each round offers at least one byte. The remainder by
        // size is never a division by zero, since the loop is not entered for empty input.
        const std::size_t piece = 1 + data[step % size] % 97;
        std::size_t used = 0;
        result = pieces.feed(bytes.substr(offset, piece), used);
        FUZZ_CHECK(used <= piece);
        offset += used;
        // A decoder that wants more must have taken all it was offered. offset has already moved,
        // so used is taken off again: with 100 bytes, 90 of them read before and a piece of 20,
        // the expected count is 10.
        if (result == Decoder::Result::NeedMore) FUZZ_CHECK(used == std::min(piece, size - (offset - used)));
    }
    // Running out of input is not an error until finish() is told so; empty input comes straight
    // here.
    if (result == Decoder::Result::NeedMore) result = pieces.finish();
    FUZZ_CHECK(pieces.error() == whole.error);
    FUZZ_CHECK(pieces.header_read() == whole.header_read);
    FUZZ_CHECK(request_error(pieces) == request_error(whole));
    if (whole.error != Error::None) {
        FUZZ_CHECK(result == Decoder::Result::Failed);
        FUZZ_CHECK(status_for(whole.error) != Status::Ok);
        return 0;
    }
    FUZZ_CHECK(result == Decoder::Result::Done);
    FUZZ_CHECK(offset == whole.document_offset && pieces.consumed() == whole.document_offset);
    const Message message = pieces.take();
    FUZZ_CHECK(message == whole.message);

    const Error check = check_request(message);
    FUZZ_CHECK(describe(check) != nullptr);

    const std::optional<std::string> again = encode(message);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->size() <= whole.document_offset);  // out-of-band values drop what they carried
    const Decoded back = decode(*again);
    FUZZ_CHECK(back.error == Error::None && back.document_offset == again->size());
    FUZZ_CHECK(back.message == message);
    return 0;
}
