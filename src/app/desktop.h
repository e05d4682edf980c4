// The desktop program: the single-instance check, the main window with its two pages,
// the notification icon and the message loop. Windows only; on Linux the program is the
// headless server.
#pragma once

namespace sg::desktop {

// Whether this system has the desktop window.
bool available();

// Runs the desktop program with the process's own command line; returns the exit code.
int run();

}  // namespace sg::desktop
