// Writes the setup page for a few sample printers to a file, so that a browser can show
// it without a running server. Used by scripts/screenshot-setup-page.sh.
//
//   render_setup_page OUT.html PRINTER_COUNT LANGUAGE LANGUAGE_FOLDER
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text.h"
#include "i18n/text_catalog.h"
#include "server/web_printer_info.h"
#include "web/setup_page.h"

// The printers and the server address are samples made here; the page texts come from the language
// folder. The exit code is 2 for a wrong argument count and 1 when the file cannot be opened,
// written or closed.
int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s OUT.html PRINTER_COUNT LANGUAGE LANGUAGE_FOLDER\n", argv[0]);
        return 2;
    }
    const std::string out_path = argv[1];
    const int count = std::atoi(argv[2]);

    // The last name holds angle brackets, an ampersand and quotes, so the page is also built from
    // characters that have a meaning in HTML.
    const std::vector<std::wstring> names = {
        L"Office Laser 4th Floor", L"Front Desk Receipt (ESC/POS)", L"Warehouse Labels",
        L"Colour Copier C5535 - 2nd floor copy room", L"Reception Mono Laser",
        L"Inkjet WF5790 <Accounts & \"Billing\">"};

    sg::SetupPageAddress address;
    address.host_name = L"PRINT-SRV01";
    address.lan_address = L"192.168.1.20";
    address.access_address = L"192.168.1.20:8080";
    address.ipp_port = 631;

    std::vector<sg::WebPrinterInfo> printers;
    // A count that is zero, negative or not a number runs no round, and the page is built for an
    // empty printer list.
    for (int i = 0; i < count; ++i) {
        sg::WebPrinterInfo info;
        info.id = static_cast<unsigned>(i + 1);
        // Names repeat after the sixth: with i = 6 the first name returns, but with id 7 and port
        // 9106.
        info.printer_name = names[static_cast<std::size_t>(i) % names.size()];
        info.host_name = address.host_name;
        info.host_ip = address.lan_address;
        info.raw_port = 9100 + i;
        printers.push_back(info);
    }

    sg::TextCatalog texts(sg::utf8_to_wide(argv[4]));
    texts.set_language(sg::utf8_to_wide(argv[3]));
    const std::string page = sg::build_setup_page(texts, address, printers);

    std::FILE* file = std::fopen(out_path.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", out_path.c_str());
        return 1;
    }
    const bool ok = std::fwrite(page.data(), 1, page.size(), file) == page.size();
    // fclose runs first, so the file is closed even after a short write, and buffered data that
    // fails to reach the disk counts as a failure.
    return std::fclose(file) == 0 && ok ? 0 : 1;
}
