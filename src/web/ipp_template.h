// The job template attributes of an IPP job request as render options, checked against what
// the printer says it supports. What it cannot do is listed for the unsupported group.
#pragma once

#include <string>
#include <vector>

#include "formats/ipp_message.h"
#include "formats/render_options.h"

namespace sg {

struct IppJobTemplate {
    RenderOptions options;
    std::string media;  // the media keyword asked for (media or media-col's size), empty: default
    // Each attribute (or the values of one) the printer does not support, as the unsupported
    // group returns it: a known attribute with the values refused, an unknown one with the
    // out-of-band value "unsupported".
    std::vector<ipp::Attribute> unsupported;
};

// Reads the job group of `request` against `printer` (its printer-description group).
IppJobTemplate ipp_job_template(const ipp::Message& request, const ipp::Group& printer);

}  // namespace sg
