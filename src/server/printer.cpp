/*
 * Turns configured entries into the numbered list of shared printers, and back, and checks that
 * the ports a start would open do not collide. The check returns at its first conflict, so the
 * order of its tests decides which message is given.
 */
#include "server/printer.h"

#include "common/text.h"

namespace sg {

std::vector<Printer> shared_printers(const std::vector<PrinterEntry>& entries) {
    std::vector<Printer> out;
    for (const auto& e : entries) {
        std::wstring name = trim(e.printer_name);
        if (name.empty() || e.port < 1 || e.port > 65535) continue;
        Printer p;
        // Counts the printers kept so far, not the entries read: with a blank name in the second
        // of three entries, the first and third become 1 and 2.
        p.id = static_cast<unsigned>(out.size() + 1);
        p.entry = PrinterEntry{std::move(name), e.port, e.mode};
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<PrinterEntry> entries_of(const std::vector<Printer>& printers) {
    std::vector<PrinterEntry> out;
    out.reserve(printers.size());
    for (const auto& p : printers) out.push_back(p.entry);
    return out;
}

std::wstring validate_ports(const std::vector<Printer>& printers, int web_port, int lpd_port, int ipp_port) {
    for (std::size_t i = 0; i < printers.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (printers[j].raw_port() == printers[i].raw_port()) return L"Duplicate RAW ports found in configuration.";
    for (const auto& p : printers)
        if (p.raw_port() == web_port) return L"Web port conflicts with a printer RAW port.";
    if (lpd_port > 0)
        for (const auto& p : printers)
            if (p.raw_port() == lpd_port) return L"The LPD port conflicts with a printer RAW port.";
    if (ipp_port > 0) {
        for (const auto& p : printers)
            if (p.raw_port() == ipp_port) return L"The IPP port conflicts with a printer RAW port.";
        if (ipp_port == web_port) return L"The IPP port conflicts with the web port.";
        // An LPD port of 0 (off) cannot match here, since ipp_port is above 0.
        if (ipp_port == lpd_port) return L"The IPP port conflicts with the LPD port.";
    }
    return {};
}

}  // namespace sg
