#include "app/headless.h"

#include "common/text.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "server/print_server.h"

namespace sg {
namespace {

constexpr const wchar_t* kUsage =
    L"Usage: spoolgate --headless [--stop-file PATH]\n"
    L"  Runs the print server without a window, with config.json beside the program\n"
    L"  (or in SPOOLGATE_HOME). Log lines go to standard output and the log file.\n"
    L"  Stops on Ctrl+C, SIGINT or SIGTERM, or when PATH appears.";

int run_headless(const std::wstring& stop_file) {
    int code = 0;
    {
        PrintServer server([](const std::wstring& line) { console::write_line(line); });
        if (!server.start()) {
            code = 1;
        } else {
            console::wait_for_stop(stop_file);
            server.stop();
        }
    }
    return code;
}

}  // namespace

int run_program(const std::vector<std::wstring>& args) {
    // The desktop window where the system has one, unless a console mode is asked for;
    // the window reads the process's command line itself ("--autostart").
    bool console_mode = false;
    for (const auto& arg : args)
        console_mode = console_mode || arg == L"--headless" || arg == L"--help" || arg == L"-h" || arg == L"--stop-file";
    if (!console_mode && desktop::available()) return desktop::run();
    console::prepare_stop_signals();
    bool headless = false;
    std::wstring stop_file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == L"--headless") {
            headless = true;
        } else if (args[i] == L"--stop-file" && i + 1 < args.size()) {
            stop_file = args[++i];
        } else if (args[i] == L"--help" || args[i] == L"-h") {
            console::write_line(kUsage);
            return 0;
        } else if (args[i] == L"--autostart") {
            // The desktop window's start-up flag; the headless server ignores it.
        } else {
            console::write_line(L"Unknown argument: " + args[i]);
            console::write_line(kUsage);
            return 2;
        }
    }
    // Without a desktop window (Linux) the server is the whole program.
    (void)headless;
    return run_headless(stop_file);
}

}  // namespace sg
