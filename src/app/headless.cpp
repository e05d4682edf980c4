#include "app/headless.h"

#include "app/desktop.h"
#include "app/print_server.h"
#include "common/text.h"
#include "config/app_config.h"
#include "platform/console.h"
#include "platform/spooler.h"
#include "server/driver_profile.h"

namespace sg {
namespace {

constexpr const wchar_t* kUsage =
    L"Usage: spoolgate --headless [--stop-file PATH]\n"
    L"  Runs the print server without a window, with config.json beside the program\n"
    L"  (or in SPOOLGATE_HOME). Log lines go to standard output and the log file.\n"
    L"  Stops on Ctrl+C, SIGINT or SIGTERM, or when PATH appears.\n"
    L"       spoolgate --list-printers\n"
    L"  Lists the printers of the spooler the server would use, with what the driver\n"
    L"  probe reads and the queue state, one per line.";

// One line per printer: the name as config.json takes it, the driver profile, the port and
// the queue state where the spooler tells them.
int list_printers() {
    spool::Spooler& spooler = spool::system_spooler(load_app_config(config_file_path()).spooler);
    std::vector<std::wstring> names;
    if (!spooler.list_printers(names)) {
        console::write_line(
            L"The spooler did not list its printers (is the CUPS scheduler running? Is the spooler named by "
            L"SPOOLGATE_SPOOLER or \"spooler\" in config.json \"cups\" or \"directory\"?).");
        return 1;
    }
    for (const std::wstring& name : names) {
        std::wstring line = name;
        DriverProfile profile;
        std::wstring error;
        if (!probe_driver(spooler, name, profile, error)) {
            console::write_line(line + L": " + error);
            continue;
        }
        line += L": " + profile_text(profile);
        spool::PrinterInfo info;
        std::wstring open_error;
        if (auto queue = spooler.open(name, open_error); queue && queue->printer_info(info)) {
            if (!info.port_name.empty()) line += L"; port " + info.port_name;
            if (!info.state.empty()) line += L"; " + info.state;
        }
        console::write_line(line);
    }
    return 0;
}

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
        console_mode = console_mode || arg == L"--headless" || arg == L"--help" || arg == L"-h" ||
                       arg == L"--stop-file" || arg == L"--list-printers";
    if (!console_mode && desktop::available()) return desktop::run();
    console::prepare_stop_signals();
    bool headless = false;
    std::wstring stop_file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == L"--headless") {
            headless = true;
        } else if (args[i] == L"--stop-file" && i + 1 < args.size()) {
            stop_file = args[++i];
        } else if (args[i] == L"--list-printers") {
            return list_printers();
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
