// One IPP printer's description: the facts learned from its queue and driver, the printer
// attributes made from them (cached; rebuilt on a configuration change and every
// kIppPrinterFactsMaxAge for the queue's state), and the same facts for its mDNS announcement.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/ipp_message.h"
#include "formats/pwg_media.h"
#include "platform/spooler.h"
#include "server/ipp_document.h"
#include "server/server_context.h"

namespace sg {

inline constexpr std::chrono::seconds kIppPrinterFactsMaxAge{10};

struct IppPrinterFacts {
    std::wstring name;                     // the configured name
    spool::DeviceCapabilities caps;        // as reported, or the defaults when not
    bool caps_reported = false;
    std::vector<PwgMedia> media;           // the driver's papers, no name twice
    PwgMedia default_media;
    std::vector<IppDocumentFormat> formats;
    std::string make_and_model;            // UTF-8, at most 127 bytes
    std::string uuid;                      // "urn:uuid:..."
    ipp::PrinterState state = ipp::PrinterState::Idle;
    std::string state_reason = "none";
    std::string state_message;             // what is missing or wrong; empty when nothing
};

// Asks the spooler (queue information and device capabilities) and the document step.
IppPrinterFacts ipp_printer_facts(ServerContext& server, const std::wstring& printer);

// "urn:uuid:" and a name-based (SHA-1, version 5) UUID of the host name and the printer's
// name without case: the same on every start of this computer's server.
std::string ipp_printer_uuid(const std::wstring& host, const std::wstring& printer);

// "/ipp/print/<name percent-encoded>".
std::string ipp_printer_path(const std::wstring& printer);

// The host part of a Host header ("[::1]:631" -> "[::1]"), or `fallback` when the header is
// empty or holds anything but a host name or address.
std::string ipp_uri_host(const std::string& host_header, const std::string& fallback);

// The printer's attributes for this request: the cached description plus what changes per
// request (URIs for the Host the client used, state, up-time, queued jobs).
struct IppPrinterView {
    std::shared_ptr<const ipp::Group> attributes;  // the description (cached)
    std::vector<ipp::Attribute> current;           // per request
};
IppPrinterView ipp_printer_view(ServerContext& server, const std::wstring& printer, const std::string& uri_host);

// Seconds since this server's IPP printers came up (at least 1), and the up-time of a moment.
std::int32_t ipp_up_time(ServerContext& server);
std::int32_t ipp_up_time_at(ServerContext& server, std::chrono::system_clock::time_point when);

// The mDNS TXT facts of a printer (UTF-8), from the same facts as its attributes.
struct IppAnnouncement {
    std::string resource_path;   // "ipp/print/<name>", as text (not percent-encoded)
    std::string make_and_model;
    std::string pdl;             // comma-separated MIME types
    std::string urf;
    std::string uuid;            // without "urn:uuid:"
    std::string adminurl;
    bool color = false;
    bool duplex = false;
};
IppAnnouncement ipp_announcement(ServerContext& server, const std::wstring& printer);

}  // namespace sg
