/*
 * Opens the server's ports to the local subnet by running netsh commands through a replaceable
 * child runner. apply_firewall_rules first settles whether rules can be made at all, then calls
 * ensure_firewall_rule for one port after another, taking the ports from the server's printers and
 * settings. A rule that fails is logged and does not keep the later ones from being tried.
 */
#include "server/firewall.h"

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
    proc::ChildSpec spec;
    spec.command_line = command_line;
    spec.inherit_input = true;
    return spec;
}

}  // namespace

// The delete comes first because netsh adds a second rule under a name already in use, so repeated
// starts would pile up equal rules. Only the add decides the result.
bool ensure_firewall_rule(ServerContext& server, const proc::ChildRunner& run, int port,
                          const std::wstring& rule_name) {
    if (port < 1 || port > 65535) return false;
    const std::wstring port_text = to_wstring_int(port);
    // Fails harmlessly when no such rule exists.
    run(netsh(L"netsh advfirewall firewall delete rule name=\"" + rule_name + L"\" protocol=TCP localport=" +
              port_text));
    const proc::ChildResult added =
        run(netsh(L"netsh advfirewall firewall add rule name=\"" + rule_name +
                  L"\" dir=in action=allow protocol=TCP localport=" + port_text + L" remoteip=localsubnet"));
    if (added.status == proc::ChildStatus::Exited && added.exit_code == 0) {
        server.log(format_message(L"Firewall rule ready: %s (TCP %d)", rule_name.c_str(), port));
        return true;
    }
    // netsh prints its complaint to its output, so that text is preferred; the runner's own error
    // serves when the output is blank, and windows_error_text when both are.
    std::wstring reason = trim(added.output_text());
    if (reason.empty()) reason = added.error;
    if (reason.empty()) reason = windows_error_text();
    server.log(format_message(L"Firewall rule failed: %s (TCP %d) - %s", rule_name.c_str(), port, reason.c_str()));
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
    // Port 9100 with the first format below gives the rule name "Spoolgate RAW 9100". The result
    // is dropped here, as ensure_firewall_rule has logged a failed netsh call itself.
    auto rule = [&](const wchar_t* format, int port) {
        ensure_firewall_rule(server, run, port, format_message(format, L"Spoolgate", port));
    };
    for (const auto& entry : server.printers_snapshot()) rule(L"%s RAW %d", entry.port);
    rule(L"%s WEB %d", server.web_port());
    const AppConfig config = server.config_snapshot();
    if (config.enable_lpd) rule(L"%s LPD %d", config.lpd_port);
}

}  // namespace sg
