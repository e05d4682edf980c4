/*
 * Checks the HTTP request reader, header lookup, the response writer and file downloads. Reader
 * tests describe a request as segments, each a text and a delay in milliseconds, which a
 * ScriptedPeer sends on one socket while the reader works on the other, so splits and pauses are
 * part of the case. Response tests write on the server socket, close it, and compare all that
 * arrives at the client. Lookup and name encoding are called directly on strings.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "web/http.h"
#include "web/loopback.h"

namespace sg {
namespace {

using testing::make_pair;
using testing::read_all;
using testing::ScriptedPeer;
using testing::Segment;

// With close_after the peer closes after its last segment; without it the connection stays open,
// so the reader must stop by itself or by its time-out.
HttpRequest read_scripted(std::vector<Segment> script, bool close_after, int timeout_ms = 2000) {
    net::Socket client, server;
    make_pair(client, server);
    ScriptedPeer peer(std::move(client), std::move(script), close_after);
    HttpRequest r = read_http_request(server, timeout_ms);
    // Closing our end first lets a peer that waits on us end too.
    server.close();
    peer.finish();
    return r;
}

// Has no closing empty line: each test appends its own headers and then the empty line.
const std::string kHead = "POST /api/print?printer=A%20B HTTP/1.1\r\nHost: pc1\r\n";

TEST(HttpReader, HeadSplitOverSegmentsWithEarlyBodyAndLaterBody) {
    // The cuts fall inside the target, inside the closing empty line and inside the body. The
    // third segment brings the end of the head together with 01234, which must be kept; 56789 then
    // completes the declared 10 bytes, and the reader must stop there although the peer stays
    // open.
    const HttpRequest r = read_scripted({{"POST /api/pr", 0},
                                         {"int?printer=A%20B HTTP/1.1\r\nContent-Length: 10\r\n\r", 60},
                                         {"\n01234", 60},
                                         {"56789", 60}},
                                        false);
    EXPECT_EQ(r.method, "POST");
    // The target is kept as sent, with %20 not decoded.
    EXPECT_EQ(r.target, "/api/print?printer=A%20B");
    EXPECT_EQ(r.head, "POST /api/print?printer=A%20B HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
    EXPECT_EQ(r.body, "0123456789");
    EXPECT_FALSE(r.chunked);
    EXPECT_TRUE(r.length_declared);
    EXPECT_EQ(r.declared_length, 10);
}

// Each case sends the head with some early body, pauses, then sends `later` on an open
// connection, then closes: whether `later` belongs to the body shows whether the reader
// waited for more after the early body.
struct BodyCase {
    const char* name;
    std::string headers;
    std::string early;
    std::string later;
    std::string body;
    bool chunked;
};

TEST(HttpReader, DeclaredLengthDecidesHowMuchIsRead) {
    // A length that reads as 0 or less, or lies over the limit, makes the reader wait for nothing,
    // yet the early bytes are kept. "4x2" counts as 4: after "xy" two bytes are due, so "zw" is
    // read. 268435456 is 256 * 1024 * 1024, still allowed; one more is not. Chunked wins over the
    // length of 20, and the body comes back raw, chunk sizes included.
    const std::vector<BodyCase> cases = {
        {"capital name", "CONTENT-LENGTH: 5\r\n", "ab", "cde", "abcde", false},
        {"abc counts as 0", "Content-Length: abc\r\n", "xy", "zzz", "xy", false},
        {"negative", "Content-Length: -4\r\n", "xy", "zzz", "xy", false},
        {"digits then junk", "Content-Length:  \t 4x2\r\n", "xy", "zw", "xyzw", false},
        {"later line wins", "Content-Length: 2\r\nContent-Length: 6\r\n", "ab", "cdef", "abcdef", false},
        {"over 256 MiB", "Content-Length: 268435457\r\n", "ab", "cd", "ab", false},
        {"exactly 256 MiB is read", "Content-Length: 268435456\r\n", "ab", "cd", "abcd", false},
        {"gzip, Chunked", "Transfer-Encoding: gzip, Chunked\r\nContent-Length: 20\r\n", "5\r\nhello\r\n",
         "0\r\n\r\n", "5\r\nhello\r\n", true},
        {"no length", "", "xy", "zz", "xy", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 150 ms pause keeps `later` apart from the first segment, so only a reader that waits
        // gets it. The close ends the 256 MiB case, which would otherwise wait for bytes that
        // never come.
        const HttpRequest r = read_scripted({{kHead + c.headers + "\r\n" + c.early, 0}, {c.later, 150}}, true);
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.chunked, c.chunked);
    }
}

TEST(HttpReader, BodyLongerThanDeclaredIsKeptWholeAndLargeBodiesArriveIntact) {
    // Only 5 bytes are declared, but all 10 came along with the head, and none may be dropped.
    HttpRequest r = read_scripted({{kHead + "Content-Length: 5\r\n\r\nhelloEXTRA", 0}}, false);
    EXPECT_EQ(r.body, "helloEXTRA");

    std::string big(1000003, '\0');
    // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so zero bytes
    // and line ends occur in the body, and a lost or misplaced piece changes the content.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    std::vector<Segment> script = {{kHead + "Content-Length: 1000003\r\n\r\n" + big.substr(0, 100), 0}};
    // The 999903 bytes left after the first 100 go out as three pieces of 250000 and one of
    // 249903.
    for (std::size_t at = 100; at < big.size(); at += 250000) script.push_back({big.substr(at, 250000), 5});
    r = read_scripted(script, false);
    EXPECT_EQ(r.body.size(), big.size());
    // Compared as a bool, so a failure does not print a megabyte of bytes.
    EXPECT_TRUE(r.body == big);
}

TEST(HttpReader, IncompleteInput) {
    // Nothing at all.
    HttpRequest r = read_scripted({}, true);
    // Throughout this test an empty method is the sign of an incomplete head; the bytes that did
    // arrive stay in `head`.
    EXPECT_TRUE(r.head.empty());
    EXPECT_TRUE(r.method.empty());

    // A head that never ends before the peer closes, and one cut by the time-out.
    r = read_scripted({{"GET / HTTP/1.1\r\nHost: x\r\n", 0}}, true);
    EXPECT_EQ(r.head, "GET / HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(r.method.empty());
    EXPECT_TRUE(r.target.empty());
    r = read_scripted({{"GET / HTTP/1.1\r\n", 0}}, false, 200);
    EXPECT_EQ(r.head, "GET / HTTP/1.1\r\n");
    EXPECT_TRUE(r.method.empty());

    // 70,000 bytes without an empty line: the reader stops on its own near 64 KiB.
    r = read_scripted({{"GET /" + std::string(70000, 'a'), 0}}, false, 5000);
    // The size may pass the limit by up to one read step, but no further. The long time-out leaves
    // it to the size to end this read.
    EXPECT_GT(r.head.size(), kHttpHeadLimit);
    EXPECT_LE(r.head.size(), kHttpHeadLimit + kHttpHeadReadStep);
    EXPECT_TRUE(r.method.empty());
    EXPECT_TRUE(r.target.empty());

    // A body cut short by the peer is returned as far as it arrived.
    r = read_scripted({{kHead + "Content-Length: 100\r\n\r\n0123456789", 0}}, true);
    EXPECT_EQ(r.body, "0123456789");
    // The declared length stays at 100 beside a body of 10 bytes, so a caller can tell that the
    // body is short.
    EXPECT_EQ(r.declared_length, 100);
}

TEST(HttpReader, HeadAndBodyMustArriveWithinTheirTimeAsAWhole) {
    // One byte every 60 ms never lets a single read wait 300 ms, but the head as a whole
    // takes over a second: it is cut off at 300 ms.
    std::vector<Segment> trickle;
    for (char c : std::string("GET / HTTP/1.1\r\n\r\n")) trickle.push_back({std::string(1, c), 60});
    const HttpRequest r = read_scripted(trickle, true, 300);
    EXPECT_TRUE(r.method.empty()) << r.head;
    // About five bytes arrive in 300 ms at one per 60 ms; the bound of 12 leaves room for slow
    // timing and is still below the 18 of the full head.
    EXPECT_LT(r.head.size(), 12u) << r.head;

    // A body has its time-out plus a second per 64 KiB as a whole: 20 bytes at one every
    // 60 ms are cut off at 300 ms.
    std::vector<Segment> body{{kHead + "Content-Length: 20\r\n\r\n", 0}};
    for (int i = 0; i < 20; ++i) body.push_back({"b", 60});
    net::Socket client, server;
    make_pair(client, server);
    ScriptedPeer peer(std::move(client), body, true);
    // Head and body are read by separate calls here, so that the head has ample time and only the
    // body runs into the 300 ms.
    HttpRequest request = read_http_head(server, 2000);
    ASSERT_EQ(request.method, "POST");
    EXPECT_EQ(read_http_body(server, request, 300), HttpBodyRead::CutShort);
    EXPECT_LT(request.body.size(), 10u);
    server.close();
    peer.finish();
}

TEST(HttpHeaders, LookupRules) {
    const std::string head =
        "GET /x HTTP/1.1\r\n"
        "Origin: http://first\r\n"
        "origin: http://second\r\n"
        "X-Padded: \t  value with inner space \t \r\n"
        "X-Empty:\r\n"
        "X-Bare: 1\nX-Hidden: 2\r\n"
        "NoColonLine\r\n"
        "X-Colon: a:b\r\n"
        "\r\n";
    // Names match in any case and the first of two equal headers wins, unlike Content-Length in
    // the reader, where the later line counts.
    EXPECT_EQ(find_request_header(head, "Origin"), "http://first");
    EXPECT_EQ(find_request_header(head, "ORIGIN"), "http://first");
    EXPECT_EQ(find_request_header(head, "x-padded"), "value with inner space");
    // An empty header and a missing one both give "", so the result alone cannot tell them apart.
    EXPECT_EQ(find_request_header(head, "X-Empty"), "");
    EXPECT_EQ(find_request_header(head, "X-Bare"), "1\nX-Hidden: 2");  // a bare LF does not end a line
    EXPECT_EQ(find_request_header(head, "X-Hidden"), "");
    // Only the first colon separates name and value.
    EXPECT_EQ(find_request_header(head, "X-Colon"), "a:b");
    EXPECT_EQ(find_request_header(head, "Missing"), "");
    EXPECT_EQ(find_request_header(head, "GET /x HTTP/1.1\r\nHost"), "");  // the request line is no header
}

TEST(HttpResponse, ExactBytesOf405WithExtraHeaders) {
    net::Socket client, server;
    make_pair(client, server);
    send_http_response(server, 405, "Method Not Allowed", "text/plain; charset=utf-8", "x",
                       {{"Allow", "POST"}, {"X-Two", "2"}});
    // The close gives read_all its end of data. Extra headers are expected after the fixed ones,
    // in the order given.
    server.close();
    EXPECT_EQ(read_all(client),
              "HTTP/1.1 405 Method Not Allowed\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 1\r\n"
              "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n"
              "Pragma: no-cache\r\n"
              "Expires: 0\r\n"
              "Connection: close\r\n"
              "Allow: POST\r\n"
              "X-Two: 2\r\n"
              "\r\n"
              "x");
}

TEST(HttpDownload, NameEncoders) {
    const std::string name = "\xE6\x89\x93\xE5\x8D\xB0\xE6\x9C\xBA A.bat";  // 打印机 A.bat
    // Each byte outside the allowed set becomes one underscore: three characters of three bytes
    // each plus the blank make ten.
    EXPECT_EQ(ascii_download_name(name), "__________A.bat");
    EXPECT_EQ(percent_encode_utf8(name), "%E6%89%93%E5%8D%B0%E6%9C%BA%20A.bat");
    EXPECT_EQ(ascii_download_name(""), "download.bin");
    EXPECT_EQ(percent_encode_utf8(""), "");
    // The two encoders treat "~" differently: the ASCII name replaces it, percent encoding keeps
    // it.
    EXPECT_EQ(ascii_download_name("a~b\"c;d-e_f.g"), "a_b_c_d-e_f.g");
    EXPECT_EQ(percent_encode_utf8("a~b\"c;d-e_f.g/%"), "a~b%22c%3Bd-e_f.g%2F%25");
}

TEST(HttpDownload, FileIsSentAsAttachmentOrAnswered404) {
    const std::wstring dir = path_join(env::temp_folder(), L"sg_http_download_test");
    ASSERT_TRUE(fs::create_directories(dir));
    const std::wstring file = path_join(dir, L"pkg.zip");
    // The explicit length is needed because the content has a zero byte, at which a plain C string
    // would end.
    const std::string bytes("PK\x03\x04\0\x01\xFFzip", 10);
    ASSERT_TRUE(fs::write_file(file, bytes));
    {
        net::Socket client, server;
        make_pair(client, server);
        send_file_download(server, file, "application/zip", "\xE6\x89\x93 P.zip");
        server.close();
        const std::string got = read_all(client);
        // rfind with position 0 can match only at the very start, so a result of 0 means the
        // answer begins with this text.
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 10\r\n", 0), 0u) << got;
        // Both forms of the name are sent: the plain one has four underscores, for three UTF-8
        // bytes and a blank. The empty line in the pattern shows that this is the last header.
        EXPECT_NE(got.find("\r\nContent-Disposition: attachment; filename=\"____P.zip\"; "
                           "filename*=UTF-8''%E6%89%93%20P.zip\r\n\r\n"),
                  std::string::npos)
            << got;
        EXPECT_EQ(got.substr(got.size() - bytes.size()), bytes);
    }
    {
        net::Socket client, server;
        make_pair(client, server);
        send_file_download(server, path_join(dir, L"missing.zip"), "application/zip", "x.zip");
        server.close();
        const std::string got = read_all(client);
        EXPECT_EQ(got.rfind("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n", 0), 0u);
        // The last 13 characters are the two line ends that close the head plus the nine of the
        // body.
        EXPECT_EQ(got.substr(got.size() - 13), "\r\n\r\nNot found");
        EXPECT_EQ(got.find("Content-Disposition"), std::string::npos);
    }
    fs::remove_directory_tree(dir);
}

}  // namespace
}  // namespace sg
