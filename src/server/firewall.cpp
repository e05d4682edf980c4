#include "server/firewall.h"

#include <algorithm>

#include "common/text.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/system.h"
#include "server/server_context.h"

namespace sg {

FirewallHooks system_firewall_hooks() {
    FirewallHooks hooks;
    hooks.run = proc::run_child;
    hooks.is_administrator = is_administrator;
    hooks.netsh_firewall = sys::netsh_firewall_available();
    return hooks;
}

bool is_administrator() { return sys::is_administrator(); }

namespace {

proc::ChildSpec netsh(const std::wstring& command_line) {
    proc::ChildSpec child;
    child.command_line = command_line;
    child.inherit_input = true;
    return child;
}

// Our rules are named "<owner> <kind> <port>"; the IPP one is also looked for by name.
constexpr wchar_t kRuleOwner[] = L"Spoolgate";
constexpr wchar_t kIppRuleFormat[] = L"%s IPP %d";

std::wstring rule_name(const wchar_t* format, int port) { return format_message(format, kRuleOwner, port); }

std::wstring delete_command(const std::wstring& rule_name, const std::wstring& port_text) {
    return L"netsh advfirewall firewall delete rule name=\"" + rule_name + L"\" protocol=TCP localport=" + port_text;
}

std::wstring failure_reason(const proc::ChildResult& result) {
    std::wstring reason = trim(result.output_text());
    if (reason.empty()) reason = result.error;
    if (reason.empty()) reason = windows_error_text();
    return reason;
}

// "Spoolgate IPP <port>" exactly (kIppRuleFormat filled), the port as the rule step writes
// it (no leading zero).
int ipp_rule_port(std::string_view name) {
    constexpr std::string_view prefix = "Spoolgate IPP ";
    if (name.substr(0, prefix.size()) != prefix) return 0;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 5 || digits[0] == '0') return 0;
    int port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return 0;
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : 0;
}

// Removes the IPP rules other than the one for `keep_port` (0: all of them): a changed
// port or a switched-off IPP would otherwise leave a port open that nothing of ours serves.
void remove_stale_ipp_rules(ServerContext& server, const proc::ChildRunner& run, int keep_port) {
    proc::ChildSpec list = netsh(L"netsh advfirewall firewall show rule name=all dir=in");
    list.output_bytes = 8u << 20;  // a few hundred bytes per rule
    const proc::ChildResult listed = run(list);
    if (listed.status != proc::ChildStatus::Exited) return;  // then nothing is known to be stale
    for (const int port : ipp_rule_ports(listed.output)) {
        if (port == keep_port) continue;
        const std::wstring name = rule_name(kIppRuleFormat, port);
        const proc::ChildResult removed = run(netsh(delete_command(name, to_wstring_int(port))));
        if (removed.status == proc::ChildStatus::Exited && removed.exit_code == 0) {
            server.log(format_message(L"Firewall rule removed: %s (TCP %d)", name.c_str(), port));
        } else {
            server.log(format_message(L"Firewall rule could not be removed: %s (TCP %d) - %s", name.c_str(), port,
                                      failure_reason(removed).c_str()));
        }
    }
}

}  // namespace

std::vector<int> ipp_rule_ports(std::string_view listing) {
    std::vector<int> ports;
    std::string_view previous;  // the last line that was not blank
    while (!listing.empty()) {
        const std::size_t end = listing.find('\n');
        std::string_view line = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.size() >= 10 && line.find_first_not_of('-') == std::string_view::npos) {
            const std::size_t colon = previous.find(':');
            if (colon != std::string_view::npos) {
                const int port = ipp_rule_port(trim_ascii(previous.substr(colon + 1)));
                if (port != 0 && std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
            }
        }
        previous = line;
    }
    return ports;
}

bool ensure_firewall_rule(ServerContext& server, const proc::ChildRunner& run, int port,
                          const std::wstring& rule_name) {
    if (port < 1 || port > 65535) return false;
    const std::wstring port_text = to_wstring_int(port);
    // Fails harmlessly when no such rule exists.
    run(netsh(delete_command(rule_name, port_text)));
    const proc::ChildResult added =
        run(netsh(L"netsh advfirewall firewall add rule name=\"" + rule_name +
                  L"\" dir=in action=allow protocol=TCP localport=" + port_text + L" remoteip=localsubnet"));
    if (added.status == proc::ChildStatus::Exited && added.exit_code == 0) {
        server.log(format_message(L"Firewall rule ready: %s (TCP %d)", rule_name.c_str(), port));
        return true;
    }
    server.log(format_message(L"Firewall rule failed: %s (TCP %d) - %s", rule_name.c_str(), port,
                              failure_reason(added).c_str()));
    return false;
}

void apply_firewall_rules(ServerContext& server, const FirewallHooks& hooks) {
    if (!hooks.netsh_firewall) {
        server.log(L"Firewall rules are left to this system's own tools; none were changed.");
        return;
    }
    const bool elevated = hooks.is_administrator ? hooks.is_administrator() : is_administrator();
    if (!elevated) {
        server.log(L"Firewall rule setup skipped because administrator privileges are required.");
        return;
    }
    const proc::ChildRunner run = hooks.run ? hooks.run : proc::ChildRunner(proc::run_child);
    auto rule = [&](const wchar_t* format, int port) {
        ensure_firewall_rule(server, run, port, rule_name(format, port));
    };
    for (const auto& entry : server.printers_snapshot()) rule(L"%s RAW %d", entry.port);
    rule(L"%s WEB %d", server.web_port());
    const AppConfig config = server.config_snapshot();
    if (config.enable_lpd) rule(L"%s LPD %d", config.lpd_port);
    remove_stale_ipp_rules(server, run, config.enable_ipp ? config.ipp_port : 0);
    if (config.enable_ipp) rule(kIppRuleFormat, config.ipp_port);
}

}  // namespace sg
