// What the running process may change on this system.
#pragma once

namespace sg::sys {

// Whether the process runs with an elevated token of the built-in Administrators group
// (Windows), or as root (Linux). Any failure counts as not.
bool is_administrator();

// Whether inbound rules of this system's firewall are made with netsh (Windows).
bool netsh_firewall_available();

}  // namespace sg::sys
