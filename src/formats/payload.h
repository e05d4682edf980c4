// What a job is, judged from its bytes alone (jobs carry no metadata): the one payload
// classifier of the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "formats/picture_header.h"
#include "formats/raster_stream.h"

namespace sg {

enum class PayloadKind {
    Other = 0,       // empty, or no known signature and not text
    Text = 1,        // plain text by byte statistics
    Image = 2,       // picture or metafile signature
    Pdf = 3,         // PDF signature
    ZipPackage = 4,  // ZIP container (possibly XPS)
};

// Everything the intake, automatic mode and the render pipeline ask of a job's bytes,
// answered by one set of rules.
struct PayloadClass {
    PayloadKind kind = PayloadKind::Other;
    bool printer_language = false;         // is_printer_language
    bool xps = false;                      // looks_like_xps
    std::optional<PictureFormat> picture;  // the picture format of an Image
    // A PWG or Apple raster document by its signature (its kind stays Other: it is no
    // picture, and the RAW way sends it as it is to a printer that speaks it).
    std::optional<RasterStreamFormat> raster;
    std::string description;               // describe_payload
};

PayloadClass classify_job_payload(std::string_view payload);

// The log label of a raw job; informational only.
std::string describe_payload(std::string_view payload);
// The same label when looks_like_xps(payload) is already known, so a job's whole-buffer
// search runs once.
std::string describe_payload(std::string_view payload, bool is_xps);

// A ZIP that carries both "[Content_Types].xml" and "FixedDocumentSequence.fdseq"
// anywhere in it. Scans the whole buffer in one linear pass.
bool looks_like_xps(std::string_view payload);

// Starts like a language the printer interprets itself (PCL, PJL, PostScript, ZPL).
bool is_printer_language(std::string_view payload);

PayloadKind classify_payload(std::string_view payload);

}  // namespace sg
