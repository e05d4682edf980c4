// The IPP printers' attributes: what driverless clients require (read from their own test
// files where installed), media and options from the driver's capabilities, the job template
// attributes as render options, and the printer UUID.
#include "web/ipp_printer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "common/text.h"
#include "web/ipp_fixture.h"
#include "web/ipp_template.h"

namespace sg {
namespace {

using namespace sg::testing;
using ipp::Op;
using ipp::Status;
using ipp::Tag;

// An empty list sends no requested-attributes at all, so the server picks its default set; that is
// a different case from asking for "all".
IppReply printer_attributes(IppContext& server, std::vector<std::string> requested = {}) {
    std::vector<ipp::Attribute> operation;
    if (!requested.empty()) {
        // Starts without values and gets one per keyword, so {"all", "media-col-database"} becomes
        // one attribute with two values and not two attributes of the same name.
        ipp::Attribute r("requested-attributes", std::vector<ipp::Value>{});
        for (const auto& k : requested) r.values.push_back(ipp::Value::string(Tag::Keyword, k));
        operation.push_back(r);
    }
    return ipp_serve(server, ipp_request(Op::GetPrinterAttributes, std::move(operation)));
}

// A set, so the order of the values and repeated values don't matter to the comparisons. An
// attribute that is missing gives an empty set.
std::set<std::string> texts(const IppReply& r, const char* name) {
    std::set<std::string> out;
    if (const ipp::Attribute* a = r.find(Tag::PrinterGroup, name))
        for (const auto& v : a->values) out.insert(v.text);
    return out;
}

// The attributes a block of a client's test file EXPECTs without condition.
std::vector<std::string> required_in(const std::string& path, const std::string& block_name) {
    std::ifstream in(path);
    std::vector<std::string> names;
    // A file that can't be opened gives no names, which the caller takes as not installed.
    if (!in) return names;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        // The block name is matched without its closing quote, so a longer name that starts the
        // same way matches too. The block ends at the first line that holds nothing but a closing
        // brace.
        if (line.find("NAME \"" + block_name) != std::string::npos) inside = true;
        else if (inside && trim_ascii(line) == "}") break;
        if (!inside) continue;
        std::istringstream words(line);
        std::string keyword, name;
        // A line such as "EXPECT printer-name OF-TYPE name" gives EXPECT and printer-name; the
        // rest stays in line for the checks below.
        words >> keyword >> name;
        // In these files a leading '?' marks an attribute that may be missing and '!' one that
        // must not be there, so neither is a requirement.
        if (keyword != "EXPECT" || name.empty() || name[0] == '?' || name[0] == '!') continue;
        // Lines with these words depend on a variable or set one. IF-NOT-DEFINED needs its own
        // search because it does not contain the text IF-DEFINED.
        if (line.find("DEFINE-MATCH") != std::string::npos || line.find("IF-DEFINED") != std::string::npos ||
            line.find("IF-NOT-DEFINED") != std::string::npos)
            continue;
        names.push_back(name);
    }
    return names;
}

TEST(IppPrinterAttributes, HoldWhatDriverlessClientsRequire) {
    const struct {
        const char* file;
        const char* block;
    } blocks[] = {
        {"/usr/share/cups/ipptool/ipp-everywhere.test", "PWG 5100.14 section 5.1/5.2"},
        {"/usr/share/cups/ipptool/ipp-2.0.test", "PWG 5100.12 section 6.2"},
        {"/usr/share/cups/ipptool/ipp-1.1.test", "RFC 8011 section 4.2.5: Get-Printer-Attributes Operation (default)"},
    };
    // Not offered: no icon is served, and job overrides are not carried out.
    const std::set<std::string> not_offered = {"printer-icons", "overrides-supported"};
    IppContext server;
    // The database is named beside "all" because the blocks may require it and it has to be asked
    // for by name.
    const IppReply r = printer_attributes(server, {"all", "media-col-database"});
    ASSERT_EQ(r.status(), Status::Ok);
    // Becomes true once one of the files yields a name, so a machine with some of the files still
    // runs the test.
    bool any = false;
    for (const auto& b : blocks) {
        const std::vector<std::string> names = required_in(b.file, b.block);
        any = any || !names.empty();
        for (const auto& name : names) {
            // operations-supported is left to the checks after the loop, which look at its values
            // and not just at its presence.
            if (not_offered.count(name) || name == "operations-supported") continue;
            EXPECT_NE(r.find(Tag::PrinterGroup, name), nullptr) << b.file << ": " << name;
        }
    }
    // GTEST_SKIP returns from the test, so the checks below run only where at least one block
    // could be read.
    if (!any) GTEST_SKIP() << "the IPP client test files are not installed";
    // The operations the first block names.
    std::set<std::int32_t> ops;
    for (const auto& v : r.find(Tag::PrinterGroup, "operations-supported")->values) ops.insert(v.a);
    for (const Op op : {Op::PrintJob, Op::ValidateJob, Op::CreateJob, Op::SendDocument, Op::CancelJob, Op::GetJobAttributes,
                        Op::GetJobs, Op::GetPrinterAttributes, Op::CancelMyJobs, Op::CloseJob, Op::IdentifyPrinter})
        EXPECT_TRUE(ops.count(static_cast<std::int32_t>(op))) << ipp::operation_name(static_cast<std::uint16_t>(op));
    // Values the clients match against.
    // KEY:value; pairs, keys of letters, '-' and spaces.
    const std::string id = r.find(Tag::PrinterGroup, "printer-device-id")->values[0].text;
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.back(), ';');
    std::istringstream pairs(id);
    // Splitting at ';' yields no empty piece after the last one: "A:1;B:2;" gives two pairs. An
    // empty pair in the middle has no colon and fails the assertion.
    for (std::string pair; std::getline(pairs, pair, ';');) {
        const std::size_t colon = pair.find(':');
        ASSERT_NE(colon, std::string::npos) << id;
        // A colon in first place would mean a value without a key.
        ASSERT_GT(colon, 0u) << id;
        // The cast is needed because std::isalpha is undefined for negative values, which a plain
        // char above 127 can be.
        for (std::size_t i = 0; i < colon; ++i) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(pair[i])) || pair[i] == '-' || pair[i] == ' ') << id;
    }
    // The two attributes are parallel lists: the security value at an index belongs to the URI at
    // the same index, so their lengths must be equal.
    const auto uris = r.find(Tag::PrinterGroup, "printer-uri-supported")->values;
    EXPECT_EQ(uris.size(), r.find(Tag::PrinterGroup, "uri-security-supported")->values.size());
    // The same printer is reachable on the IPP port and on the web port, in this order, and both
    // URIs carry the name percent-encoded.
    EXPECT_EQ(uris[0].text, "ipp://127.0.0.1:8631/ipp/print/Office%20Laser");
    EXPECT_EQ(uris[1].text, "ipp://127.0.0.1:8080/ipp/print/Office%20Laser");
}

TEST(IppPrinterAttributes, RequestedAttributesPickGroups) {
    IppContext server;
    const IppReply one = printer_attributes(server, {"printer-uri-supported"});
    // Exactly one attribute: asking by name must not bring others along.
    ASSERT_EQ(one.message.group(Tag::PrinterGroup)->attributes.size(), 1u);
    // The keyword stands for a whole group. Each group is checked from both sides, for what
    // belongs to it and for a name that belongs to the other.
    const IppReply tmpl = printer_attributes(server, {"job-template"});
    EXPECT_NE(tmpl.find(Tag::PrinterGroup, "copies-default"), nullptr);
    EXPECT_NE(tmpl.find(Tag::PrinterGroup, "media-supported"), nullptr);
    EXPECT_EQ(tmpl.find(Tag::PrinterGroup, "printer-name"), nullptr);
    const IppReply description = printer_attributes(server, {"printer-description"});
    EXPECT_NE(description.find(Tag::PrinterGroup, "printer-name"), nullptr);
    EXPECT_EQ(description.find(Tag::PrinterGroup, "sides-supported"), nullptr);
    // The media database only when named.
    EXPECT_EQ(printer_attributes(server).find(Tag::PrinterGroup, "media-col-database"), nullptr);
    EXPECT_NE(printer_attributes(server, {"media-col-database"}).find(Tag::PrinterGroup, "media-col-database"), nullptr);
}

TEST(IppPrinterAttributes, ComeFromTheDriversCapabilities) {
    IppContext server;
    // The third paper has no standard name and 600 dpi is listed twice, which the expectations on
    // media names and on the number of resolutions below rely on.
    server.caps_spool.report({{L"A4", 210000, 297000}, {L"Letter", 215900, 279400}, {L"Label 4x2", 101600, 50800}},
                             true, false, {600, 300, 600});
    server.caps_spool.caps.make_and_model = L"Acme LaserWriter 9";
    FakePrinter printer;
    // Not the first paper reported, so a default taken from the head of the list would be A4 and
    // fail.
    printer.info.default_media = L"Letter";
    server.caps_spool.add_printer(kIppPrinter, printer);
    const IppReply r = printer_attributes(server, {"all", "media-col-database"});
    // Known sizes get their standard names. The label gets a custom one made of its name in lower
    // case with a dash for the space, and its size: 101600 by 50800 becomes 101.6x50.8mm.
    EXPECT_EQ(texts(r, "media-supported"),
              (std::set<std::string>{"iso_a4_210x297mm", "na_letter_8.5x11in", "custom_label-4x2_101.6x50.8mm"}));
    EXPECT_EQ(r.find(Tag::PrinterGroup, "media-default")->values[0].text, "na_letter_8.5x11in");
    const ipp::Attribute* col = r.find(Tag::PrinterGroup, "media-col-default");
    // Media sizes in IPP are in hundredths of a millimetre, so the driver's 215900 for Letter
    // becomes 21590.
    EXPECT_EQ(col->member("media-size")->member("x-dimension")->values[0].a, 21590);
    EXPECT_EQ(r.find(Tag::PrinterGroup, "media-col-database")->values.size(), 3u);
    EXPECT_EQ(texts(r, "sides-supported"), (std::set<std::string>{"one-sided", "two-sided-long-edge", "two-sided-short-edge"}));
    // A boolean value is kept as a number, so 0 is false.
    EXPECT_EQ(r.find(Tag::PrinterGroup, "color-supported")->values[0].a, 0);
    EXPECT_EQ(texts(r, "print-color-mode-supported"), std::set<std::string>{"monochrome"});
    // Two values from the three reported, as the repeated 600 counts once.
    EXPECT_EQ(r.find(Tag::PrinterGroup, "printer-resolution-supported")->values.size(), 2u);
    EXPECT_EQ(r.find(Tag::PrinterGroup, "printer-resolution-default")->values[0].a, 600);
    EXPECT_EQ(r.find(Tag::PrinterGroup, "printer-make-and-model")->values[0].text, "Acme LaserWriter 9");
    // The URF keywords have to follow the same flags: duplex was reported, which gives DM1, and
    // colour was not, so SRGB24 must be missing.
    EXPECT_TRUE(texts(r, "urf-supported").count("DM1"));
    EXPECT_FALSE(texts(r, "urf-supported").count("SRGB24"));
}

TEST(IppPrinterAttributes, DefaultsWhenTheDriverSaysNothing) {
    IppContext server;  // reports no capabilities
    const IppReply r = printer_attributes(server);
    // Without a paper list both common sizes are offered, while duplex is not assumed.
    EXPECT_EQ(texts(r, "media-supported"), (std::set<std::string>{"iso_a4_210x297mm", "na_letter_8.5x11in"}));
    EXPECT_EQ(texts(r, "sides-supported"), std::set<std::string>{"one-sided"});
    // The message tells that the capabilities are unknown, yet the state stays idle: a silent
    // driver does not stop the printer.
    EXPECT_NE(r.find(Tag::PrinterGroup, "printer-state-message")->values[0].text.find("capabilities"), std::string::npos);
    EXPECT_EQ(r.find(Tag::PrinterGroup, "printer-state")->values[0].a, static_cast<std::int32_t>(ipp::PrinterState::Idle));
    // The make and model fall back to the printer's name (the fake queue has no driver).
    EXPECT_EQ(r.find(Tag::PrinterGroup, "printer-make-and-model")->values[0].text, "Office Laser");
}

TEST(IppPrinterAttributes, StateFollowsTheQueue) {
    IppContext server;
    FakePrinter paused;
    // One text of the queue feeds three attributes: the state becomes stopped, the reason is the
    // keyword paused, and the words "paper jam" reach the message.
    paused.info.state = L"stopped: paper jam";
    server.caps_spool.add_printer(kIppPrinter, paused);
    const IppReply r = printer_attributes(server, {"printer-state", "printer-state-reasons", "printer-state-message"});
    EXPECT_EQ(r.find(Tag::PrinterGroup, "printer-state")->values[0].a, static_cast<std::int32_t>(ipp::PrinterState::Stopped));
    EXPECT_EQ(r.find(Tag::PrinterGroup, "printer-state-reasons")->values[0].text, "paused");
    EXPECT_NE(r.find(Tag::PrinterGroup, "printer-state-message")->values[0].text.find("paper jam"), std::string::npos);
}

TEST(IppPrinterUuid, NameBasedAndStable) {
    // The host is given in capitals while the URL behind the UUID is in lower case, so this also
    // checks the folding.
    const std::string a = ipp_printer_uuid(L"OFFICE-PC", L"Office Laser");
    // The RFC 4122 version-5 UUID of "ipp://office-pc/ipp/print/office%20laser" in the URL namespace.
    EXPECT_EQ(a, "urn:uuid:0f7c3cf4-a35c-5aaf-bc0b-0a91726117e1");
    EXPECT_EQ(ipp_printer_uuid(L"office-pc", L"OFFICE LASER"), a);
    // The host and the printer name each enter the UUID, so changing either one must change it.
    EXPECT_NE(ipp_printer_uuid(L"office-pc", L"Label"), a);
    EXPECT_NE(ipp_printer_uuid(L"other-pc", L"Office Laser"), a);
}

TEST(IppUriHost, HostHeaderTable) {
    // The port is cut off but the brackets of an IPv6 address stay. An empty header, a slash, a
    // space or an unclosed bracket gives the fallback and not a repaired host.
    const struct {
        const char* header;
        const char* host;
    } cases[] = {{"127.0.0.1:631", "127.0.0.1"}, {"[::1]:8631", "[::1]"}, {"printer.local", "printer.local"},
                 {"", "fallback"}, {"evil/path:1", "fallback"}, {"a b", "fallback"}, {"[::1", "fallback"}};
    for (const auto& c : cases) EXPECT_EQ(ipp_uri_host(c.header, "fallback"), c.host) << c.header;
}

TEST(IppJobTemplate, AttributesToRenderOptions) {
    IppContext server;
    // Duplex and colour are on so that the sides and colour rows can be accepted. Photo is there
    // to be matched by its size, and 300 dpi is the one resolution on offer.
    server.caps_spool.report({{L"A4", 210000, 297000}, {L"Letter", 215900, 279400}, {L"Photo", 100000, 150000}}, true,
                             true, {300});
    // Holds the attributes the printer offers, and each row is checked against them, so what a row
    // expects depends on the report above.
    const IppPrinterView view = ipp_printer_view(server, kIppPrinter, "127.0.0.1");
    using Opt = RenderOptions;
    // Sizes are in hundredths of a millimetre: 21590 by 27940 is Letter. Without a source the
    // collection has media-size alone.
    auto media_col = [](int x, int y, const char* source = nullptr) {
        std::vector<ipp::Attribute> size = {ipp_integer("x-dimension", x), ipp_integer("y-dimension", y)};
        std::vector<ipp::Attribute> members = {ipp::Attribute("media-size", ipp::Value::collection(size))};
        if (source) members.push_back(ipp_keyword("media-source", source));
        return ipp::Attribute("media-col", ipp::Value::collection(members));
    };
    // Each row sends one job attribute. Enum 4 is landscape for orientation-requested and normal
    // for print-quality; 5 is reverse landscape and high, both refused. The 100x150 photo size is
    // passed on as a size, not under the driver's name Photo.
    const struct {
        const char* what;
        ipp::Attribute attribute;
        std::function<bool(const Opt&)> applied;  // null: refused
    } cases[] = {
        {"copies", ipp_integer("copies", 3), [](const Opt& o) { return o.copies == 3; }},
        {"copies 0", ipp_integer("copies", 0), nullptr},
        {"media A4", ipp_keyword("media", "iso_a4_210x297mm"), [](const Opt& o) { return o.paper == L"A4"; }},
        {"legacy media", ipp_keyword("media", "na-letter"), [](const Opt& o) { return o.paper == L"Letter"; }},
        {"media without a paper name", ipp_keyword("media", "om_small-photo_100x150mm"),
         [](const Opt& o) { return o.paper == L"100x150"; }},
        {"media not offered", ipp_keyword("media", "iso_a3_297x420mm"), nullptr},
        {"media-col size", media_col(21590, 27940), [](const Opt& o) { return o.paper == L"Letter"; }},
        {"media-col size not offered", media_col(5000, 5000), nullptr},
        {"media-col other source", media_col(21000, 29700, "tray-2"), nullptr},
        {"landscape", ipp::Attribute("orientation-requested", ipp::Value::enumeration(4)),
         [](const Opt& o) { return o.orientation == L"landscape"; }},
        {"reverse landscape", ipp::Attribute("orientation-requested", ipp::Value::enumeration(5)), nullptr},
        {"monochrome", ipp_keyword("print-color-mode", "monochrome"), [](const Opt& o) { return o.monochrome; }},
        {"color", ipp_keyword("print-color-mode", "color"), [](const Opt& o) { return !o.monochrome; }},
        {"highlight", ipp_keyword("print-color-mode", "highlight"), nullptr},
        {"scaling none", ipp_keyword("print-scaling", "none"), [](const Opt& o) { return !o.fit; }},
        {"scaling fit", ipp_keyword("print-scaling", "fit"), [](const Opt& o) { return o.fit; }},
        {"scaling fill", ipp_keyword("print-scaling", "fill"), nullptr},
        {"duplex", ipp_keyword("sides", "two-sided-short-edge"), [](const Opt& o) { return o.sides == L"two-sided-short-edge"; }},
        {"quality normal", ipp::Attribute("print-quality", ipp::Value::enumeration(4)), [](const Opt&) { return true; }},
        {"quality high is not honoured", ipp::Attribute("print-quality", ipp::Value::enumeration(5)), nullptr},
        {"resolution offered",
         ipp::Attribute("printer-resolution", ipp::Value::resolution(300, 300, ipp::ResolutionUnits::PerInch)),
         [](const Opt&) { return true; }},
        {"resolution not offered",
         ipp::Attribute("printer-resolution", ipp::Value::resolution(1200, 1200, ipp::ResolutionUnits::PerInch)), nullptr},
        {"page ranges", ipp::Attribute("page-ranges", std::vector<ipp::Value>{ipp::Value::range(1, 2), ipp::Value::range(5, 5)}),
         [](const Opt& o) {
             // Both ranges arrive in order with their two ends included; a single page is a range
             // with equal ends, here 5 to 5.
             return o.page_ranges.size() == 2 && o.page_ranges[0].first == 1 && o.page_ranges[0].last == 2 &&
                    o.page_ranges[1].first == 5 && o.page_ranges[1].last == 5;
         }},
        {"page range backwards", ipp::Attribute("page-ranges", ipp::Value::range(3, 1)), nullptr},
        {"page range from page 0", ipp::Attribute("page-ranges", ipp::Value::range(0, 2)), nullptr},
        {"page range as an integer", ipp_integer("page-ranges", 2), nullptr},
        {"override of pages and documents",
         ipp::Attribute("overrides", ipp::Value::collection({ipp::Attribute("pages", ipp::Value::range(2, 3)),
                                                            ipp::Attribute("document-numbers", ipp::Value::range(1, 1))})),
         [](const Opt& o) { return o.page_ranges.empty(); }},
        {"override of a page's media is not honoured",
         ipp::Attribute("overrides", ipp::Value::collection({ipp::Attribute("pages", ipp::Value::range(2, 3)),
                                                            ipp_keyword("media", "iso_a4_210x297mm")})),
         nullptr},
        {"unknown attribute", ipp_keyword("job-hold-until", "indefinite"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Calls the template code directly, without a server round trip, so the options themselves
        // can be looked at.
        const IppJobTemplate t = ipp_job_template(ipp_request(Op::PrintJob, {}, {c.attribute}), *view.attributes);
        // Some accepted rows, such as normal quality or an offered resolution, leave no trace in
        // the options; for them it counts that nothing is reported as unsupported.
        if (c.applied) {
            EXPECT_TRUE(t.unsupported.empty());
            EXPECT_TRUE(c.applied(t.options));
        } else {
            // ASSERT and not EXPECT, because the next line reads the first element.
            ASSERT_EQ(t.unsupported.size(), 1u);
            EXPECT_EQ(t.unsupported[0].name, c.attribute.name);
            // Nothing of a refused value reaches the options.
            EXPECT_EQ(t.options.copies, 1);
            // These are the defaults of the options: empty texts, fit on, colour, all pages. A
            // refused attribute must leave them as they were.
            EXPECT_TRUE(t.options.paper.empty() && t.options.orientation.empty() && t.options.sides.empty());
            EXPECT_TRUE(t.options.fit && !t.options.monochrome && t.options.page_ranges.empty());
        }
    }
}

TEST(IppJobTemplate, FidelityTurnsUnsupportedIntoARefusal) {
    IppContext server;
    // A3 is not offered here, as a printer without reported capabilities has just A4 and Letter.
    const auto job = std::vector<ipp::Attribute>{ipp_keyword("media", "iso_a3_297x420mm")};
    // Without the fidelity flag the job is still accepted: the status is a successful one and the
    // group of unsupported attributes tells what was dropped.
    const IppReply lax = ipp_serve(server, ipp_request(Op::ValidateJob, {}, job));
    EXPECT_EQ(lax.status(), Status::OkIgnoredOrSubstituted);
    EXPECT_NE(lax.find(Tag::UnsupportedGroup, "media"), nullptr);
    // The same job with the flag set becomes a client error, and the offending attribute is still
    // named.
    const IppReply strict = ipp_serve(server, ipp_request(Op::ValidateJob, {ipp_boolean("ipp-attribute-fidelity", true)}, job));
    EXPECT_EQ(strict.status(), Status::AttributesOrValuesNotSupported);
    EXPECT_NE(strict.find(Tag::UnsupportedGroup, "media"), nullptr);
    // The counter-check: without job attributes the status is plain Ok, so the two results above
    // come from the media.
    EXPECT_EQ(ipp_serve(server, ipp_request(Op::ValidateJob)).status(), Status::Ok);
}

// Page ranges by what the document is: drawn page by page they are taken, a picture has only
// page 1, and a text or a document passed on as it is prints whole.
TEST(IppJobTemplate, PageRangesByDocumentFormat) {
    IppContext server;
    // Validate-Job carries no document, so format and range alone decide. For a picture, 1 to 3
    // includes page 1 and is taken, while 2 to 3 misses it and is a bad request. For text and raw
    // data the range is ignored and reported, even when it is 1 to 1.
    const struct {
        const char* format;
        std::int32_t first, last;
        Status status;
        bool listed_unsupported;
    } cases[] = {
        {"application/pdf", 7, 9, Status::Ok, false},
        {"image/pwg-raster", 2, 2, Status::Ok, false},
        {"image/jpeg", 1, 3, Status::Ok, false},
        {"image/png", 2, 3, Status::BadRequest, true},
        {"text/plain", 1, 1, Status::OkIgnoredOrSubstituted, true},
        {"application/octet-stream", 1, 1, Status::OkIgnoredOrSubstituted, true},
    };
    const IppPrinterView view = ipp_printer_view(server, kIppPrinter, "127.0.0.1");
    // The server's own list decides which rows can run on this machine.
    const ipp::Attribute* offered = view.attributes->find("document-format-supported");
    ASSERT_NE(offered, nullptr);
    int tried = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // PDF only where a rasteriser is there.
        if (std::none_of(offered->values.begin(), offered->values.end(),
                         [&](const ipp::Value& v) { return v.text == c.format; }))
            continue;
        ++tried;
        const IppReply r = ipp_serve(server, ipp_request(Op::ValidateJob, {ipp_mime(c.format)},
                                                         {ipp::Attribute("page-ranges", ipp::Value::range(c.first, c.last))}));
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.find(Tag::UnsupportedGroup, "page-ranges") != nullptr, c.listed_unsupported);
    }
    // Of the six rows just the PDF one may drop out. Without this check a server that offered none
    // of the formats would pass the loop untested.
    EXPECT_GE(tried, 5);
}

}  // namespace
}  // namespace sg

namespace sg {
namespace {

TEST(IppAnnouncement, MatchesThePrinterAttributes) {
    testing::IppContext server;
    // Colour and duplex are reported so that both flags of the announcement have to be true; left
    // at their defaults they could not show that the capabilities are used.
    server.caps_spool.report({{L"A4", 210000, 297000}}, true, true, {600});
    const IppAnnouncement a = ipp_announcement(server, testing::kIppPrinter);
    const testing::IppReply r =
        testing::ipp_serve(server, testing::ipp_request(ipp::Op::GetPrinterAttributes));
    // The path has no leading slash and keeps the plain space, unlike the printer URI with its
    // %20.
    EXPECT_EQ(a.resource_path, "ipp/print/Office Laser");
    // The announcement carries the bare UUID, the attribute the same one behind "urn:uuid:".
    EXPECT_EQ("urn:uuid:" + a.uuid, r.find(ipp::Tag::PrinterGroup, "printer-uuid")->values[0].text);
    std::string pdl;
    // The formats are joined by commas in the order of the attribute, so the announcement must
    // keep that order too.
    for (const auto& v : r.find(ipp::Tag::PrinterGroup, "document-format-supported")->values)
        pdl += (pdl.empty() ? "" : ",") + v.text;
    EXPECT_EQ(a.pdl, pdl);
    std::string urf;
    for (const auto& v : r.find(ipp::Tag::PrinterGroup, "urf-supported")->values) urf += (urf.empty() ? "" : ",") + v.text;
    // The URF keywords are announced only if image/urf is among the formats; otherwise the text is
    // "none", whatever the attribute says.
    EXPECT_EQ(a.urf, pdl.find("image/urf") != std::string::npos ? urf : "none");
    EXPECT_TRUE(a.color);
    EXPECT_TRUE(a.duplex);
    // The same address as IppContext::setup_url().
    EXPECT_EQ(a.adminurl, "http://127.0.0.1:8080");
    EXPECT_EQ(a.make_and_model, r.find(ipp::Tag::PrinterGroup, "printer-make-and-model")->values[0].text);
}

}  // namespace
}  // namespace sg
