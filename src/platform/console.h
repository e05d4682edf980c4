// Standard output for the headless program.
#pragma once

#include <string>

namespace sg::console {

// Writes the line and a line end to standard output as UTF-8, flushed at once.
void write_line(const std::wstring& line);

}  // namespace sg::console

namespace sg::console {

// Blocks until Ctrl+C, SIGINT or SIGTERM (or the console closing) asks the program to
// stop, or until `stop_file` (when not empty) exists. Call prepare_stop_signals() first
// thing in main so every later thread leaves the signals to this wait.
void prepare_stop_signals();
void wait_for_stop(const std::wstring& stop_file);

}  // namespace sg::console
