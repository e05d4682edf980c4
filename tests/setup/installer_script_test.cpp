/*
 * Runs the installer script generator on made-up printers and compares the resulting file with
 * fixed expectations, both the cmd batch head and the PowerShell lines carried behind a prefix.
 * Each test goes through one helper that generates the script, converts it to UTF-8 and cuts it at
 * the marker line, so the tests look at the batch part and the unprefixed script lines separately.
 * The expected script is derived from the same template the generator uses, while the expected
 * batch part is spelled out in full. One test takes its texts from a language file written to a
 * temporary directory, which must exist before the catalog is created.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/paths.h"
#include "common/text.h"
#include "i18n/text_catalog.h"
#include "setup/installer_script.h"
#include "support/temp_dir.h"

namespace sg {
namespace {

// The batch part byte for byte with the English texts.
const char* const kEnglishBatch =
    "@echo off\r\n"
    "rem Spoolgate readable installer\r\n"
    "setlocal\r\n"
    "\r\n"
    "set \"SCRIPT_DIR=%~dp0\"\r\n"
    "set \"SELF=%~f0\"\r\n"
    "set \"PS1OUT=%TEMP%\\Spoolgate_Setup_%RANDOM%_%RANDOM%.ps1\"\r\n"
    "\r\n"
    "powershell.exe -NoProfile -ExecutionPolicy Bypass -Command \"$prefix = '#PS1# '; $lines = "
    "[System.IO.File]::ReadAllLines($env:SELF, [System.Text.Encoding]::UTF8); $ps = foreach ($line in $lines) { "
    "if ($line.StartsWith($prefix)) { $line.Substring($prefix.Length) } }; $utf8Bom = New-Object "
    "System.Text.UTF8Encoding -ArgumentList $true; [System.IO.File]::WriteAllLines($env:PS1OUT, [string[]]$ps, "
    "$utf8Bom)\"\r\n"
    "if errorlevel 1 (\r\n"
    "    echo Failed to extract embedded PowerShell script.\r\n"
    "    pause\r\n"
    "    exit /b 1\r\n"
    ")\r\n"
    "\r\n"
    "powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"%PS1OUT%\"\r\n"
    "set \"ERR=%ERRORLEVEL%\"\r\n"
    "\r\n"
    "del \"%PS1OUT%\" >nul 2>nul\r\n"
    "\r\n"
    "if not \"%ERR%\"==\"0\" (\r\n"
    "    echo Installer failed. ErrorLevel=%ERR%\r\n"
    "    pause\r\n"
    "    exit /b %ERR%\r\n"
    ")\r\n"
    "\r\n"
    "endlocal\r\n"
    "exit /b 0\r\n"
    "\r\n"
    "# POWERSHELL_START - plain UTF-8 PowerShell lines follow\r\n";

WebPrinterInfo printer_named(const std::wstring& name) {
    WebPrinterInfo p;
    p.id = 1;
    p.printer_name = name;
    p.driver_name = L"Contoso Mono M404";
    p.host_name = L"PRINTHOST";
    p.host_ip = L"192.0.2.10";
    p.port_name = L"IP_PRINTHOST_9100";
    p.raw_port = 9100;
    p.package_file_name = L"Contoso Mono M404.zip";
    return p;
}

// One generated installer, cut up for the checks. If the marker line is not found, only bytes is
// filled.
struct Built {
    std::string bytes;        // UTF-8 file
    std::string batch;        // up to and including the POWERSHELL_START line
    std::vector<std::string> script_lines;  // the #PS1# lines without their prefix
};

Built build(const WebPrinterInfo& p, const TextCatalog& texts, const std::wstring& inf) {
    Built b;
    b.bytes = wide_to_utf8(build_installer_script(p, texts, inf));
    const std::string marker = "# POWERSHELL_START - plain UTF-8 PowerShell lines follow\r\n";
    const auto at = b.bytes.find(marker);
    // The empty batch and script_lines then make the callers' comparisons fail, rather than the
    // cutting below running from a bogus offset.
    if (at == std::string::npos) return b;
    b.batch = b.bytes.substr(0, at + marker.size());
    std::size_t pos = at + marker.size();
    while (pos < b.bytes.size()) {
        const auto end = b.bytes.find("\r\n", pos);
        // A last line without CR LF is still taken, up to the end of the file. After a final CR
        // LF, pos equals the size and no empty extra entry is added.
        std::string line = b.bytes.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // The prefix is six characters including its space, so "#PS1# $x" gives "$x" and a bare
        // "#PS1# " gives an empty line. A line without it is kept but tagged, so that it still
        // counts and cannot match an expected line.
        b.script_lines.push_back(line.rfind("#PS1# ", 0) == 0 ? line.substr(6) : "<unprefixed>" + line);
        pos = end == std::string::npos ? b.bytes.size() : end + 2;
    }
    return b;
}

// Counts LF characters, so text after the last LF would not be counted. This agrees with build(),
// which makes one entry per finished line.
std::size_t template_line_count() {
    std::size_t n = 0;
    for (const wchar_t* p = INSTALLER_TEMPLATE; *p; ++p) n += *p == L'\n';
    return n;
}

// Compares whole lines, so leading blanks or anything after the closing quote make the match fail.
bool has_line(const Built& b, const std::string& line) {
    for (const auto& l : b.script_lines)
        if (l == line) return true;
    return false;
}

TEST(InstallerScript, BatchPartPrefixedLinesLineEndsAndValuesForATableOfNames) {
    const TextCatalog english(L"");
    struct Case {
        std::wstring name;
        std::string quoted;  // as it must stand between the single quotes
    } cases[] = {
        {L"Office", "Office"},
        {L"O'Brien", "O''Brien"},
        {L"財務部印表機", "財務部印表機"},
        {L"%PATH% & \"Co\" ^ <x>|y", "%PATH% & \"Co\" ^ <x>|y"},
        {std::wstring(200, L'n'), std::string(200, 'n')},
        {L"It\u2019s", "It\xE2\x80\x99\xE2\x80\x99s"},  // PowerShell ends literals on typographic quotes too
    };
    for (const auto& c : cases) {
        const Built b = build(printer_named(c.name), english, L"");
        // Cut to 40 bytes to keep the 200-character name out of failure messages.
        const std::string what = wide_to_utf8(c.name).substr(0, 40);
        EXPECT_EQ(b.batch, kEnglishBatch) << what;
        // cmd would read a byte-order mark as part of the first command, and "@echo off" would not
        // be recognised.
        EXPECT_NE(b.bytes.substr(0, 3), "\xEF\xBB\xBF") << what;
        // Checks both directions: no LF without a CR before it, and no CR without an LF after it.
        for (std::size_t i = 0; i < b.bytes.size(); ++i) {
            if (b.bytes[i] == '\n') {
                ASSERT_TRUE(i > 0 && b.bytes[i - 1] == '\r') << what << " bare LF at " << i;
            }
            if (b.bytes[i] == '\r') {
                ASSERT_TRUE(i + 1 < b.bytes.size() && b.bytes[i + 1] == '\n') << what;
            }
        }
        // Has to stop the test on a mismatch, because front() below is undefined on an empty
        // vector.
        ASSERT_EQ(b.script_lines.size(), template_line_count()) << what;
        EXPECT_EQ(b.script_lines.front(), "") << "the first template line is empty: the bare prefix";
        EXPECT_TRUE(has_line(b, "$printerName = '" + c.quoted + "'")) << what;
        // The name sits inside a longer literal here and needs the same quote doubling, while the
        // double quotes around it stay as they are.
        EXPECT_TRUE(has_line(b, "$successMessage = 'Printer queue \"" + c.quoted + "\" is ready.'")) << what;
        EXPECT_TRUE(has_line(b, "$portNumber = 9100")) << what;
        EXPECT_TRUE(has_line(b, "$driverInfName = ''")) << what;
        EXPECT_TRUE(has_line(b, "$requestedDriverName = 'Contoso Mono M404'")) << what;
        EXPECT_TRUE(has_line(b, "$driverArchiveName = 'Contoso Mono M404.zip'")) << what;
        EXPECT_TRUE(has_line(b, "$hostIp = '192.0.2.10'")) << what;
        EXPECT_TRUE(has_line(b, "$createPortError = 'Failed to create printer port: '")) << what;
        // Works only while no name in the table contains two underscores in a row.
        EXPECT_EQ(b.bytes.find("__"), std::string::npos) << what << ": a placeholder is left";
    }
}

TEST(InstallerScript, ScriptLinesAreTheTemplateWithItsPlaceholdersFilled) {
    const Built b = build(printer_named(L"Office"), TextCatalog(L""), L"oem7.inf");
    std::string expected = wide_to_utf8(INSTALLER_TEMPLATE);
    // Order matters: the success message brings in __PRINTER_NAME__, so it must come before that
    // entry. No value holds a single quote, so plain replacement gives the same text as quoting
    // would.
    const std::pair<const char*, const char*> values[] = {
        {"__INSTALLER_SUCCESS_TITLE__", "Setup Complete"},
        {"__INSTALLER_SUCCESS_MESSAGE__", "Printer queue \"__PRINTER_NAME__\" is ready."},
        {"__INSTALLER_MISSING_TITLE__", "Driver Not Found"},
        {"__INSTALLER_MISSING_MESSAGE__",
         "The printer port was created, but the matching driver was not found. Please finish the Add Printer "
         "wizard manually."},
        {"__INSTALLER_QUEUE_FAILED_TITLE__", "Finish Setup Manually"},
        {"__INSTALLER_QUEUE_FAILED_MESSAGE__",
         "The driver package was found, but the printer queue could not be created automatically. The Add Printer "
         "window will open now."},
        {"__INSTALLER_ERROR_EXTRACT_ARCHIVE__", "Unable to extract the driver archive."},
        {"__INSTALLER_ERROR_CREATE_PORT__", "Failed to create printer port: "},
        {"__PRINTER_NAME__", "Office"},
        {"__DRIVER_NAME__", "Contoso Mono M404"},
        {"__PORT_NAME__", "IP_PRINTHOST_9100"},
        {"__HOST_NAME__", "PRINTHOST"},
        {"__HOST_IP__", "192.0.2.10"},
        {"__PORT_NUMBER__", "9100"},
        {"__DRIVER_ARCHIVE_NAME__", "Contoso Mono M404.zip"},
        {"__DRIVER_INF_NAME__", "oem7.inf"},
    };
    for (const auto& [placeholder, value] : values) {
        const std::string p = placeholder;
        std::size_t count = 0;
        // Resuming at at + 1 searches the inserted value too, so a value containing its own
        // placeholder would loop forever.
        for (auto at = expected.find(p); at != std::string::npos; at = expected.find(p, at + 1)) {
            expected.replace(at, p.size(), value);
            ++count;
        }
        EXPECT_GE(count, 1u) << placeholder << " does not occur in the template";
    }
    // Joined with LF alone, as the template has it; the CR was dropped with the line ends in
    // build().
    std::string joined;
    for (const auto& l : b.script_lines) joined += l + "\n";
    EXPECT_EQ(joined, expected);
}

TEST(InstallerScript, LineBreaksInAValueStayInsideTheLiteral) {
    // A CR or LF would end the #PS1# line; the extraction keeps only prefixed lines, so
    // the rest of the name would become script text.
    const Built b = build(printer_named(L"evil'\r\n#PS1# Remove-Item C:\\ -Recurse\r\n'"), TextCatalog(L""),
                          L"x.inf");
    // A raw line break in the name would add entries and change this count.
    ASSERT_EQ(b.script_lines.size(), template_line_count());
    // Each CR or LF closes the literal, is added as [char]13 or [char]10, and opens a new one; the
    // '' between them is the nothing between CR and LF. The final quote of the name, doubled and
    // enclosed, becomes ''''.
    EXPECT_TRUE(has_line(b, "$printerName = 'evil''' + [char]13 + '' + [char]10 + '#PS1# Remove-Item C:\\ -Recurse' + "
                            "[char]13 + '' + [char]10 + ''''"));
    EXPECT_TRUE(has_line(b, "$driverInfName = 'x.inf'"));
}

TEST(InstallerScript, SubstitutionOrderAndLocalisedTexts) {
    testing::TempDir dir;
    // Editable language file texts: one names a later placeholder, one is hostile to cmd.
    TextMap texts = builtin_texts(L"tw");
    texts[L"installer_success_message"] = L"__PRINTER_NAME__ 在 __HOST_NAME__ 的 __PORT_NUMBER__ 已就緒";
    texts[L"installer_batch_failed"] = L"失敗 & del x (%PATH%) ^ \"q\" <y> | z\r\nErrorLevel=%ERR%";
    texts[L"installer_extract_script_failed"] = L"壞了 %ERR%";
    const std::string file = "\xEF\xBB\xBF" + wide_to_utf8(language_file_text(texts));
    ASSERT_TRUE(testing::write_bytes(path_join(dir.path(), L"tw.txt"), file));
    TextCatalog catalog(dir.path());
    catalog.set_language(L"tw");
    // A printer name that contains a later placeholder is searched by it (the order is fixed).
    const Built b = build(printer_named(L"A __HOST_NAME__"), catalog, L"oem12.inf");
    // The message goes in first, then the name "A __HOST_NAME__", then the host name, which
    // replaces both the message's own placeholder and the one the name brought in.
    EXPECT_TRUE(has_line(b, "$successMessage = 'A PRINTHOST 在 PRINTHOST 的 9100 已就緒'"));
    EXPECT_TRUE(has_line(b, "$successTitle = '安裝完成'"));
    EXPECT_TRUE(has_line(b, "$driverInfName = 'oem12.inf'"));
    // Special characters get a caret, %PATH% is doubled so that it prints literally, and CR LF
    // becomes two spaces to keep the echo on one line. %ERR% stays expandable, since the batch has
    // set ERR by then.
    EXPECT_NE(b.batch.find("\r\n    echo 失敗 ^& del x ^(%%PATH%%^) ^^ ^\"q^\" ^<y^> ^| z  ErrorLevel=%ERR%\r\n"),
              std::string::npos)
        << b.batch;
    // In the extraction message %ERR% is doubled like any other percent text, because that branch
    // runs before ERR is set.
    EXPECT_NE(b.batch.find("\r\n    echo 壞了 %%ERR%%\r\n"), std::string::npos) << b.batch;
}

}  // namespace
}  // namespace sg
