/*
 * Checks the firewall rules a server asks netsh for without running netsh: the hooks' run function
 * stores the command line and returns a prepared result. The rule functions get a server from the
 * fixture together with those hooks, and the tests compare the stored commands and the log with
 * exact texts. A rule is a delete followed by an add, so the commands come in pairs. The last test
 * puts its hooks into the fixture before the server is made and lets start call them.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "common/text.h"
#include "platform/net.h"
#include "server/firewall.h"
#include "support/server_fixture.h"

namespace sg {
namespace {

using testing::ServerFixture;

// Records every command line; the add commands answer with `add_code` and `add_output`.
struct Recorder {
    std::vector<std::wstring> commands;
    std::uint32_t add_code = 0;
    std::string add_output;
    bool starts = true;

    // The returned hooks point back at this Recorder, so it must outlive them. The run function
    // reads add_code, add_output and starts when it is called, so a test may still change them
    // after taking the hooks.
    FirewallHooks hooks(bool admin = true) {
        FirewallHooks h;
        h.netsh_firewall = true;
        h.is_administrator = [admin] { return admin; };
        h.run = [this](const proc::ChildSpec& spec) {
            commands.push_back(spec.command_line);
            proc::ChildResult run;
            // The command is stored before this check, so a run that cannot start still shows up
            // in commands. Its reason goes to error and output stays empty, unlike a netsh that
            // ran and refused.
            if (!starts) {
                run.error = L"The system cannot find the file specified.";
                return run;
            }
            // A delete answers with exit code 1, as if no rule had matched, whatever add_code
            // says. The tests that expect a ready line therefore also show that a failed delete
            // does not stop the add.
            const bool add = spec.command_line.find(L" add rule ") != std::wstring::npos;
            run.status = proc::ChildStatus::Exited;
            run.exit_code = add ? add_code : 1;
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

TEST(FirewallRules, ThreePrintersWebAndLpdGiveFiveRulesInOrder) {
    ServerFixture f;
    // The blank-named entry and C share port 9102, and one rule is expected for it. Four entries
    // thus give three raw rules; with web and LPD that makes five rules and ten commands.
    AppConfig config = f.config_with({{L"A", 9100, L"raw"}, {L"B", 9101, L"auto"}, {L" ", 9102, L"raw"},
                                      {L"C", 9102, L"raw"}});
    config.web_port = 80;
    config.enable_lpd = true;
    config.lpd_port = 515;
    f.make_server(config);
    Recorder r;
    apply_firewall_rules(*f.server, r.hooks());
    EXPECT_EQ(r.commands, (std::vector<std::wstring>{
                              del(L"Spoolgate RAW 9100", 9100), add(L"Spoolgate RAW 9100", 9100),
                              del(L"Spoolgate RAW 9101", 9101), add(L"Spoolgate RAW 9101", 9101),
                              del(L"Spoolgate RAW 9102", 9102), add(L"Spoolgate RAW 9102", 9102),
                              del(L"Spoolgate WEB 80", 80), add(L"Spoolgate WEB 80", 80),
                              del(L"Spoolgate LPD 515", 515), add(L"Spoolgate LPD 515", 515)}));
    EXPECT_EQ(f.log.lines(), (std::vector<std::wstring>{L"Firewall rule ready: Spoolgate RAW 9100 (TCP 9100)",
                                                        L"Firewall rule ready: Spoolgate RAW 9101 (TCP 9101)",
                                                        L"Firewall rule ready: Spoolgate RAW 9102 (TCP 9102)",
                                                        L"Firewall rule ready: Spoolgate WEB 80 (TCP 80)",
                                                        L"Firewall rule ready: Spoolgate LPD 515 (TCP 515)"}));
}

TEST(FirewallRules, SkipLineWebPortZeroNoLpdAndNoNetsh) {
    ServerFixture f;
    AppConfig config = f.config_with({{L"A", 9100, L"raw"}});
    config.web_port = 0;
    f.make_server(config);
    Recorder r;
    apply_firewall_rules(*f.server, r.hooks(false));
    EXPECT_TRUE(r.commands.empty());
    EXPECT_EQ(f.log.lines(), std::vector<std::wstring>{
                                 L"Firewall rule setup skipped because administrator privileges are required."});

    // Same server, now with administrator rights. The recorder is still empty from the first pass,
    // so commands 0 and 1 are the pair for port 9100 and 2 and 3 the pair for the web port.
    f.log.clear();
    apply_firewall_rules(*f.server, r.hooks());
    ASSERT_EQ(r.commands.size(), 4u);
    EXPECT_EQ(r.commands[3], add(L"Spoolgate WEB 80", 80));  // 0 means 80; LPD is off

    f.log.clear();
    r.commands.clear();
    FirewallHooks none = r.hooks();
    none.netsh_firewall = false;
    apply_firewall_rules(*f.server, none);
    EXPECT_TRUE(r.commands.empty());
    EXPECT_EQ(f.log.lines(),
              std::vector<std::wstring>{L"Firewall rules are left to this system's own tools; none were changed."});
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
    int free_when_asked = 0;
    f.firewall.netsh_firewall = true;
    f.firewall.is_administrator = [] { return true; };
    f.firewall.run = [&](const proc::ChildSpec& spec) {
        // Both ports must still be free: nothing is bound before the rules exist.
        for (int port : {raw, config.web_port}) {
            // The probe socket goes out of scope at the end of each pass, which must free the port
            // again for the next command and for the server itself. A port already in use leaves
            // the counter below 8.
            net::Socket s;
            std::wstring error;
            if (net::listen_tcp(net::Family::V4, port, s, error)) ++free_when_asked;
        }
        proc::ChildResult run;
        run.status = proc::ChildStatus::Exited;
        run.exit_code = spec.command_line.find(L" add rule ") != std::wstring::npos ? 0 : 1;
        return run;
    };
    f.make_server(config);
    ASSERT_TRUE(f.server->start()) << f.log.dump();
    EXPECT_EQ(free_when_asked, 2 * 2 * 2);  // two commands per rule, two rules, two ports each time
    EXPECT_TRUE(f.log.contains(format_message(L"Firewall rule ready: Spoolgate RAW %d (TCP %d)", raw, raw)));
    f.server->stop();
}

}  // namespace
}  // namespace sg
