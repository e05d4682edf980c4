// IPP messages: requests as clients send them, round trips of every value syntax, bodies
// that arrive in pieces, and the status each malformed or hostile request is answered with.
#include "formats/ipp_message.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace sg::ipp {
namespace {

// N counts the literal's closing NUL, so N - 1 octets are kept and zeros inside the literal
// survive, where a plain std::string(s) would stop at the first one: bytes("\x02\x00") has N = 3
// and gives two octets. A hex escape swallows every hex digit after it, which is why the wire
// dumps below put a text such as "attributes-charset" in a literal of its own after its length.
template <std::size_t N>
std::string bytes(const char (&s)[N]) {
    return std::string(s, N - 1);
}

// Wire pieces for hand-made messages.
std::string be16(std::size_t v) {
    // High octet first, as IPP sends its lengths: 60000 is 0xEA60 and becomes EA 60. Only the low
    // 16 bits are kept, so a length above 65535 would wrap.
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}
// One attribute on the wire: tag, name length, name, value length, value. The integer "i" = 1
// comes out as 21 00 01 69 00 04 00 00 00 01. Nothing is checked here, so the tests can build
// wrong lengths and misplaced tags. An empty name makes the item a further value of the attribute
// before it, or a piece of a collection.
std::string item(Tag tag, std::string_view name, std::string_view value) {
    return std::string(1, static_cast<char>(tag)) + be16(name.size()) + std::string(name) + be16(value.size()) +
           std::string(value);
}
// The fixed eight octets before any group: version, operation or status code, request-id. The two
// upper octets of the request-id are always zero, so an id above 65535 would lose its top bits.
std::string header(int major = 2, int minor = 0, int op = 0x000B, int id = 1) {
    return std::string{static_cast<char>(major),
                       static_cast<char>(minor),
                       static_cast<char>(op >> 8),
                       static_cast<char>(op & 0xFF),
                       0,
                       0,
                       static_cast<char>(id >> 8),
                       static_cast<char>(id & 0xFF)};
}
// The operation-attributes-tag, which opens the first group of a request.
const std::string kGroup(1, '\x01');
// The end-of-attributes tag; what follows it is document data.
const std::string kEnd(1, '\x03');
// Built from kGroup when the program starts, so it must stay below kGroup in this file: globals of
// one file are initialised from top to bottom. The operation group is left open, so an item
// appended next belongs to it.
const std::string kPreamble = header() + kGroup + item(Tag::Charset, "attributes-charset", "utf-8") +
                              item(Tag::NaturalLanguage, "attributes-natural-language", "en");
// The result already holds the two preamble attributes, and they count towards the decoder's
// attribute limit.
std::string with_attributes(const std::string& attributes) {
    return kPreamble + attributes + kEnd;
}

// A Get-Printer-Attributes as a driverless client sends it, byte by byte.
const std::string kGetPrinterAttributes = bytes(
    "\x02\x00"          // version 2.0
    "\x00\x0B"          // Get-Printer-Attributes
    "\x00\x00\x00\x01"  // request-id 1
    "\x01"              // operation-attributes-tag
    "\x47\x00\x12"
    "attributes-charset"
    "\x00\x05"
    "utf-8"
    "\x48\x00\x1B"
    "attributes-natural-language"
    "\x00\x02"
    "en"
    "\x45\x00\x0B"
    "printer-uri"
    "\x00\x24"
    "ipp://localhost:631/ipp/print/Office"
    "\x42\x00\x14"
    "requesting-user-name"
    "\x00\x04"
    "user"
    "\x44\x00\x14"
    "requested-attributes"
    "\x00\x03"
    "all"
    "\x44\x00\x00\x00\x12"  // an additional value
    "media-col-database"
    "\x03");

// A Print-Job with a media-col collection, followed by its document.
const std::string kPrintJob = bytes(
    "\x01\x01\x00\x02\x00\x00\x00\x2A"  // 1.1 Print-Job, request-id 42
    "\x01"
    "\x47\x00\x12"
    "attributes-charset"
    "\x00\x05"
    "utf-8"
    "\x48\x00\x1B"
    "attributes-natural-language"
    "\x00\x05"
    "de-ch"
    "\x45\x00\x0B"
    "printer-uri"
    "\x00\x1D"
    "ipp://127.0.0.1/ipp/print/Lab"
    "\x49\x00\x0F"
    "document-format"
    "\x00\x0F"
    "application/pdf"
    "\x02"  // job-attributes-tag
    "\x21\x00\x06"
    "copies"
    "\x00\x04\x00\x00\x00\x02"
    "\x34\x00\x09"
    "media-col"
    "\x00\x00"
    "\x4A\x00\x00\x00\x0A"
    "media-size"
    "\x34\x00\x00\x00\x00"
    "\x4A\x00\x00\x00\x0B"
    "x-dimension"
    "\x21\x00\x00\x00\x04\x00\x00\x52\x08"
    "\x4A\x00\x00\x00\x0B"
    "y-dimension"
    "\x21\x00\x00\x00\x04\x00\x00\x74\x04"
    "\x37\x00\x00\x00\x00"
    "\x4A\x00\x00\x00\x0C"
    "media-source"
    "\x44\x00\x00\x00\x04"
    "auto"
    "\x37\x00\x00\x00\x00"
    "\x03"
    "%PDF-1.4 the document");

// Takes two hand-written requests through decode, check_request and encode. Comparing the
// encoder's output with the literal octets matters because a round trip alone would not notice a
// mistake that decoder and encoder share.
TEST(IppMessage, ReadsRequestsAsClientsSendThem) {
    const Decoded gpa = decode(kGetPrinterAttributes);
    ASSERT_EQ(gpa.error, Error::None) << describe(gpa.error);
    // The offset is that of the first octet after the end tag. This request has no document, so it
    // equals the size of the whole body.
    EXPECT_EQ(gpa.document_offset, kGetPrinterAttributes.size());
    const Message& m = gpa.message;
    EXPECT_EQ(m.major, 2);
    EXPECT_EQ(m.minor, 0);
    EXPECT_EQ(m.code, static_cast<std::uint16_t>(Op::GetPrinterAttributes));
    EXPECT_EQ(m.request_id, 1);
    ASSERT_EQ(m.groups.size(), 1u);
    // Six values but five attributes: the last item has a zero name length, so it joins
    // requested-attributes as its second value.
    ASSERT_EQ(m.groups[0].attributes.size(), 5u);
    const Attribute* requested = m.find(Tag::OperationGroup, "requested-attributes");
    ASSERT_NE(requested, nullptr);
    ASSERT_EQ(requested->values.size(), 2u);
    EXPECT_EQ(requested->values[1].tag, Tag::Keyword);
    EXPECT_EQ(requested->values[1].text, "media-col-database");
    EXPECT_EQ(m.find(Tag::OperationGroup, "printer-uri")->values[0].text, "ipp://localhost:631/ipp/print/Office");
    EXPECT_EQ(check_request(m), Error::None);
    EXPECT_EQ(encode(m), kGetPrinterAttributes) << "the encoder writes what the client wrote";

    const Decoded job = decode(kPrintJob);
    ASSERT_EQ(job.error, Error::None) << describe(job.error);
    EXPECT_EQ(kPrintJob.substr(job.document_offset), "%PDF-1.4 the document");
    EXPECT_EQ(check_request(job.message), Error::None);
    const Attribute* media_col = job.message.find(Tag::JobGroup, "media-col");
    ASSERT_NE(media_col, nullptr);
    const Attribute* size = media_col->member("media-size");
    ASSERT_NE(size, nullptr);
    // The four octets 00 00 52 08 are 0x5208 = 21000, and 0x7404 below is 29700: A4 in hundredths
    // of a millimetre. Both are reached through two levels of member(), which shows that the inner
    // collection was attached to media-size and not to media-col.
    EXPECT_EQ(size->member("x-dimension")->values[0].a, 21000);
    EXPECT_EQ(size->member("y-dimension")->values[0].a, 29700);
    EXPECT_EQ(media_col->member("media-source")->values[0].text, "auto");
    EXPECT_EQ(job.message.find(Tag::JobGroup, "copies")->values[0].a, 2);
    // The encoder writes attributes only, so the comparison stops where the document begins.
    EXPECT_EQ(encode(job.message), kPrintJob.substr(0, job.document_offset));
}

// A message that covers the value syntaxes, for the round trip below. Each Group reference is
// finished with before the next add_group call, so nothing here depends on a reference staying
// good while the list of groups grows. Keep to that order when adding to it.
Message every_syntax() {
    Message m;
    // A status where a request has its operation: both use the same field, and decode accepts
    // either because only check_request applies the rules for requests.
    m.code = static_cast<std::uint16_t>(Status::OkIgnoredOrSubstituted);
    // The largest positive 32-bit value, so all four octets of the request-id are exercised.
    m.request_id = 0x7FFFFFFF;
    Group& op = m.add_group(Tag::OperationGroup);
    op.add("attributes-charset", Value::string(Tag::Charset, "utf-8"));
    op.add("attributes-natural-language", Value::string(Tag::NaturalLanguage, "fr-ca"));
    Group& printer = m.add_group(Tag::PrinterGroup);
    printer.add("printer-name", Value::string(Tag::Name, "Büro Laser"));
    printer.add("printer-info", Value::with_language(Tag::TextWithLanguage, "de", "Drucker im Flur"));
    printer.add("printer-location", Value::with_language(Tag::NameWithLanguage, "fr", "Salle 2"));
    printer.add("printer-more-info", Value::string(Tag::Uri, "http://127.0.0.1:8631/"));
    printer.add("uri-authentication-supported", Value::string(Tag::UriScheme, "ipp"));
    printer.add("document-format-supported",
                Value::strings(Tag::MimeMediaType, {"application/pdf", "image/pwg-raster", "image/urf"}));
    printer.add("operations-supported",
                Value::enumerations({static_cast<int>(Op::PrintJob), static_cast<int>(Op::GetPrinterAttributes)}));
    printer.add("printer-state", Value::enumeration(static_cast<int>(PrinterState::Idle)));
    printer.add("printer-is-accepting-jobs", Value::boolean(true));
    printer.add("color-supported", Value::boolean(false));
    // Negative, so the sign has to survive the four octets.
    printer.add("queued-job-count", Value::integer(-5));
    printer.add("copies-supported", Value::range(1, 999));
    // The second resolution has different numbers for its two directions and the other unit, so
    // swapped fields or a fixed unit would show up in the comparison.
    printer.add("printer-resolution-supported", {Value::resolution(300, 300, ResolutionUnits::PerInch),
                                                 Value::resolution(236, 118, ResolutionUnits::PerCm)});
    printer.add("printer-current-time", Value::date_time(1798965015));
    // The length 3 is given because the text starts with a zero octet and would otherwise be
    // empty. 0xFF never occurs in UTF-8, so this value also shows that octets are not treated as
    // text.
    printer.add("printer-uuid-bytes", Value::octets(std::string("\x00\xff\x10", 3)));
    printer.add("printer-alert", Value::out_of_band(Tag::Unknown));
    // The two values of this attribute have different tags, so the tag must be kept for each value
    // and not once for the attribute.
    printer.add("media-ready", {Value::out_of_band(Tag::NoValue), Value::string(Tag::Keyword, "iso_a4_210x297mm")});
    printer.add("output-bin-default", Value::out_of_band(Tag::Unsupported));
    const Value a4 =
        Value::collection({{"x-dimension", Value::integer(21000)}, {"y-dimension", Value::integer(29700)}});
    const Value letter =
        Value::collection({{"x-dimension", Value::integer(21590)}, {"y-dimension", Value::range(27940, 35560)}});
    // Three shapes of collection: one nested in another, a member with two collection values (the
    // second with a range where the first has an integer), and an empty one whose begin is
    // followed directly by its end.
    printer.add("media-col-database",
                {Value::collection({{"media-size", a4}, {"media-source", Value::string(Tag::Keyword, "auto")}}),
                 Value::collection({{"media-size", {a4, letter}}, {"media-type", Value::out_of_band(Tag::NoValue)}}),
                 Value::collection({})});
    // Two groups with the same tag follow each other and must stay two; a decoder that merged them
    // would fail the comparison with the built message.
    m.add_group(Tag::JobGroup).add("job-id", Value::integer(7));
    m.add_group(Tag::JobGroup).add("job-id", Value::integer(8));  // Get-Jobs repeats the group
    m.add_group(Tag::UnsupportedGroup).add("finishings", Value::enumeration(4));
    m.add_group(Tag::DocumentGroup).add("document-number", Value::integer(1));
    m.add_group(Tag::SubscriptionGroup).add("notify-events", Value::string(Tag::Keyword, "job-completed"));
    // A text of length zero, which is still a value and must not vanish on the way.
    m.add_group(Tag::EventNotificationGroup).add("notify-text", Value::string(Tag::Text, ""));
    return m;
}

// The message is compared whole after each way of feeding it. What the decoder keeps between calls
// is therefore tested at each boundary, inside lengths, names and values as well as between them.
TEST(IppMessage, EverySyntaxRoundTripsWholeAndInPieces) {
    const Message m = every_syntax();
    const std::optional<std::string> wire = encode(m);
    ASSERT_TRUE(wire);
    const Decoded whole = decode(*wire);
    ASSERT_EQ(whole.error, Error::None) << describe(whole.error);
    EXPECT_EQ(whole.message, m);
    EXPECT_EQ(whole.document_offset, wire->size());

    // Cut at every offset, and also fed one octet at a time, with a document after it.
    const std::string body = *wire + "DOC";
    // Both ends are included: cut 0 makes the first piece empty, and cut body.size() leaves
    // nothing for the second.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        Decoder d;
        std::size_t used1 = 0, used2 = 0;
        Decoder::Result r = d.feed(std::string_view(body).substr(0, cut), used1);
        // Once the cut lies at or past the end tag, the first feed is already Done. The second is
        // then skipped and used2 stays 0.
        if (r == Decoder::Result::NeedMore) r = d.feed(std::string_view(body).substr(cut), used2);
        ASSERT_EQ(r, Decoder::Result::Done) << "cut at " << cut;
        // The octets used by both feeds add up to the attributes alone. The decoder must leave
        // "DOC" unread even when it came in the same piece as the end tag, because the caller
        // passes that rest on as the document.
        EXPECT_EQ(body.substr(used1 + used2), "DOC") << "cut at " << cut;
        EXPECT_EQ(d.consumed(), wire->size());
        ASSERT_EQ(d.take(), m) << "cut at " << cut;
    }
    Decoder bytewise;
    std::size_t used = 0;
    // Sum of the octets taken by the calls that returned NeedMore. The call that ends the loop is
    // not in it, so its count is added in the check after the loop.
    std::size_t offset = 0;
    while (bytewise.feed(std::string_view(body).substr(offset, 1), used) == Decoder::Result::NeedMore) offset += used;
    EXPECT_EQ(offset + used, wire->size());
    EXPECT_EQ(bytewise.take(), m);
}

// The value is eleven octets: year in two, month, day, hour, minute, second, tenths, then the
// sign, hours and minutes of the zone. 07 EB is 2027, 1E is 30 and 0F is 15. The local time minus
// the signed offset gives UTC: 09:30 - 01:00 and 03:00 + 05:30 are both 08:30.
TEST(IppMessage, DateTimeIsUtcAndItsZoneApplies) {
    const Value v = Value::date_time(1798965015);  // 2027-01-03 08:30:15 UTC
    EXPECT_EQ(v.text, bytes("\x07\xEB\x01\x03\x08\x1E\x0F\x00+\x00\x00"));
    EXPECT_EQ(v.unix_time(), 1798965015);
    Value zoned = v;
    zoned.text = bytes("\x07\xEB\x01\x03\x09\x1E\x0F\x00+\x01\x00");  // 09:30:15 at +01:00
    EXPECT_EQ(zoned.unix_time(), 1798965015);
    zoned.text = bytes("\x07\xEB\x01\x03\x03\x00\x0F\x00-\x05\x1E");  // 03:00:15 at -05:30
    EXPECT_EQ(zoned.unix_time(), 1798965015);
    zoned.text = bytes("\x07\xEB\x0D\x03\x09\x1E\x0F\x00+\x01\x00");  // month 13
    // A failed conversion is an empty optional and not 0, because 0 is itself a valid time, as the
    // check after this one shows.
    EXPECT_FALSE(zoned.unix_time().has_value());
    EXPECT_EQ(Value::date_time(0).unix_time(), 0);
}

// Two ways to treat a text that is too long: the builders shorten human-readable names and texts,
// while encode returns nothing for what may not be altered, such as a URI or an attribute name.
TEST(IppMessage, BuildersAndEncoderKeepToTheSyntaxLimits) {
    std::string long_name;
    for (int i = 0; i < 200; ++i) long_name += "\xC3\xA9";  // 400 octets of two-octet characters
    const Value name = Value::string(Tag::Name, long_name);
    // The limit of 255 is odd and each character takes two octets, so 127 characters fit, 254
    // octets; the 255th octet would be half a character.
    EXPECT_EQ(name.text.size(), 254u) << "cut before 255 at a character boundary";
    EXPECT_TRUE(is_valid_utf8(name.text));
    EXPECT_EQ(Value::with_language(Tag::TextWithLanguage, "en", std::string(2000, 'x')).text.size(), 1023u);

    Message m;
    // The builder keeps all 1024 octets, one more than a URI may have, and leaves the refusal to
    // encode. A shortened URI would point somewhere else.
    m.add_group(Tag::PrinterGroup).add("printer-uri-supported", Value::string(Tag::Uri, std::string(1024, 'u')));
    EXPECT_FALSE(encode(m).has_value()) << "an over-long URI is refused, not cut";
    // Each step overwrites the same slot, so the message has one fault at a time and the refusal
    // can only come from that one.
    m.groups[0].attributes[0] = Attribute("printer-uri-supported", std::vector<Value>{});
    EXPECT_FALSE(encode(m).has_value()) << "an attribute needs a value";
    m.groups[0].attributes[0] = Attribute(std::string(256, 'n'), Value::integer(1));
    EXPECT_FALSE(encode(m).has_value()) << "an over-long name";
    m.groups[0].attributes[0] = Attribute("x", Value::collection({Attribute("", Value::integer(1))}));
    EXPECT_FALSE(encode(m).has_value()) << "a member without a name";
}

// The first begCollection carries the name "c", so the loop for the inner levels starts at 1. Each
// inner level is a member name followed by a nameless begCollection, and all ends come last:
// nested(2) is begin, member, begin, end, end.
std::string nested(std::size_t depth) {
    std::string out = item(Tag::BeginCollection, "c", "");
    for (std::size_t i = 1; i < depth; ++i) out += item(Tag::MemberName, "", "m") + item(Tag::BeginCollection, "", "");
    for (std::size_t i = 0; i < depth; ++i) out += item(Tag::EndCollection, "", "");
    return out;
}

// The names are the numbers 0, 1, 2 and so on. They must be neither empty nor equal, so that each
// item is an attribute of its own and not a further value.
std::string many_attributes(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += item(Tag::Integer, std::to_string(i), bytes("\0\0\0\1"));
    return out;
}

// Each row breaks one rule and names both the decoder's error and the status that answers it.
// Malformed framing gives BadRequest, a single name, value or nesting past its limit
// RequestValueTooLong, and too much in total RequestEntityTooLarge.
TEST(IppMessage, MalformedAndHostileRequestsGetTheirStatus) {
    const std::string one = bytes("\0\0\0\1");
    // One named value and 1000 nameless ones make 1001 values of a single attribute.
    std::string many_values = item(Tag::Keyword, "k", "v");
    for (int i = 0; i < 1000; ++i) many_values += item(Tag::Keyword, "", "v");
    // Each attribute takes about 2059 octets, so 1 MiB is passed near the 510th, before the limit
    // on attributes is reached. More than 1000 values have been read by then, so this row also
    // requires that values are counted per attribute and not over the whole message.
    std::string big;  // 1000 attributes of two 1023-octet texts: past 1 MiB
    for (int i = 0; i < 1000; ++i) {
        big += item(Tag::Text, std::to_string(i), std::string(1023, 't')) + item(Tag::Text, "", std::string(1023, 't'));
    }
    struct Case {
        const char* what;
        std::string body;
        Error error;
        Status status;
    };
    // "cut inside a value" keeps 9 octets: 6 of tag, lengths and name, then 3 of the 5 in "hello".
    // The first "name of 256" has a long attribute name, the second a long value of the name
    // syntax, hence the different errors. An end tag inside an open collection is BadCollection
    // and not Truncated, since the input did arrive in full. The zero delimiter is built with a
    // count because a literal "\x00" would append nothing.
    const Case cases[] = {
        {"cut in the header", header().substr(0, 5), Error::Truncated, Status::BadRequest},
        {"no end-of-attributes", kPreamble, Error::Truncated, Status::BadRequest},
        {"cut inside a value", kPreamble + item(Tag::Text, "t", "hello").substr(0, 9), Error::Truncated,
         Status::BadRequest},
        {"delimiter 0x00", kPreamble + std::string(1, '\0') + kEnd, Error::ReservedDelimiter, Status::BadRequest},
        {"delimiter 0x0F", kPreamble + "\x0F" + kEnd, Error::ReservedDelimiter, Status::BadRequest},
        {"attribute before a group", header() + item(Tag::Integer, "i", one) + kEnd, Error::AttributeOutsideGroup,
         Status::BadRequest},
        {"additional value first in a group", kPreamble + "\x02" + item(Tag::Integer, "", one) + kEnd,
         Error::ValueWithoutAttribute, Status::BadRequest},
        {"name of 256", with_attributes(item(Tag::Integer, std::string(256, 'n'), one)), Error::NameTooLong,
         Status::RequestValueTooLong},
        {"text of 1024", with_attributes(item(Tag::Text, "t", std::string(1024, 'x'))), Error::ValueTooLong,
         Status::RequestValueTooLong},
        {"name of 256", with_attributes(item(Tag::Name, "job-name", std::string(256, 'x'))), Error::ValueTooLong,
         Status::RequestValueTooLong},
        {"keyword of 256", with_attributes(item(Tag::Keyword, "k", std::string(256, 'x'))), Error::ValueTooLong,
         Status::RequestValueTooLong},
        {"uri of 1024", with_attributes(item(Tag::Uri, "printer-uri", std::string(1024, 'x'))), Error::ValueTooLong,
         Status::RequestValueTooLong},
        {"charset of 64", with_attributes(item(Tag::Charset, "c", std::string(64, 'x'))), Error::ValueTooLong,
         Status::RequestValueTooLong},
        {"octetString of 1024", with_attributes(item(Tag::OctetString, "o", std::string(1024, 'x'))),
         Error::ValueTooLong, Status::RequestValueTooLong},
        {"textWithLanguage text of 1024",
         with_attributes(item(Tag::TextWithLanguage, "t", be16(2) + "en" + be16(1024) + std::string(1024, 'x'))),
         Error::ValueTooLong, Status::RequestValueTooLong},
        {"nameWithLanguage language of 64",
         with_attributes(item(Tag::NameWithLanguage, "n", be16(64) + std::string(64, 'l') + be16(1) + "x")),
         Error::ValueTooLong, Status::RequestValueTooLong},
        {"textWithLanguage lengths disagree",
         with_attributes(item(Tag::TextWithLanguage, "t", be16(2) + "en" + be16(9) + "abc")), Error::BadValueLength,
         Status::BadRequest},
        {"textWithLanguage language past the value", with_attributes(item(Tag::TextWithLanguage, "t", be16(40) + "en")),
         Error::BadValueLength, Status::BadRequest},
        {"integer of 3", with_attributes(item(Tag::Integer, "i", "abc")), Error::BadValueLength, Status::BadRequest},
        {"enum of 5", with_attributes(item(Tag::Enum, "e", "abcde")), Error::BadValueLength, Status::BadRequest},
        {"boolean of 2", with_attributes(item(Tag::Boolean, "b", "ab")), Error::BadValueLength, Status::BadRequest},
        {"dateTime of 10", with_attributes(item(Tag::DateTime, "d", std::string(10, '\1'))), Error::BadValueLength,
         Status::BadRequest},
        {"resolution of 8", with_attributes(item(Tag::Resolution, "r", std::string(8, '\1'))), Error::BadValueLength,
         Status::BadRequest},
        {"rangeOfInteger of 9", with_attributes(item(Tag::RangeOfInteger, "r", std::string(9, '\1'))),
         Error::BadValueLength, Status::BadRequest},
        {"boolean 2", with_attributes(item(Tag::Boolean, "b", "\x02")), Error::BadBoolean, Status::BadRequest},
        {"endCollection at the top", with_attributes(item(Tag::EndCollection, "", "")), Error::BadCollection,
         Status::BadRequest},
        {"memberAttrName at the top", with_attributes(item(Tag::MemberName, "", "m")), Error::BadCollection,
         Status::BadRequest},
        {"collection never closed", with_attributes(item(Tag::BeginCollection, "c", "")), Error::BadCollection,
         Status::BadRequest},
        {"group tag inside a collection", kPreamble + item(Tag::BeginCollection, "c", "") + "\x02" + kEnd,
         Error::BadCollection, Status::BadRequest},
        {"member value without a member name",
         with_attributes(item(Tag::BeginCollection, "c", "") + item(Tag::Integer, "", one) +
                         item(Tag::EndCollection, "", "")),
         Error::BadCollection, Status::BadRequest},
        {"member name without a value",
         with_attributes(item(Tag::BeginCollection, "c", "") + item(Tag::MemberName, "", "m") +
                         item(Tag::EndCollection, "", "")),
         Error::BadCollection, Status::BadRequest},
        {"empty member name",
         with_attributes(item(Tag::BeginCollection, "c", "") + item(Tag::MemberName, "", "") +
                         item(Tag::Integer, "", one) + item(Tag::EndCollection, "", "")),
         Error::BadCollection, Status::BadRequest},
        {"named attribute inside a collection",
         with_attributes(item(Tag::BeginCollection, "c", "") + item(Tag::Integer, "i", one) +
                         item(Tag::EndCollection, "", "")),
         Error::BadCollection, Status::BadRequest},
        {"begCollection with a value",
         with_attributes(item(Tag::BeginCollection, "c", "x") + item(Tag::EndCollection, "", "")), Error::BadCollection,
         Status::BadRequest},
        {"collections 9 deep", with_attributes(nested(9)), Error::CollectionTooDeep, Status::RequestValueTooLong},
        {"1001 attributes", with_attributes(many_attributes(1001)), Error::TooManyAttributes,
         Status::RequestEntityTooLarge},
        {"10000 attributes", with_attributes(many_attributes(10000)), Error::TooManyAttributes,
         Status::RequestEntityTooLarge},
        {"1001 values", with_attributes(many_values), Error::TooManyValues, Status::RequestEntityTooLarge},
        {"over 1 MiB", with_attributes(big), Error::AttributesTooLarge, Status::RequestEntityTooLarge},
    };
    for (const Case& c : cases) {
        const Decoded d = decode(c.body);
        EXPECT_EQ(d.error, c.error) << c.what << ": " << describe(d.error);
        EXPECT_EQ(status_for(d.error), c.status) << c.what;
    }
    // The limits are where they say, not one off.
    EXPECT_EQ(decode(with_attributes(nested(8))).error, Error::None);
    // 998 + 2 = 1000 attributes still pass, which fixes the limit from below; the rows above fix
    // it from the other side.
    EXPECT_EQ(decode(with_attributes(many_attributes(998))).error, Error::None) << "998 and the two preamble ones";
    EXPECT_EQ(decode(with_attributes(item(Tag::Text, "t", std::string(1023, 'x')))).error, Error::None);
    // An out-of-band tag needs no value, but octets that come with one do not make the request
    // fail.
    EXPECT_EQ(decode(with_attributes(item(Tag::Unsupported, "oob", "ignored"))).error, Error::None);
}

// A length is judged as soon as it has been read, so a sender cannot make the decoder wait for, or
// hold, a value that will be refused anyway.
TEST(IppMessage, LengthsAreRefusedBeforeTheirBytesArrive) {
    // Each announces more than its limit in its first few octets; nothing after them is sent.
    const std::pair<std::string, Error> cases[] = {
        {kPreamble + "\x41" + be16(1) + "t" + be16(60000), Error::ValueTooLong},
        {kPreamble + "\x41" + be16(40000), Error::NameTooLong},
        {kPreamble + "\x60" + be16(1) + "x" + be16(65535), Error::None},  // no syntax limit: waits
    };
    // Error::None stands for "still waiting" here: the decoder has no complaint but is not done
    // either, so the result expected is NeedMore.
    for (const auto& [start, error] : cases) {
        Decoder d;
        std::size_t used = 0;
        const Decoder::Result r = d.feed(start, used);
        EXPECT_EQ(r, error == Error::None ? Decoder::Result::NeedMore : Decoder::Result::Failed);
        EXPECT_EQ(d.error(), error);
    }
    // The byte limit counts what a length announces, before it is held.
    Limits small;
    // The input is 77 octets long, well below 200, but its last length announces 1000 more. Those
    // 1000 are within the 1023 allowed for a text, so only the total can be what refuses it.
    small.max_bytes = 200;
    Decoder d(small);
    std::size_t used = 0;
    EXPECT_EQ(d.feed(kPreamble + "\x41" + be16(1) + "t" + be16(1000), used), Decoder::Result::Failed);
    EXPECT_EQ(d.error(), Error::AttributesTooLarge);
    EXPECT_EQ(d.feed(kEnd, used), Decoder::Result::Failed) << "a failed decoder stays failed";
    // A failed decoder takes none of the new input, so a caller that advances by used stays where
    // it was.
    EXPECT_EQ(used, 0u);
}

TEST(IppMessage, RequestPreambleChecks) {
    // Builds a request that decodes without complaint, whatever its version, id or attributes, so
    // that check_request alone is tested. kPreamble is not used because charset and language are
    // themselves what the rows vary.
    const auto request = [](int major, int minor, int id, const std::string& attributes) {
        return decode(header(major, minor, 0x000B, id) + kGroup + attributes + kEnd).message;
    };
    const std::string charset = item(Tag::Charset, "attributes-charset", "utf-8");
    const std::string language = item(Tag::NaturalLanguage, "attributes-natural-language", "en-us");
    const std::string uri = item(Tag::Uri, "printer-uri", "ipp://127.0.0.1/ipp/print/p");
    struct Case {
        const char* what;
        Message request;
        Error error;
        Status status;
    };
    // "two charsets" sends the second one without a name, which makes it a second value of the
    // same attribute: that is BadCharsetAttribute, while "printer-uri twice" repeats the name and
    // is RepeatedAttribute. The two rows about groups call decode themselves because the helper
    // always opens an operation group.
    const Case cases[] = {
        {"1.0", request(1, 0, 1, charset + language + uri), Error::None, Status::Ok},
        {"2.2", request(2, 2, 1, charset + language + uri), Error::None, Status::Ok},
        {"upper-case charset", request(2, 0, 1, item(Tag::Charset, "attributes-charset", "UTF-8") + language),
         Error::None, Status::Ok},
        {"version 3.0", request(3, 0, 1, charset + language), Error::VersionNotSupported, Status::VersionNotSupported},
        {"version 0.9", request(0, 9, 1, charset + language), Error::VersionNotSupported, Status::VersionNotSupported},
        {"request-id 0", request(2, 0, 0, charset + language), Error::BadRequestId, Status::BadRequest},
        {"no groups", decode(header() + kEnd).message, Error::NoOperationGroup, Status::BadRequest},
        {"job group first", decode(header() + "\x02" + charset + language + kEnd).message, Error::NoOperationGroup,
         Status::BadRequest},
        {"no charset", request(2, 0, 1, language + uri), Error::BadCharsetAttribute, Status::BadRequest},
        {"charset second", request(2, 0, 1, language + charset), Error::BadCharsetAttribute, Status::BadRequest},
        {"charset as keyword", request(2, 0, 1, item(Tag::Keyword, "attributes-charset", "utf-8") + language),
         Error::BadCharsetAttribute, Status::BadRequest},
        {"two charsets", request(2, 0, 1, charset + item(Tag::Charset, "", "utf-8") + language),
         Error::BadCharsetAttribute, Status::BadRequest},
        {"latin-1", request(2, 0, 1, item(Tag::Charset, "attributes-charset", "iso-8859-1") + language),
         Error::CharsetNotSupported, Status::CharsetNotSupported},
        {"no language", request(2, 0, 1, charset + uri), Error::BadLanguageAttribute, Status::BadRequest},
        {"language not a tag",
         request(2, 0, 1, charset + item(Tag::NaturalLanguage, "attributes-natural-language", "en_US")),
         Error::BadLanguageAttribute, Status::BadRequest},
        {"language ends in a hyphen",
         request(2, 0, 1, charset + item(Tag::NaturalLanguage, "attributes-natural-language", "en-")),
         Error::BadLanguageAttribute, Status::BadRequest},
        {"printer-uri twice", request(2, 0, 1, charset + language + uri + uri), Error::RepeatedAttribute,
         Status::BadRequest},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_request(c.request), c.error) << c.what << ": " << describe(check_request(c.request));
        // The status is looked up from the expected error, so this column is tested even when
        // check_request returns something else.
        EXPECT_EQ(status_for(c.error), c.status) << c.what;
    }
}

// Fixes the order in which request_error reports. An incomplete header comes first, then an
// unserved version, then what decoding found, and last the checks on the preamble. A client of an
// unknown version thus learns about the version, and not about syntax that may be valid there.
TEST(IppMessage, AnUnservedVersionIsAnsweredFirst) {
    const std::string junk = std::string(1, '\x0F') + kEnd;  // a reserved delimiter
    struct Case {
        const char* what;
        std::string body;
        Error error;
    };
    // Seven of the eight header octets already contain the version 3.0, yet the answer is
    // Truncated: the request-id is not complete.
    const Case cases[] = {
        {"3.0 and malformed", header(3, 0) + kGroup + junk, Error::VersionNotSupported},
        {"3.0 and cut short", header(3, 0) + kGroup + "\x41\x00", Error::VersionNotSupported},
        {"header cut short", header(3, 0).substr(0, 7), Error::Truncated},
        {"2.0 and malformed", header(2, 0) + kGroup + junk, Error::ReservedDelimiter},
        {"2.0 without a charset", header(2, 0) + kGroup + kEnd, Error::BadCharsetAttribute},
        {"2.0 and sound", kGetPrinterAttributes, Error::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(request_error(decode(c.body)), c.error) << c.what;
        Decoder d;
        std::size_t used = 0;
        // finish() tells the decoder that no more input will come. It is called only after
        // NeedMore, since a decoder that is Done or Failed already has its result.
        if (d.feed(c.body, used) == Decoder::Result::NeedMore) d.finish();
        EXPECT_EQ(request_error(d), c.error) << c.what << " in pieces";
    }
    // What a refused request's answer needs is there after the failure.
    Decoder d;
    std::size_t used = 0;
    // The reserved delimiter is the ninth octet, directly after the header, so the decoder fails
    // with the header already read. Operation and request-id must still be readable then, because
    // the error response has to repeat the id.
    EXPECT_EQ(d.feed(header(2, 0, 0x0002, 0x1234) + junk, used), Decoder::Result::Failed);
    EXPECT_EQ(d.message().request_id, 0x1234);
    EXPECT_EQ(d.message().code, 0x0002);
    Decoder unread;
    // check_request refuses a request-id of 0, so this 0 cannot be mistaken for the id of an
    // acceptable request.
    EXPECT_EQ(unread.message().request_id, 0) << "no request-id before the header";
}

// The response takes version and request-id from the request, 1.1 and 42, and is then encoded and
// decoded again to see what a client would read.
TEST(IppMessage, ResponsesAnswerInTheRequestsVersion) {
    Message request = decode(kPrintJob).message;
    const Message r = make_response(request, Status::DocumentFormatNotSupported, "de", "PDF is not printed here");
    EXPECT_EQ(r.major, 1);
    EXPECT_EQ(r.minor, 1);
    EXPECT_EQ(r.request_id, 42);
    const std::optional<std::string> wire = encode(r);
    ASSERT_TRUE(wire);
    // Two octets of version, then the status 0x040A in the place where the request had its
    // operation.
    EXPECT_EQ(wire->substr(0, 4), bytes("\x01\x01\x04\x0A"));
    const Decoded back = decode(*wire);
    ASSERT_EQ(back.error, Error::None);
    EXPECT_EQ(back.message.find(Tag::OperationGroup, "status-message")->values[0].text, "PDF is not printed here");
    // Read by position on purpose: the language must come second, directly after the charset, the
    // same order that check_request demands of requests.
    EXPECT_EQ(back.message.groups[0].attributes[1].values[0].text, "de");
    EXPECT_EQ(std::string(status_name(static_cast<Status>(back.message.code))),
              "client-error-document-format-not-supported");
    // The minor version is not simply copied: 2.1 is answered as 2.0, while 1.0 stays 1.0. A major
    // version that is not served, such as 9, falls back to 1.1.
    EXPECT_EQ(answer_version(2, 1), (std::pair<std::uint8_t, std::uint8_t>{2, 0}));
    EXPECT_EQ(answer_version(1, 0), (std::pair<std::uint8_t, std::uint8_t>{1, 0}));
    EXPECT_EQ(answer_version(9, 0), (std::pair<std::uint8_t, std::uint8_t>{1, 1}));
    EXPECT_EQ(std::string(operation_name(0x000B)), "Get-Printer-Attributes");
}

}  // namespace
}  // namespace sg::ipp
