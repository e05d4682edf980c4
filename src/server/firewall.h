// Inbound allow rules for the ports the server opens, made with netsh when the server
// runs elevated. Rules outlive the program; stop removes none. The IPP rule alone follows
// its setting: a start removes the IPP rules of ports no longer used (all while IPP is off).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace sg {

class ServerContext;

// What the rules step uses of the system; tests replace each part.
struct FirewallHooks {
    proc::ChildRunner run;                    // empty: proc::run_child
    std::function<bool()> is_administrator;   // empty: sg::is_administrator
    bool netsh_firewall = false;              // false: this system's firewall is not netsh's
};
// The real system: run_child, the elevation check, netsh on Windows only.
FirewallHooks system_firewall_hooks();

// Whether the process token is an elevated member of the built-in Administrators group.
bool is_administrator();

// One rule per printer's raw port, the web port and (when enabled) the LPD and IPP ports, in
// that order, the stale IPP rules removed just before the IPP one; skipped with one line when
// not elevated. Without netsh: one line, nothing done.
void apply_firewall_rules(ServerContext& server, const FirewallHooks& hooks = system_firewall_hooks());

// Deletes the rule of that name and port, then adds it anew; logs the outcome.
bool ensure_firewall_rule(ServerContext& server, const proc::ChildRunner& run, int port,
                          const std::wstring& rule_name);

// The ports of the rules named "Spoolgate IPP <port>" in netsh's list of rules ("show
// rule"), in list order, each once. A rule's name is the line before the dashes under it,
// after the first colon, so the list may be in any language.
std::vector<int> ipp_rule_ports(std::string_view netsh_listing);

}  // namespace sg
