#include "server/ipp_document.h"

#include <string>

#include "common/text.h"
#include "server/job.h"
#include "server/job_submit.h"
#include "server/raw_intake.h"

namespace sg {

namespace {

struct FormatName {
    IppDocumentFormat format;
    const char* mime;
};

constexpr FormatName kFormats[] = {
    {IppDocumentFormat::Pdf, "application/pdf"},      {IppDocumentFormat::Jpeg, "image/jpeg"},
    {IppDocumentFormat::Png, "image/png"},            {IppDocumentFormat::PwgRaster, "image/pwg-raster"},
    {IppDocumentFormat::Urf, "image/urf"},            {IppDocumentFormat::Text, "text/plain"},
    {IppDocumentFormat::OctetStream, "application/octet-stream"},
};

}  // namespace

const char* ipp_document_mime(IppDocumentFormat format) {
    for (const auto& f : kFormats)
        if (f.format == format) return f.mime;
    return "application/octet-stream";
}

bool ipp_document_format(const std::string& mime, IppDocumentFormat& format) {
    const std::string bare = to_lower_ascii(trim_ascii(mime.substr(0, mime.find(';'))));
    for (const auto& f : kFormats)
        if (bare == f.mime) {
            format = f.format;
            return true;
        }
    return false;
}

std::vector<IppDocumentFormat> ipp_document_formats(ServerContext& server, const std::wstring& printer) {
    (void)server;
    (void)printer;
    return {IppDocumentFormat::OctetStream};
}

bool print_ipp_document(ServerContext& server, Job& job, IppDocumentFormat format, const RenderOptions& options,
                        DocumentSource& source, std::wstring& error) {
    (void)options;
    if (format != IppDocumentFormat::OctetStream) {
        error = L"the document format is not served";
        return false;
    }
    std::string document;
    char buffer[65536];
    for (;;) {
        const long long n = source.read(buffer, sizeof buffer);
        if (n < 0) {
            error = source.failure();
            return false;
        }
        if (n == 0) break;
        if (document.size() + static_cast<std::size_t>(n) > kRawJobLimit) {
            error = L"the document is larger than 256 MiB";
            return false;
        }
        document.append(buffer, static_cast<std::size_t>(n));
    }
    job.set_payload(document);
    job.set_received(document.size());
    return submit_job(server, job, &error);
}

}  // namespace sg
