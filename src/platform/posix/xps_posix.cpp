#include "platform/xps.h"

namespace sg {

// Linux has no XPS print interface; the job is refused before any queue is opened.
bool print_xps_document(const std::wstring&, const std::wstring&, std::string_view, std::wstring& error) {
    error = L"XPS printing is not available on this system.";
    return false;
}

}  // namespace sg
