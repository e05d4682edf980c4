// The single entry through which a job becomes printed pages when its bytes are not
// simply forwarded to the spooler.
#pragma once

#include <string>
#include <string_view>

#include "render/render_options.h"
#include "server/server_context.h"

namespace sg {

// True when the job was handed to the spooler. On failure `error` says why; the caller
// logs it.
bool render_print_job(ServerContext& server, std::string_view payload, const std::wstring& printer_name,
                      const RenderOptions& options, std::wstring& error);

}  // namespace sg
