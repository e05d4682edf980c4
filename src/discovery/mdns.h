// The mDNS advertiser: multicasts one unsolicited DNS response per printer and service at
// start and then every 30 s. It only speaks; it never reads queries. Each server owns one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "server/printer.h"

namespace sg {

struct MdnsPrinter {
    std::wstring printer_name;
    int port = 9100;        // the raw port
    std::wstring mode;      // the normalised print mode
    int lpd_port = 0;       // 0: LPD off
};

inline constexpr const char* kPdlDatastreamService = "_pdl-datastream._tcp.local";
inline constexpr const char* kLpdPrinterService = "_printer._tcp.local";
inline constexpr std::size_t kMdnsDatagramLimit = 9000;

struct MdnsSettings {
    std::string group = "224.0.0.251";  // where the announcements go
    int group_port = 5353;
    int bind_port = 5353;
    // 30 s; SPOOLGATE_MDNS_PERIOD_MS (100 to 30000) shortens it for tests of the program.
    int period_ms = 0;                  // 0: the default above
};

// One advertised printer per entry: its mode normalised, `lpd_port` when LPD is on (else 0).
std::vector<MdnsPrinter> mdns_printers_for(const std::vector<Printer>& printers, int lpd_port);

// One instance label per name, in order: the name cut at a character boundary so that
// " @ <host>" always fits in the 63 bytes of a DNS label, and " (2)", " (3)" ... before the
// host where an earlier label is the same (names compare without ASCII case, as DNS does).
std::vector<std::string> mdns_instance_labels(const std::vector<std::wstring>& names, const std::wstring& host);

// One announcer: its socket, its printers and their labels, its thread.
class MdnsAdvertiser {
public:
    MdnsAdvertiser();
    ~MdnsAdvertiser();  // stops
    MdnsAdvertiser(const MdnsAdvertiser&) = delete;
    MdnsAdvertiser& operator=(const MdnsAdvertiser&) = delete;

    // Ends what this advertiser announced, then starts announcing `printers`. On failure
    // `message` is the English error line; on success "mDNS advertisement started for N
    // printer(s)."
    bool start(const std::vector<MdnsPrinter>& printers, std::wstring& message, const MdnsSettings& settings = {});
    // Cuts the announcer's wait short; returns with its thread joined and its socket closed.
    // Start and stop are the owner's calls, made from one thread at a time.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The response datagram for one printer and service: PTR, SRV, TXT and (when `address`
// is a dotted IPv4 address) A records. The instance label is one label, dots and all;
// the other names are split into labels at every dot. `instance` is the printer's label
// from mdns_instance_labels; empty: made from its name alone.
std::string build_mdns_response(const MdnsPrinter& printer, const std::wstring& host, const std::string& address,
                                const std::string& service_type, int srv_port, const std::string& rp,
                                const std::string& instance = {});

}  // namespace sg
