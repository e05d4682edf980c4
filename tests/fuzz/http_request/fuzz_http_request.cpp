// The HTTP request reader over a real loopback connection: the input is what a client
// sends before it closes its side.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "common/text.h"
#include "fuzz_check.h"
#include "platform/net.h"
#include "web/http.h"

using namespace sg;

namespace {

net::Socket& listener() {
    static net::Socket socket = [] {
        net::startup();
        net::Socket s;
        std::wstring error;
        FUZZ_CHECK(net::listen_tcp_on("127.0.0.1", 0, s, error));
        return s;
    }();
    return socket;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    net::Socket client;
    net::Socket server;
    std::wstring error;
    FUZZ_CHECK(net::connect_tcp("127.0.0.1", listener().local_port(), 5000, client, error));
    FUZZ_CHECK(net::accept(listener(), server));

    std::thread writer([&] {
        client.send_all(input.data(), input.size());
        client.shutdown_send();
    });
    const HttpRequest request = read_http_request(server, 5000);
    // The reader may stop before the end (a head over the limit): a reset frees the writer.
    // Resets on both ends also leave no TIME_WAIT behind for the next million inputs.
    server.abort_close();
    writer.join();
    client.abort_close();

    // Without CR LF CR LF the head never completed: everything read is in `head`.
    FUZZ_CHECK(input.substr(0, request.head.size()) == request.head);
    if (request.head.find("\r\n\r\n") == std::string::npos) {
        FUZZ_CHECK(request.method.empty() && request.target.empty() && request.body.empty());
        return 0;
    }
    // Otherwise the head ends at the first terminator and the body follows it.
    FUZZ_CHECK(request.head.find("\r\n\r\n") == request.head.size() - 4);
    FUZZ_CHECK(input.substr(request.head.size(), request.body.size()) == request.body);
    FUZZ_CHECK(request.head.size() <= kHttpHeadLimit + kHttpHeadReadStep);
    FUZZ_CHECK(request.head.find(request.method) != std::string::npos);
    FUZZ_CHECK(!request.method.empty() || request.target.empty());
    if (request.length_declared && !request.chunked && request.declared_length > 0 &&
        request.declared_length <= kHttpMaxDeclaredBody &&
        input.size() - request.head.size() >= static_cast<std::size_t>(request.declared_length))
        FUZZ_CHECK(request.body.size() >= static_cast<std::size_t>(request.declared_length));
    for (const char* name : {"Host", "Origin", "Content-Length", "X-Print-Token", "Authorization"}) {
        const std::string value = find_request_header(request.head, name);
        FUZZ_CHECK(trim_ascii(value) == value);
    }
    return 0;
}
