// The web listener's accept loop, its connection handler and the route table; the IPP
// port's connections, which serve only IPP.
#pragma once

#include <string>
#include <vector>

#include "platform/net.h"
#include "server/server_context.h"

namespace sg {

// Body of a web listener's accept thread. Returns when the server stops, the listener
// is closed or interrupted, or no connection slot can be had because of a stop.
void http_accept_loop(ServerContext& server, net::Socket& listener);

// What a web accept loop does with a connection: its slot (or waiting place), then one
// request served on a worker of `workers` inside the crash guard. False when stopping.
bool accept_http_connection(ServerContext& server, WorkerPool& workers, net::Socket client);

// The same for a connection of the IPP port.
bool accept_ipp_connection(ServerContext& server, WorkerPool& workers, net::Socket client);

// Reads a request, routes it, answers it and closes the socket; IPP requests (when IPP is on)
// may be followed by more on the same connection first.
void handle_http_request(ServerContext& server, net::Socket& socket);
// The same on the IPP port: only IPP requests are served there.
void handle_ipp_port_connection(ServerContext& server, net::Socket& socket);

// Whether the X-Print-Token value equals the configured token (its UTF-8 bytes), in
// time that does not depend on where they differ.
bool print_token_matches(const std::string& sent, const std::string& expected);
// Whether a print request with this Origin (may be empty) and Host is same-origin.
bool same_origin(const std::string& origin, const std::string& host);

}  // namespace sg
