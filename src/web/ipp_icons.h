// The printer icons IPP clients show (printer-icons): PNG pictures of a printer drawn by the
// server itself, served over HTTP on the web port and the IPP port.
#pragma once

#include <string>

#include "platform/net.h"
#include "web/http.h"

namespace sg {

// The sizes offered, in pixels (square), smallest first.
inline constexpr int kIppIconSizes[] = {48, 128, 512};

// "/ipp/icons/printer-<size>.png".
std::string ipp_icon_path(int size);

// Whether the request target names an icon path (a query is ignored).
bool is_ipp_icon_target(const std::string& target);

// The icon of `size` pixels as a PNG file (made once); empty for a size not offered.
const std::string& ipp_icon_png(int size);

// Answers one GET or HEAD request for an icon path: the PNG, or 404 for a size not offered,
// 405 for another method.
void serve_ipp_icon(net::Socket& socket, const HttpRequest& request);

}  // namespace sg
