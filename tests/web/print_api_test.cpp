/*
 * Exercises print-request handling at two levels, from the pieces that decode a query string up to
 * a complete HTTP answer on a socket. The lower tests call the parsing, decoding and JSON
 * functions directly and compare their results with tables of expected values. The handler tests
 * pass a ready-made HttpRequest to handle_print_request, which writes its answer into one end of a
 * loopback pair while the test holds the other end. A recording context collects the log lines and
 * spooled documents, and a render callback can stand in for the built-in pipeline. In these tests
 * the handler must have returned before answer() closes its end and reads the reply.
 */
#include "web/print_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/net.h"
#include "support/recording_context.h"

namespace sg {
namespace {

// "A B" and "A+B" are both configured so that a wrongly decoded plus sign selects the wrong
// printer instead of failing: a plain + in the query must find "A B", and %2B must find "A+B".
// "A%" does the same for a percent sign that starts no valid escape.
const std::vector<std::wstring> kNames = {L"Office Laser", L"A B", L"A+B", L"A%", L"Label",
                                          L"\u00C4rzte Drucker", L"\u041F\u0435\u0447\u0430\u0442\u044C"};

// A row states just its differences from the defaults. The default callback changes nothing, so a
// row with a target alone claims that its parameters were ignored or fell back to the default
// values.
struct ParseCase {
    std::string target;
    // Changes from the expected defaults: printer "Label", document "doc".
    std::function<void(PrintApiRequest&)> expect = [](PrintApiRequest&) {};
};

TEST(ParsePrintRequest, QueryTable) {
    using R = PrintApiRequest&;
    // Numbers are read as a prefix and then limited: "%20+12x" decodes to two spaces and "12x",
    // which gives 12, while 5000 and a 23-digit number both give 999. Zero, negative and
    // non-numeric copies fall back to the default. Scale follows the same pattern with a ceiling
    // of 400, so 1e3 and 1e999 end at 400, and "2.5e1%25" decodes to "2.5e1%" and gives 25.
    const ParseCase cases[] = {
        {"/api/print?printer=office%20laser&copies=2", [](R r) { r.printer = L"Office Laser"; r.copies = 2; }},
        {"/api/print?printer=OFFICE+LASER", [](R r) { r.printer = L"Office Laser"; }},
        {"/api/print?printer=A+B", [](R r) { r.printer = L"A B"; }},
        // Letters beyond ASCII fold too: "ärzte drucker", "ПЕЧАТЬ".
        {"/api/print?printer=%C3%A4rzte+drucker", [](R r) { r.printer = L"\u00C4rzte Drucker"; }},
        {"/api/print?printer=%D0%9F%D0%95%D0%A7%D0%90%D0%A2%D0%AC", [](R r) { r.printer = L"\u041F\u0435\u0447\u0430\u0442\u044C"; }},
        {"/api/print?printer=A%2BB", [](R r) { r.printer = L"A+B"; }},
        {"/api/print?printer=A%", [](R r) { r.printer = L"A%"; }},
        {"/api/print?&&printer=Label&&"},
        {"/api/print?printer=Nowhere&printer=Label"},        // the later value wins
        {"/api/print?pr%69nter=Label"},                      // keys are decoded too
        {"/api/print?printer=Label&Copies=5&unknown=1"},     // keys are case-sensitive
        {"/api/print?printer=Label&copies=0"},
        {"/api/print?printer=Label&copies=5000", [](R r) { r.copies = 999; }},
        {"/api/print?printer=Label&copies=abc"},
        {"/api/print?printer=Label&copies=-3"},
        {"/api/print?printer=Label&copies=%20+12x", [](R r) { r.copies = 12; }},
        {"/api/print?printer=Label&copies=99999999999999999999999", [](R r) { r.copies = 999; }},
        {"/api/print?printer=Label&scale=150.5", [](R r) { r.scale = 150.5; }},
        {"/api/print?printer=Label&scale=0"},
        {"/api/print?printer=Label&scale=-20"},
        {"/api/print?printer=Label&scale=1e3", [](R r) { r.scale = 400.0; }},
        {"/api/print?printer=Label&scale=2.5e1%25", [](R r) { r.scale = 25.0; }},
        {"/api/print?printer=Label&scale=.5", [](R r) { r.scale = 0.5; }},
        {"/api/print?printer=Label&scale=abc"},
        {"/api/print?printer=Label&scale=nan"},
        {"/api/print?printer=Label&scale=inf"},
        {"/api/print?printer=Label&scale=1e999", [](R r) { r.scale = 400.0; }},
        {"/api/print?printer=Label&scale=1e-999"},
        {"/api/print?printer=Label&fontsize=9.5pt", [](R r) { r.fontsize = 9.5; }},
        {"/api/print?printer=Label&fontsize=0"},
        {"/api/print?printer=Label&fontsize=250", [](R r) { r.fontsize = 200.0; }},
        {"/api/print?printer=Label&fontsize=NaN"},
        {"/api/print?printer=Label&fit=0&monochrome=YES", [](R r) { r.fit = false; r.monochrome = true; }},
        {"/api/print?printer=Label&fit=off&fit=maybe"},          // the default, not the earlier "off"
        {"/api/print?printer=Label&monochrome=on&monochrome="},
        {"/api/print?printer=Label&orientation=LandScape", [](R r) { r.orientation = L"landscape"; }},
        {"/api/print?printer=Label&paper=100x150&font=%E5%AE%8B%E4%BD%93",
         [](R r) { r.paper = L"100x150"; r.font = L"\u5B8B\u4F53"; }},
        {"/api/print?printer=Label&font=Microsoft+YaHei&paper=A4",
         [](R r) { r.paper = L"A4"; r.font = L"Microsoft YaHei"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // The defaults come from a freshly constructed request, so this table follows a change of
        // the struct's initial values. The reset test further down is what fixes copies at 1 and
        // scale at 100.
        PrintApiRequest expected;
        expected.printer = L"Label";
        expected.document = "doc";
        c.expect(expected);

        PrintApiRequest request;
        std::wstring error;
        // ASSERT ends the whole table at the first row that fails to parse, since comparing the
        // fields of a refused request would say nothing. The row is named by the SCOPED_TRACE
        // above.
        ASSERT_TRUE(parse_print_request("POST", c.target, "doc", kNames, request, error)) << wide_to_utf8(error);
        EXPECT_EQ(request.printer, expected.printer);
        EXPECT_EQ(request.copies, expected.copies);
        EXPECT_DOUBLE_EQ(request.scale, expected.scale);
        EXPECT_DOUBLE_EQ(request.fontsize, expected.fontsize);
        EXPECT_EQ(request.fit, expected.fit);
        EXPECT_EQ(request.monochrome, expected.monochrome);
        EXPECT_EQ(request.orientation, expected.orientation);
        EXPECT_EQ(request.paper, expected.paper);
        EXPECT_EQ(request.font, expected.font);
        EXPECT_EQ(request.document, expected.document);
    }
}

TEST(ParsePrintRequest, Errors) {
    // Each row but the last carries a non-empty body, so the error can come from nothing but the
    // method, the path or the printer. The last row has a valid printer and an empty body, which
    // isolates the check for document data. The unknown printer is reported in its decoded form:
    // "Ghost%20Writer" appears as "Ghost Writer".
    struct Case { std::string method, target, body; std::wstring error; } cases[] = {
        {"GET", "/api/print?printer=Label", "x", L"Only POST is supported by the print API."},
        {"post", "/api/print?printer=Label", "x", L"Only POST is supported by the print API."},
        {"POST", "/api/printx?printer=Label", "x", L"Unknown print API path."},
        {"POST", "/api/print/x?printer=Label", "x", L"Unknown print API path."},
        {"POST", "/API/print?printer=Label", "x", L"Unknown print API path."},
        {"POST", "/api/print", "x", L"The 'printer' parameter is required."},
        {"POST", "/api/print?printer=", "x", L"The 'printer' parameter is required."},
        {"POST", "/api/print?printer", "x", L"The 'printer' parameter is required."},
        {"POST", "/api/print?Printer=Label", "x", L"The 'printer' parameter is required."},
        {"POST", "/api/print?printer=Ghost%20Writer", "x", L"Unknown printer: Ghost Writer"},
        {"POST", "/api/print?printer=arzte+drucker", "x", L"Unknown printer: arzte drucker"},  // case, not accents
        {"POST", "/api/print?printer=Label", "", L"The request carried no document data."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        PrintApiRequest request;
        std::wstring error;
        // EXPECT lets the remaining rows run after a mismatch, and the error text is compared in
        // full, so a change of wording has to be made here too.
        EXPECT_FALSE(parse_print_request(c.method, c.target, c.body, kNames, request, error));
        EXPECT_EQ(error, c.error);
    }
}

// One request object goes through three parses in a row. The first sets many fields to unusual
// values; the later targets leave those parameters out, so a value that survives from an earlier
// call shows up as a failure.
TEST(ParsePrintRequest, ResetsEveryFieldAndKeepsTheBodyByteForByte) {
    PrintApiRequest request;
    std::wstring error;
    ASSERT_TRUE(parse_print_request("POST", "/api/print?printer=Label&copies=3&fit=0&scale=50&font=X&paper=A5",
                                    "first", kNames, request, error));
    // The explicit length of 8 counts four characters of "%PDF", the NUL, CR, LF and the 0xFF
    // byte. Without it the string would end at the NUL and hold four bytes, and the test would no
    // longer cover binary data.
    const std::string body("%PDF\0\r\n\xFF", 8);
    ASSERT_TRUE(parse_print_request("POST", "/api/print?printer=A%", body, kNames, request, error));
    EXPECT_EQ(request.printer, L"A%");
    EXPECT_EQ(request.copies, 1);
    EXPECT_TRUE(request.fit);
    EXPECT_DOUBLE_EQ(request.scale, 100.0);
    EXPECT_TRUE(request.font.empty());
    EXPECT_TRUE(request.paper.empty());
    EXPECT_EQ(request.document, body);

    // A failed parse leaves no stale values either.
    EXPECT_FALSE(parse_print_request("POST", "/api/print?copies=7", "x", kNames, request, error));
    // The parse fails for lack of a printer, yet copies already holds 7: a failed call still fills
    // in the parameters it has read. Printer and document are empty, although the previous
    // successful parse had set both.
    EXPECT_EQ(request.copies, 7);
    EXPECT_TRUE(request.printer.empty());
    EXPECT_TRUE(request.document.empty());
}

// A percent sign without two hex digits behind it stays as it is, and decoding resumes at the next
// character. In "%%41" the first % is followed by "%4" and is kept, then "%41" becomes "A", which
// gives "%A". The row with %00 needs an explicit length of 2 because its expected text begins with
// a NUL.
TEST(UrlDecode, Table) {
    struct Case { std::string in, out; } cases[] = {
        {"", ""},
        {"a+b", "a b"},
        {"a%2Bb", "a+b"},
        {"%41%62%7e", "Ab~"},
        {"%e6%89%93", "\xE6\x89\x93"},
        {"%00x", std::string("\0x", 2)},
        {"100%", "100%"},
        {"A%4", "A%4"},
        {"%G1%1G", "%G1%1G"},
        {"%%41", "%A"},
        {"%2", "%2"},
        {"%252B", "%2B"},  // decoded once only
    };
    for (const auto& c : cases) EXPECT_EQ(url_decode(c.in), c.out) << c.in;
}

TEST(ParseFlag, Table) {
    // Each recognised word is tried with the opposite fallback, so a function that merely returned
    // its second argument would fail here.
    for (const char* yes : {"1", "true", "TRUE", "Yes", "on"}) {
        EXPECT_TRUE(parse_flag(yes, false)) << yes;
    }
    for (const char* no : {"0", "false", "No", "OFF"}) {
        EXPECT_FALSE(parse_flag(no, true)) << no;
    }
    // Unrecognised text has to return the fallback, so each one is tried with both values. "truee"
    // shows that the whole word must match, and " on" that surrounding blanks are not trimmed.
    for (const char* other : {"", "2", "y", "truee", " on"}) {
        EXPECT_TRUE(parse_flag(other, true)) << other;
        EXPECT_FALSE(parse_flag(other, false)) << other;
    }
}

TEST(PrintersJson, EscapesNamesWithoutWhiteSpace) {
    EXPECT_EQ(printers_json({}), "{\"printers\":[]}");
    EXPECT_EQ(printers_json({L"Office"}), "{\"printers\":[{\"name\":\"Office\"}]}");
    EXPECT_EQ(printers_json({L"Front \"Desk\"", L"\\\\srv\\q", L"\u6253\u5370\u673A"}),
              "{\"printers\":[{\"name\":\"Front \\\"Desk\\\"\"},{\"name\":\"\\\\\\\\srv\\\\q\"},"
              "{\"name\":\"\xE6\x89\x93\xE5\x8D\xB0\xE6\x9C\xBA\"}]}");
    // A NUL or a line break in a queue name must not make the document invalid JSON.
    EXPECT_EQ(printers_json({std::wstring(L"A\0B", 3), L"x\ny\x1B"}),
              "{\"printers\":[{\"name\":\"A\\u0000B\"},{\"name\":\"x\\ny\\u001B\"}]}");
}

using ApiServer = testing::RecordingContext;

// The head keeps the blank line that ends it. If no blank line arrived, the whole text is put in
// head and body stays empty, so a truncated answer is still visible in a failure message.
struct Answer {
    std::string head;
    std::string body;
};

class PrintHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::wstring error;
        ASSERT_TRUE(net::loopback_pair(client, server_side, error)) << wide_to_utf8(error);
        // Limits each wait for data to five seconds, so a handler that leaves its answer
        // unfinished makes the test fail instead of hang.
        client.set_receive_timeout(5000);
    }

    // Builds the parsed form by hand, so the HTTP reader takes no part in these tests. The head is
    // kept consistent with the body by computing Content-Length from its size.
    HttpRequest request(const std::string& target, const std::string& body) {
        HttpRequest r;
        r.method = "POST";
        r.target = target;
        r.body = body;
        r.head = "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        return r;
    }

    // Everything the handler wrote, once it has returned and our end is closed.
    Answer answer() {
        // Closing the handler's end gives the client an end of stream after the last byte. Without
        // it the loop below would sit out the five-second time-out once the answer had been read.
        server_side.close();
        std::string all;
        char buffer[4096];
        for (;;) {
            const net::IoResult r = client.receive(buffer, sizeof buffer);
            if (r.status != net::IoStatus::Ok || r.bytes == 0) break;
            all.append(buffer, r.bytes);
        }
        const auto end = all.find("\r\n\r\n");
        if (end == std::string::npos) return {all, ""};
        return {all.substr(0, end + 4), all.substr(end + 4)};
    }

    ApiServer server;
    net::Socket client;
    net::Socket server_side;
};

TEST_F(PrintHandlerTest, BadParametersAnswer400AndLogNothing) {
    handle_print_request(server, server_side, request("/api/print?printer=Ghost", "doc"), kNames);
    const Answer a = answer();
    // rfind with position 0 can match at the very start and nowhere else, so this is a prefix test
    // that leaves later headers open. The length 22 is the size of "Unknown printer: Ghost".
    EXPECT_EQ(a.head.rfind("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Content-Length: 22\r\n", 0), 0u) << a.head;
    EXPECT_EQ(a.body, "Unknown printer: Ghost");
    EXPECT_TRUE(server.lines.empty());
}

TEST_F(PrintHandlerTest, PrintedJobAnswers200WithTheConfiguredNameAndOptions) {
    std::wstring seen_printer;
    std::string seen_payload;
    RenderOptions seen;
    int calls = 0;
    // Stands in for the pipeline and records what it is given. The payload is a string_view, which
    // does not own its bytes, so it is copied before the call returns.
    auto render = [&](ServerContext&, std::string_view payload, const std::wstring& printer,
                      const RenderOptions& options, std::wstring&) {
        ++calls;
        seen_printer = printer;
        seen_payload = std::string(payload);
        seen = options;
        return true;
    };
    // The first line has 9 bytes and the filler 100, which gives the 109 bytes expected in the log
    // line at the end.
    const std::string pdf = "%PDF-1.7\n" + std::string(100, 'x');
    handle_print_request(server, server_side,
                         request("/api/print?printer=office%20laser&copies=2&orientation=Landscape&fit=no"
                                 "&scale=80&monochrome=1&fontsize=14&font=Arial&paper=A4",
                                 pdf),
                         kNames, render);
    const Answer a = answer();
    EXPECT_EQ(a.head.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n", 0),
              0u) << a.head;
    EXPECT_EQ(a.body, "OK");
    // The recorded values mean something only if the callback ran, so the test stops here
    // otherwise.
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(seen_printer, L"Office Laser");
    EXPECT_EQ(seen_payload, pdf);
    EXPECT_EQ(seen.copies, 2);
    EXPECT_EQ(seen.paper, L"A4");
    EXPECT_EQ(seen.orientation, L"landscape");
    EXPECT_FALSE(seen.fit);
    EXPECT_DOUBLE_EQ(seen.scale, 80.0);
    // The query has no margin parameter, yet the options passed to the renderer carry an explicit
    // margin of zero.
    EXPECT_DOUBLE_EQ(seen.margin, 0.0);
    EXPECT_TRUE(seen.monochrome);
    EXPECT_DOUBLE_EQ(seen.fontsize, 14.0);
    EXPECT_EQ(seen.font, L"Arial");
    ASSERT_EQ(server.lines.size(), 1u);
    EXPECT_EQ(server.lines[0], L"[job 1] HTTP print job completed for Office Laser (109 bytes).");
}

TEST_F(PrintHandlerTest, FailedRenderAnswers500WithItsTextInUtf8) {
    auto render = [](ServerContext&, std::string_view, const std::wstring&, const RenderOptions&,
                     std::wstring& error) {
        // The renderer reports its failure as wide text. The same message must come out twice: as
        // UTF-8 in the response body, where the four leading characters take three bytes each, and
        // unchanged in the log line.
        error = L"\u6253\u5370\u5931\u8D25: spooler said no";
        return false;
    };
    handle_print_request(server, server_side, request("/api/print?printer=Label", "text"), kNames, render);
    const Answer a = answer();
    EXPECT_EQ(a.head.rfind("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n", 0),
              0u) << a.head;
    EXPECT_EQ(a.body, "\xE6\x89\x93\xE5\x8D\xB0\xE5\xA4\xB1\xE8\xB4\xA5: spooler said no");
    ASSERT_EQ(server.lines.size(), 1u);
    EXPECT_EQ(server.lines[0], L"[job 1] HTTP print job failed for Label: \u6253\u5370\u5931\u8D25: spooler said no");
}

TEST_F(PrintHandlerTest, BuiltInPipelinePrintsAndAnswersOk) {
    // Without GhostPDL a PCL document takes the pipeline's raw way to the spooler.
    server.spool.add_printer(L"Label");
    // The literal is split because E is a hex digit: written together, \x1BE would be read as one
    // escape. The document is ESC plus seven characters, the 8 bytes of the final log line.
    const std::string pcl = "\x1B" "E hello";
    // No render callback is passed, so the default pipeline runs and the bytes must reach the fake
    // spooler unchanged.
    handle_print_request(server, server_side, request("/api/print?printer=Label", pcl), kNames);
    const Answer a = answer();
    EXPECT_EQ(a.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a.head;
    EXPECT_EQ(a.body, "OK");
    const auto docs = server.spool.documents();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].bytes, pcl);
    ASSERT_FALSE(server.lines.empty());
    // The pipeline may write lines of its own first, so the test looks at the last line and does
    // not fix their number.
    EXPECT_EQ(server.lines.back(), L"[job 1] HTTP print job completed for Label (8 bytes).");
}

}  // namespace
}  // namespace sg
