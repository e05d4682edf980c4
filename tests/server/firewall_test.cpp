#include <gtest/gtest.h>

#include <mutex>

#include "common/text.h"
#include "platform/net.h"
#include "server/firewall.h"
#include "support/server_fixture.h"

namespace sg {
namespace {

using testing::ServerFixture;

const std::wstring kShow = L"netsh advfirewall firewall show rule name=all dir=in";

// Records every command line; the add commands answer with `add_code` and `add_output`,
// the deletes with `delete_code`, the rule list with `listing`.
struct Recorder {
    std::vector<std::wstring> commands;
    std::uint32_t add_code = 0;
    std::string add_output;
    std::uint32_t delete_code = 1;
    std::string listing = "\r\nNo rules match the specified criteria.\r\n";
    bool starts = true;

    FirewallHooks hooks(bool admin = true) {
        FirewallHooks h;
        h.netsh_firewall = true;
        h.is_administrator = [admin] { return admin; };
        h.run = [this](const proc::ChildSpec& child) {
            commands.push_back(child.command_line);
            proc::ChildResult run;
            if (!starts) {
                run.error = L"The system cannot find the file specified.";
                return run;
            }
            const bool add = child.command_line.find(L" add rule ") != std::wstring::npos;
            run.status = proc::ChildStatus::Exited;
            if (child.command_line == kShow) {
                run.exit_code = 0;
                run.output = listing;
                return run;
            }
            run.exit_code = add ? add_code : delete_code;
            run.output = add ? add_output : "No rules match the specified criteria.";
            return run;
        };
        return h;
    }
};

std::wstring del(const std::wstring& name, int port) {
    return L"netsh advfirewall firewall delete rule name=\"" + name + L"\" protocol=TCP localport=" +
           to_wstring_int(port);
}
// The rule lets in TCP from the local subnet only. The text is compared whole, so even a changed
// order of the arguments fails the tests.
std::wstring add(const std::wstring& name, int port) {
    return L"netsh advfirewall firewall add rule name=\"" + name + L"\" dir=in action=allow protocol=TCP localport=" +
           to_wstring_int(port) + L" remoteip=localsubnet";
}

TEST(FirewallRules, ThreePrintersWebLpdAndIppGiveSixRulesInOrder) {
    ServerFixture f;
    AppConfig config = f.config_with({{L"A", 9100, L"raw"}, {L"B", 9101, L"auto"}, {L" ", 9102, L"raw"},
                                      {L"C", 9102, L"raw"}});
    config.web_port = 80;
    config.enable_lpd = true;
    config.lpd_port = 515;
    config.enable_ipp = true;
    config.ipp_port = 631;
    f.make_server(config);
    Recorder r;
    apply_firewall_rules(*f.server, r.hooks());
    EXPECT_EQ(r.commands, (std::vector<std::wstring>{
                              del(L"Spoolgate RAW 9100", 9100), add(L"Spoolgate RAW 9100", 9100),
                              del(L"Spoolgate RAW 9101", 9101), add(L"Spoolgate RAW 9101", 9101),
                              del(L"Spoolgate RAW 9102", 9102), add(L"Spoolgate RAW 9102", 9102),
                              del(L"Spoolgate WEB 80", 80), add(L"Spoolgate WEB 80", 80),
                              del(L"Spoolgate LPD 515", 515), add(L"Spoolgate LPD 515", 515),
                              kShow, del(L"Spoolgate IPP 631", 631), add(L"Spoolgate IPP 631", 631)}));
    EXPECT_EQ(f.log.lines(), (std::vector<std::wstring>{L"Firewall rule ready: Spoolgate RAW 9100 (TCP 9100)",
                                                        L"Firewall rule ready: Spoolgate RAW 9101 (TCP 9101)",
                                                        L"Firewall rule ready: Spoolgate RAW 9102 (TCP 9102)",
                                                        L"Firewall rule ready: Spoolgate WEB 80 (TCP 80)",
                                                        L"Firewall rule ready: Spoolgate LPD 515 (TCP 515)",
                                                        L"Firewall rule ready: Spoolgate IPP 631 (TCP 631)"}));
}

TEST(FirewallRules, SkipLineWebPortZeroNoLpdAndNoNetsh) {
    ServerFixture f;
    AppConfig config = f.config_with({{L"A", 9100, L"raw"}});
    config.web_port = 0;
    config.enable_ipp = false;
    f.make_server(config);
    Recorder r;
    apply_firewall_rules(*f.server, r.hooks(false));
    EXPECT_TRUE(r.commands.empty());
    EXPECT_EQ(f.log.lines(), std::vector<std::wstring>{
                                 L"Firewall rule setup skipped because administrator privileges are required."});

    f.log.clear();
    apply_firewall_rules(*f.server, r.hooks());
    ASSERT_EQ(r.commands.size(), 5u);
    EXPECT_EQ(r.commands[3], add(L"Spoolgate WEB 80", 80));  // 0 means 80; LPD is off
    EXPECT_EQ(r.commands[4], kShow);                          // IPP is off: its rules are only looked for

    f.log.clear();
    r.commands.clear();
    FirewallHooks none = r.hooks();
    none.netsh_firewall = false;
    apply_firewall_rules(*f.server, none);
    EXPECT_TRUE(r.commands.empty());
    EXPECT_EQ(f.log.lines(),
              std::vector<std::wstring>{L"Firewall rules are left to this system's own tools; none were changed."});
}

// How `netsh advfirewall firewall show rule` lists rules: the name first, dashes under it.
std::string listed(const std::vector<std::string>& names) {
    std::string out = "\r\n";
    for (const auto& name : names)
        out += "Rule Name:                            " + name + "\r\n" + std::string(70, '-') +
               "\r\nEnabled:                              Yes\r\nDirection:                            In\r\n"
               "LocalPort:                            631\r\n\r\n";
    return out + "Ok.\r\n\r\n";
}

TEST(FirewallRules, IppRulesOfOtherPortsGoAndTheCurrentOneIsMadeAgain) {
    ServerFixture f;
    AppConfig config = f.config_with({{L"A", 9100, L"raw"}});
    config.enable_ipp = true;
    config.ipp_port = 631;
    f.make_server(config);
    Recorder r;
    r.delete_code = 0;
    r.listing = listed({"Spoolgate RAW 9100", "Spoolgate IPP 8631", "My Spoolgate IPP 700", "Spoolgate IPP 631"});
    apply_firewall_rules(*f.server, r.hooks());
    const std::vector<std::wstring> ipp_steps(r.commands.end() - 4, r.commands.end());
    EXPECT_EQ(ipp_steps, (std::vector<std::wstring>{kShow, del(L"Spoolgate IPP 8631", 8631),
                                                    del(L"Spoolgate IPP 631", 631), add(L"Spoolgate IPP 631", 631)}));
    const std::vector<std::wstring> lines = f.log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], L"Firewall rule removed: Spoolgate IPP 8631 (TCP 8631)");
    EXPECT_EQ(lines.back(), L"Firewall rule ready: Spoolgate IPP 631 (TCP 631)");

    // Switched off: every IPP rule goes, none is made; a deletion that fails says why.
    config.enable_ipp = false;
    f.make_server(config);
    r.commands.clear();
    r.delete_code = 1;
    apply_firewall_rules(*f.server, r.hooks());
    const std::vector<std::wstring> off_steps(r.commands.end() - 3, r.commands.end());
    EXPECT_EQ(off_steps, (std::vector<std::wstring>{kShow, del(L"Spoolgate IPP 8631", 8631),
                                                    del(L"Spoolgate IPP 631", 631)}));
    EXPECT_EQ(f.log.lines().back(), L"Firewall rule could not be removed: Spoolgate IPP 631 (TCP 631) - No rules "
                                    L"match the specified criteria.");
    for (const auto& command : r.commands) EXPECT_EQ(command.find(L"IPP 631\" dir=in"), std::wstring::npos);
}

TEST(FirewallRules, IppRuleNamesAreFoundInAListingOfAnyLanguage) {
    const std::string dashes(70, '-');
    struct Case {
        const char* what;
        std::string listing;
        std::vector<int> ports;
    } cases[] = {
        {"none", "\r\nNo rules match the specified criteria.\r\n", {}},
        {"English, in list order, once each",
         listed({"Spoolgate IPP 8631", "Spoolgate WEB 80", "Spoolgate IPP 631", "Spoolgate IPP 8631"}), {8631, 631}},
        // A Traditional Chinese label in code page 950 bytes, LF line ends, blanks after the name.
        {"other label", "\xB3\x57\xAB\x68\xA6\x57\xBA\xD9:   Spoolgate IPP 1631  \n" + dashes + "\n", {1631}},
        {"other names are not ours",
         listed({"My Spoolgate IPP 700", "Spoolgate IPP 631 old", "Spoolgate IPP 0631", "Spoolgate IPP 70000",
                 "Spoolgate IPP ", "spoolgate ipp 632"}),
         {}},
        {"a value elsewhere than the name line", "Description:   Spoolgate IPP 5\r\nEnabled: Yes\r\n", {}},
        {"a short line of dashes is no rule's end", "Rule Name: Spoolgate IPP 9\r\n---\r\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ipp_rule_ports(c.listing), c.ports) << c.what;
}

TEST(FirewallRules, FailuresGiveTheOutputOrTheSystemErrorAndChineseLines) {
    ServerFixture f;
    AppConfig config = f.config_with({{L"A", 9100, L"raw"}});
    config.web_port = 8080;
    f.make_server(config);
    Recorder r;
    r.add_code = 1;
    // The blank lines and the indent around the sentence are missing from the expected log line:
    // the output has to be trimmed before it serves as the reason.
    r.add_output = "\r\n  The requested operation requires elevation (Run as administrator).\r\n\r\n";
    EXPECT_FALSE(ensure_firewall_rule(*f.server, r.hooks().run, 9100, L"Spoolgate RAW 9100"));
    EXPECT_EQ(f.log.lines(),
              std::vector<std::wstring>{L"Firewall rule failed: Spoolgate RAW 9100 (TCP 9100) - The requested "
                                        L"operation requires elevation (Run as administrator)."});
    // Out of range: nothing runs, nothing is logged.
    f.log.clear();
    r.commands.clear();
    // 0 and 65536 are the nearest values outside the valid TCP ports 1 to 65535, so both edges are
    // covered.
    EXPECT_FALSE(ensure_firewall_rule(*f.server, r.hooks().run, 0, L"x"));
    EXPECT_FALSE(ensure_firewall_rule(*f.server, r.hooks().run, 65536, L"x"));
    EXPECT_TRUE(r.commands.empty());
    EXPECT_TRUE(f.log.lines().empty());
    // netsh that cannot be started: the system's error text stands as the reason.
    r.starts = false;
    EXPECT_FALSE(ensure_firewall_rule(*f.server, r.hooks().run, 9100, L"Spoolgate RAW 9100"));
    EXPECT_EQ(f.log.lines(), std::vector<std::wstring>{L"Firewall rule failed: Spoolgate RAW 9100 (TCP 9100) - The "
                                                       L"system cannot find the file specified."});

    // The changed language goes in with a newly made server. Only the last log line is compared
    // below, because the failure above went to the same log.
    config.language = L"tw";
    f.make_server(config);
    r.starts = true;
    r.add_code = 0;
    EXPECT_TRUE(ensure_firewall_rule(*f.server, r.hooks().run, 9100, L"Spoolgate RAW 9100"));
    EXPECT_EQ(f.log.lines().back(), L"已建立防火牆規則: Spoolgate RAW 9100 (TCP 9100)");
}

TEST(FirewallRules, StartMakesTheRulesBeforeAnySocketIsBound) {
    ServerFixture f;
    const int raw = testing::free_port();
    AppConfig config = f.config_with({{L"A", raw, L"raw"}});
    f.spooler.add_printer(L"A");
    config.enable_ipp = true;
    config.ipp_port = testing::free_port();
    int free_when_asked = 0;
    f.firewall.netsh_firewall = true;
    f.firewall.is_administrator = [] { return true; };
    f.firewall.run = [&](const proc::ChildSpec& child) {
        // Both ports must still be free: nothing is bound before the rules exist.
        for (int port : {raw, config.web_port, config.ipp_port}) {
            net::Socket s;
            std::wstring error;
            if (net::listen_tcp(net::Family::V4, port, s, error)) ++free_when_asked;
        }
        proc::ChildResult run;
        run.status = proc::ChildStatus::Exited;
        run.exit_code = child.command_line.find(L" add rule ") != std::wstring::npos ? 0 : 1;
        return run;
    };
    f.make_server(config);
    ASSERT_TRUE(f.server->start()) << f.log.dump();
    // Two commands per rule for three rules, and the IPP rule list; three ports each time.
    EXPECT_EQ(free_when_asked, (2 * 3 + 1) * 3);
    EXPECT_TRUE(f.log.contains(format_message(L"Firewall rule ready: Spoolgate RAW %d (TCP %d)", raw, raw)));
    f.server->stop();
}

}  // namespace
}  // namespace sg
