// Prints the mDNS response builder's datagrams for a fixed set of printers, one per line
// as "<case> <hex>", for test_mdns.py to decode with a real DNS parser.
//   mdns_dump serve    runs the responder for one printer with an IPP service on 5353,
//                      prints "serving" once announced, stops when stdin ends.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common/text.h"
#include "discovery/mdns.h"
#include "platform/net.h"
#include "server/network_identity.h"

namespace {

void dump(const char* name, const sg::MdnsPrinter& p, const std::string& address, const char* service, int port,
          const std::string& rp) {
    const std::string d = sg::build_mdns_response(p, L"PRINTSRV", address, service, port, rp);
    std::printf("%s ", name);
    for (unsigned char c : d) std::printf("%02x", c);
    std::printf("\n");
}

}  // namespace

int serve() {
    sg::MdnsIpp ipp;
    ipp.port = 8631;
    ipp.resource_path = "ipp/print/Office%20Laser";
    ipp.make_and_model = "Acme Laser 5";
    ipp.pdl = "application/pdf,image/jpeg,image/pwg-raster,image/urf";
    ipp.urf = "W8,SRGB24,RS300";
    ipp.uuid = "6a0d5f30-1d2c-4a80-9b7e-0c1f2d3e4f50";
    ipp.adminurl = "http://office.invalid:8080/";
    ipp.note = "Room 2";
    ipp.color = true;
    ipp.duplex = true;
    sg::net::startup();
    sg::MdnsAdvertiser mdns;
    std::wstring message;
    if (!mdns.start({{L"Office Laser", 9100, L"raw", 0, ipp}}, message)) {
        std::printf("%s\n", sg::wide_to_utf8(message).c_str());
        return 1;
    }
    while (!mdns.announced()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("serving %s\n", sg::wide_to_utf8(sg::lan_ipv4()).c_str());
    std::fflush(stdout);
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    }
    mdns.stop();
    std::printf("stopped\n");
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "serve") == 0) return serve();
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
