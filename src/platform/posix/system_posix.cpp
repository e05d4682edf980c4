/*
 * Takes an effective user id of 0, root, as administrator and reports netsh as absent.
 */
#include "platform/system.h"

#include <unistd.h>

namespace sg::sys {

bool is_administrator() { return ::geteuid() == 0; }

bool netsh_firewall_available() { return false; }

}  // namespace sg::sys
