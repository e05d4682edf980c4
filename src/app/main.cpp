// Program entry. The headless server is the whole program on Linux; on Windows it is
// the --headless mode beside the desktop window.
#include <string>
#include <vector>

#include "app/headless.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> args(argv + 1, argv + argc);
    return sg::run_program(args);
}
#else
#include "common/text.h"
int main(int argc, char** argv) {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.push_back(sg::utf8_to_wide(argv[i]));
    return sg::run_program(args);
}
#endif
