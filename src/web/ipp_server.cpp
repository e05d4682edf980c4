#include "web/ipp_server.h"

#include <optional>

#include "formats/ipp_message.h"

namespace sg {

IppAnswer serve_ipp_request(ServerContext& server, const IppExchange& exchange, DocumentSource& body) {
    (void)server;
    (void)exchange;
    ipp::Decoder decoder;
    ipp::Decoder::Result state = ipp::Decoder::Result::NeedMore;
    char buffer[16384];
    bool ended = false;
    while (state == ipp::Decoder::Result::NeedMore) {
        const long long n = body.read(buffer, sizeof buffer);
        if (n <= 0) {
            ended = n == 0;
            state = decoder.finish();
            break;
        }
        std::size_t used = 0;
        state = decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)), used);
    }
    IppAnswer answer;
    answer.body_left_unread = !ended;
    const ipp::Error error = ipp::request_error(decoder);
    const ipp::Status status =
        error != ipp::Error::None ? ipp::status_for(error) : ipp::Status::OperationNotSupported;
    const ipp::Message response = ipp::make_response(
        decoder.message(), status, "en", error != ipp::Error::None ? ipp::describe(error) : "");
    answer.body = ipp::encode(response).value_or(std::string());
    return answer;
}

}  // namespace sg
