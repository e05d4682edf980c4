/*
 * Turns what the spooler and driver say of a queue into IPP printer attributes and mDNS facts.
 * ipp_printer_facts gathers and repairs the raw answers, and describe turns them into the
 * attribute group that ipp_printer_view keeps in the server's ipp_jobs() cache. The view adds to
 * that group what may differ between two requests: URIs, state, times and the job count.
 * ipp_announcement starts from the same facts but does not use the cache. The facts must come
 * first, because describe relies on their clean-up, such as resolutions sorted in ascending order.
 */
#include "web/ipp_printer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/text.h"
#include "formats/raster_stream.h"
#include "server/network_identity.h"
#include "web/http.h"
#include "web/ipp_icons.h"
#include "web/ipp_server.h"

namespace sg {

namespace {

using ipp::Attribute;
using ipp::Tag;
using ipp::Value;

// SHA-1 (FIPS 180-4), only for the name-based printer UUID.
std::array<std::uint8_t, 20> sha1(const std::string& data) {
    std::uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    std::string m = data;
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    // Padding fills whole 64-byte blocks: one 0x80 byte, zeros up to 56 in the last block, then
    // the length in bits as 8 big-endian bytes. For 60 bytes of data, 61 grows to 120 and then
    // 128, so two blocks are hashed. The bit count is taken from data, not from the padded copy.
    m += static_cast<char>(0x80);
    while (m.size() % 64 != 56) m += '\0';
    for (int i = 7; i >= 0; --i) m += static_cast<char>((bits >> (i * 8)) & 0xFF);
    // n must stay between 1 and 31, since a shift by 32 is undefined; the calls here use 1, 5 and
    // 30.
    auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (std::size_t block = 0; block < m.size(); block += 64) {
        // The first 16 words are the block's bytes read big-endian. The cast to uint8_t comes
        // before widening, because a signed char such as 0x80 would otherwise spread ones over the
        // upper bits of the word.
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t(std::uint8_t(m[block + i * 4])) << 24) | (std::uint32_t(std::uint8_t(m[block + i * 4 + 1])) << 16) |
                   (std::uint32_t(std::uint8_t(m[block + i * 4 + 2])) << 8) | std::uint32_t(std::uint8_t(m[block + i * 4 + 3]));
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999u;
            else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1u;
            else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDCu;
            else f = b ^ c ^ d, k = 0xCA62C1D6u;
            // t needs the values of the round before, so it is computed before the shift below.
            // That shift runs from e back to a for the same reason: each variable is read before
            // it is overwritten.
            const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d, d = c, c = rotl(b, 30), b = a, a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }
    std::array<std::uint8_t, 20> out{};
    // Writes each word with its high byte first, whatever the machine's byte order: i = 5 takes
    // h[1] >> 16, the second byte of the second word.
    for (int i = 0; i < 20; ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

// The limit counts UTF-8 bytes, not characters. The first cut may fall inside a multi-byte
// character, so the text goes through wide characters and back; that can yield more bytes than
// went in, and the second cut holds the result to the limit.
std::string utf8_cut(const std::string& text, std::size_t limit) {
    return wide_to_utf8(utf8_to_wide(text.substr(0, std::min(text.size(), limit)))).substr(0, limit);
}

// Keeps the order of the values, which matters where a client pairs them by position with another
// attribute, as with uri-security-supported.
Attribute keywords(std::string_view name, const std::vector<std::string>& values) {
    Attribute a;
    a.name = name;
    for (const auto& v : values) a.values.push_back(Value::string(Tag::Keyword, v));
    return a;
}

Attribute one(std::string_view name, Value v) { return Attribute(name, std::move(v)); }

// IPP counts these dimensions in hundredths of a millimetre and the numbers pass through
// unconverted, so PwgMedia must already hold that unit: 21000 by 29700 for A4.
Value media_size(const PwgMedia& m) {
    return Value::collection({Attribute("x-dimension", Value::integer(m.width)),
                              Attribute("y-dimension", Value::integer(m.height))});
}

// Source, type and margins are the same for every paper and must agree with
// media-source-supported, media-type-supported and the four margin attributes in describe. Change
// them in both places.
Value media_col(const PwgMedia& m) {
    return Value::collection({
        Attribute("media-size", media_size(m)),
        Attribute("media-size-name", Value::string(Tag::Keyword, m.name)),
        Attribute("media-source", Value::string(Tag::Keyword, "auto")),
        Attribute("media-type", Value::string(Tag::Keyword, "auto")),
        Attribute("media-top-margin", Value::integer(0)),
        Attribute("media-bottom-margin", Value::integer(0)),
        Attribute("media-left-margin", Value::integer(0)),
        Attribute("media-right-margin", Value::integer(0)),
    });
}

// A semicolon ends a field in a device ID, so one inside a value would split it: "Acme; Laser"
// becomes "Acme, Laser". Works on its own copy, so the attribute printer-make-and-model keeps the
// original text.
std::string device_id_value(std::string text) {
    for (char& c : text)
        if (c == ';' || c == '\r' || c == '\n') c = ',';
    return text;
}

// The operations every printer serves, in operations-supported.
constexpr ipp::Op kOperations[] = {
    ipp::Op::PrintJob,       ipp::Op::ValidateJob,      ipp::Op::CreateJob,          ipp::Op::SendDocument,
    ipp::Op::CancelJob,      ipp::Op::GetJobAttributes, ipp::Op::GetJobs,            ipp::Op::GetPrinterAttributes,
    ipp::Op::CancelMyJobs,   ipp::Op::CloseJob,         ipp::Op::IdentifyPrinter,
};

// Joins the settings whose change must rebuild the cached description and move its configuration
// time. The name is lower-cased, so another spelling of its case gives the same key. A
// switched-off IPP port counts as 0, so editing its number while it is off changes nothing. A new
// setting used by describe belongs in here too, or it shows only once the cached entry has aged.
std::string config_key(ServerContext& server, const AppConfig& config, const std::wstring& printer) {
    std::wstring key = to_lower(printer);
    for (const auto& p : server.printers_snapshot())
        if (iequals(p.printer_name, printer)) key += L"|" + to_wstring_int(p.port) + L"|" + p.mode;
    key += L"|" + to_wstring_int(server.web_port()) + L"|" + to_wstring_int(config.enable_ipp ? config.ipp_port : 0) +
           L"|" + server.setup_url();
    return wide_to_utf8(key);
}

// Holds just what may be cached: the result is shared between requests, so nothing that depends on
// the client's Host or on the current jobs belongs here. config_changed is passed in because a
// rebuild for age alone must not look like a change of configuration.
ipp::Group describe(ServerContext& server, const AppConfig& config, const IppPrinterFacts& f,
                    std::chrono::system_clock::time_point config_changed) {
    ipp::Group g;
    g.tag = Tag::PrinterGroup;
    const std::string more_info = wide_to_utf8(server.setup_url());
    auto add = [&](Attribute a) { g.attributes.push_back(std::move(a)); };

    add(one("charset-configured", Value::string(Tag::Charset, "utf-8")));
    add(one("charset-supported", Value::string(Tag::Charset, "utf-8")));
    add(one("color-supported", Value::boolean(f.caps.color)));
    add(keywords("compression-supported", {"none"}));
    add(one("copies-default", Value::integer(1)));
    // Copies the driver cannot count are printed by repeating the document.
    add(one("copies-supported", Value::range(1, std::max(999, f.caps.max_copies))));
    add(one("document-format-default", Value::string(Tag::MimeMediaType, "application/octet-stream")));
    {
        Attribute formats("document-format-supported", std::vector<Value>{});
        for (const IppDocumentFormat format : f.formats)
            formats.values.push_back(Value::string(Tag::MimeMediaType, ipp_document_mime(format)));
        add(std::move(formats));
    }
    // In IPP's finishings enum 3 means none.
    add(one("finishings-default", Value::enumeration(3)));
    add(one("finishings-supported", Value::enumeration(3)));
    add(one("generated-natural-language-supported", Value::string(Tag::NaturalLanguage, "en")));
    // The server has no panel: an identify request shows as a line in its log window.
    add(keywords("identify-actions-default", {"display"}));
    add(keywords("identify-actions-supported", {"display"}));
    add(keywords("ipp-features-supported", {"ipp-everywhere"}));
    add(keywords("ipp-versions-supported", {"1.1", "2.0"}));
    add(keywords("job-creation-attributes-supported",
                 {"copies", "ipp-attribute-fidelity", "job-name", "media", "media-col", "orientation-requested",
                  "overrides", "page-ranges", "print-color-mode", "print-quality", "print-scaling", "sides"}));
    add(one("job-ids-supported", Value::boolean(true)));
    // The unit is 1024 bytes, so the upper end 262144 stands for 256 MiB.
    add(one("job-k-octets-supported", Value::range(0, 262144)));
    for (const char* margin : {"media-bottom-margin-supported", "media-left-margin-supported",
                               "media-right-margin-supported", "media-top-margin-supported"})
        add(one(margin, Value::integer(0)));
    {
        // One pass fills three lists, so the same position in each means the same paper. They are
        // added at different places to keep the attributes in name order.
        Attribute database("media-col-database", std::vector<Value>{});
        Attribute sizes("media-size-supported", std::vector<Value>{});
        Attribute names("media-supported", std::vector<Value>{});
        for (const PwgMedia& m : f.media) {
            database.values.push_back(media_col(m));
            sizes.values.push_back(media_size(m));
            names.values.push_back(Value::string(Tag::Keyword, m.name));
        }
        add(std::move(database));
        add(one("media-col-default", media_col(f.default_media)));
        // The tray's content is not known, so the default paper alone is named as ready, here and
        // in media-ready.
        add(one("media-col-ready", media_col(f.default_media)));
        add(keywords("media-col-supported", {"media-bottom-margin", "media-left-margin", "media-right-margin",
                                             "media-size", "media-source", "media-top-margin", "media-type"}));
        add(one("media-default", Value::string(Tag::Keyword, f.default_media.name)));
        add(one("media-ready", Value::string(Tag::Keyword, f.default_media.name)));
        add(std::move(sizes));
        add(keywords("media-source-supported", {"auto"}));
        add(std::move(names));
        add(keywords("media-type-supported", {"auto"}));
    }
    add(one("multiple-document-jobs-supported", Value::boolean(false)));
    // The attribute is in seconds and count() converts nothing, so kIppPendingTimeout must be a
    // duration in seconds.
    add(one("multiple-operation-time-out", Value::integer(static_cast<std::int32_t>(kIppPendingTimeout.count()))));
    add(keywords("multiple-operation-time-out-action", {"abort-job"}));
    add(one("natural-language-configured", Value::string(Tag::NaturalLanguage, "en")));
    {
        Attribute ops("operations-supported", std::vector<Value>{});
        // The enum's own values go on the wire, so they must be the operation codes of IPP. An
        // operation missing from kOperations is not advertised to clients.
        for (const ipp::Op op : kOperations) ops.values.push_back(Value::enumeration(static_cast<std::int32_t>(op)));
        add(std::move(ops));
    }
    // In IPP's enum 3 is portrait and 4 is landscape.
    add(one("orientation-requested-default", Value::enumeration(3)));
    add(Attribute("orientation-requested-supported", std::vector<Value>{Value::enumeration(3), Value::enumeration(4)}));
    add(keywords("output-bin-default", {"auto"}));
    add(keywords("output-bin-supported", {"auto"}));
    // Only pages may be named in an override: no other attribute is taken per page.
    add(keywords("overrides-supported", {"document-number", "pages"}));
    add(one("page-ranges-supported", Value::boolean(true)));
    // Drivers do not report a speed; one page a minute is the least claim.
    add(one("pages-per-minute", Value::integer(1)));
    // Left out for a monochrome printer, in step with color-supported and the colour modes below.
    if (f.caps.color) add(one("pages-per-minute-color", Value::integer(1)));
    add(keywords("pdl-override-supported", {"attempted"}));
    add(one("preferred-attributes-supported", Value::boolean(false)));
    add(keywords("print-color-mode-default", {f.caps.color ? "color" : "monochrome"}));
    add(keywords("print-color-mode-supported", f.caps.color ? std::vector<std::string>{"monochrome", "color"}
                                                            : std::vector<std::string>{"monochrome"}));
    add(keywords("print-content-optimize-default", {"auto"}));
    add(keywords("print-content-optimize-supported", {"auto"}));
    // In IPP's enum 4 is normal quality, the one quality offered.
    add(one("print-quality-default", Value::enumeration(4)));
    add(one("print-quality-supported", Value::enumeration(4)));
    add(keywords("print-rendering-intent-default", {"auto"}));
    add(keywords("print-rendering-intent-supported", {"auto"}));
    add(keywords("print-scaling-default", {"auto"}));
    add(keywords("print-scaling-supported", {"auto", "fit", "none"}));
    add(one("printer-config-change-date-time",
            Value::date_time(std::chrono::duration_cast<std::chrono::seconds>(config_changed.time_since_epoch()).count())));
    add(one("printer-config-change-time", Value::integer(ipp_up_time_at(server, config_changed))));
    {
        // The first word is taken as the maker and the rest as the model: "Acme Laser 200" gives
        // MFG:Acme;MDL:Laser 200. A name without a space, such as "Laser", is used for both
        // fields, so neither is empty unless the name is.
        const std::string model = device_id_value(f.make_and_model);
        const std::size_t space = model.find(' ');
        std::string cmd;
        for (const IppDocumentFormat format : f.formats) {
            // Indexed by the value of IppDocumentFormat, so the order must match that enum. A
            // format added there needs its entry here, or the index runs past the table.
            static const char* const kCmd[] = {"PDF", "JPEG", "PNG", "PWGRaster", "URF", "TXT", "RAW"};
            if (!cmd.empty()) cmd += ',';
            cmd += kCmd[static_cast<int>(format)];
        }
        const std::string id = "MFG:" + (space == std::string::npos ? model : model.substr(0, space)) + ";MDL:" +
                               (space == std::string::npos ? model : model.substr(space + 1)) + ";CMD:" + cmd + ";";
        add(one("printer-device-id", Value::string(Tag::Text, id)));
    }
    add(one("printer-geo-location", Value::out_of_band(Tag::Unknown)));
    add(keywords("printer-get-attributes-supported", {"document-format"}));
    add(one("printer-info", Value::string(Tag::Text, utf8_cut(wide_to_utf8(f.name), 127))));
    add(keywords("printer-kind", {"document"}));
    add(one("printer-location", Value::string(Tag::Text, "")));
    add(one("printer-make-and-model", Value::string(Tag::Text, f.make_and_model)));
    add(one("printer-more-info", Value::string(Tag::Uri, more_info)));
    add(one("printer-name", Value::string(Tag::Name, utf8_cut(wide_to_utf8(f.name), 127))));
    add(one("printer-organization", Value::string(Tag::Text, "")));
    add(one("printer-organizational-unit", Value::string(Tag::Text, "")));
    {
        Attribute supported("printer-resolution-supported", std::vector<Value>{});
        for (const int dpi : f.caps.resolutions_dpi)
            supported.values.push_back(Value::resolution(dpi, dpi, ipp::ResolutionUnits::PerInch));
        // The last entry is the highest because ipp_printer_facts sorts the list in ascending
        // order: {300, 600} gives 600. That function also puts in 300 when no usable resolution is
        // left, so the other branch serves only facts made elsewhere.
        const int best = f.caps.resolutions_dpi.empty() ? 300 : f.caps.resolutions_dpi.back();
        add(one("printer-resolution-default", Value::resolution(best, best, ipp::ResolutionUnits::PerInch)));
        add(std::move(supported));
    }
    // The driver reports no supplies: one entry whose level is "unknown" (-2).
    add(one("printer-supply",
            Value::octets("index=1;class=supplyThatIsConsumed;type=other;unit=percent;maxcapacity=-2;level=-2;")));
    add(one("printer-supply-description", Value::string(Tag::Text, "Supply levels are not reported by the driver")));
    add(one("printer-supply-info-uri", Value::string(Tag::Uri, more_info)));
    add(one("printer-uuid", Value::string(Tag::Uri, f.uuid)));
    {
        // ipp_announcement calls the same function with the same two flags, so the raster values
        // there and here come from one source.
        const RasterDocumentSupport raster = raster_document_support(f.caps.color, f.caps.duplex);
        Attribute resolutions("pwg-raster-document-resolution-supported", std::vector<Value>{});
        for (const auto dpi : raster.resolutions)
            resolutions.values.push_back(Value::resolution(static_cast<std::int32_t>(dpi), static_cast<std::int32_t>(dpi),
                                                           ipp::ResolutionUnits::PerInch));
        add(std::move(resolutions));
        add(keywords("pwg-raster-document-sheet-back", {raster.pwg_sheet_back}));
        add(keywords("pwg-raster-document-type-supported", raster.pwg_types));
        add(keywords("urf-supported", raster.urf));
    }
    add(keywords("sides-default", {"one-sided"}));
    add(keywords("sides-supported", f.caps.duplex ? std::vector<std::string>{"one-sided", "two-sided-long-edge", "two-sided-short-edge"}
                                                  : std::vector<std::string>{"one-sided"}));
    {
        // The ports it is served on: the IPP port and the web port.
        std::size_t ports = 1;
        if (config.enable_ipp && config.ipp_port != server.web_port()) ++ports;
        add(keywords("uri-authentication-supported", std::vector<std::string>(ports, "requesting-user-name")));
        add(keywords("uri-security-supported", std::vector<std::string>(ports, "none")));
    }
    add(keywords("which-jobs-supported", {"completed", "not-completed"}));
    return g;
}

// What any driver prints: offered when it reports no papers, or nothing at all.
std::vector<spool::Paper> fallback_papers() { return {{L"A4", 210000, 297000}, {L"Letter", 215900, 279400}}; }

// The first paper of a name wins, and a size that got no name is dropped. The list stops at 200
// entries, which bounds the size of media-col-database.
void add_unique(std::vector<PwgMedia>& list, const PwgMedia& m) {
    if (m.name.empty()) return;
    for (const auto& have : list)
        if (have.name == m.name) return;
    if (list.size() < 200) list.push_back(m);
}

// The driver's own papers are asked first, as their names may be known to that driver alone and
// they carry the size. The general name table comes second. An empty name in the result means not
// found, and callers test for that to try their next choice.
PwgMedia media_of_paper_name(const IppPrinterFacts& f, const std::wstring& name) {
    if (name.empty()) return {};
    for (const spool::Paper& p : f.caps.papers)
        if (iequals(p.name, name)) return pwg_media_for_size(p.name, p.width_um, p.height_um);
    PwgMedia m;
    if (pwg_media_by_paper_name(name, m)) return m;
    return {};
}

}  // namespace

std::string ipp_printer_uuid(const std::wstring& host, const std::wstring& printer) {
    // The URL namespace of RFC 4122, then the name.
    static const std::uint8_t kNamespace[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                                0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    // The length is given because the namespace holds a zero byte at index 10, where a plain C
    // string would end.
    std::string data(reinterpret_cast<const char*>(kNamespace), 16);
    data += "ipp://" + wide_to_utf8(to_lower(host)) + ipp_printer_path(to_lower(printer));
    std::array<std::uint8_t, 20> h = sha1(data);
    // The upper half of byte 6 becomes version 5 (0xA7 turns into 0x57), and below the top two
    // bits of byte 8 become the variant 10 (0xFF turns into 0xBF).
    h[6] = static_cast<std::uint8_t>((h[6] & 0x0F) | 0x50);
    h[8] = static_cast<std::uint8_t>((h[8] & 0x3F) | 0x80);
    static const char kHex[] = "0123456789abcdef";
    std::string out = "urn:uuid:";
    // Only the first 16 of the 20 hash bytes are used. With the dashes they make 36 characters, 45
    // with the prefix.
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[h[i] >> 4];
        out += kHex[h[i] & 0x0F];
    }
    return out;
}

// Used for the URIs sent to clients and also inside the hashed text of ipp_printer_uuid, so a
// change of the path form changes the UUIDs as well.
std::string ipp_printer_path(const std::wstring& printer) {
    return std::string(kIppPathPrefix) + percent_encode_utf8(wide_to_utf8(printer));
}

std::string ipp_uri_host(const std::string& host_header, const std::string& fallback) {
    std::string host = trim_ascii(host_header);
    // An IPv6 address has colons of its own, so its end is the closing bracket and not the first
    // colon. The brackets stay, since a URI needs them; anything after them, such as a port, is
    // dropped.
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string::npos) return fallback;
        host = host.substr(0, close + 1);
    } else {
        // Without a colon find gives npos and the whole text is kept. A header of just ":631"
        // leaves an empty host, which ends in the fallback below.
        host = host.substr(0, host.find(':'));
    }
    if (host.empty() || host.size() > 255) return fallback;
    // The host is pasted unescaped into the printer and icon URIs, so a character such as a slash
    // or a space would change their meaning. Brackets and colons must pass for IPv6 addresses; in
    // other hosts the colon has already been cut off.
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '[' || c == ']' || c == ':' || c == '_';
        if (!ok) return fallback;
    }
    return host;
}

// Does not fail: each answer the spooler withholds is replaced by a default, and the reason is
// collected in missing, which becomes the state message at the end. The text in error is not used.
IppPrinterFacts ipp_printer_facts(ServerContext& server, const std::wstring& printer) {
    IppPrinterFacts f;
    f.name = printer;
    std::vector<std::string> missing;

    spool::PrinterInfo info;
    // Stays false both when the queue cannot be opened and when it opens but gives no information;
    // the two are treated alike below.
    bool info_known = false;
    std::wstring error;
    if (auto queue = server.spooler().open(printer, error)) info_known = queue->printer_info(info);

    spool::DeviceCapabilities caps;
    // Read into a local first, so a failed call leaves nothing half-filled in f.caps before the
    // defaults are set.
    f.caps_reported = server.spooler().device_capabilities(printer, caps, error);
    if (f.caps_reported) {
        f.caps = caps;
    } else {
        // A4 and Letter, one side; colour is offered, a monochrome driver prints it in grey.
        f.caps.papers = fallback_papers();
        f.caps.color = true;
        missing.push_back("the driver did not report its capabilities, so A4 and Letter are offered");
    }
    // Reached with no papers only when the driver did answer, since the branch above has already
    // filled them; so just one of the two messages about papers appears.
    if (f.caps.papers.empty()) {
        f.caps.papers = fallback_papers();
        missing.push_back("the driver reported no papers, so A4 and Letter are offered");
    }
    // Drops values outside 50 to 9600 and repeats, then sorts: {600, 0, 300, 600} becomes {300,
    // 600}. The order counts, because describe takes the last entry as the default resolution.
    std::vector<int> dpi;
    for (const int r : f.caps.resolutions_dpi)
        if (r >= 50 && r <= 9600 && std::find(dpi.begin(), dpi.end(), r) == dpi.end()) dpi.push_back(r);
    std::sort(dpi.begin(), dpi.end());
    if (dpi.empty()) dpi.push_back(300);
    f.caps.resolutions_dpi = dpi;

    for (const spool::Paper& p : f.caps.papers) add_unique(f.media, pwg_media_for_size(p.name, p.width_um, p.height_um));
    // Papers whose size yields no name are skipped, so the list can still be empty here, while
    // front() a few lines down needs an entry.
    if (f.media.empty()) add_unique(f.media, pwg_media_for_size(L"A4", 210000, 297000));
    // The queue's own default goes before the driver's, and the first paper is the last resort.
    // Each step runs only if the one before it found no name.
    f.default_media = media_of_paper_name(f, info_known ? info.default_media : std::wstring());
    if (f.default_media.name.empty()) f.default_media = media_of_paper_name(f, f.caps.default_paper);
    if (f.default_media.name.empty()) f.default_media = f.media.front();
    // The default may come from the general name table and not from the driver's papers. It is
    // added, while the list has room, so that media-default is also among media-supported.
    add_unique(f.media, f.default_media);

    f.formats = ipp_document_formats(server, printer);
    // A missing PDF format adds to the message but leaves the state alone: the printer still takes
    // its other formats.
    if (std::find(f.formats.begin(), f.formats.end(), IppDocumentFormat::Pdf) == f.formats.end())
        missing.push_back("PDF is not offered: no PDF rasteriser is available");

    // Tries the driver's own text, then the driver name of the queue, then the server's record,
    // and in the end the printer's name.
    std::wstring model = trim(f.caps.make_and_model);
    if (model.empty() && info_known) model = trim(info.driver_name);
    if (model.empty()) model = trim(server.driver_name_of(printer));
    if (model.empty()) model = printer;
    f.make_and_model = utf8_cut(wide_to_utf8(model), 127);
    // Uses this computer's name and not the Host a client sent, so the UUID is the same whichever
    // address the printer was reached by.
    f.uuid = ipp_printer_uuid(host_name(), printer);

    const std::wstring state = to_lower(trim(info.state));
    if (!info_known) {
        missing.push_back("the queue cannot be opened");
        f.state = ipp::PrinterState::Stopped;
        // An empty state and the four names listed leave the default Idle. Whether a printer is
        // processing is not taken from the queue but from the job table, in ipp_printer_view.
        f.state_reason = "other-error";
    } else if (!state.empty() && state != L"idle" && state != L"ready" && state != L"printing" &&
               state != L"processing") {
        f.state = ipp::PrinterState::Stopped;
        // Tests only the beginning, so a state with more text after "paused" still counts as
        // paused. Another state, such as "offline", gives other-warning.
        f.state_reason = starts_with(state, L"paused") || starts_with(state, L"stopped") ? "paused" : "other-warning";
        missing.insert(missing.begin(), "the queue is " + utf8_cut(wide_to_utf8(trim(info.state)), 200));
    }
    // With a paused queue and no PDF the result reads "The queue is paused; PDF is not offered: no
    // PDF rasteriser is available." The queue's state leads because it was inserted at the front.
    for (const auto& m : missing) {
        if (!f.state_message.empty()) f.state_message += "; ";
        f.state_message += m;
    }
    if (!f.state_message.empty()) {
        // The cast matters because toupper is undefined for negative values other than EOF, which
        // a plain char can be.
        f.state_message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(f.state_message[0])));
        f.state_message = utf8_cut(f.state_message + ".", 1023);
    }
    return f;
}

// The start itself is second 1, so a moment 90 seconds later gives 91. A moment before the start,
// as after the clock was set back, gives 1, and the top is held to what a signed 32-bit integer
// can carry.
std::int32_t ipp_up_time_at(ServerContext& server, std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when - server.ipp_jobs().started()).count();
    return static_cast<std::int32_t>(std::clamp<long long>(seconds + 1, 1, 0x7FFFFFFF));
}

std::int32_t ipp_up_time(ServerContext& server) { return ipp_up_time_at(server, std::chrono::system_clock::now()); }

IppPrinterView ipp_printer_view(ServerContext& server, const std::wstring& printer, const std::string& uri_host) {
    // Age is measured on the steady clock, so setting the computer's time neither expires the
    // cache nor keeps it alive. The times sent to clients come from the system clock.
    const auto now = std::chrono::steady_clock::now();
    // One snapshot serves the key, the description and the URIs, so settings changed during the
    // request cannot mix old and new values.
    const AppConfig config = server.config_snapshot();
    const std::string key = config_key(server, config, printer);
    CachedIppPrinter cached = server.ipp_jobs().cached(printer);
    if (!cached.attributes || cached.key != key || now - cached.made >= kIppPrinterFactsMaxAge) {
        const IppPrinterFacts facts = ipp_printer_facts(server, printer);
        // Compares with the old entry, so it must run before the fields are overwritten below. A
        // different message counts as a change of state, but a different reason alone does not. A
        // first entry counts as changed, which gives state_changed its first value.
        const bool changed = !cached.attributes || cached.state != facts.state || cached.state_message != facts.state_message;
        // Also needs the old key. When only the age ran out, the earlier configuration time is
        // kept and passed on to describe.
        if (!cached.attributes || cached.key != key) cached.config_changed = std::chrono::system_clock::now();
        cached.key = key;
        cached.made = now;
        // Makes a new group instead of altering the old one, since views handed out earlier may
        // still share it.
        cached.attributes = std::make_shared<const ipp::Group>(describe(server, config, facts, cached.config_changed));
        cached.state = facts.state;
        cached.state_reason = facts.state_reason;
        cached.state_message = facts.state_message;
        if (changed) cached.state_changed = std::chrono::system_clock::now();
        server.ipp_jobs().store(printer, cached);
    }

    IppPrinterView view;
    view.attributes = cached.attributes;
    // Jobs of this printer not yet ended: queued-job-count and whether it is processing.
    const JobTable::Unfinished unfinished = server.job_table().unfinished(printer);
    const std::int32_t queued = unfinished.count;
    ipp::PrinterState state = cached.state;
    // Only Idle is raised to Processing. A stopped queue stays Stopped even with a job under way,
    // so its reason and message still fit the state.
    if (state == ipp::PrinterState::Idle && unfinished.processing) state = ipp::PrinterState::Processing;

    const std::string path = ipp_printer_path(printer);
    Attribute uris("printer-uri-supported", std::vector<Value>{});
    // The IPP port comes first and the web port follows if it differs. Keep the conditions in step
    // with the port count in describe.
    if (config.enable_ipp)
        uris.values.push_back(Value::string(Tag::Uri, "ipp://" + uri_host + ":" + std::to_string(config.ipp_port) + path));
    if (!config.enable_ipp || config.ipp_port != server.web_port())
        uris.values.push_back(Value::string(Tag::Uri, "ipp://" + uri_host + ":" + std::to_string(server.web_port()) + path));
    view.current.push_back(std::move(uris));
    {
        // Both ports serve them: the IPP port where it listens, as printer-uri-supported names it first.
        const int port = config.enable_ipp ? config.ipp_port : server.web_port();
        Attribute icons("printer-icons", std::vector<Value>{});
        for (const int size : kIppIconSizes)
            icons.values.push_back(
                Value::string(Tag::Uri, "http://" + uri_host + ":" + std::to_string(port) + ipp_icon_path(size)));
        view.current.push_back(std::move(icons));
    }
    view.current.emplace_back("printer-current-time",
                              Value::date_time(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::system_clock::now().time_since_epoch()).count()));
    view.current.emplace_back("printer-is-accepting-jobs", Value::boolean(true));
    view.current.emplace_back("printer-state", Value::enumeration(static_cast<std::int32_t>(state)));
    // This date and the up-time value below come from the same moment, so the two tell clients the
    // same thing.
    view.current.emplace_back("printer-state-change-date-time",
                              Value::date_time(std::chrono::duration_cast<std::chrono::seconds>(
                                                   cached.state_changed.time_since_epoch()).count()));
    view.current.emplace_back("printer-state-change-time", Value::integer(ipp_up_time_at(server, cached.state_changed)));
    view.current.emplace_back("printer-state-message", Value::string(Tag::Text, cached.state_message));
    view.current.emplace_back("printer-state-reasons", Value::string(Tag::Keyword, cached.state_reason));
    view.current.emplace_back("printer-up-time", Value::integer(ipp_up_time(server)));
    view.current.emplace_back("queued-job-count", Value::integer(queued));
    return view;
}

// Asks the spooler anew on each call and neither reads nor fills the view's cache, so it costs the
// full set of queries.
IppAnnouncement ipp_announcement(ServerContext& server, const std::wstring& printer) {
    const IppPrinterFacts f = ipp_printer_facts(server, printer);
    IppAnnouncement a;
    // The TXT rp is text: DNS-SD clients percent-encode it when they make the URI, so an
    // encoded name would reach the server encoded twice.
    a.resource_path = std::string(kIppPathPrefix + 1) + wide_to_utf8(printer);
    a.make_and_model = f.make_and_model;
    for (const IppDocumentFormat format : f.formats) {
        if (!a.pdl.empty()) a.pdl += ',';
        a.pdl += ipp_document_mime(format);
    }
    // The raster values are announced only if URF is among the formats; otherwise the field says
    // "none" and is not left empty.
    const bool urf = std::find(f.formats.begin(), f.formats.end(), IppDocumentFormat::Urf) != f.formats.end();
    if (urf) {
        for (const auto& v : raster_document_support(f.caps.color, f.caps.duplex).urf) {
            if (!a.urf.empty()) a.urf += ',';
            a.urf += v;
        }
    } else {
        a.urf = "none";
    }
    // Relies on the prefix ipp_printer_uuid puts in front: of 45 characters the last 36 remain. A
    // shorter string than the prefix would make substr throw.
    a.uuid = f.uuid.substr(std::strlen("urn:uuid:"));
    a.adminurl = wide_to_utf8(server.setup_url());
    a.color = f.caps.color;
    a.duplex = f.caps.duplex;
    return a;
}

}  // namespace sg
