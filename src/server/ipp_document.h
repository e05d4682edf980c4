// The document of an IPP job on its way into the pipeline: the formats a printer takes and
// the step that prints one with the job's options.
#pragma once

#include <string>
#include <vector>

#include "formats/render_options.h"
#include "server/document_source.h"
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

// Reads the document from `source` and prints it on the job's printer with `options`:
// pictures to picture pages, PDF to the PDF rasteriser, PWG and Apple raster to raster pages,
// text to text pages, octet-stream to the printer's raw or automatic road. Bounded by the
// job limit and the in-flight budget like every intake. False with `error` (English, for the
// log and the job's state message) when nothing printed.
bool print_ipp_document(ServerContext& server, Job& job, IppDocumentFormat format, const RenderOptions& options,
                        DocumentSource& source, std::wstring& error);

}  // namespace sg
