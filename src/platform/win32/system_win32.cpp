/*
 * Answers host capability queries without keeping state; a failed Windows call reads as not
 * administrator.
 */
#include "platform/system.h"

#include "platform/win32/win_util.h"

namespace sg::sys {

bool is_administrator() {
    SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    if (!::AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
                                    0, 0, 0, &admins))
        return false;
    BOOL member = FALSE;
    // The null token selects the calling thread's effective identity; an Administrators group
    // present but not enabled gives FALSE.
    if (!::CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
    ::FreeSid(admins);
    return member != FALSE;
}

bool netsh_firewall_available() { return true; }

}  // namespace sg::sys
