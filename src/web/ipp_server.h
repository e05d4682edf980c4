// IPP over HTTP: what the web layer hands the IPP printers for one POST of
// Content-Type application/ipp under /ipp/print/<printer name, percent-encoded>, and what it
// sends back. The HTTP side (keep-alive, chunks, 100-continue) stays in http.h and the routes.
#pragma once

#include <chrono>
#include <string>

#include "server/document_source.h"
#include "server/server_context.h"

namespace sg {

inline constexpr const char* kIppPathPrefix = "/ipp/print/";

struct IppExchange {
    std::wstring printer;  // the configured name the path names (already matched)
    std::wstring peer;     // client address, as the job table keeps it
    std::string host;      // the Host header, for the URIs the answers carry
    int local_port = 0;    // the port the request came in on (web or IPP port)
};

struct IppAnswer {
    unsigned http_status = 200;  // 200 for every IPP answer, errors included (they are IPP statuses)
    std::string body;            // application/ipp
    // The request body was not read to its end (refused early): the connection must close
    // after the answer rather than carry another request.
    bool body_left_unread = false;
};

// Serves one IPP request whose body (the IPP message, then any document) is read from
// `body` as it arrives.
IppAnswer serve_ipp_request(ServerContext& server, const IppExchange& exchange, DocumentSource& body);

// Ends, aborted, the created jobs still without a document after the time-out by `now`.
// Every request does it first; the server may also call it on a timer.
void expire_ipp_jobs(ServerContext& server, std::chrono::steady_clock::time_point now);

}  // namespace sg
