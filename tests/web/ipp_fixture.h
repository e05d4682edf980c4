// A server with one configured printer for tests of the IPP printers: requests built from
// attributes, bodies read in pieces, and the decoded answers.
#pragma once

#include <string>
#include <vector>

#include "formats/ipp_message.h"
#include "support/recording_context.h"
#include "web/ipp_server.h"

namespace sg::testing {

// The name as configuration and spooler hold it. kIppPrinterUri spells the same name with its
// space as %20 and the IPP port 8631, so the two constants have to change together.
inline constexpr const wchar_t* kIppPrinter = L"Office Laser";
inline const std::string kIppPrinterUri = "ipp://127.0.0.1:8631/ipp/print/Office%20Laser";

// A fake spooler whose driver reports `caps` (when `reports` is set).
class CapsSpooler : public FakeSpooler {
public:
    // Gives the same answer for every printer name. While reports is false the call fails and
    // leaves out untouched, which is how tests play a driver that says nothing.
    bool device_capabilities(const std::wstring& printer_name, spool::DeviceCapabilities& out,
                             std::wstring& error) override {
        (void)printer_name;
        if (!reports) {
            error = L"not reported";
            return false;
        }
        out = caps;
        return true;
    }
    // Switches reporting on and sets four fields; other fields of caps, such as make_and_model,
    // keep their value and are set directly. Paper sizes are in thousandths of a millimetre: A4 is
    // 210000 by 297000.
    void report(std::vector<spool::Paper> papers, bool duplex, bool color, std::vector<int> dpi) {
        reports = true;
        caps.papers = std::move(papers);
        caps.duplex = duplex;
        caps.color = color;
        caps.resolutions_dpi = std::move(dpi);
    }
    bool reports = false;
    spool::DeviceCapabilities caps;
};

class IppContext : public RecordingContext {
public:
    // Puts the queue into the fake spooler under the name printers_snapshot() lists, so both sides
    // know the printer from the start.
    IppContext() { caps_spool.add_printer(kIppPrinter); }
    std::vector<PrinterEntry> printers_snapshot() const override { return {PrinterEntry{kIppPrinter, 9100, L"raw"}}; }
    AppConfig config_snapshot() const override {
        AppConfig c;
        c.printers = printers_snapshot();
        // Has to agree with the port in kIppPrinterUri and with the exchange built in
        // ipp_serve_bytes; the web port below likewise agrees with web_port() and setup_url().
        c.ipp_port = 8631;
        c.web_port = 8080;
        return c;
    }
    int web_port() const override { return 8080; }
    std::wstring setup_url() const override { return L"http://127.0.0.1:8080"; }
    // Hands out the member itself, so what a test changes in caps_spool is what the server code
    // meets at its next call.
    spool::Spooler& spooler() override { return caps_spool; }
    CapsSpooler caps_spool;
};

// A body handed over in pieces of `piece` bytes; with `fail_at_end` the last read fails
// as a connection cut short would.
class StringSource : public DocumentSource {
public:
    // The default piece is 1 MiB, so small bodies come in one read if the buffer is large enough.
    // A piece of 0 would look like the end of the body, since read() would return 0.
    explicit StringSource(std::string bytes, std::size_t piece = 1 << 20, bool fail_at_end = false)
        : bytes_(std::move(bytes)), piece_(piece), fail_(fail_at_end) {}
    // Ten bytes with a piece of 4 and a buffer of 64 come as 4, 4 and 2; the next call returns 0,
    // or -1 with fail_at_end. The failure thus shows after all the bytes were delivered.
    long long read(char* buffer, std::size_t size) override {
        if (pos_ >= bytes_.size()) return fail_ ? -1 : 0;
        const std::size_t n = std::min({size, piece_, bytes_.size() - pos_});
        bytes_.copy(buffer, n, pos_);
        pos_ += n;
        return static_cast<long long>(n);
    }
    std::wstring failure() const override { return L"the connection was cut"; }
    std::size_t position() const { return pos_; }

private:
    std::string bytes_;
    std::size_t piece_;
    bool fail_;
    std::size_t pos_ = 0;
};

// A request of `op` with the preamble, printer-uri (unless empty) and requesting-user-name.
inline ipp::Message ipp_request(ipp::Op op, std::vector<ipp::Attribute> operation = {},
                                std::vector<ipp::Attribute> job = {}, const std::string& printer_uri = kIppPrinterUri,
                                const std::string& user = "alice") {
    ipp::Message m;
    m.code = static_cast<std::uint16_t>(op);
    // Any number but 0 will do, as 0 is refused; the server tests expect this 7 back in the
    // answer.
    m.request_id = 7;
    ipp::Group& g = m.add_group(ipp::Tag::OperationGroup);
    // IPP wants the charset first and the natural language second. The test of a missing charset
    // also relies on this order when it erases the first attribute.
    g.add("attributes-charset", ipp::Value::string(ipp::Tag::Charset, "utf-8"));
    g.add("attributes-natural-language", ipp::Value::string(ipp::Tag::NaturalLanguage, "en"));
    if (!printer_uri.empty()) g.add("printer-uri", ipp::Value::string(ipp::Tag::Uri, printer_uri));
    if (!user.empty()) g.add("requesting-user-name", ipp::Value::string(ipp::Tag::Name, user));
    // Appended behind the preamble without a check for names already there.
    for (auto& a : operation) g.attributes.push_back(std::move(a));
    // Without job attributes the request has the operation group alone, not an empty job group.
    if (!job.empty()) m.add_group(ipp::Tag::JobGroup).attributes = std::move(job);
    return m;
}

struct IppReply {
    ipp::Message message;
    bool decoded = false;
    bool body_left_unread = false;
    // An answer carries its status in the field where a request carries its operation.
    ipp::Status status() const { return static_cast<ipp::Status>(message.code); }
    const ipp::Attribute* find(ipp::Tag group, std::string_view name) const { return message.find(group, name); }
};

// Takes raw bytes so that malformed requests can be sent as well. The exchange names kIppPrinter
// whatever printer-uri the body holds, which lets tests set the two against each other.
inline IppReply ipp_serve_bytes(ServerContext& server, const std::string& body, const std::wstring& peer = L"127.0.0.1",
                                std::size_t piece = 1 << 20) {
    StringSource source(body, piece);
    IppExchange exchange;
    exchange.printer = kIppPrinter;
    exchange.peer = peer;
    exchange.host = "127.0.0.1:8631";
    exchange.local_port = 8631;
    const IppAnswer answer = serve_ipp_request(server, exchange, source);
    const ipp::Decoded decoded = ipp::decode(answer.body);
    return IppReply{decoded.message, decoded.error == ipp::Error::None, answer.body_left_unread};
}

inline IppReply ipp_serve(ServerContext& server, const ipp::Message& request, const std::string& document = {},
                          const std::wstring& peer = L"127.0.0.1", std::size_t piece = 1 << 20) {
    // In IPP the document follows the encoded attributes directly, with no separator. The request
    // must be one that encode() accepts, or value() has nothing to give.
    return ipp_serve_bytes(server, ipp::encode(request).value() + document, peer, piece);
}

inline ipp::Attribute ipp_keyword(std::string_view name, std::string_view v) {
    return ipp::Attribute(name, ipp::Value::string(ipp::Tag::Keyword, v));
}
inline ipp::Attribute ipp_integer(std::string_view name, std::int32_t v) { return ipp::Attribute(name, ipp::Value::integer(v)); }
inline ipp::Attribute ipp_boolean(std::string_view name, bool v) { return ipp::Attribute(name, ipp::Value::boolean(v)); }
inline ipp::Attribute ipp_mime(std::string_view v) {
    return ipp::Attribute("document-format", ipp::Value::string(ipp::Tag::MimeMediaType, v));
}

}  // namespace sg::testing
