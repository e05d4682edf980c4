// Which spooler the Linux program uses, and what a CUPS queue tells the driver probe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/spooler.h"

namespace sg::spool {

// The spooler SPOOLGATE_SPOOLER, else `choice`, names: nullptr for the directory spooler
// (also when both are empty), the CUPS spooler for "cups", and for anything else a spooler
// whose every open fails with a text naming the unknown value.
Spooler* chosen_spooler(const std::wstring& choice);

// The driver facts of one CUPS queue.
struct CupsDriverFacts {
    std::wstring driver_name;  // the queue's make-and-model
    std::wstring port_name;    // the scheme of its device URI ("usb", "socket", "ipp", ...)
    // Whether the queue accepts what the server renders (PDF or PostScript): 1 or 0, and -1
    // when the formats are unknown. It stands where Windows gives the EMF compliance answer.
    int emf = -1;
};

// `formats` is the queue's document-format-supported, nullptr when CUPS did not say.
CupsDriverFacts cups_driver_facts(std::string_view make_and_model, std::string_view device_uri,
                                  const std::vector<std::string>* formats);

// The paper a PWG media name carries in its last part ("iso_a4_210x297mm",
// "na_letter_8.5x11in"); false for a name without a size.
bool pwg_media_paper(const std::wstring& name, Paper& paper);

}  // namespace sg::spool
