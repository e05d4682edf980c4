// The web listener's accept loop, its per-connection workers and the route table of
// the one request each connection carries.
#pragma once

#include <string>
#include <vector>

#include "platform/net.h"
#include "server/server_context.h"

namespace sg {

// Body of a web listener's accept thread. Returns when the server stops, the listener
// is closed or interrupted, or no connection slot can be had because of a stop.
void http_accept_loop(ServerContext& server, net::Socket& listener);

// Body of a detached worker: serves one request inside the crash guard, closes the
// socket and gives back the connection slot taken by the accept loop (`deferred`: the
// accept loop took a waiting place, and the worker waits for the slot first).
void http_connection_worker(ServerContext& server, net::Socket socket, const std::wstring& peer = {},
                            bool deferred = false);

// Reads one request, routes it, answers it and closes the socket.
void handle_http_request(ServerContext& server, net::Socket& socket);

// Whether the X-Print-Token value equals the configured token (its UTF-8 bytes), in
// time that does not depend on where they differ.
bool print_token_matches(const std::string& sent, const std::string& expected);
// Whether a print request with this Origin (may be empty) and Host is same-origin.
bool same_origin(const std::string& origin, const std::string& host);

}  // namespace sg
