#include "app/headless.h"

#include <cstdio>

#include "common/text.h"
#include "config/app_config.h"
#include "config/log.h"
#include "platform/console.h"

namespace sg {

int run_program(const std::vector<std::wstring>& args) {
    (void)args;
    const std::wstring path = config_file_path();
    const AppConfig config = load_app_config(path);
    LogSink sink([](const std::wstring& line) { console::write_line(line); });
    sink.log(format_message(L"Configuration %s: %u printer(s), web port %d, language %s.", path.c_str(),
                            static_cast<unsigned>(config.printers.size()), config.web_port,
                            config.language.c_str()));
    for (const auto& p : config.printers)
        sink.log(format_message(L"Printer %s on RAW %d, mode %s.", p.printer_name.c_str(), p.port,
                                mode_display_name(p.mode).c_str()));
    return 0;
}

}  // namespace sg
