/*
 * Builds the installer as one text that is a batch file and a PowerShell script at once. The batch
 * part comes first and ends with exit /b 0, so cmd never runs into the prefixed script lines
 * behind it. At run time the batch part reads its own file, strips the prefix from those lines and
 * runs the result. Texts and printer values pass through two different escapings, batch_echo_text
 * for cmd and powershell_quoted_value for the script, which are not interchangeable.
 */
#include "setup/installer_script.h"

#include "common/text.h"
#include "i18n/text_catalog.h"
#include "platform/paths.h"
#include "server/server_context.h"
#include "setup/driver_package.h"

namespace sg {
namespace {

// Every occurrence of `placeholder`; the search goes on after each inserted value.
void replace_all(std::wstring& text, const std::wstring& placeholder, const std::wstring& value) {
    // Stepping over the value keeps a value that contains its own placeholder from being replaced
    // forever. `placeholder` must not be empty, since an empty one is found at every position.
    for (std::size_t at = text.find(placeholder); at != std::wstring::npos; at = text.find(placeholder, at)) {
        text.replace(at, placeholder.size(), value);
        at += value.size();
    }
}

// Needs SELF and PS1OUT, which the batch part sets beforehand. The prefix must equal the one
// append_powershell_lines writes. The output gets a byte-order mark because Windows PowerShell
// reads a script without one in the system code page.
const wchar_t* const kExtractCommand =
    L"powershell.exe -NoProfile -ExecutionPolicy Bypass -Command \"$prefix = '#PS1# '; $lines = "
    L"[System.IO.File]::ReadAllLines($env:SELF, [System.Text.Encoding]::UTF8); $ps = foreach ($line in $lines) { "
    L"if ($line.StartsWith($prefix)) { $line.Substring($prefix.Length) } }; $utf8Bom = New-Object "
    L"System.Text.UTF8Encoding -ArgumentList $true; [System.IO.File]::WriteAllLines($env:PS1OUT, [string[]]$ps, "
    L"$utf8Bom)\"";

bool is_powershell_quote(wchar_t c) {
    return c == L'\'' || c == L'\u2018' || c == L'\u2019' || c == L'\u201A' || c == L'\u201B';
}

// The PowerShell script with every placeholder filled; values are quoted for the
// single-quoted literals they stand in, except the port number.
std::wstring filled_template(const WebPrinterInfo& printer, const TextCatalog& texts,
                             const std::wstring& inf_file_name) {
    // `quoted` defaults to true, so a new entry is escaped unless it opts out.
    struct Replacement {
        const wchar_t* placeholder;
        std::wstring value;
        bool quoted = true;
    };
    const Replacement replacements[] = {
        {L"__INSTALLER_SUCCESS_TITLE__", texts.text(L"installer_success_title")},
        {L"__INSTALLER_SUCCESS_MESSAGE__", texts.text(L"installer_success_message")},
        {L"__INSTALLER_MISSING_TITLE__", texts.text(L"installer_missing_title")},
        {L"__INSTALLER_MISSING_MESSAGE__", texts.text(L"installer_missing_message")},
        {L"__INSTALLER_QUEUE_FAILED_TITLE__", texts.text(L"installer_queue_failed_title")},
        {L"__INSTALLER_QUEUE_FAILED_MESSAGE__", texts.text(L"installer_queue_failed_message")},
        {L"__INSTALLER_ERROR_EXTRACT_ARCHIVE__", texts.text(L"installer_error_extract_archive")},
        {L"__INSTALLER_ERROR_CREATE_PORT__", texts.text(L"installer_error_create_port")},
        {L"__PRINTER_NAME__", printer.printer_name},
        {L"__DRIVER_NAME__", printer.driver_name},
        {L"__PORT_NAME__", printer.port_name},
        {L"__HOST_NAME__", printer.host_name},
        {L"__HOST_IP__", printer.host_ip},
        {L"__PORT_NUMBER__", to_wstring_int(printer.raw_port), false},
        {L"__DRIVER_ARCHIVE_NAME__", printer.package_file_name},
        {L"__DRIVER_INF_NAME__", inf_file_name},
    };
    std::wstring script = INSTALLER_TEMPLATE;
    // The template may use a placeholder more than once, as it does with __DRIVER_NAME__; each
    // occurrence is filled.
    for (const auto& r : replacements)
        replace_all(script, r.placeholder, r.quoted ? powershell_quoted_value(r.value) : r.value);
    return script;
}

// The batch part: it writes the "#PS1# " lines to a temporary script, runs it and
// reports a failure of either step.
std::wstring batch_part(const TextCatalog& texts) {
    // This text is shown before ERR is set, so %ERR% gets no special treatment here.
    const std::wstring extract_failed = batch_echo_text(texts.text(L"installer_extract_script_failed"), false);
    const std::wstring batch_failed = batch_echo_text(texts.text(L"installer_batch_failed"), true);
    // The order matters: ERR is saved right after the script ends, before del can change the error
    // level, and outside the if block, because cmd expands the variables of a whole block when it
    // parses it.
    const wchar_t* const batch_lines[] = {
        L"@echo off",
        L"rem Spoolgate readable installer",
        L"setlocal",
        L"",
        L"set \"SCRIPT_DIR=%~dp0\"",
        L"set \"SELF=%~f0\"",
        L"set \"PS1OUT=%TEMP%\\Spoolgate_Setup_%RANDOM%_%RANDOM%.ps1\"",
        L"",
        kExtractCommand,
        L"if errorlevel 1 (",
        nullptr,  // the extraction failure text
        L"    pause",
        L"    exit /b 1",
        L")",
        L"",
        L"powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"%PS1OUT%\"",
        L"set \"ERR=%ERRORLEVEL%\"",
        L"",
        L"del \"%PS1OUT%\" >nul 2>nul",
        L"",
        L"if not \"%ERR%\"==\"0\" (",
        nullptr,  // the script failure text
        L"    pause",
        L"    exit /b %ERR%",
        L")",
        L"",
        L"endlocal",
        L"exit /b 0",
        L"",
        L"# POWERSHELL_START - plain UTF-8 PowerShell lines follow",
    };
    std::wstring out;
    // Counts the nullptr entries: the first stands for the extraction text, a later one for the
    // script failure text.
    int echo_line = 0;
    for (const wchar_t* line : batch_lines) {
        if (line == nullptr)
            out += L"    echo " + (echo_line++ == 0 ? extract_failed : batch_failed);
        else
            out += line;
        out += L"\r\n";
    }
    return out;
}

// Each line of the script behind the "#PS1# " prefix, with CR LF line ends.
void append_powershell_lines(std::wstring& out, const std::wstring& script) {
    std::size_t start = 0;
    // "a\n\nb\n" gives three lines, the middle one holding just the prefix, so blank lines survive
    // and line numbers in PowerShell errors match the template.
    while (start <= script.size()) {
        std::size_t end = script.find(L'\n', start);
        if (end == std::wstring::npos) end = script.size();
        // The template ends with a line feed: no line follows the last one.
        if (end == script.size() && start == script.size()) break;
        std::wstring line = script.substr(start, end - start);
        // Drops a CR already present, so the line does not end in CR CR LF.
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        out += L"#PS1# " + line + L"\r\n";
        start = end + 1;
    }
}

}  // namespace

// Adds no outer quotes; the template has them. A line feed between A and B turns 'A B' into 'A' +
// [char]10 + 'B', so the literal must stand where PowerShell evaluates an expression, as in an
// assignment. A tab stays as it is.
std::wstring powershell_quoted_value(const std::wstring& value) {
    std::wstring out;
    out.reserve(value.size());
    for (wchar_t c : value) {
        if (is_powershell_quote(c)) {
            out += c;
            out += c;
        } else if ((c < 0x20 && c != L'\t') || c == 0x7F) {
            out += L"' + [char]" + to_wstring_int(static_cast<long long>(c)) + L" + '";
        } else {
            out += c;
        }
    }
    return out;
}

// With `keep_err`, "Code %ERR% (50%)" becomes "Code %ERR% ^(50%%^)"; without it, %ERR% becomes
// %%ERR%% and is printed literally.
std::wstring batch_echo_text(const std::wstring& text, bool keep_err) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'%') {
            if (keep_err && text.compare(i, 5, L"%ERR%") == 0) {
                out += L"%ERR%";
                // Together with the loop's own step this passes the five characters of %ERR%.
                i += 4;
            } else {
                out += L"%%";
            }
        } else if (c == L'^' || c == L'&' || c == L'|' || c == L'<' || c == L'>' || c == L'(' || c == L')' ||
                   c == L'"') {
            // The echo lines stand inside if blocks, where a bare closing parenthesis would end
            // the block. An unescaped quote would make cmd take the carets after it literally.
            out += L'^';
            out += c;
        } else if (c < 0x20 || c == 0x7F) {
            out += L' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::wstring build_installer_script(const WebPrinterInfo& printer, const TextCatalog& texts,
                                    const std::wstring& inf_file_name) {
    std::wstring out = batch_part(texts);
    append_powershell_lines(out, filled_template(printer, texts, inf_file_name));
    return out;
}

// The language is taken from the configuration at each call, so a changed setting shows in the
// next installer built.
std::wstring build_installer_script(ServerContext& server, const WebPrinterInfo& printer) {
    TextCatalog texts(path_join(program_folder(), L"language"));
    texts.set_language(server.config_snapshot().language);
    DriverDetails details;
    std::wstring error;
    std::wstring inf_name;
    // Only the file name is passed on, because the script compares it with the names of the
    // extracted files; the server's folder means nothing on the client.
    if (query_driver_details(server.driver_store(), printer, details, error)) inf_name = file_name_of(details.inf_path);
    return build_installer_script(printer, texts, inf_name);
}

}  // namespace sg
