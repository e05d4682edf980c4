// Prints the mDNS response builder's datagrams for a fixed set of printers, one per line
// as "<case> <hex>", for test_mdns.py to decode with a real DNS parser.
#include <cstdio>
#include <string>

#include "common/text.h"
#include "discovery/mdns.h"

namespace {

void dump(const char* name, const sg::MdnsPrinter& p, const std::string& address, const char* service, int port,
          const std::string& rp) {
    const std::string d = sg::build_mdns_response(p, L"PRINTSRV", address, service, port, rp);
    std::printf("%s ", name);
    for (unsigned char c : d) std::printf("%02x", c);
    std::printf("\n");
}

}  // namespace

int main() {
    using sg::kLpdPrinterService;
    using sg::kPdlDatastreamService;
    const sg::MdnsPrinter office{L"Office Laser", 9100, L"auto", 515, {}};
    dump("office_pdl", office, "192.168.1.20", kPdlDatastreamService, 9100, "9100/Office Laser");
    dump("office_printer", office, "192.168.1.20", kLpdPrinterService, 515, "Office Laser");
    dump("lab", {L"Lab.Printer", 9101, L"raw", 0, {}}, "10.0.0.7", kPdlDatastreamService, 9101, "9101/Lab.Printer");
    dump("no_address", office, "localhost", kPdlDatastreamService, 9100, "9100/Office Laser");
    const std::wstring huge(9000, L'x');
    dump("huge", {huge, 9102, L"raw", 0, {}}, "10.0.0.7", kPdlDatastreamService, 9102,
         "9102/" + std::string(9000, 'x'));
    // 1 + 25 three-byte characters: 76 bytes, cut to 52 at a character boundary before " @ PRINTSRV".
    const std::wstring chinese = L"A" + std::wstring(25, L'\x8FA6');
    dump("chinese", {chinese, 9103, L"xps", 0, {}}, "10.0.0.7", kPdlDatastreamService, 9103,
         "9103/" + sg::wide_to_utf8(chinese));
    return 0;
}
