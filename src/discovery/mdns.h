// The mDNS responder of the printers: probes each instance name at start (renaming it on a
// conflict), announces, answers queries (multicast, unicast and legacy) and says goodbye at
// stop. The wire and answer logic is in mdns_packet.h and mdns_answer.h. Each server owns one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "discovery/mdns_answer.h"
#include "server/printer.h"

namespace sg {

struct MdnsPrinter {
    std::wstring printer_name;
    int port = 9100;        // the raw port
    std::wstring mode;      // the normalised print mode
    int lpd_port = 0;       // 0: LPD off
    MdnsIpp ipp;            // port 0: no IPP service
};

inline constexpr const char* kPdlDatastreamService = "_pdl-datastream._tcp.local";
inline constexpr const char* kLpdPrinterService = "_printer._tcp.local";

struct MdnsSettings {
    std::string group = "224.0.0.251";  // where announcements and multicast answers go
    int group_port = 5353;
    int bind_port = 5353;
    // How often the interface address is checked; a change is announced (1 s by default).
    int period_ms = 0;                  // 0: the default
    // The first probe waits a random 0 to 250 ms (RFC 6762 8.1); tests may set it.
    int probe_delay_ms = -1;            // -1: random
    std::wstring host;                  // empty: the computer's name
};

// One advertised printer per entry: its mode normalised, `lpd_port` when LPD is on (else 0).
std::vector<MdnsPrinter> mdns_printers_for(const std::vector<Printer>& printers, int lpd_port);

// One instance label per name, in order: the name cut at a character boundary so that
// " @ <host>" always fits in the 63 bytes of a DNS label, and " (2)", " (3)" ... before the
// host where an earlier label is the same (names compare without ASCII case, as DNS does).
std::vector<std::string> mdns_instance_labels(const std::vector<std::wstring>& names, const std::wstring& host);

// The services of one printer: the raw port's `_pdl-datastream`, LPD's `_printer` when
// `lpd_port` is set and `_ipp` (subtypes `_universal` and `_print`) when `ipp.port` is.
std::vector<MdnsService> mdns_services_of(const MdnsPrinter& printer);

// One label per name as mdns_instance_labels does, the counter of printer i starting at
// `counters[i]` (1: none) so that a name lost to another host moves on to " (2)", " (3)".
std::vector<std::string> mdns_instance_labels(const std::vector<std::wstring>& names, const std::wstring& host,
                                              const std::vector<unsigned>& counters);

// One responder: its socket, its printers and their labels, its thread.
class MdnsAdvertiser {
public:
    MdnsAdvertiser();
    ~MdnsAdvertiser();  // stops
    MdnsAdvertiser(const MdnsAdvertiser&) = delete;
    MdnsAdvertiser& operator=(const MdnsAdvertiser&) = delete;

    // Ends what this responder announced, then starts probing for and answering for
    // `printers`. On failure `message` is the English error line; on success "mDNS
    // advertisement started for N printer(s)."
    bool start(const std::vector<MdnsPrinter>& printers, std::wstring& message, const MdnsSettings& settings = {});
    // Sends goodbyes for what was announced; returns with the thread joined and the socket
    // closed. Start and stop are the owner's calls, made from one thread at a time.
    void stop();
    // The bound port (0: stopped) and the instance labels now held, after any renaming.
    int port() const;
    std::vector<std::string> labels() const;
    // True once every name was probed and announced at least once.
    bool announced() const;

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
