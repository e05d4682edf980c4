// Ports for test servers that no other test process is handed meanwhile. Each process
// claims whole blocks below the ephemeral range, each under an exclusive lock on its own
// lock file (the e2e harness, tests/e2e/ports.py, takes the same locks), and hands out
// the ports of its blocks only, each checked bindable on 0.0.0.0 and :: first.
#pragma once

namespace sg::testing {

// A port of this process's blocks that binds now; 0 when no block is left.
int claim_port();

}  // namespace sg::testing
