// The document of an IPP job on its way into the pipeline: the formats a printer takes and
// the step that prints one with the job's options.
#pragma once

#include <string>
#include <vector>

#include "formats/render_options.h"
#include "server/document_source.h"
#include "server/render_pipeline.h"
#include "server/server_context.h"

namespace sg {

class Job;

enum class IppDocumentFormat { Pdf, Jpeg, Png, PwgRaster, Urf, Text, OctetStream };

// The MIME type of a format ("application/pdf"), and the format of one; false for a type not
// served (comparison without case, parameters such as ";charset=utf-8" ignored).
const char* ipp_document_mime(IppDocumentFormat format);
bool ipp_document_format(const std::string& mime, IppDocumentFormat& format);

// The formats `printer` takes on this server, in the order document-format-supported lists
// them: PDF only where a PDF rasteriser is available.
std::vector<IppDocumentFormat> ipp_document_formats(ServerContext& server, const std::wstring& printer);

// Why a document did not print, for the status the client gets.
enum class IppDocumentFailure {
    None,
    Unreadable,      // the source failed (cut short, timed out, bad framing): failure() of it
    TooLarge,        // past the 256 MiB job limit
    NoBudget,        // the in-flight budget was spent: the server is busy
    FormatMismatch,  // the bytes are not the declared format (or empty); nothing printed
    Canceled,        // a client canceled the job before it reached the spooler
    NotPrinted,      // drawing or the spooler failed
};

// How one document is printed, and what became of it.
struct IppDocumentRun {
    // An octet-stream document with document-format-detection: its first bytes pick the
    // format (a PDF, picture, raster or text is drawn; anything else takes the raw road).
    bool detect = false;
    // The engines; nullptr: the real ones.
    const RenderBackends* backends = nullptr;
    IppDocumentFailure failure = IppDocumentFailure::None;  // set on return
    IppDocumentFormat printed_as = IppDocumentFormat::OctetStream;  // the format it was taken as
};

// Reads the document from `source` and prints it on the job's printer with `options`:
// pictures to picture pages, PDF to the PDF rasteriser, PWG and Apple raster to raster pages,
// text to text pages, octet-stream to the printer's raw or automatic road (streamed to the
// spooler where the raw road takes it, held whole otherwise). A document whose first bytes
// are not its declared format prints nothing. Bounded by the job limit and the in-flight
// budget like every intake (what is held in memory counts while held). Moves the job to
// Printing, then Printed, Failed, Discarded (not received whole) or Canceled. False with
// `error` (English, for the log and the job's state message) when nothing printed.
bool print_ipp_document(ServerContext& server, Job& job, IppDocumentFormat format, const RenderOptions& options,
                        DocumentSource& source, std::wstring& error);
bool print_ipp_document(ServerContext& server, Job& job, IppDocumentFormat format, const RenderOptions& options,
                        DocumentSource& source, std::wstring& error, IppDocumentRun& run);

}  // namespace sg
