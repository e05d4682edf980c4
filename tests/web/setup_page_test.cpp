/*
 * Checks the HTML of the printer setup page by comparing strings, from single escaped characters
 * up to whole cards. Many tests go through a fixture that builds a text catalog on a temporary
 * folder and passes it to the page builder with a hand-made address and printer list. Others start
 * one level higher, with a fake server context whose settings are changed between calls to see
 * that addresses, the cached page and the language follow. Expected markup is spelled out
 * literally, so a change of wording, attribute order or spacing in the page must be made here too.
 */
#include "web/setup_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "i18n/text_catalog.h"
#include "platform/env.h"
#include "render/engine_slots.h"
#include "render/raster_budget.h"
#include "render/render_trace.h"
#include "server/network_identity.h"
#include "support/fake_spooler.h"
#include "support/temp_dir.h"

namespace sg {
namespace {

// Stands in for the running server: each override returns a constant or one of the public members
// below, so a test changes what the page code sees by assigning to a member between calls. The
// trace member's lambda holds this object's address, so an instance has to stay where it was
// constructed.
class PageServer : public ServerContext {
public:
    bool stop_requested() const override { return false; }
    bool acquire_connection_slot() override { return true; }
    void release_connection_slot() override {}
    std::vector<PrinterEntry> printers_snapshot() const override { return config.printers; }
    AppConfig config_snapshot() const override { return config; }
    int web_port() const override { return config.web_port; }
    std::wstring setup_url() const override { return url; }
    std::atomic<std::int64_t>& in_flight_bytes() override { return in_flight; }
    void log(const std::wstring& line) override { lines.push_back(line); }
    spool::Spooler& spooler() override { return spool; }
    int io_timeout_ms() const override { return 200; }
    std::mutex& package_mutex() override { return packages; }
    RasterBudget& raster_budget() override { return raster; }
    EngineSlots& engine_slots() override { return engines; }
    RenderTrace& render_trace() override { return trace; }
    int bound_ipp_port() const override { return bound_ipp; }

    AppConfig config;
    int bound_ipp = 0;
    // Kept apart from config.web_port, and nothing here derives one from the other. A test about
    // the access address therefore sets both.
    std::wstring url = L"http://192.168.1.20";
    std::atomic<std::int64_t> in_flight{0};
    std::vector<std::wstring> lines;
    testing::FakeSpooler spool;
    std::mutex packages;
    RasterBudget raster;
    EngineSlots engines;
    // Declared after lines, which the callback appends to. Members are destroyed in reverse order,
    // so the vector still exists for as long as the trace does.
    RenderTrace trace{[this](const std::wstring& line) { log(line); }};
};

// Counts occurrences that do not overlap, since each search resumes behind the previous match. The
// piece must not be empty: an empty one would be found again at the same position and the loop
// would not end.
std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// Builds a list whose ids start at 1 and whose RAW ports start at 9100, so the third name gets id
// 3 and port 9102. Expected links such as /download/3.bat rely on this numbering. entry_name is
// not filled in; tests about the IPP name set it themselves or rely on the fallback to
// printer_name.
std::vector<WebPrinterInfo> printers(const std::vector<std::wstring>& names) {
    std::vector<WebPrinterInfo> list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        WebPrinterInfo info;
        info.id = static_cast<unsigned>(i + 1);
        info.printer_name = names[i];
        info.raw_port = 9100 + static_cast<int>(i);
        list.push_back(info);
    }
    return list;
}

// The host name, the bare LAN address and the address with the web port differ from each other, so
// a test can tell which of them the page put in a given place. No IPP port is given, and the cards
// expected with this address have no IPP paragraph.
const SetupPageAddress kAddress{L"PRINT-SRV01", L"192.168.1.20", L"192.168.1.20:8080"};

class SetupPageTest : public ::testing::Test {
protected:
    // Makes a new catalog on every call, so a language file written to the folder before the call
    // takes part in the page. Calls with different codes share no catalog state. No job lists are
    // passed here; the test for recent jobs calls build_setup_page itself.
    std::string page(const std::wstring& code, const std::vector<WebPrinterInfo>& list,
                     const SetupPageAddress& address = kAddress) {
        TextCatalog texts(folder.path());
        texts.set_language(code);
        return build_setup_page(texts, address, list);
    }
    // googletest constructs the fixture anew for each test, so a language file written by one test
    // cannot change the texts another one expects.
    testing::TempDir folder;
};

// The ampersand has to be replaced first: done last, it would also hit the entities just written,
// and "<b>" would end as "&amp;lt;b&amp;gt;".
TEST(HtmlEscape, ReplacesTheFiveCharactersAmpersandFirst) {
    struct Case { std::string in, out; } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a&b", "a&amp;b"},
        {"<b>", "&lt;b&gt;"},
        {"say \"hi\" it's", "say &quot;hi&quot; it&#39;s"},
        {"&lt;", "&amp;lt;"},                                  // an entity in the input is text
        {"\xE6\x89\x93\xE5\x8D\xB0", "\xE6\x89\x93\xE5\x8D\xB0"},  // UTF-8 passes untouched
    };
    for (const auto& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}

TEST_F(SetupPageTest, PrinterCardIsWrittenPieceByPiece) {
    const std::string html = page(L"en", printers({L"Office Laser"}));
    const std::string card =
        "<section class=\"card\"><div class=\"badge\">Printer 1</div><h2>Office Laser</h2>"
        "<p class=\"raw-line\"><strong>RAW port:</strong> <span class=\"pill-inline\">9100</span></p>"
        "<div class=\"actions\"><a class=\"button-link\" href=\"/download/1.bat\">Download setup file</a>"
        "<a class=\"button-link secondary\" href=\"/driver/1.zip\">Download driver package</a></div></section>";
    // Including the grid's opening and closing tags proves that this card is the only thing in the
    // grid. The whole page is printed on failure because a failed search alone does not show which
    // piece differs.
    EXPECT_NE(html.find("<section class=\"grid\">" + card + "</section>"), std::string::npos) << html;
}

TEST_F(SetupPageTest, DocumentOrderAndHeroPieces) {
    const std::string html = page(L"en", printers({L"Office Laser"}));
    const std::string start =
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\"><title>Spoolgate Printer Setup</title><style>";
    // rfind with position 0 can match only at the very start, which makes it a prefix test. The
    // message is cut to 300 characters to leave out most of the page.
    EXPECT_EQ(html.rfind(start, 0), 0u) << html.substr(0, 300);
    EXPECT_NE(html.find("</style></head><body><main class=\"page\"><section class=\"hero\"><div class=\"badge\">"
                        "SPOOLGATE SERVICE</div><h1>Windows Network Print Server</h1><p>This server is currently "
                        "using <span class=\"pill-inline\">PRINT-SRV01</span> to provide printer installation "
                        "settings.</p>"),
              std::string::npos);
    EXPECT_NE(html.find("<p>If you need manual TCP/IP setup, choose either: <span class=\"pill-inline\">PRINT-SRV01"
                        "</span> or <span class=\"pill-inline\">192.168.1.20</span></p>"),
              std::string::npos);
    EXPECT_NE(html.find("<div class=\"summary-row\"><span class=\"summary-pill\">Server host: PRINT-SRV01</span>"
                        "<span class=\"summary-pill\">Web access: 192.168.1.20:8080</span>"
                        "<span class=\"summary-pill\">Available printer count: 1</span></div></section>"
                        "<section class=\"grid\">"),
              std::string::npos);
    const std::string end =
        "<section class=\"footer\"><p>Note: your browser may block downloads. Click &quot;Keep&quot; to "
        "continue.</p></section></main></body></html>";
    // Guards the subtraction below. With a page shorter than the expected end, the unsigned
    // difference would wrap to a huge offset and substr would throw instead of reporting a failed
    // check.
    ASSERT_GE(html.size(), end.size());
    EXPECT_EQ(html.substr(html.size() - end.size()), end);
    EXPECT_EQ(html.find('\n'), std::string::npos);
    // Pieces appear in document order.
    const auto hero = html.find("<section class=\"hero\">");
    const auto grid = html.find("<section class=\"grid\">");
    const auto api = html.find("<section class=\"card\" style=\"margin-top:18px\">");
    const auto footer = html.find("<section class=\"footer\">");
    // npos is the largest possible value, so a missing hero, grid or API card fails the comparison
    // where it stands on the left. The footer stands only on the right, where npos would pass, and
    // so needs the separate check at the end.
    EXPECT_LT(hero, grid);
    EXPECT_LT(grid, api);
    EXPECT_LT(api, footer);
    EXPECT_NE(footer, std::string::npos);
}

TEST_F(SetupPageTest, OneCardPerPrinterAndThirdPrinterLinks) {
    const std::string html = page(L"en", printers({L"A", L"B", L"C", L"D"}));
    // The pattern closes the tag directly after the class attribute, so the API card, which also
    // has a style attribute, is not counted. Four printers give four matches here and one for the
    // styled card on the next line.
    EXPECT_EQ(count(html, "<section class=\"card\">"), 4u);
    EXPECT_EQ(count(html, "<section class=\"card\" style=\"margin-top:18px\">"), 1u);
    EXPECT_NE(html.find("<div class=\"badge\">Printer 3</div><h2>C</h2>"), std::string::npos);
    EXPECT_NE(html.find("href=\"/download/3.bat\""), std::string::npos);
    EXPECT_NE(html.find("href=\"/driver/3.zip\""), std::string::npos);
    EXPECT_NE(html.find("Available printer count: 4</span>"), std::string::npos);
    EXPECT_EQ(html.find("No printers configured"), std::string::npos);
}

TEST_F(SetupPageTest, NoPrinterGivesTheEmptyCardAndNoApiCard) {
    const std::string html = page(L"en", {});
    // The search text runs from the opening of the grid into the footer tag, so it also proves
    // that nothing stands between the two, where the API card would otherwise be.
    EXPECT_NE(html.find("<section class=\"grid\"><section class=\"card\"><h2>No printers configured</h2><p>Open the "
                        "desktop app, add a printer entry, and start the server.</p></section></section>"
                        "<section class=\"footer\">"),
              std::string::npos);
    EXPECT_NE(html.find("Available printer count: 0</span>"), std::string::npos);
    // The trailing quote and bracket tie the match to the end of an inline style attribute; a
    // stylesheet rule with the same declaration would not count.
    EXPECT_EQ(html.find("margin-top:18px\">"), std::string::npos);
    EXPECT_EQ(html.find("curl"), std::string::npos);
    EXPECT_EQ(html.find("/download/"), std::string::npos);
}

// One name goes through two encodings. In the heading the ampersand becomes &amp;amp;, while in
// the command's query it becomes %26, because a raw one would start a new parameter.
TEST_F(SetupPageTest, NamesAreEscapedInCardsAndPercentEncodedInTheCommand) {
    const std::string html = page(L"en", printers({L"R&D <\"Lab\"> Bob's"}));
    EXPECT_NE(html.find("<h2>R&amp;D &lt;&quot;Lab&quot;&gt; Bob&#39;s</h2>"), std::string::npos);
    EXPECT_EQ(html.find("<\"Lab"), std::string::npos);
    // The quotes around the URL belong to the command and are expected as they are. Those inside
    // the name become %22, so they cannot end the quoted URL early when the command is pasted into
    // a shell.
    EXPECT_NE(html.find("<pre class=\"code\">curl -X POST --data-binary @document.pdf \"192.168.1.20:8080"
                        "/api/print?printer=R%26D%20%3C%22Lab%22%3E%20Bob%27s\"</pre>"),
              std::string::npos);
}

TEST_F(SetupPageTest, ApiCardUsesTheFirstPrinterAndBareAddressOnPort80) {
    // The access address has no port here, and the page is expected to print it as given, both in
    // the command and in the summary, without adding ":80".
    const SetupPageAddress port80{L"PC1", L"10.0.0.5", L"10.0.0.5"};
    const std::string html = page(L"en", printers({L"Office Laser", L"Other"}), port80);
    const std::string api =
        "<section class=\"card\" style=\"margin-top:18px\"><h2>Print API</h2><p>Send a document over HTTP and "
        "the server renders it through the printer driver. No printer driver is needed on the client.</p>"
        "<p><strong>Example</strong></p><pre class=\"code\">"
        "curl -X POST --data-binary @document.pdf \"10.0.0.5/api/print?printer=Office%20Laser\"</pre><p>"
        "Query parameters: printer, copies, paper, orientation, fit, scale, monochrome, fontsize, font</p>"
        "</section>";
    EXPECT_NE(html.find(api), std::string::npos) << html;
    EXPECT_NE(html.find("Web access: 10.0.0.5</span>"), std::string::npos);
}

TEST_F(SetupPageTest, LanguageSetsLangAttributeTextsAndFonts) {
    // The narrow literals are compared byte by byte with a UTF-8 page, so this source has to be
    // compiled with UTF-8 as its execution character set. The "fr" row covers a code without texts
    // of its own: everything falls back to English, including the lang attribute.
    struct Case {
        std::wstring code;
        std::string lang, title, heading, setup_button, first_cjk_font;
    } cases[] = {
        {L"en", "en", "Spoolgate Printer Setup", "Windows Network Print Server", "Download setup file",
         "'Microsoft YaHei'"},
        {L"tw", "zh-Hant", "Spoolgate 印表機設定", "Windows 網路印表機伺服器", "下載安裝檔", "'Microsoft JhengHei'"},
        {L"zh-cn", "zh-Hans", "Spoolgate 打印机设置", "Windows 网络打印机服务器", "下载安装文件",
         "'Microsoft YaHei'"},
        {L"fr", "en", "Spoolgate Printer Setup", "Windows Network Print Server", "Download setup file",
         "'Microsoft YaHei'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(wide_to_utf8(c.code));
        const std::string html = page(c.code, printers({L"P"}));
        EXPECT_EQ(html.rfind("<!DOCTYPE html><html lang=\"" + c.lang + "\">", 0), 0u);
        EXPECT_NE(html.find("<title>" + c.title + "</title>"), std::string::npos);
        EXPECT_NE(html.find("<h1>" + c.heading + "</h1>"), std::string::npos);
        // Starting at the end of the .bat link ties the text to the setup button, not to the
        // driver button beside it.
        EXPECT_NE(html.find(".bat\">" + c.setup_button + "</a>"), std::string::npos);
        // The font list starts like the system stack, then names the page's own script first.
        EXPECT_NE(html.find("font-family:'Segoe UI',-apple-system,BlinkMacSystemFont,Roboto,'Helvetica Neue',Arial," +
                            c.first_cjk_font),
                  std::string::npos);
    }
    const std::string traditional = page(L"tw", printers({L"P"}));
    // A missing left-hand font would give npos and fail, so this also proves that the page's own
    // font is listed. The checks for the other script's PingFang or Noto variant make sure it is
    // left out altogether, not just placed later.
    EXPECT_LT(traditional.find("'PingFang TC'"), traditional.find("'Microsoft YaHei'"));
    EXPECT_EQ(traditional.find("'PingFang SC'"), std::string::npos);
    const std::string simplified = page(L"zh-cn", printers({L"P"}));
    EXPECT_LT(simplified.find("'Noto Sans CJK SC'"), simplified.find("'Microsoft JhengHei'"));
    EXPECT_EQ(simplified.find("'Noto Sans CJK TC'"), std::string::npos);
}

// Each card lists its own printer's newest jobs (at most five) with state and time, in
// the page's language; a card with none says so.
TEST_F(SetupPageTest, RecentJobsPerCardInThePagesLanguage) {
    std::vector<JobRecord> office;
    // Makes seven jobs, ids 9 down to 3, which is two more than a card shows. The unsigned counter
    // stops at 2 and so never wraps below zero.
    for (std::uint64_t id = 9; id >= 3; --id) {
        JobRecord job;
        job.id = id;
        job.printer = L"Office";
        job.phase = id == 9 ? JobPhase::Processing : id == 8 ? JobPhase::Canceled : JobPhase::Completed;
        // 1798761599 seconds after the epoch is 2026-12-31 23:59:59 UTC, so job 9 gets 23:59:50,
        // the time expected below. A higher id has an earlier time here, so a card sorted by time,
        // latest first, would not begin with #9.
        job.created = JobRecord::Clock::time_point{} + std::chrono::seconds(1798761599 - id);
        office.push_back(job);
    }
    const struct {
        std::wstring code;
        std::string heading, none, processing, canceled;
    } cases[] = {
        {L"en", "Recent jobs", "No jobs yet.", "Processing", "Canceled"},
        {L"zh-cn", "最近的作业", "暂无作业。", "处理中", "已取消"},
        {L"tw", "最近的工作", "尚無工作。", "處理中", "已取消"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(wide_to_utf8(c.code));
        TextCatalog texts(folder.path());
        texts.set_language(c.code);
        // The job lists are matched to the printers by position: the first belongs to Office, and
        // the empty second one makes the Label card show its "none" text.
        const std::string html = build_setup_page(texts, kAddress, printers({L"Office", L"Label"}), {office, {}});
        const std::size_t label = html.find("<h2>Label</h2>");
        // Has to stop the test on failure, because substr with npos as its start would throw.
        ASSERT_NE(label, std::string::npos);
        const std::string first_card = html.substr(0, label);
        const std::string second_card = html.substr(label);
        EXPECT_NE(first_card.find("<p><strong>" + c.heading + "</strong></p><ul class=\"jobs\"><li><span>#9 "
                                  "<span class=\"state\">" + c.processing + "</span></span><span>2026-12-31 23:59:50 "
                                  "UTC</span></li><li><span>#8 <span class=\"state\">" + c.canceled + "</span>"),
                  std::string::npos)
            << first_card;
        // Of the ids 9 to 3 the card keeps 9, 8, 7, 6 and 5, so #4 is the first one that must be
        // missing.
        EXPECT_EQ(count(first_card, "<li>"), kRecentJobsShown);
        EXPECT_EQ(first_card.find("#4 "), std::string::npos);
        EXPECT_NE(second_card.find("<p><strong>" + c.heading + "</strong></p><p class=\"jobs\">" + c.none + "</p>"),
                  std::string::npos);
        EXPECT_EQ(second_card.find("<li>"), std::string::npos);
    }
}

// Each card gives the address an IPP client adds the printer by, under its configured name,
// and what it is for, in the page's language; with IPP off no card has one.
TEST_F(SetupPageTest, IppAddressPerCardUnderTheConfiguredName) {
    SetupPageAddress address = kAddress;
    address.ipp_port = 631;
    std::vector<WebPrinterInfo> list = printers({L"Spooler name", L"Other"});
    // Differs from the spooler name, so the address shows which of the two was used. The letter ü
    // is the two bytes C3 BC in UTF-8 and therefore appears as %C3%BC in the path.
    list[0].entry_name = L"B\u00FCro Laser";
    list[1].entry_name = L"R&D/2 \"x\"";
    const std::string html = page(L"en", list, address);
    const std::string ipp =
        "<p class=\"raw-line\"><strong>IPP address:</strong> <code class=\"ipp-address\">"
        "ipp://192.168.1.20:631/ipp/print/B%C3%BCro%20Laser</code></p><p class=\"ipp-note\">Phones, tablets, Macs, "
        "Chromebooks and Windows &quot;Add a printer&quot; find this printer by themselves and print without a "
        "driver; where one does not, add the printer by this address.</p>";
    // Also fixes the position: the IPP lines come after the RAW port line of the first printer,
    // whose port is 9100, and before its buttons.
    EXPECT_NE(html.find("<span class=\"pill-inline\">9100</span></p>" + ipp + "<div class=\"actions\">"),
              std::string::npos)
        << html;
    // A slash, an ampersand or a quote in the name is percent-encoded, so the path stays one segment.
    EXPECT_NE(html.find(">ipp://192.168.1.20:631/ipp/print/R%26D%2F2%20%22x%22</code>"), std::string::npos);
    // With no entry_name set, the address is built from printer_name instead.
    EXPECT_EQ(ipp_printer_address(address, printers({L"Only the spooler's"})[0]),
              "ipp://192.168.1.20:631/ipp/print/Only%20the%20spooler%27s");

    // std::pair deduces plain pointers from the literals, so both pairs have the same type
    // although their texts differ in length, as the braced list requires. That is also why the
    // label is joined to a std::string below.
    for (const auto& [code, label] : {std::pair{L"tw", "IPP 位址"}, std::pair{L"zh-cn", "IPP 地址"}}) {
        const std::string translated = page(code, list, address);
        EXPECT_NE(translated.find(std::string("<strong>") + label + ":</strong>"), std::string::npos);
        EXPECT_EQ(count(translated, "<p class=\"ipp-note\">"), 2u);
        EXPECT_EQ(translated.find("Phones, tablets"), std::string::npos);
    }
    // The entry names stay set, so port 0 alone has to remove the address from every card.
    address.ipp_port = 0;
    EXPECT_EQ(page(L"en", list, address).find("ipp://"), std::string::npos);
}

TEST_F(SetupPageTest, EditedBadgeTextIsNotUsedAsAFormat) {
    // A language file value may carry any conversion; only the first integer one is filled.
    ASSERT_TRUE(testing::write_bytes(folder.file(L"en.txt"),
                                     "web_printer_badge=%s Drucker %d (100%%) %d\r\nweb_heading=<Büro>\r\n"));
    // The file written above must exist before this call, since the catalog is created inside
    // page().
    const std::string html = page(L"en", printers({L"A", L"B"}));
    // For the second printer only the first %d becomes 2 and %% becomes a single percent sign; %s
    // and the later %d stay as plain text. Passing the value to a printf-style function would
    // instead read arguments that were not supplied.
    EXPECT_NE(html.find("<div class=\"badge\">%s Drucker 2 (100%) %d</div>"), std::string::npos) << html;
    // A text from a language file is escaped like a printer name. The closing tag directly after
    // the value also shows that the file's carriage return did not become part of it.
    EXPECT_NE(html.find("<h1>&lt;B\xC3\xBCro&gt;</h1>"), std::string::npos);
}

TEST(SetupPageAddressTest, LanAddressAndAccessAddressFromTheSetupUrl) {
    PageServer server;
    // The default port 80 does not appear in the URL. The access address is the URL without its
    // scheme; the LAN address also drops the port, as the 8080 case below shows.
    server.config.web_port = 80;
    server.url = L"http://192.168.1.20";
    SetupPageAddress a = setup_page_address(server);
    EXPECT_EQ(a.access_address, L"192.168.1.20");
    EXPECT_EQ(a.lan_address, L"192.168.1.20");
    // Compared with the platform call, not a fixed name, so the test holds on any machine.
    EXPECT_EQ(a.host_name, host_name());

    server.config.web_port = 8080;
    server.url = L"http://192.168.1.20:8080";
    a = setup_page_address(server);
    EXPECT_EQ(a.access_address, L"192.168.1.20:8080");
    EXPECT_EQ(a.lan_address, L"192.168.1.20");
}

// IPP clients go to the IPP port while it listens, else to the web port, which serves IPP
// as well; nowhere while IPP is off. The kept page follows each change at once.
TEST(SetupPageAddressTest, IppPortFollowsTheSettingAndTheListener) {
    PageServer server;
    server.config.web_port = 8080;
    server.config.ipp_port = 8631;
    server.config.printers = {{L"P", 9100, L"raw"}};
    // An hour is far longer than the test runs, so a changed port in the kept page cannot come
    // from the entry simply expiring.
    WebPageCache cache(std::chrono::hours(1));
    struct Step {
        bool enable;
        int bound;
        int expected;
    } steps[] = {{true, 8631, 8631}, {true, 0, 8080}, {false, 8631, 0}, {true, 1631, 1631}};
    for (const auto& step : steps) {
        server.config.enable_ipp = step.enable;
        server.bound_ipp = step.bound;
        EXPECT_EQ(setup_page_address(server).ipp_port, step.expected) << step.bound;
        EXPECT_EQ(cache.current(server)->ipp_port, step.expected) << step.bound;
    }
    EXPECT_EQ(cache.current(server)->printers.at(0).entry_name, L"P");
}

TEST(SetupPageServer, UsesTheConfiguredLanguageOnEveryCall) {
    testing::TempDir home;
    // The optional keeps "not set" apart from any value, so that the variable can be removed again
    // at the end instead of being left behind.
    const std::optional<std::wstring> saved = env::get(L"SPOOLGATE_HOME");
    ASSERT_TRUE(env::set(L"SPOOLGATE_HOME", home.path()));

    PageServer server;
    server.config.web_port = 8080;
    server.url = L"http://10.1.2.3:8080";
    server.config.language = L"zh-cn";
    const std::string simplified = build_setup_page(server, printers({L"P"}));
    // Only the configuration changes between the two calls on the same server, so the second page
    // would still be Chinese if the language were remembered from the first.
    server.config.language = L"en";
    const std::string english = build_setup_page(server, printers({L"P"}));

    // Restored before the checks, which need only the two finished strings, and before the
    // temporary directory the variable points to is destroyed at the end of the test.
    if (saved) env::set(L"SPOOLGATE_HOME", *saved); else env::unset(L"SPOOLGATE_HOME");

    EXPECT_EQ(simplified.rfind("<!DOCTYPE html><html lang=\"zh-Hans\">", 0), 0u);
    EXPECT_NE(simplified.find("<h1>Windows 网络打印机服务器</h1>"), std::string::npos);
    EXPECT_EQ(english.rfind("<!DOCTYPE html><html lang=\"en\">", 0), 0u);
    EXPECT_NE(english.find("Web access: 10.1.2.3:8080</span>"), std::string::npos);
    // The manual setup line takes the address without the port, while the summary and the API
    // command keep 8080.
    EXPECT_NE(english.find("<span class=\"pill-inline\">10.1.2.3</span></p>"), std::string::npos);
    EXPECT_NE(english.find("\"10.1.2.3:8080/api/print?printer=P\""), std::string::npos);
}

}  // namespace
}  // namespace sg
