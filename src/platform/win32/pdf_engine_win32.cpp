#include "platform/pdf_engine.h"

namespace sg::pdf_engine {

bool available(std::wstring& status) {
    status =
        L"pdfium.dll was not found. Place it next to the executable, or in the third_party folder, to enable "
        L"PDF printing.";
    return false;
}

std::unique_ptr<Document> open(std::string_view) {
    return nullptr;
}

}  // namespace sg::pdf_engine
