/*
 * Learns what a printer's driver can do and words it for the log. The probe opens the queue, reads
 * driver name and port, asks for EMF compliance, and derives the language flags from words in the
 * driver name. The host-based flag comes last because it depends on the others.
 */
#include "server/driver_profile.h"

#include "common/text.h"

namespace sg {

bool name_contains(std::wstring_view text, std::wstring_view word) {
    // Searching for an empty string succeeds at position 0, so without this test it would match
    // any text.
    if (word.empty()) return false;
    return to_lower(text).find(to_lower(word)) != std::wstring::npos;
}

bool probe_driver(spool::Spooler& spooler, const std::wstring& printer_name, DriverProfile& profile,
                  std::wstring& error) {
    profile = DriverProfile{};
    std::wstring open_error;
    std::unique_ptr<spool::Queue> queue = spooler.open(printer_name, open_error);
    if (!queue) {
        error = L"OpenPrinter failed for " + printer_name;
        return false;
    }

    std::wstring driver;
    // An empty name counts as no driver, which leaves the language flags false.
    if (queue->driver_name(driver) && !driver.empty()) {
        profile.driver_name = driver;
        profile.driver_installed = true;
    }

    spool::PrinterInfo info;
    std::wstring port;
    // If the query fails, compliance is asked with an empty port.
    if (queue->printer_info(info)) port = info.port_name;

    profile.emf_compatible = spooler.emf_compliance(printer_name, port);

    if (profile.driver_installed) {
        const std::wstring& name = profile.driver_name;
        profile.postscript = name_contains(name, L"postscript");
        const bool is_pclm = name_contains(name, L"pclm");
        // "pclm" contains "pcl", so without the exclusion a PCLm driver would pass for PCL and
        // never count as host-based.
        profile.pcl = name_contains(name, L"pcl") && !is_pclm;
        profile.xps = name_contains(name, L"xps") || name_contains(name, L"class driver");
        // Host-based: not EMF-compatible (or a PCLm driver, which wants rasters) and no
        // page description language of its own.
        const bool may_be_host_based = profile.emf_compatible == 0 || is_pclm;
        // A failed compliance query gives -1, not 0, and so does not make a driver host-based by
        // itself.
        profile.host_based = may_be_host_based && !profile.postscript && !profile.pcl && !profile.xps;
    }

    std::wstring close_error;
    queue->close(close_error);
    return true;
}

// The first matching flag names the type: a driver with both "PCL" and "PostScript" in its name
// reads as PostScript.
std::wstring profile_text(const DriverProfile& profile) {
    if (!profile.driver_installed) return L"No driver installed";
    if (profile.driver_name.empty() && profile.emf_compatible == -1) return L"Unknown (probe failed)";

    std::wstring text;
    if (profile.postscript) {
        text = L"PostScript";
    } else if (profile.pcl) {
        text = L"PCL";
    } else if (profile.xps) {
        text = L"XPS";
    } else if (profile.host_based) {
        text = L"Host-based (GDI)";
    } else {
        text = L"Generic";
    }
    if (profile.emf_compatible == 1) {
        text += L" + EMF-compatible";
    } else if (profile.emf_compatible == 0) {
        text += L" (EMF-incompatible)";
    }
    if (!profile.driver_name.empty()) text += L" [" + profile.driver_name + L"]";
    return text;
}

}  // namespace sg
