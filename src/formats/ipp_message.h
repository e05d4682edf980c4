// IPP messages (the binary encoding under application/ipp): a bounded decoder that also reads
// a body arriving in pieces, an encoder with value builders, the operation and status codes,
// and the check of a request's preamble that says which status a server answers with.
// Only the attribute section is decoded; what follows end-of-attributes is the document and
// is left to the caller, never copied here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sg::ipp {

// Delimiter tags (0x00-0x0F) and value tags (0x10-0xFF) in one type, as on the wire.
enum class Tag : std::uint8_t {
    OperationGroup = 0x01,
    JobGroup = 0x02,
    End = 0x03,
    PrinterGroup = 0x04,
    UnsupportedGroup = 0x05,
    SubscriptionGroup = 0x06,
    EventNotificationGroup = 0x07,
    ResourceGroup = 0x08,
    DocumentGroup = 0x09,
    SystemGroup = 0x0A,
    // Out-of-band values: no value bytes.
    Unsupported = 0x10,
    Default = 0x11,
    Unknown = 0x12,
    NoValue = 0x13,
    NotSettable = 0x15,
    DeleteAttribute = 0x16,
    AdminDefine = 0x17,
    Integer = 0x21,
    Boolean = 0x22,
    Enum = 0x23,
    OctetString = 0x30,
    DateTime = 0x31,
    Resolution = 0x32,
    RangeOfInteger = 0x33,
    BeginCollection = 0x34,
    TextWithLanguage = 0x35,
    NameWithLanguage = 0x36,
    EndCollection = 0x37,
    Text = 0x41,
    Name = 0x42,
    Keyword = 0x44,
    Uri = 0x45,
    UriScheme = 0x46,
    Charset = 0x47,
    NaturalLanguage = 0x48,
    MimeMediaType = 0x49,
    MemberName = 0x4A,
};

bool is_group_tag(Tag tag);
bool is_out_of_band(Tag tag);

// Operation ids (the RFC 8011 set and the registered ones a driverless client sends).
enum class Op : std::uint16_t {
    PrintJob = 0x0002,
    PrintUri = 0x0003,
    ValidateJob = 0x0004,
    CreateJob = 0x0005,
    SendDocument = 0x0006,
    SendUri = 0x0007,
    CancelJob = 0x0008,
    GetJobAttributes = 0x0009,
    GetJobs = 0x000A,
    GetPrinterAttributes = 0x000B,
    HoldJob = 0x000C,
    ReleaseJob = 0x000D,
    RestartJob = 0x000E,
    PausePrinter = 0x0010,
    ResumePrinter = 0x0011,
    PurgeJobs = 0x0012,
    SetPrinterAttributes = 0x0013,
    SetJobAttributes = 0x0014,
    GetPrinterSupportedValues = 0x0015,
    CreatePrinterSubscriptions = 0x0016,
    CreateJobSubscriptions = 0x0017,
    GetSubscriptionAttributes = 0x0018,
    GetSubscriptions = 0x0019,
    RenewSubscription = 0x001A,
    CancelSubscription = 0x001B,
    GetNotifications = 0x001C,
    EnablePrinter = 0x0022,
    DisablePrinter = 0x0023,
    HoldNewJobs = 0x0025,
    ReleaseHeldNewJobs = 0x0026,
    CancelCurrentJob = 0x002D,
    CancelDocument = 0x0033,
    GetDocumentAttributes = 0x0034,
    GetDocuments = 0x0035,
    CancelJobs = 0x0038,
    CancelMyJobs = 0x0039,
    CloseJob = 0x003B,
    IdentifyPrinter = 0x003C,
    ValidateDocument = 0x003D,
};

enum class Status : std::uint16_t {
    Ok = 0x0000,
    OkIgnoredOrSubstituted = 0x0001,
    OkConflicting = 0x0002,
    BadRequest = 0x0400,
    Forbidden = 0x0401,
    NotAuthenticated = 0x0402,
    NotAuthorized = 0x0403,
    NotPossible = 0x0404,
    Timeout = 0x0405,
    NotFound = 0x0406,
    Gone = 0x0407,
    RequestEntityTooLarge = 0x0408,
    RequestValueTooLong = 0x0409,
    DocumentFormatNotSupported = 0x040A,
    AttributesOrValuesNotSupported = 0x040B,
    UriSchemeNotSupported = 0x040C,
    CharsetNotSupported = 0x040D,
    ConflictingAttributes = 0x040E,
    CompressionNotSupported = 0x040F,
    CompressionError = 0x0410,
    DocumentFormatError = 0x0411,
    DocumentAccessError = 0x0412,
    InternalError = 0x0500,
    OperationNotSupported = 0x0501,
    ServiceUnavailable = 0x0502,
    VersionNotSupported = 0x0503,
    DeviceError = 0x0504,
    TemporaryError = 0x0505,
    NotAcceptingJobs = 0x0506,
    Busy = 0x0507,
    JobCanceled = 0x0508,
    MultipleDocumentJobsNotSupported = 0x0509,
};

// The keyword of a status ("client-error-bad-request"), "unknown" for one not listed.
const char* status_name(Status status);
// The keyword of an operation ("Print-Job"), "unknown" for one not listed.
const char* operation_name(std::uint16_t op);

enum class JobState : std::int32_t {
    Pending = 3,
    PendingHeld = 4,
    Processing = 5,
    ProcessingStopped = 6,
    Canceled = 7,
    Aborted = 8,
    Completed = 9,
};

enum class PrinterState : std::int32_t { Idle = 3, Processing = 4, Stopped = 5 };

enum class ResolutionUnits : std::int8_t { PerInch = 3, PerCm = 4 };

struct Attribute;

// One value; which fields count depends on the tag. Builders below make each kind.
struct Value {
    Tag tag = Tag::NoValue;
    // integer, enum, boolean (0 or 1); resolution: x and y; rangeOfInteger: lower and upper.
    std::int32_t a = 0;
    std::int32_t b = 0;
    std::int8_t units = 0;  // resolution
    // Strings and octetString (and the 11 raw octets of a dateTime, the raw octets of a tag
    // not known here); the text of a textWithLanguage or nameWithLanguage.
    std::string text;
    std::string language;            // textWithLanguage, nameWithLanguage
    std::vector<Attribute> members;  // begCollection

    static Value integer(std::int32_t v);
    static Value enumeration(std::int32_t v);
    static Value boolean(bool v);
    // Text and name values longer than their syntax allows are cut there, at a character
    // boundary; other strings are taken as they are (encode refuses an over-long one).
    static Value string(Tag tag, std::string_view v);
    static Value with_language(Tag tag, std::string_view language, std::string_view v);
    static Value octets(std::string_view v);
    static Value resolution(std::int32_t x, std::int32_t y, ResolutionUnits units);
    static Value range(std::int32_t lower, std::int32_t upper);
    static Value collection(std::vector<Attribute> members);
    static Value out_of_band(Tag tag);
    // A 1setOf of one string syntax, as most "-supported" attributes are.
    static std::vector<Value> strings(Tag tag, std::initializer_list<std::string_view> vs);
    static std::vector<Value> enumerations(std::initializer_list<std::int32_t> vs);
    // A dateTime (RFC 2579 DateAndTime) of a moment in UTC, in seconds since 1970.
    static Value date_time(std::int64_t unix_seconds);

    // The moment of a dateTime in seconds since 1970, its time zone applied; empty when the
    // octets are not a valid date.
    std::optional<std::int64_t> unix_time() const;

    bool operator==(const Value& other) const;
};

struct Attribute {
    std::string name;
    std::vector<Value> values;

    Attribute() = default;
    Attribute(std::string_view n, Value v) : name(n) { values.push_back(std::move(v)); }
    Attribute(std::string_view n, std::vector<Value> v) : name(n), values(std::move(v)) {}

    // The member of a collection value by name, or null.
    const Attribute* member(std::string_view member_name, std::size_t value_index = 0) const;

    bool operator==(const Attribute& other) const;
};

struct Group {
    Tag tag = Tag::OperationGroup;
    std::vector<Attribute> attributes;

    const Attribute* find(std::string_view name) const;
    Attribute& add(std::string_view name, Value value);
    Attribute& add(std::string_view name, std::vector<Value> values);

    bool operator==(const Group& other) const;
};

struct Message {
    std::uint8_t major = 2;
    std::uint8_t minor = 0;
    std::uint16_t code = 0;  // operation id of a request, status code of a response
    std::int32_t request_id = 1;
    std::vector<Group> groups;

    // The first group of a tag, or null.
    const Group* group(Tag tag) const;
    Group& add_group(Tag tag);
    // An attribute of the first group of a tag, or null.
    const Attribute* find(Tag group_tag, std::string_view name) const;

    bool operator==(const Message& other) const;
};

// Each way a message is refused; status_for names the status a server answers with.
enum class Error {
    None,
    Truncated,              // ended before end-of-attributes
    ReservedDelimiter,      // a delimiter tag no group has
    AttributeOutsideGroup,  // an attribute before the first group tag
    ValueWithoutAttribute,  // an additional value (empty name) with no attribute before it
    NameTooLong,            // an attribute name over 255 octets
    ValueTooLong,           // a value over its syntax's limit (text 1023, name 255 ...)
    BadValueLength,         // a fixed-size value of the wrong size, or inner lengths that disagree
    BadBoolean,             // a boolean neither 0 nor 1
    BadCollection,          // collection tags out of place or unbalanced
    CollectionTooDeep,      // collections nested deeper than the limit
    TooManyAttributes,      // attributes (collection members counted) over the limit
    TooManyValues,          // values of one attribute, or of the message, over the limit
    AttributesTooLarge,     // the attribute section over its byte limit
    VersionNotSupported,    // a major version other than 1 or 2
    BadRequestId,           // request-id 0
    NoOperationGroup,       // the first group is not the operation group
    BadCharsetAttribute,    // attributes-charset missing, not first, or not one charset value
    CharsetNotSupported,    // a charset other than utf-8 (or its subset us-ascii)
    BadLanguageAttribute,   // attributes-natural-language missing, not second, or malformed
    RepeatedAttribute,      // one attribute twice in a group
};

Status status_for(Error error);
// A short English description for the log and a response's status-message.
const char* describe(Error error);

struct Limits {
    std::size_t max_bytes = 1024 * 1024;  // header through end-of-attributes
    std::size_t max_attributes = 1000;    // collection members counted
    std::size_t max_values_per_attribute = 1000;
    std::size_t max_values = 10000;
    std::size_t max_depth = 8;  // collections inside collections
};

// The most octets a value of the tag may have; 65535 (the field's own limit) for a tag with
// no syntax limit here, 0 for out-of-band values and collection delimiters.
std::size_t max_value_length(Tag tag);

// Reads a message from bytes given in pieces of any size. Every length is checked against
// its limit before the bytes it announces are held: at most one item (tag, name, value) is
// buffered across pieces, and never more than its limits allow.
class Decoder {
public:
    enum class Result { NeedMore, Done, Failed };

    explicit Decoder(Limits limits = {});

    // Takes bytes; `used` is how many of them belong to the attribute section. On Done the
    // rest of `bytes` (from `used` on) is the start of the document. After Done or Failed
    // further calls change nothing.
    Result feed(std::string_view bytes, std::size_t& used);
    // The body ended: Done if the attribute section was complete, else Failed (Truncated).
    Result finish();

    Error error() const { return error_; }
    // Whether the 8 header octets (version, operation, request-id) have been read.
    bool header_read() const { return header_done_; }
    // The attribute section's size once Done (where the document starts).
    std::size_t consumed() const { return consumed_; }
    // The message; complete only after Done. Moves it out.
    Message take() { return std::move(message_); }
    // What has been read so far, even after a failure (for the request-id and version of
    // the answer to a refused request); version and request-id 0 before the header is read.
    const Message& message() const { return message_; }

private:
    Error measure(const unsigned char* p, std::size_t n, std::size_t& need) const;
    Error apply(const unsigned char* p, std::size_t n);
    Error add_value(Tag tag, std::string_view name, const unsigned char* v, std::size_t len);
    Result fail(Error e);

    Limits limits_;
    Message message_;
    Result state_ = Result::NeedMore;
    Error error_ = Error::None;
    bool header_done_ = false;
    std::size_t consumed_ = 0;
    std::string pending_;  // an item cut by the end of a piece
    std::size_t attributes_ = 0;
    std::size_t values_ = 0;
    // Collection values being read, outermost first; each points into its parent, which is
    // not changed while it is open.
    std::vector<Value*> open_;
};

struct Decoded {
    Message message;
    Error error = Error::None;
    bool header_read = false;
    std::size_t document_offset = 0;  // where the document starts in the bytes
};

// A whole body at once.
Decoded decode(std::string_view bytes, Limits limits = {});

// The bytes of a message, end-of-attributes included; empty when a value is longer than its
// syntax or the field allows, or a collection value has an out-of-place member.
std::optional<std::string> encode(const Message& message);

// The checks a server makes of a decoded request before its operation: version, request-id,
// the operation group first, and in it attributes-charset then attributes-natural-language
// (RFC 8011 4.1.4), and no attribute twice in a group. Error::None when the request may go on.
Error check_request(const Message& request);

// What a server answers a request with, once it is decoded or its decoding failed: an
// unserved major version first (its encoding may differ, so its other errors say little),
// then the decoding error, then check_request.
Error request_error(const Decoder& decoder);
Error request_error(const Decoded& decoded);

// The version a server answers in: the request's own for 1.0, 1.1 and 2.0, 2.0 for a later
// 2.x; a major version not served is answered in 1.1.
std::pair<std::uint8_t, std::uint8_t> answer_version(std::uint8_t major, std::uint8_t minor);

// A response with its operation group already holding attributes-charset utf-8 and
// attributes-natural-language (and status-message when given).
Message make_response(const Message& request, Status status, std::string_view natural_language = "en",
                      std::string_view status_message = {});

}  // namespace sg::ipp
