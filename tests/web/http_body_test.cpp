/*
 * Runs HttpBodyReader over a real loopback connection: a scripted peer sends timed segments from
 * one end, while the other end parses the head, derives the framing and reads the body. read_body
 * carries out that path and returns a BodyOutcome, which the table test and the time-bound test
 * compare with what they expect. The framing rules of the head are tested apart, by calling
 * http_framing on a hand-built request without a socket.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "web/http.h"
#include "web/http_body.h"
#include "web/loopback.h"

namespace sg {
namespace {

using testing::make_pair;
using testing::ScriptedPeer;
using testing::Segment;

struct BodyOutcome {
    std::string content;
    bool complete = false;
    std::wstring failure;
    std::string leftover;  // received with the body, after its end
    std::string after;     // still on the connection after that
};

// Reads the body the scripted head frames in small pieces (so every boundary falls inside a
// read), as a consumer that takes `pause_ms` between its reads would.
BodyOutcome read_body(std::vector<Segment> script, long long limit = 1 << 20, int timeout_ms = 2000,
                      int pause_ms = 0, bool close_after = true) {
    net::Socket client, server;
    make_pair(client, server);
    ScriptedPeer peer(std::move(client), std::move(script), close_after);
    const HttpRequest request = read_http_head(server, timeout_ms);
    // The reader gets the request as well as the socket because body bytes may have come in with
    // the head: in the first table case "0123" shares a segment with it.
    HttpBodyReader body(server, request, http_framing(request), limit, timeout_ms, false);
    BodyOutcome out;
    char piece[7];
    for (;;) {
        const long long n = body.read(piece, sizeof piece);
        if (n <= 0) break;
        out.content.append(piece, static_cast<std::size_t>(n));
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    out.complete = body.complete();
    out.failure = body.failure();
    // Taken before the socket is read again: these bytes came earlier in the stream, so leftover
    // followed by after gives the order sent.
    out.leftover = body.take_leftover();
    if (out.complete) out.after = testing::read_all(server, 300);
    server.close();
    peer.finish();
    return out;
}

const std::string kChunkedHead = "POST /ipp/print/A HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string length_head(const std::string& value) {
    return "POST /ipp/print/A HTTP/1.1\r\nContent-Length: " + value + "\r\n\r\n";
}

TEST(HttpBodyReader, FramingLengthsChunksExtensionsTrailers) {
    struct Case {
        const char* name;
        std::vector<Segment> script;
        std::string content;  // expected when complete
        bool complete;
        std::string next;  // the bytes after the body, however they were received
        // A case may end with its own limit in place of this 1 MiB: with 16, a declared length of
        // 17 or a chunk size of hex 20 (32 bytes) must fail.
        long long limit = 1 << 20;
    };
    // "5;" and the limit's worth of 'e' make the size line two characters longer than
    // kHttpChunkLineLimit, so the case holds whatever value the limit has.
    const std::string long_extension = "5;" + std::string(kHttpChunkLineLimit, 'e') + "\r\nhello\r\n0\r\n\r\n";
    const std::string long_trailer = "0\r\nX-Pad: " + std::string(kHttpTrailerLimit, 't') + "\r\n\r\n";
    // Chunk sizes are hex, so 000A announces ten bytes. Leading zeros do not count towards the
    // size, so a line of more than sixteen digits that amounts to 1 must pass. The cases cut short
    // rely on the peer closing after its script, which read_body asks for by default.
    const std::vector<Case> cases = {
        {"length, early bytes, later pieces, next request after it",
         {{length_head("10") + "0123", 0}, {"456", 30}, {"789GET / HTTP/1.1\r\n", 30}}, "0123456789", true,
         "GET / HTTP/1.1\r\n"},
        {"length 0", {{length_head("0") + "NEXT", 0}}, "", true, "NEXT"},
        {"no framing: no body", {{"POST /ipp/print/A HTTP/1.1\r\n\r\nNEXT", 0}}, "", true, "NEXT"},
        {"length cut short", {{length_head("10") + "0123", 0}}, "", false, ""},
        {"length over the limit fails before any read", {{length_head("17"), 0}}, "", false, "", 16},
        {"chunks split anywhere",
         {{kChunkedHead + "5\r", 0}, {"\nhel", 20}, {"lo\r\n6\r\n world\r", 20}, {"\n0\r\n\r\nPOST", 20}},
         "hello world", true, "POST"},
        {"upper-case hex and leading zeros", {{kChunkedHead + "000A\r\n0123456789\r\n00\r\n\r\n", 0}}, "0123456789",
         true, ""},
        {"extensions and white space before them",
         {{kChunkedHead + "5 ;name=value;flag\r\nhello\r\n0;last=\"yes\"\r\n\r\n", 0}}, "hello", true, ""},
        {"trailers skipped", {{kChunkedHead + "2\r\nab\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\nNEXT", 0}}, "ab", true, "NEXT"},
        {"many leading zeros are no large size",
         {{kChunkedHead + "0000000000000000000000001\r\nZ\r\n0\r\n\r\n", 0}}, "Z", true, ""},
        {"chunk data without CR LF after it", {{kChunkedHead + "5\r\nhelloXX0\r\n\r\n", 0}}, "", false, ""},
        {"a size that is no hex", {{kChunkedHead + "g\r\nhello\r\n0\r\n\r\n", 0}}, "", false, ""},
        {"a negative size", {{kChunkedHead + "-5\r\nhello\r\n0\r\n\r\n", 0}}, "", false, ""},
        {"junk after the size", {{kChunkedHead + "5 x\r\nhello\r\n0\r\n\r\n", 0}}, "", false, ""},
        {"a size line ended by a bare LF", {{kChunkedHead + "5\nhello\r\n0\r\n\r\n", 0}}, "", false, ""},
        {"16 significant hex digits", {{kChunkedHead + "1000000000000000\r\nab", 0}}, "", false, ""},
        {"a control byte in an extension", {{kChunkedHead + "5;a\x01\r\nhello\r\n0\r\n\r\n", 0}}, "", false, ""},
        {"a size line over its limit", {{kChunkedHead + long_extension, 0}}, "", false, ""},
        {"trailers over their limit", {{kChunkedHead + long_trailer, 0}}, "", false, ""},
        {"a chunk over the body limit", {{kChunkedHead + "20\r\n" + std::string(32, 'x') + "\r\n0\r\n\r\n", 0}}, "",
         false, "", 16},
        {"many chunks over the body limit together",
         {{kChunkedHead + "8\r\n01234567\r\n8\r\n01234567\r\n0\r\n\r\n", 0}}, "", false, "", 16},
        {"chunks cut short", {{kChunkedHead + "5\r\nhel", 0}}, "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BodyOutcome out = read_body(c.script, c.limit);
        EXPECT_EQ(out.complete, c.complete) << wide_to_utf8(out.failure);
        if (c.complete) {
            EXPECT_EQ(out.content, c.content);
            // How the surplus divides between the two depends on how much the receives happened to
            // bring in, so their sum is compared and not each part.
            EXPECT_EQ(out.leftover + out.after, c.next);
        } else {
            // The content is not compared here: good bytes before the defect may already have been
            // handed on.
            EXPECT_FALSE(out.failure.empty());
            EXPECT_EQ(out.leftover, "");  // nothing of a broken body passes for a next request
        }
    }
}

// Status 0 stands for an acceptable head, any other value for the HTTP status to refuse it with.
// Equal repeated lengths count as one, but 12 beside 13 is refused, since the two put the end of
// the body in different places; a length beside chunked raises the same doubt.
TEST(HttpBodyReader, FramingOfTheHead) {
    struct Case {
        std::string headers;
        HttpFraming::Kind kind;
        long long length;
        unsigned status;
    } cases[] = {
        {"", HttpFraming::None, 0, 0},
        {"Content-Length: 12\r\n", HttpFraming::Length, 12, 0},
        {"Content-Length: 12\r\nContent-Length: 12\r\n", HttpFraming::Length, 12, 0},
        {"Content-Length: 12\r\nContent-Length: 13\r\n", HttpFraming::Invalid, 0, 400},
        {"Content-Length: 12x\r\n", HttpFraming::Invalid, 0, 400},
        {"Content-Length: -1\r\n", HttpFraming::Invalid, 0, 400},
        {"Content-Length: \r\n", HttpFraming::Invalid, 0, 400},
        {"Transfer-Encoding: Chunked\r\n", HttpFraming::Chunked, 0, 0},
        {"Transfer-Encoding: gzip, chunked\r\n", HttpFraming::Invalid, 0, 501},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", HttpFraming::Invalid, 0, 501},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", HttpFraming::Invalid, 0, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        HttpRequest request;
        request.head = "POST / HTTP/1.1\r\n" + c.headers + "\r\n";
        const HttpFraming f = http_framing(request);
        EXPECT_EQ(f.kind, c.kind);
        if (c.kind == HttpFraming::Length) {
            EXPECT_EQ(f.length, c.length);
        }
        EXPECT_EQ(f.status, c.status);
    }
}

TEST(HttpBodyReader, TimeBoundsTheClientNotTheConsumer) {
    using Clock = std::chrono::steady_clock;
    // A chunked body that never ends, one small chunk every 100 ms: cut by the time bound
    // (300 ms and its share of the bytes), long before the client would stop.
    std::vector<Segment> trickle{{kChunkedHead, 0}};
    // Twenty chunks 100 ms apart take 2 s to send. No single gap comes near 300 ms, so a time-out
    // on each receive alone would not cut this off.
    for (int i = 0; i < 20; ++i) trickle.push_back({"1\r\na\r\n", 100});
    // The final false keeps the connection open after the script, so that the failure comes from
    // the time bound and not from a close.
    BodyOutcome out = read_body(trickle, 1 << 20, 300, 0, false);
    EXPECT_FALSE(out.complete);
    EXPECT_EQ(out.failure, L"the request body did not arrive in time");
    // About three one-byte chunks fit into 300 ms; eight leaves room for the time that received
    // bytes add.
    EXPECT_LT(out.content.size(), 8u);
    EXPECT_GE(out.content.size(), 1u);  // what came in time was handed on

    // A client that stops sending: one receive waits the time-out.
    const auto start = Clock::now();
    out = read_body({{length_head("10") + "01", 0}}, 1 << 20, 300, 0, false);
    EXPECT_FALSE(out.complete);
    EXPECT_EQ(out.failure, L"the request body did not arrive in time");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

    // A consumer slower than the time-out is no fault of a client that sent everything.
    out = read_body({{kChunkedHead + "10\r\n0123456789abcdef\r\n0\r\n\r\n", 0}}, 1 << 20, 100, 150);
    // Sixteen bytes in pieces of at most seven need three reads or more, so the pauses alone come
    // to at least 450 ms against a time-out of 100 ms.
    EXPECT_TRUE(out.complete) << wide_to_utf8(out.failure);
    EXPECT_EQ(out.content, "0123456789abcdef");
}

}  // namespace
}  // namespace sg
