/*
 * Reports driver printing as unavailable on this platform and answers a render request with a
 * result that carries an error text.
 */
#include "platform/page_printer.h"

namespace sg {

bool driver_printing_available() {
    return false;
}

GdiRenderResult print_pages_gdi(const std::vector<RenderPage>& pages, const std::wstring& printer_name,
                                const RenderOptions&) {
    GdiRenderResult result;
    // The printer is checked before the pages, so a request lacking both names the printer.
    if (printer_name.empty()) {
        result.error = L"No printer was selected for the render job.";
    } else if (pages.empty()) {
        result.error = L"The render job contained no pages.";
    } else {
        result.error = L"Printing text and pictures through a printer driver is not available on this system yet.";
    }
    return result;
}

}  // namespace sg
