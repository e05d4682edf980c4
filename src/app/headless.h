#pragma once

#include <string>
#include <vector>

namespace sg {

// Runs the program with its command-line arguments (without the program name).
int run_program(const std::vector<std::wstring>& args);

}  // namespace sg
