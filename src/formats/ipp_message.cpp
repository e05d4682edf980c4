/*
 * Decodes, checks, builds and encodes IPP messages. Bytes go into Decoder::feed in pieces of
 * whatever size; measure finds the length of the next item, apply acts on it once it is whole, and
 * add_value hangs a value on the last attribute or on the innermost open collection. The decoder
 * ends as Done or Failed and stays so. request_error then tells whether the result is a usable
 * request, make_response starts the answer, and encode writes a message out. Both directions share
 * the length limits of max_value_length, and decode wraps the decoder for input that is already
 * complete.
 */
#include "formats/ipp_message.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "common/text.h"

namespace sg::ipp {

namespace {

constexpr std::size_t kHeaderBytes = 8;  // version, operation or status, request-id
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxLanguage = 63;

// The caller has to make sure that two octets are there; be32 needs four in the same way.
std::uint16_t be16(const unsigned char* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::int32_t be32(const unsigned char* p) {
    // Widened to unsigned before the shift, since an octet of 0x80 or more would otherwise be
    // shifted into the sign bit of an int.
    return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                     (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
}

// Keeps the low 16 bits only, so lengths have to be checked against their limits before they get
// here.
void put16(std::string& out, std::size_t v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string& out, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((u >> shift) & 0xFF));
}

// The octets a value of a fixed-size syntax has, 0 for the others.
std::size_t fixed_length(Tag tag) {
    // A nonzero result is the exact length measure demands. That is why add_value can read these
    // values without looking at the length again.
    switch (tag) {
        case Tag::Integer:
        case Tag::Enum: return 4;
        case Tag::Boolean: return 1;
        case Tag::DateTime: return 11;
        case Tag::Resolution: return 9;
        case Tag::RangeOfInteger: return 8;
        default: return 0;
    }
}

// The text part's limit of a ...WithLanguage value.
std::size_t with_language_text_limit(Tag tag) {
    return tag == Tag::NameWithLanguage ? kMaxName : 1023;
}

// The longest prefix of at most `limit` octets that does not split a UTF-8 sequence.
std::string_view cut_utf8(std::string_view v, std::size_t limit) {
    if (v.size() <= limit) return v;
    // Steps back while the first octet left out is a continuation octet, so the cut falls in front
    // of a whole character.
    std::size_t k = limit;
    while (k > 0 && (static_cast<unsigned char>(v[k]) & 0xC0) == 0x80) --k;
    return v.substr(0, k);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, which puts the leap day at the end of the year. 1970-01-01 becomes
    // January of year 1969: era 4, year 369 of it, day 306, together day 719468, and the constant
    // below brings that to 0.
    y -= m <= 2;
    // The 399 makes the division round down for negative years too, so that yoe stays within 0 to
    // 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // (153 * month + 2) / 5 is the number of days before a month counted from March as 0: 31 for
    // April, 61 for May, 306 for January.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, on the same March-based years in eras of 400 years or 146097
// days. Day 0 becomes 719468: era 4, day 135080 of it, year 369, day 306, and so 1970-01-01.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far, so that the division by 365 gives whole years:
    // (135080 - 92 + 3 - 0) / 365 is 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next calendar year, as the count starts in March.
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// A language tag as attributes-natural-language carries it: letters, digits and hyphens,
// starting with a letter, no empty subtag.
bool is_language_tag(std::string_view v) {
    // The test for an empty string has to come first, since v[0] and v.back() are read below.
    if (v.empty() || v.size() > kMaxLanguage) return false;
    if (!((v[0] >= 'a' && v[0] <= 'z') || (v[0] >= 'A' && v[0] <= 'Z'))) return false;
    char previous = 0;
    for (const char c : v) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-') return false;
        if (c == '-' && previous == '-') return false;
        previous = c;
    }
    return v.back() != '-';
}

// Declared ahead because the two encoders call each other: a collection's value holds attributes,
// and these hold values.
bool encode_value(std::string& out, std::string_view name, const Value& v);

// Layout of an item: tag, name length, name, value length, value. Both lengths take two octets.
void put_item(std::string& out, Tag tag, std::string_view name, std::string_view value) {
    out.push_back(static_cast<char>(tag));
    put16(out, name.size());
    out.append(name);
    put16(out, value.size());
    out.append(value);
}

// Writes one item per value. At group level the first carries the name and the others an empty
// one; in a collection the name goes ahead as the value of a MemberName item and the values are
// nameless. An empty name is refused because a reader would take the item for a further value of
// the attribute before it.
bool encode_values(std::string& out, const Attribute& attribute, bool member) {
    if (attribute.name.empty() || attribute.name.size() > kMaxName || attribute.values.empty()) return false;
    if (member) put_item(out, Tag::MemberName, {}, attribute.name);
    for (std::size_t i = 0; i < attribute.values.size(); ++i) {
        const std::string_view name = (member || i > 0) ? std::string_view{} : std::string_view{attribute.name};
        if (!encode_value(out, name, attribute.values[i])) return false;
    }
    return true;
}

// On false, `out` may already hold part of a collection, so the caller has to drop the whole
// buffer, as encode does.
bool encode_value(std::string& out, std::string_view name, const Value& v) {
    const auto code = static_cast<std::uint8_t>(v.tag);
    // Codes below 0x10 are delimiters, not values. MemberName and EndCollection are written by the
    // encoders themselves around a collection's members, so a Value carrying one would break the
    // nesting.
    if (code < 0x10 || v.tag == Tag::MemberName || v.tag == Tag::EndCollection) return false;
    std::string bytes;
    switch (v.tag) {
        case Tag::Integer:
        case Tag::Enum: put32(bytes, v.a); break;
        case Tag::Boolean: bytes.push_back(v.a != 0 ? 1 : 0); break;
        case Tag::Resolution:
            put32(bytes, v.a);
            put32(bytes, v.b);
            bytes.push_back(static_cast<char>(v.units));
            break;
        case Tag::RangeOfInteger:
            put32(bytes, v.a);
            put32(bytes, v.b);
            break;
        case Tag::DateTime:
            // A date is kept as its 11 octets in wire form, as date_time builds them, and not
            // converted here.
            if (v.text.size() != 11) return false;
            bytes = v.text;
            break;
        case Tag::TextWithLanguage:
        case Tag::NameWithLanguage:
            if (v.language.size() > kMaxLanguage || v.text.size() > with_language_text_limit(v.tag)) return false;
            put16(bytes, v.language.size());
            bytes.append(v.language);
            put16(bytes, v.text.size());
            bytes.append(v.text);
            break;
        // Goes straight into `out` and returns early: an opening item with the name and no value,
        // the members, then a nameless closing item. Nested collections recurse through
        // encode_values.
        case Tag::BeginCollection:
            put_item(out, Tag::BeginCollection, name, {});
            for (const Attribute& m : v.members) {
                if (!encode_values(out, m, true)) return false;
            }
            put_item(out, Tag::EndCollection, {}, {});
            return true;
        default:
            // An out-of-band value stands for itself, so it goes out empty even if text is set.
            if (!is_out_of_band(v.tag)) bytes = v.text;
            break;
    }
    // Also keeps every length within what put16 can write, since no limit is above 0xFFFF.
    if (bytes.size() > max_value_length(v.tag)) return false;
    put_item(out, v.tag, name, bytes);
    return true;
}

}  // namespace

bool is_group_tag(Tag tag) {
    const auto code = static_cast<std::uint8_t>(tag);
    // End lies within this range of codes but closes the message instead of opening a group.
    return code >= 0x01 && code <= 0x0A && tag != Tag::End;
}

bool is_out_of_band(Tag tag) {
    const auto code = static_cast<std::uint8_t>(tag);
    return code >= 0x10 && code <= 0x1F;
}

// The limit for both directions: measure refuses longer values on the way in and encode_value on
// the way out.
std::size_t max_value_length(Tag tag) {
    if (is_out_of_band(tag)) return 0;
    switch (tag) {
        case Tag::Integer:
        case Tag::Enum:
        case Tag::Boolean:
        case Tag::DateTime:
        case Tag::Resolution:
        case Tag::RangeOfInteger: return fixed_length(tag);
        case Tag::BeginCollection:
        case Tag::EndCollection: return 0;
        case Tag::OctetString:
        case Tag::Text:
        case Tag::Uri: return 1023;
        case Tag::Name:
        case Tag::Keyword:
        case Tag::MimeMediaType:
        case Tag::MemberName: return kMaxName;
        case Tag::UriScheme:
        case Tag::Charset:
        case Tag::NaturalLanguage: return kMaxLanguage;
        // The 4 is the two length fields of two octets inside the value: 4 + 63 + 1023 = 1090 here
        // and 4 + 63 + 255 = 322 for a name.
        case Tag::TextWithLanguage: return 4 + kMaxLanguage + 1023;
        case Tag::NameWithLanguage: return 4 + kMaxLanguage + kMaxName;
        // A syntax not listed is held only to what its two-octet length field can say.
        default: return 0xFFFF;
    }
}

// ---- values ----

Value Value::integer(std::int32_t v) {
    Value out;
    out.tag = Tag::Integer;
    out.a = v;
    return out;
}

Value Value::enumeration(std::int32_t v) {
    Value out = integer(v);
    out.tag = Tag::Enum;
    return out;
}

Value Value::boolean(bool v) {
    Value out;
    out.tag = Tag::Boolean;
    out.a = v ? 1 : 0;
    return out;
}

Value Value::string(Tag tag, std::string_view v) {
    Value out;
    out.tag = tag;
    // Text and names are for people and may be shortened. A keyword or URI cut short would mean
    // something else, so it is kept whole, and encode refuses the message if it is too long.
    out.text = (tag == Tag::Text || tag == Tag::Name) ? cut_utf8(v, max_value_length(tag)) : v;
    return out;
}

// Cuts the text but not the language: encode_value refuses one of more than 63 octets.
Value Value::with_language(Tag tag, std::string_view language, std::string_view v) {
    Value out;
    out.tag = tag;
    out.language = language;
    out.text = cut_utf8(v, with_language_text_limit(tag));
    return out;
}

std::vector<Value> Value::strings(Tag tag, std::initializer_list<std::string_view> vs) {
    std::vector<Value> out;
    out.reserve(vs.size());
    for (const std::string_view v : vs) out.push_back(string(tag, v));
    return out;
}

std::vector<Value> Value::enumerations(std::initializer_list<std::int32_t> vs) {
    std::vector<Value> out;
    out.reserve(vs.size());
    for (const std::int32_t v : vs) out.push_back(enumeration(v));
    return out;
}

Value Value::octets(std::string_view v) {
    Value out;
    out.tag = Tag::OctetString;
    out.text = v;
    return out;
}

Value Value::resolution(std::int32_t x, std::int32_t y, ResolutionUnits units) {
    Value out;
    out.tag = Tag::Resolution;
    out.a = x;
    out.b = y;
    out.units = static_cast<std::int8_t>(units);
    return out;
}

Value Value::range(std::int32_t lower, std::int32_t upper) {
    Value out;
    out.tag = Tag::RangeOfInteger;
    out.a = lower;
    out.b = upper;
    return out;
}

// The one value marks the whole collection: the closing item is not kept in the tree, as
// encode_value adds it and add_value consumes it.
Value Value::collection(std::vector<Attribute> members) {
    Value out;
    out.tag = Tag::BeginCollection;
    out.members = std::move(members);
    return out;
}

Value Value::out_of_band(Tag tag) {
    Value out;
    out.tag = tag;
    return out;
}

// Writes the 11 octets in UTC: year in two, month, day, hour, minute, second, tenths, sign and
// offset. 0 gives 07 B2 01 01 00 00 00 00 '+' 00 00.
Value Value::date_time(std::int64_t unix_seconds) {
    std::int64_t days = unix_seconds / 86400;
    std::int64_t rest = unix_seconds % 86400;
    // C++ division rounds towards zero, so times before 1970 need a step down: -1 gives day 0 and
    // rest -1, corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    // The year has two octets on the wire; a year outside them is pinned to the nearest end while
    // month, day and time stay.
    year = std::clamp<std::int64_t>(year, 0, 0xFFFF);
    Value out;
    out.tag = Tag::DateTime;
    put16(out.text, static_cast<std::size_t>(year));
    out.text.push_back(static_cast<char>(month));
    out.text.push_back(static_cast<char>(day));
    out.text.push_back(static_cast<char>(rest / 3600));
    out.text.push_back(static_cast<char>(rest / 60 % 60));
    out.text.push_back(static_cast<char>(rest % 60));
    out.text.push_back(0);  // deci-seconds
    out.text.push_back('+');
    out.text.push_back(0);
    out.text.push_back(0);
    return out;
}

// Works on octets that may come from a peer, so every field is checked before it enters the sum.
// The tenths must be in range but are then dropped.
std::optional<std::int64_t> Value::unix_time() const {
    if (tag != Tag::DateTime || text.size() != 11) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned month = p[2], day = p[3], hour = p[4], minute = p[5], second = p[6], deci = p[7];
    const char direction = static_cast<char>(p[8]);
    const unsigned zone_hours = p[9], zone_minutes = p[10];
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || deci > 9 ||
        (direction != '+' && direction != '-') || zone_hours > 14 || zone_minutes > 59) {
        return std::nullopt;
    }
    const std::int64_t local = days_from_civil(be16(p), month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // The fields are local time, so the offset from UTC is subtracted: 12:00 at +02:00 is 10:00
    // UTC.
    const std::int64_t offset = std::int64_t{zone_hours * 3600 + zone_minutes * 60} * (direction == '+' ? 1 : -1);
    return local - offset;
}

// Written out: a defaulted comparison of these mutually recursive types trips some compilers.
bool Value::operator==(const Value& other) const {
    return tag == other.tag && a == other.a && b == other.b && units == other.units && text == other.text &&
           language == other.language && members == other.members;
}

// Order counts, here and in Group and Message: the same values or attributes in another order
// compare as different.
bool Attribute::operator==(const Attribute& other) const {
    return name == other.name && values == other.values;
}

bool Group::operator==(const Group& other) const {
    return tag == other.tag && attributes == other.attributes;
}

bool Message::operator==(const Message& other) const {
    return major == other.major && minor == other.minor && code == other.code && request_id == other.request_id &&
           groups == other.groups;
}

// Null for an index past the last value, for a value without members and for a name not found. The
// match is case-sensitive and the first one wins.
const Attribute* Attribute::member(std::string_view member_name, std::size_t value_index) const {
    if (value_index >= values.size()) return nullptr;
    for (const Attribute& m : values[value_index].members) {
        if (m.name == member_name) return &m;
    }
    return nullptr;
}

// Returns the first attribute of that exact name. The pointer leads into the attributes vector, so
// a later add may leave it dangling.
const Attribute* Group::find(std::string_view name) const {
    for (const Attribute& a : attributes) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

// Appends without looking for an attribute of the same name; check_request refuses such repeats.
// Use the returned reference before the next add, which may move the attributes.
Attribute& Group::add(std::string_view name, Value value) {
    return attributes.emplace_back(name, std::move(value));
}

Attribute& Group::add(std::string_view name, std::vector<Value> values) {
    return attributes.emplace_back(name, std::move(values));
}

// Only the first group with that tag. An answer may hold several, such as one job group per job,
// and to see them all a caller has to walk `groups`.
const Group* Message::group(Tag tag) const {
    for (const Group& g : groups) {
        if (g.tag == tag) return &g;
    }
    return nullptr;
}

// The reference holds until the next add_group, which may move the groups.
Group& Message::add_group(Tag tag) {
    Group& g = groups.emplace_back();
    g.tag = tag;
    return g;
}

// Looks in the first group with that tag and not in later ones; null if either the group or the
// attribute is absent.
const Attribute* Message::find(Tag group_tag, std::string_view name) const {
    const Group* g = group(group_tag);
    return g ? g->find(name) : nullptr;
}

// ---- names ----

const char* status_name(Status status) {
    // No default case, so that a compiler which warns about unhandled enumerators points at a
    // newly added status. A code outside the list falls through to "unknown".
    switch (status) {
        case Status::Ok: return "successful-ok";
        case Status::OkIgnoredOrSubstituted: return "successful-ok-ignored-or-substituted-attributes";
        case Status::OkConflicting: return "successful-ok-conflicting-attributes";
        case Status::BadRequest: return "client-error-bad-request";
        case Status::Forbidden: return "client-error-forbidden";
        case Status::NotAuthenticated: return "client-error-not-authenticated";
        case Status::NotAuthorized: return "client-error-not-authorized";
        case Status::NotPossible: return "client-error-not-possible";
        case Status::Timeout: return "client-error-timeout";
        case Status::NotFound: return "client-error-not-found";
        case Status::Gone: return "client-error-gone";
        case Status::RequestEntityTooLarge: return "client-error-request-entity-too-large";
        case Status::RequestValueTooLong: return "client-error-request-value-too-long";
        case Status::DocumentFormatNotSupported: return "client-error-document-format-not-supported";
        case Status::AttributesOrValuesNotSupported: return "client-error-attributes-or-values-not-supported";
        case Status::UriSchemeNotSupported: return "client-error-uri-scheme-not-supported";
        case Status::CharsetNotSupported: return "client-error-charset-not-supported";
        case Status::ConflictingAttributes: return "client-error-conflicting-attributes";
        case Status::CompressionNotSupported: return "client-error-compression-not-supported";
        case Status::CompressionError: return "client-error-compression-error";
        case Status::DocumentFormatError: return "client-error-document-format-error";
        case Status::DocumentAccessError: return "client-error-document-access-error";
        case Status::InternalError: return "server-error-internal-error";
        case Status::OperationNotSupported: return "server-error-operation-not-supported";
        case Status::ServiceUnavailable: return "server-error-service-unavailable";
        case Status::VersionNotSupported: return "server-error-version-not-supported";
        case Status::DeviceError: return "server-error-device-error";
        case Status::TemporaryError: return "server-error-temporary-error";
        case Status::NotAcceptingJobs: return "server-error-not-accepting-jobs";
        case Status::Busy: return "server-error-busy";
        case Status::JobCanceled: return "server-error-job-canceled";
        case Status::MultipleDocumentJobsNotSupported: return "server-error-multiple-document-jobs-not-supported";
    }
    return "unknown";
}

// Takes the raw code, because a request may carry any 16-bit number; those without a case come out
// as "unknown".
const char* operation_name(std::uint16_t op) {
    switch (static_cast<Op>(op)) {
        case Op::PrintJob: return "Print-Job";
        case Op::PrintUri: return "Print-URI";
        case Op::ValidateJob: return "Validate-Job";
        case Op::CreateJob: return "Create-Job";
        case Op::SendDocument: return "Send-Document";
        case Op::SendUri: return "Send-URI";
        case Op::CancelJob: return "Cancel-Job";
        case Op::GetJobAttributes: return "Get-Job-Attributes";
        case Op::GetJobs: return "Get-Jobs";
        case Op::GetPrinterAttributes: return "Get-Printer-Attributes";
        case Op::HoldJob: return "Hold-Job";
        case Op::ReleaseJob: return "Release-Job";
        case Op::RestartJob: return "Restart-Job";
        case Op::PausePrinter: return "Pause-Printer";
        case Op::ResumePrinter: return "Resume-Printer";
        case Op::PurgeJobs: return "Purge-Jobs";
        case Op::SetPrinterAttributes: return "Set-Printer-Attributes";
        case Op::SetJobAttributes: return "Set-Job-Attributes";
        case Op::GetPrinterSupportedValues: return "Get-Printer-Supported-Values";
        case Op::CreatePrinterSubscriptions: return "Create-Printer-Subscriptions";
        case Op::CreateJobSubscriptions: return "Create-Job-Subscriptions";
        case Op::GetSubscriptionAttributes: return "Get-Subscription-Attributes";
        case Op::GetSubscriptions: return "Get-Subscriptions";
        case Op::RenewSubscription: return "Renew-Subscription";
        case Op::CancelSubscription: return "Cancel-Subscription";
        case Op::GetNotifications: return "Get-Notifications";
        case Op::EnablePrinter: return "Enable-Printer";
        case Op::DisablePrinter: return "Disable-Printer";
        case Op::HoldNewJobs: return "Hold-New-Jobs";
        case Op::ReleaseHeldNewJobs: return "Release-Held-New-Jobs";
        case Op::CancelCurrentJob: return "Cancel-Current-Job";
        case Op::CancelDocument: return "Cancel-Document";
        case Op::GetDocumentAttributes: return "Get-Document-Attributes";
        case Op::GetDocuments: return "Get-Documents";
        case Op::CancelJobs: return "Cancel-Jobs";
        case Op::CancelMyJobs: return "Cancel-My-Jobs";
        case Op::CloseJob: return "Close-Job";
        case Op::IdentifyPrinter: return "Identify-Printer";
        case Op::ValidateDocument: return "Validate-Document";
    }
    return "unknown";
}

// Limits and unsupported features have a status of their own; every other error means a malformed
// request and ends in the default as BadRequest.
Status status_for(Error error) {
    switch (error) {
        case Error::None: return Status::Ok;
        case Error::ValueTooLong:
        case Error::NameTooLong:
        case Error::CollectionTooDeep: return Status::RequestValueTooLong;
        case Error::TooManyAttributes:
        case Error::TooManyValues:
        case Error::AttributesTooLarge: return Status::RequestEntityTooLarge;
        case Error::VersionNotSupported: return Status::VersionNotSupported;
        case Error::CharsetNotSupported: return Status::CharsetNotSupported;
        default: return Status::BadRequest;
    }
}

const char* describe(Error error) {
    switch (error) {
        case Error::None: return "no error";
        case Error::Truncated: return "the request ends before its end-of-attributes tag";
        case Error::ReservedDelimiter: return "a reserved delimiter tag";
        case Error::AttributeOutsideGroup: return "an attribute before the first group tag";
        case Error::ValueWithoutAttribute: return "an additional value with no attribute before it";
        case Error::NameTooLong: return "an attribute name longer than 255 octets";
        case Error::ValueTooLong: return "a value longer than its syntax allows";
        case Error::BadValueLength: return "a value of the wrong length for its syntax";
        case Error::BadBoolean: return "a boolean value other than 0 or 1";
        case Error::BadCollection: return "a malformed collection";
        case Error::CollectionTooDeep: return "collections nested too deep";
        case Error::TooManyAttributes: return "too many attributes";
        case Error::TooManyValues: return "too many values";
        case Error::AttributesTooLarge: return "the attributes are too large";
        case Error::VersionNotSupported: return "this IPP version is not supported";
        case Error::BadRequestId: return "the request-id is not positive";
        case Error::NoOperationGroup: return "the request does not start with its operation attributes";
        case Error::BadCharsetAttribute: return "attributes-charset is missing or not the first operation attribute";
        case Error::CharsetNotSupported: return "the charset is not supported";
        case Error::BadLanguageAttribute:
            return "attributes-natural-language is missing, malformed or not the second operation attribute";
        case Error::RepeatedAttribute: return "an attribute appears twice in a group";
    }
    return "unknown error";
}

// ---- decoding ----

Decoder::Decoder(Limits limits) : limits_(limits) {
    // Zeroed so that a message whose header has not been read shows no version or request-id that
    // nobody sent.
    message_.major = 0;
    message_.minor = 0;
    message_.request_id = 0;
}

// Final: feed and finish return Failed from here on. The buffer is released, but message_ keeps
// what was read, so that an answer can still use the version and the request-id.
Decoder::Result Decoder::fail(Error e) {
    error_ = e;
    state_ = Result::Failed;
    pending_.clear();
    pending_.shrink_to_fit();
    return state_;
}

// How many octets the item starting at p needs, as far as its first n octets tell; the item
// is complete when need <= n. Each length is checked as soon as it is seen.
Error Decoder::measure(const unsigned char* p, std::size_t n, std::size_t& need) const {
    // The header has no tag or length of its own; apply sets the flag once it has read these 8
    // octets.
    if (!header_done_) {
        need = kHeaderBytes;
        return Error::None;
    }
    // need grows as more of the item is seen. For "sides" with the value "one-sided" it is 1, then
    // 3, then 3 + 5 + 2 = 10, and at last 10 + 9 = 19.
    need = 1;
    if (n < 1 || p[0] < 0x10) return Error::None;  // a delimiter is one octet
    const auto tag = static_cast<Tag>(p[0]);
    need = 3;
    if (n < need) return Error::None;
    const std::size_t name_length = be16(p + 1);
    if (name_length > kMaxName) return Error::NameTooLong;
    // Reaches up to the end of the value's length field, which has to be seen before the value
    // itself can be measured.
    need = 3 + name_length + 2;
    if (n < need) return Error::None;
    const std::size_t value_length = be16(p + 3 + name_length);
    if (tag == Tag::BeginCollection || tag == Tag::EndCollection) {
        // A collection's content comes as separate items between the two tags, so neither tag has
        // a value of its own.
        if (value_length != 0) return Error::BadCollection;
    } else if (const std::size_t fixed = fixed_length(tag); fixed != 0) {
        if (value_length != fixed) return Error::BadValueLength;
    } else if (is_out_of_band(tag)) {
        // The value of an out-of-band tag is ignored; a short one is tolerated.
        if (value_length > 1023) return Error::ValueTooLong;
    } else if (value_length > max_value_length(tag)) {
        return Error::ValueTooLong;
    }
    need = 3 + name_length + 2 + value_length;
    return Error::None;
}

// Expects a whole item that measure has passed, with n its exact length; the reads here do not
// check bounds again.
Error Decoder::apply(const unsigned char* p, std::size_t n) {
    if (!header_done_) {
        message_.major = p[0];
        message_.minor = p[1];
        message_.code = be16(p + 2);
        message_.request_id = be32(p + 4);
        header_done_ = true;
        return Error::None;
    }
    if (p[0] < 0x10) {
        const auto tag = static_cast<Tag>(p[0]);
        // Refuses 0x00 and 0x0B to 0x0F, the codes below 0x10 that neither open a group nor end
        // the message.
        if (tag != Tag::End && !is_group_tag(tag)) return Error::ReservedDelimiter;
        // A collection has to be closed within its group, so a message that reaches Done has none
        // left open.
        if (!open_.empty()) return Error::BadCollection;
        if (tag == Tag::End) {
            // feed looks at the state after every apply and stops here, which leaves the document
            // data behind the tag unread.
            state_ = Result::Done;
        } else {
            message_.add_group(tag);
        }
        return Error::None;
    }
    const auto tag = static_cast<Tag>(p[0]);
    const std::size_t name_length = be16(p + 1);
    const std::string_view name(reinterpret_cast<const char*>(p + 3), name_length);
    const unsigned char* value = p + 3 + name_length + 2;
    const std::size_t value_length = n - (3 + name_length + 2);
    return add_value(tag, name, value, value_length);
}

// Finds the attribute the item belongs to first, then decodes the value and appends it. Member
// names and closing tags only change the structure and return early.
Error Decoder::add_value(Tag tag, std::string_view name, const unsigned char* v, std::size_t len) {
    if (message_.groups.empty()) return Error::AttributeOutsideGroup;
    const std::string_view raw(reinterpret_cast<const char*>(v), len);
    Attribute* target = nullptr;
    if (!open_.empty()) {
        // Inside a collection every item is nameless: member names come as values.
        if (!name.empty()) return Error::BadCollection;
        Value& collection = *open_.back();
        if (tag == Tag::MemberName) {
            if (raw.empty()) return Error::BadCollection;
            // A member name directly after another would leave the first one without a value; the
            // closing tag below makes the same check.
            if (!collection.members.empty() && collection.members.back().values.empty()) return Error::BadCollection;
            // Members count towards the same total as ordinary attributes, so nesting does not get
            // round the limit.
            if (++attributes_ > limits_.max_attributes) return Error::TooManyAttributes;
            collection.members.emplace_back().name = raw;
            return Error::None;
        }
        if (tag == Tag::EndCollection) {
            if (!collection.members.empty() && collection.members.back().values.empty()) return Error::BadCollection;
            open_.pop_back();
            return Error::None;
        }
        // A value inside a collection before its first member name has nothing to belong to.
        if (collection.members.empty()) return Error::BadCollection;
        target = &collection.members.back();
    } else {
        if (tag == Tag::MemberName || tag == Tag::EndCollection) return Error::BadCollection;
        Group& group = message_.groups.back();
        // A name starts a new attribute, and a nameless item adds to the last one: "sides" with a,
        // then an empty name with b, is one attribute with two values. A group tag starts an empty
        // group, so a value cannot carry on an attribute of the group before.
        if (!name.empty()) {
            if (++attributes_ > limits_.max_attributes) return Error::TooManyAttributes;
            group.attributes.emplace_back().name = name;
        } else if (group.attributes.empty()) {
            return Error::ValueWithoutAttribute;
        }
        target = &group.attributes.back();
    }
    // Two limits, one per attribute and one over the whole message, tested before the value is
    // built.
    if (target->values.size() >= limits_.max_values_per_attribute || ++values_ > limits_.max_values) {
        return Error::TooManyValues;
    }

    Value value;
    value.tag = tag;
    // For the fixed-size syntaxes measure has already compared the length, so v holds the octets
    // read here.
    switch (tag) {
        case Tag::Integer:
        case Tag::Enum: value.a = be32(v); break;
        case Tag::Boolean:
            if (v[0] > 1) return Error::BadBoolean;
            value.a = v[0];
            break;
        case Tag::Resolution:
            value.a = be32(v);
            value.b = be32(v + 4);
            value.units = static_cast<std::int8_t>(v[8]);
            break;
        case Tag::RangeOfInteger:
            value.a = be32(v);
            value.b = be32(v + 4);
            break;
        case Tag::TextWithLanguage:
        case Tag::NameWithLanguage: {
            // The value holds a length, the language, a second length and the text, and must be
            // filled exactly. "en" with "Tray" takes 2 + 2 + 2 + 4 = 10 octets. Each length is
            // compared with len before anything behind it is read.
            if (len < 4) return Error::BadValueLength;
            const std::size_t language_length = be16(v);
            if (2 + language_length + 2 > len) return Error::BadValueLength;
            const std::size_t text_length = be16(v + 2 + language_length);
            if (4 + language_length + text_length != len) return Error::BadValueLength;
            // measure limits only the sum, so a long language with a short text would get past it;
            // each part has its own limit here.
            if (language_length > kMaxLanguage || text_length > with_language_text_limit(tag)) {
                return Error::ValueTooLong;
            }
            value.language = raw.substr(2, language_length);
            value.text = raw.substr(4 + language_length);
            break;
        }
        case Tag::BeginCollection:
            // Tested before the new level is added: with max_depth 1, a collection inside another
            // is refused.
            if (open_.size() >= limits_.max_depth) return Error::CollectionTooDeep;
            break;
        default:
            if (!is_out_of_band(tag)) value.text = raw;
            break;
    }
    target->values.push_back(std::move(value));
    // The pointer is taken after push_back, which may have moved the values. It stays good while
    // the collection is open, because new items then go into the innermost one and the vectors
    // around it do not grow.
    if (tag == Tag::BeginCollection) open_.push_back(&target->values.back());
    return Error::None;
}

// Takes as much of the piece as it can, and `used` says how much. On NeedMore that is the whole
// piece; on Done the octets from `used` on are the document. Once the decoder has ended, a further
// call takes nothing and returns the same result.
Decoder::Result Decoder::feed(std::string_view bytes, std::size_t& used) {
    used = 0;
    if (state_ != Result::NeedMore) return state_;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    while (true) {
        std::size_t need = 0;
        // Two ways to an item: through pending_ if an earlier piece ended inside it, else straight
        // from the caller's bytes without a copy. An item of 19 octets cut after 2 is filled up to
        // 3, 10 and 19, with measure run at each stop.
        if (!pending_.empty()) {
            // Complete the item cut at the end of the last piece, a few octets at a time, so
            // no length is trusted before it is checked.
            while (true) {
                const auto* q = reinterpret_cast<const unsigned char*>(pending_.data());
                if (const Error e = measure(q, pending_.size(), need); e != Error::None) return fail(e);
                // Tested as soon as the length is known, so an item over the limit fails before
                // its octets are collected.
                if (consumed_ + need > limits_.max_bytes) return fail(Error::AttributesTooLarge);
                if (pending_.size() >= need) break;
                const std::size_t take = std::min(need - pending_.size(), n - used);
                // More is needed and the piece is used up; pending_ keeps the start of the item
                // for the next call.
                if (take == 0) return Result::NeedMore;
                pending_.append(bytes.substr(used, take));
                used += take;
            }
            // The buffer may be cleared only after apply, which reads the item out of it.
            const Error e = apply(reinterpret_cast<const unsigned char*>(pending_.data()), need);
            pending_.clear();
            consumed_ += need;
            if (e != Error::None) return fail(e);
            if (state_ == Result::Done) return state_;
            continue;
        }
        if (used == n) return Result::NeedMore;
        if (const Error e = measure(p + used, n - used, need); e != Error::None) return fail(e);
        if (consumed_ + need > limits_.max_bytes) return fail(Error::AttributesTooLarge);
        if (n - used < need) {
            // need may still be a partial figure here, so the rest of the piece is kept and
            // measured again when more arrives.
            pending_.assign(bytes.substr(used));
            used = n;
            return Result::NeedMore;
        }
        const Error e = apply(p + used, need);
        used += need;
        // Counts whole items, the header included, over all calls, so max_bytes holds for the
        // message and not for a piece.
        consumed_ += need;
        if (e != Error::None) return fail(e);
        if (state_ == Result::Done) return state_;
    }
}

// For the end of the input: a message without its end tag becomes a Truncated failure. After Done
// or Failed it changes nothing.
Decoder::Result Decoder::finish() {
    if (state_ == Result::NeedMore) return fail(Error::Truncated);
    return state_;
}

Decoded decode(std::string_view bytes, Limits limits) {
    Decoder decoder(limits);
    std::size_t used = 0;
    Decoded out;
    // All the input is here, so NeedMore can only mean that the message is cut short.
    if (decoder.feed(bytes, used) == Decoder::Result::NeedMore) decoder.finish();
    out.error = decoder.error();
    out.header_read = decoder.header_read();
    // Where the document data starts, just behind the end tag; 0 after an error, when there is no
    // such place.
    out.document_offset = out.error == Error::None ? used : 0;
    // Taken even after an error, since request_error and make_response use what was read of the
    // header.
    out.message = decoder.take();
    return out;
}

// ---- encoding ----

std::optional<std::string> encode(const Message& message) {
    // Builds the message in one buffer and gives up at the first group or attribute that cannot be
    // written, so a caller gets a whole message or nothing.
    std::string out;
    out.push_back(static_cast<char>(message.major));
    out.push_back(static_cast<char>(message.minor));
    put16(out, message.code);
    put32(out, message.request_id);
    for (const Group& group : message.groups) {
        if (!is_group_tag(group.tag)) return std::nullopt;
        out.push_back(static_cast<char>(group.tag));
        for (const Attribute& attribute : group.attributes) {
            if (!encode_values(out, attribute, false)) return std::nullopt;
        }
    }
    // Written even if there are no groups, as a reader needs it to know where the document starts.
    out.push_back(static_cast<char>(Tag::End));
    return out;
}

// ---- requests ----

Error check_request(const Message& request) {
    // The checks run from the header inwards and the first failure is the one reported, so their
    // order decides which status a client sees.
    if (request.major != 1 && request.major != 2) return Error::VersionNotSupported;
    if (request.request_id <= 0) return Error::BadRequestId;
    if (request.groups.empty() || request.groups[0].tag != Tag::OperationGroup) return Error::NoOperationGroup;
    const std::vector<Attribute>& operation = request.groups[0].attributes;
    // The charset has to be the first attribute, not merely present, with exactly one value of the
    // right syntax.
    if (operation.empty() || operation[0].name != "attributes-charset" || operation[0].values.size() != 1 ||
        operation[0].values[0].tag != Tag::Charset) {
        return Error::BadCharsetAttribute;
    }
    // Charset names compare without regard to case, so "UTF-8" passes.
    const std::string charset = to_lower_ascii(operation[0].values[0].text);
    if (charset != "utf-8" && charset != "us-ascii") return Error::CharsetNotSupported;
    if (operation.size() < 2 || operation[1].name != "attributes-natural-language" || operation[1].values.size() != 1 ||
        operation[1].values[0].tag != Tag::NaturalLanguage || !is_language_tag(operation[1].values[0].text)) {
        return Error::BadLanguageAttribute;
    }
    for (const Group& group : request.groups) {
        // Sorting brings equal names side by side, which keeps the check cheap for a group with
        // many attributes. The views point into the request and are gone before it is. The same
        // name in two different groups is allowed.
        std::vector<std::string_view> names;
        names.reserve(group.attributes.size());
        for (const Attribute& a : group.attributes) names.push_back(a.name);
        std::sort(names.begin(), names.end());
        if (std::adjacent_find(names.begin(), names.end()) != names.end()) return Error::RepeatedAttribute;
    }
    return Error::None;
}

namespace {

Error request_error(Error decoding, bool header_read, const Message& read) {
    // An unsupported version outranks a decoding error: a request of version 3.0 with attributes
    // we cannot read is answered about its version. header_read matters because major is 0 until
    // the header has come.
    if (header_read && read.major != 1 && read.major != 2) return Error::VersionNotSupported;
    return decoding != Error::None ? decoding : check_request(read);
}

}  // namespace

// Meant for a decoder that has ended. While it still waits for bytes its error is None, and
// check_request would judge a half-read message.
Error request_error(const Decoder& decoder) {
    return request_error(decoder.error(), decoder.header_read(), decoder.message());
}

Error request_error(const Decoded& decoded) {
    return request_error(decoded.error, decoded.header_read, decoded.message);
}

// The version to answer with: 1.0 and 1.1 stay, 1.5 becomes 1.1, 2.2 becomes 2.0, and any other
// major version gets 1.1.
std::pair<std::uint8_t, std::uint8_t> answer_version(std::uint8_t major, std::uint8_t minor) {
    if (major == 1) return {1, static_cast<std::uint8_t>(std::min<int>(minor, 1))};
    if (major == 2) return {2, 0};
    return {1, 1};
}

// Starts an answer with its operation group; the caller appends further groups. Charset and
// language go first and second, the order check_request demands of requests. The request-id is
// copied so that the client can match the answer, and is 0 if no header was read.
Message make_response(const Message& request, Status status, std::string_view natural_language,
                      std::string_view status_message) {
    Message response;
    std::tie(response.major, response.minor) = answer_version(request.major, request.minor);
    response.code = static_cast<std::uint16_t>(status);
    response.request_id = request.request_id;
    Group& operation = response.add_group(Tag::OperationGroup);
    operation.add("attributes-charset", Value::string(Tag::Charset, "utf-8"));
    operation.add("attributes-natural-language", Value::string(Tag::NaturalLanguage, natural_language));
    // Value::string cuts the message to the 1023 octets of a text, so a long one does not make
    // encode fail.
    if (!status_message.empty()) operation.add("status-message", Value::string(Tag::Text, status_message));
    return response;
}

}  // namespace sg::ipp
