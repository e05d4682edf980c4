#include "render/render_pipeline.h"

namespace sg {

bool render_print_job(ServerContext& /*server*/, std::string_view /*payload*/, const std::wstring& /*printer_name*/,
                      const RenderOptions& /*options*/, std::wstring& error) {
    // No engine is wired in yet: say so instead of pretending the job printed.
    error = L"Rendering is not available in this build yet.";
    return false;
}

}  // namespace sg
