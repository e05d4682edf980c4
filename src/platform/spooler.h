// The print spooler: queues, RAW documents and what the spooler knows of a printer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// windows.h makes DeviceCapabilities a macro for DeviceCapabilitiesW; the struct below keeps
// its own name wherever windows.h came first (the system function is called by its W name).
#ifdef DeviceCapabilities
#undef DeviceCapabilities
#endif

namespace sg::spool {

// Level-2 printer information.
struct PrinterInfo {
    std::wstring printer_name;
    std::wstring driver_name;
    std::wstring port_name;
    // The queue's state in the spooler's words ("idle", "stopped: paper jam", ...); empty
    // when the spooler does not tell.
    std::wstring state;
    // The queue's default paper in the spooler's words: a PWG media name
    // ("iso_a4_210x297mm", "na_letter_8.5x11in") or a paper name ("A4"); empty when the
    // spooler does not say.
    std::wstring default_media;
};

// One paper the driver offers.
struct Paper {
    std::wstring name;     // the driver's name for it ("A4", "Letter", "iso_a4_210x297mm")
    int width_um = 0;      // portrait width and height in micrometres
    int height_um = 0;
    bool operator==(const Paper&) const = default;
};

// What the driver of a printer can do, as its device capabilities (or the queue's
// attributes) tell. Empty lists mean the spooler did not say.
struct DeviceCapabilities {
    std::vector<Paper> papers;
    std::wstring default_paper;           // a name in `papers`; empty when not known
    bool duplex = false;
    bool color = false;
    std::vector<int> resolutions_dpi;     // square resolutions, as x = y dots per inch
    int max_copies = 1;
    std::wstring make_and_model;          // empty: the driver name stands for it
    bool operator==(const DeviceCapabilities&) const = default;
};

// One open printer. Every step returns false on failure and fills `error` with the
// system's text for it. Destruction closes the printer; a document that never ended, or
// whose write failed, is cancelled, never printed.
class Queue {
public:
    virtual ~Queue() = default;
    // `data_type` is "RAW" or the MIME type of the document's bytes ("application/pdf").
    virtual bool start_document(const std::wstring& document_name, const std::wstring& data_type,
                                std::wstring& error) = 0;
    virtual bool start_page(std::wstring& error) = 0;
    // `written` receives what the spooler accepted, also on failure.
    virtual bool write(const void* data, std::size_t size, std::size_t& written, std::wstring& error) = 0;
    virtual bool end_page(std::wstring& error) = 0;
    virtual bool end_document(std::wstring& error) = 0;
    // Level-6 driver name; false when the spooler has none.
    virtual bool driver_name(std::wstring& name) = 0;
    virtual bool printer_info(PrinterInfo& info) = 0;
    // Closes now and reports the result; the destructor does the same silently.
    virtual bool close(std::wstring& error) = 0;
    // The spooler's reference to the last document that ended ("CUPS job 12"); empty when
    // the spooler gives none worth logging.
    virtual std::wstring job_reference() const { return {}; }
    // Asks for `copies` copies of the next document started; false when this spooler
    // cannot carry a copy count, so the caller must repeat the pages itself.
    virtual bool set_copies(int copies) {
        (void)copies;
        return false;
    }
    // Asks for the next document started to print on `sides` ("one-sided",
    // "two-sided-long-edge", "two-sided-short-edge"); false when this spooler cannot carry it.
    virtual bool set_sides(const std::wstring& sides) {
        (void)sides;
        return false;
    }
};

class Spooler {
public:
    virtual ~Spooler() = default;
    // Opens the printer with default access; nullptr with `error` set on failure.
    virtual std::unique_ptr<Queue> open(const std::wstring& printer_name, std::wstring& error) = 0;
    // The driver's answer to the EMF compliance query: 1, 0, or -1 when it failed.
    virtual int emf_compliance(const std::wstring& printer_name, const std::wstring& port_name) = 0;
    // What the printer's driver can do; false (with `error`) when the printer cannot be asked.
    virtual bool device_capabilities(const std::wstring& printer_name, DeviceCapabilities& caps,
                                     std::wstring& error) {
        (void)printer_name;
        caps = {};
        error = L"this spooler does not report device capabilities";
        return false;
    }
    // The names of the installed printers.
    virtual bool list_printers(std::vector<std::wstring>& names) = 0;
    // True when a document started and never ended is cancelled (nothing of it prints) when
    // its queue is closed or destroyed; false where the spooler would print it cut short, so
    // a job must be whole before its document starts.
    virtual bool cancels_unfinished_documents() const { return true; }
    // True when `open_error`, from a failed open, says the spooler's service could not be
    // reached at all (not running, restarting): the same job may go through later.
    virtual bool unreachable(const std::wstring& open_error) const {
        (void)open_error;
        return false;
    }
};

// The system spooler: winspool on Windows. On Linux `choice` ("directory" or "cups";
// SPOOLGATE_SPOOLER overrides it) picks the directory spooler rooted at SPOOLGATE_SPOOL_DIR
// (else "spool" in the program folder), the default, or the CUPS scheduler's queues; an
// unknown choice gives a spooler whose every open fails with a text that says so.
Spooler& system_spooler(const std::wstring& choice = {});

}  // namespace sg::spool
