/*
 * Builds the setup page as one UTF-8 string, appended strictly in document order: head and styles,
 * introduction, printer cards, an API example and the footer. Catalogue texts, host names and
 * printer names go through HTML escaping on the way in, and names placed in URLs are
 * percent-encoded. The central build_setup_page works from plain values; the overloads that take a
 * server first gather address, language and catalogue and then call it. Elements opened in one
 * literal are closed in another, sometimes in a different function, so moving an append can break
 * the markup.
 */
#include "web/setup_page.h"

#include "common/text.h"
#include "platform/paths.h"
#include "server/network_identity.h"
#include "web/http.h"
#include "web/jobs_api.h"

namespace sg {
namespace {

// The style block is literal text so the page needs no other request; only the font list
// depends on the language: Simplified and Traditional Chinese share code points but not
// glyph shapes, so each page names its own script's fonts first. It ends by opening the body.
constexpr char kStyleStart[] =
    "<style>"
    "body{margin:0;min-height:100vh;color:#173127;"
    "background:linear-gradient(150deg,#eff7ea 0%,#f7fbff 100%);"
    "font-family:'Segoe UI',-apple-system,BlinkMacSystemFont,Roboto,'Helvetica Neue',Arial,";
// Completes the font-family value that kStyleStart leaves open after its last comma. A list here
// must therefore begin with a font name and end with a semicolon.
constexpr char kFontsSimplified[] =
    "'Microsoft YaHei','PingFang SC','Hiragino Sans GB','Noto Sans CJK SC','Source Han Sans SC',"
    "'Microsoft JhengHei',sans-serif;";
// Has the same shape as the Simplified list. A font of the other script stands before the generic
// family, so characters the first fonts lack can still be drawn.
constexpr char kFontsTraditional[] =
    "'Microsoft JhengHei','PingFang TC','PingFang HK','Noto Sans CJK TC','Source Han Sans TC',"
    "'Microsoft YaHei',sans-serif;";
// Goes on inside the `body` rule begun in kStyleStart and closes it, so the start, one font list
// and this block must follow each other with nothing between them. The <main> element opened at
// its end is closed by the last line of build_setup_page.
constexpr char kStyleBlock[] =
    "font-size:16px;line-height:1.55;-webkit-font-smoothing:antialiased;-webkit-text-size-adjust:100%}"
    ".page{box-sizing:border-box;max-width:1120px;margin:0 auto;padding:44px 24px 40px}"
    ".hero,.card{box-sizing:border-box;background:rgba(255,255,255,.78);"
    "border:1px solid rgba(23,49,39,.09);border-radius:22px;"
    "box-shadow:0 1px 2px rgba(23,49,39,.04),0 14px 36px rgba(23,49,39,.07)}"
    ".hero{padding:38px 42px 34px;margin-bottom:18px}"
    ".hero h1{margin:14px 0 18px;font-size:38px;line-height:1.15;font-weight:700;letter-spacing:-.02em}"
    ".hero p{margin:0 0 10px;max-width:900px;color:#3c5a4d}"
    ".card{display:flex;flex-direction:column;min-width:0;padding:26px 28px 28px}"
    ".card h2{margin:14px 0 8px;font-size:21px;line-height:1.3;font-weight:650;overflow-wrap:anywhere}"
    ".card h2:first-child{margin-top:0}"
    ".card p{margin:0 0 12px;color:#3c5a4d}"
    ".card p:last-child{margin-bottom:0}"
    ".badge{display:inline-block;align-self:flex-start;padding:4px 12px;border-radius:999px;"
    "background:#e1f1e3;color:#1c6b43;font-size:12px;font-weight:700;letter-spacing:.08em;"
    "text-transform:uppercase}"
    ".pill-inline{display:inline-block;padding:0 10px;border-radius:999px;background:#edf6ee;"
    "border:1px solid #cfe4d4;color:#173127;font-weight:600;overflow-wrap:anywhere}"
    ".summary-row{display:flex;flex-wrap:wrap;gap:10px;margin-top:24px}"
    ".summary-pill{display:inline-block;padding:8px 16px;border-radius:999px;background:#ffffff;"
    "border:1px solid #d3e6d8;color:#2a4a3c;font-size:14px;font-weight:600;overflow-wrap:anywhere}"
    ".grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(320px,1fr));gap:18px}"
    ".grid>.card:only-child:not(:has(.actions)){grid-column:1/-1}"
    ".raw-line{color:#3c5a4d}"
    // A block of its own: the address is long, and selecting it picks all of it for a copy.
    ".ipp-address{display:block;margin-top:6px;padding:8px 12px;border-radius:12px;background:#edf6ee;"
    "border:1px solid #cfe4d4;color:#173127;font-family:'Cascadia Mono',Consolas,'SFMono-Regular',Menlo,"
    "'Liberation Mono',monospace;font-size:13px;line-height:1.5;overflow-wrap:anywhere;user-select:all}"
    ".ipp-note{font-size:14px}"
    ".actions{display:grid;gap:10px;margin-top:auto;padding-top:10px}"
    ".button-link{display:block;box-sizing:border-box;width:100%;padding:12px 18px;border-radius:14px;"
    "background:linear-gradient(180deg,#2b8a59 0%,#1e7549 100%);border:1px solid #1b6a42;color:#ffffff;"
    "font-weight:600;text-align:center;text-decoration:none;"
    "box-shadow:0 6px 16px rgba(30,117,73,.22);transition:filter .15s,box-shadow .15s}"
    ".button-link:hover{filter:brightness(1.06);box-shadow:0 8px 20px rgba(30,117,73,.28)}"
    ".button-link:focus-visible{outline:3px solid #9fd3b2;outline-offset:2px}"
    ".button-link.secondary{background:#eaf5ec;border-color:#c6e2cd;color:#1c6b43;box-shadow:none}"
    ".button-link.secondary:hover{background:#dff0e3;filter:none}"
    ".code{box-sizing:border-box;margin:0 0 14px;padding:14px 18px;border-radius:14px;background:#14271f;"
    "color:#d6f0de;font-family:'Cascadia Mono',Consolas,'SFMono-Regular',Menlo,'Liberation Mono',monospace;"
    "font-size:13.5px;line-height:1.6;white-space:pre-wrap;overflow-wrap:anywhere}"
    ".jobs{margin:4px 0 12px;padding:0;list-style:none;font-size:14px;color:#3c5a4d}"
    ".jobs li{display:flex;justify-content:space-between;gap:10px;padding:3px 0;"
    "border-bottom:1px solid rgba(23,49,39,.07)}"
    ".jobs .state{font-weight:600;color:#173127}"
    ".footer{padding:22px 12px 0;text-align:center}"
    ".footer p{margin:0;color:#5f786d;font-size:13.5px}"
    ".footer a{color:#1e7549}"
    "a{color:#1e7549}"
    "@media (max-width:719.98px){"
    ".page{padding:20px 14px 28px}"
    ".hero{padding:26px 22px 24px;border-radius:18px}"
    ".hero h1{font-size:28px}"
    ".card{padding:22px 20px 22px;border-radius:18px}"
    ".grid{grid-template-columns:1fr}"
    ".summary-pill{font-size:13px;padding:7px 14px}"
    ".code{font-size:12.5px;padding:12px 14px}}"
    "</style></head><body><main class=\"page\">";

// Text is converted to UTF-8 first and escaped afterwards. That order works because the escaped
// characters are ASCII and cannot occur inside a multi-byte sequence.
std::string escaped(const std::wstring& text) { return html_escape(wide_to_utf8(text)); }

// The result holds digits and perhaps a minus sign, so callers append it without escaping.
std::string decimal(long long value) { return wide_to_utf8(to_wstring_int(value)); }

// The badge text comes from an editable language file, so it is never used as a printf
// format: its first integer conversion receives the id, "%%" is a percent sign, and any
// other "%" stays as written.
std::wstring printer_badge(const std::wstring& pattern, unsigned id) {
    std::wstring out;
    // One conversion is filled and later ones stay as written: with id 3, "Printer %d of %d" gives
    // "Printer 3 of %d".
    bool filled = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const wchar_t c = pattern[i];
        // A "%" that is the last character has nothing to pair with and is copied below like
        // ordinary text.
        if (c == L'%' && i + 1 < pattern.size()) {
            const wchar_t next = pattern[i + 1];
            if (next == L'%') {
                out += L'%';
                // Skips the second "%" so that it cannot start a conversion: "%%d" gives the text
                // "%d", not a percent sign and the id.
                ++i;
                continue;
            }
            if (!filled && (next == L'd' || next == L'i' || next == L'u')) {
                out += to_wstring_int(id);
                filled = true;
                ++i;
                continue;
            }
        }
        // Unknown conversions arrive here too: for "%s" the "%" is copied now and the "s" on the
        // next round.
        out += c;
    }
    return out;
}

// Gives script subtags instead of regions, in line with the choice of font list. A code other than
// these two is marked as English, so a further language needs a line here.
const char* lang_attribute(const std::wstring& code) {
    if (code == L"tw") return "zh-Hant";
    if (code == L"zh-cn") return "zh-Hans";
    return "en";
}

const wchar_t* phase_text_key(JobPhase phase) {
    switch (phase) {
        case JobPhase::Pending: return L"web_job_pending";
        case JobPhase::Processing: return L"web_job_processing";
        case JobPhase::Completed: return L"web_job_completed";
        case JobPhase::Aborted: return L"web_job_aborted";
        case JobPhase::Canceled: return L"web_job_canceled";
    }
    // Reached when the value matches none of the enumerators. The switch has no default on purpose
    // of coverage: compilers can then warn when a phase is added without a text key.
    return L"web_job_pending";
}

// "2027-01-03 08:02:34 UTC": the time the job came in.
std::string job_time(const JobRecord& job) {
    std::string text = utc_time_text(job.created);
    // The full form "2027-01-03T08:02:34Z" has 20 characters, with the "T" at index 10 and the "Z"
    // last. An unset time comes back empty and is returned as it is; editing it would reach
    // outside the string.
    if (text.size() < 20) return text;
    text[10] = ' ';
    text.pop_back();
    return text + " UTC";
}

void append_recent_jobs(std::string& page, const TextCatalog& texts, const std::vector<JobRecord>& jobs) {
    page += "<p><strong>";
    page += escaped(texts.text(L"web_recent_jobs"));
    page += "</strong></p>";
    // An empty list still gets its heading and a line saying so. Leaving the whole block out is
    // decided in append_card, by a null pointer.
    if (jobs.empty()) {
        page += "<p class=\"jobs\">";
        page += escaped(texts.text(L"web_no_jobs"));
        page += "</p>";
        return;
    }
    page += "<ul class=\"jobs\">";
    // Takes the jobs from the front in the order given, up to the limit, so the caller must put
    // the ones to show first.
    for (std::size_t i = 0; i < jobs.size() && i < kRecentJobsShown; ++i) {
        const JobRecord& job = jobs[i];
        page += "<li><span>#";
        page += std::to_string(job.id);
        page += " <span class=\"state\">";
        page += escaped(texts.text(phase_text_key(job.phase)));
        page += "</span></span><span>";
        // The time is widened just because escaped() takes wide text; it is narrowed again inside.
        page += escaped(utf8_to_wide(job_time(job)));
        page += "</span></li>";
    }
    page += "</ul>";
}

// Appends one complete card. `recent` may be null, which leaves out the job block; an empty vector
// shows it with the "no jobs" text instead.
void append_card(std::string& page, const TextCatalog& texts, const SetupPageAddress& address,
                 const WebPrinterInfo& printer, const std::vector<JobRecord>* recent) {
    // Serves both download links, which identify the printer by number and not by name, so printer
    // names need no encoding there: id 3 gives "/download/3.bat" and "/driver/3.zip".
    const std::string id = decimal(printer.id);
    page += "<section class=\"card\">";
    page += "<div class=\"badge\">";
    page += escaped(printer_badge(texts.text(L"web_printer_badge"), printer.id));
    page += "</div>";
    page += "<h2>";
    page += escaped(printer.printer_name);
    page += "</h2>";
    page += "<p class=\"raw-line\"><strong>";
    page += escaped(texts.text(L"web_raw_port"));
    page += ":</strong> <span class=\"pill-inline\">";
    page += decimal(printer.raw_port);
    page += "</span></p>";
    // A port of 0 or below means there is no IPP address to offer, and the note that explains it
    // is dropped as well.
    if (address.ipp_port > 0) {
        page += "<p class=\"raw-line\"><strong>";
        page += escaped(texts.text(L"web_ipp_address"));
        page += ":</strong> <code class=\"ipp-address\">";
        // Escaped although the printer name in it is percent-encoded already, because the host
        // part has been through no encoding.
        page += html_escape(ipp_printer_address(address, printer));
        page += "</code></p><p class=\"ipp-note\">";
        page += escaped(texts.text(L"web_ipp_note"));
        page += "</p>";
    }
    if (recent != nullptr) append_recent_jobs(page, texts, *recent);
    page += "<div class=\"actions\">";
    page += "<a class=\"button-link\" href=\"/download/";
    page += id;
    page += ".bat\">";
    page += escaped(texts.text(L"web_download_setup"));
    page += "</a>";
    page += "<a class=\"button-link secondary\" href=\"/driver/";
    page += id;
    page += ".zip\">";
    page += escaped(texts.text(L"web_download_driver"));
    page += "</a>";
    page += "</div></section>";
}

// `access_address` must come in HTML-escaped, since it is appended as it is; escaping it here
// again would show "&amp;" for an "&". The printer is passed raw and encoded below.
void append_api_card(std::string& page, const TextCatalog& texts, const std::string& access_address,
                     const WebPrinterInfo& first) {
    page += "<section class=\"card\" style=\"margin-top:18px\">";
    page += "<h2>";
    page += escaped(texts.text(L"web_api_heading"));
    page += "</h2><p>";
    page += escaped(texts.text(L"web_api_body"));
    page += "</p><p><strong>";
    page += escaped(texts.text(L"web_api_example"));
    page += "</strong></p><pre class=\"code\">";
    // The example is meant to be copied into a shell, so the URL stands in quotes that keep "?"
    // from being interpreted. An address from setup_page_address has no scheme, and curl then
    // assumes HTTP.
    page += "curl -X POST --data-binary @document.pdf \"";
    page += access_address;
    page += "/api/print?printer=";
    // Encoding keeps a space or "&" in the name within the one parameter value; url_decode on the
    // print route reverses it.
    page += percent_encode_utf8(wide_to_utf8(first.printer_name));
    page += "\"";
    page += "</pre><p>";
    page += escaped(texts.text(L"web_api_list"));
    page += "</p></section>";
}

}  // namespace

std::string ipp_printer_address(const SetupPageAddress& address, const WebPrinterInfo& printer) {
    // The entry name is preferred and the printer name steps in when it is empty. Both are members
    // of `printer`, so the reference stays valid without a copy.
    const std::wstring& name = printer.entry_name.empty() ? printer.printer_name : printer.entry_name;
    return "ipp://" + wide_to_utf8(address.lan_address) + ":" + decimal(address.ipp_port) + "/ipp/print/" +
           percent_encode_utf8(wide_to_utf8(name));
}

std::string html_escape(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (const char c : utf8) {
        // Handles one byte at a time and does not look at its own output, so the "&" of an added
        // entity is not escaped again: "<&" gives "&lt;&amp;". With both quote characters covered,
        // the result also fits inside a quoted attribute value.
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            // The numeric form is used because "&apos;" is not among the entities of HTML 4.
            case '\'': out += "&#39;"; break;
            default: out += c; break;
        }
    }
    return out;
}

// `recent` runs parallel to `printers`: the list at an index belongs to the printer at the same
// index. It may be shorter, or empty when no job lists are to be shown.
std::string build_setup_page(const TextCatalog& texts, const SetupPageAddress& address,
                             const std::vector<WebPrinterInfo>& printers,
                             const std::vector<std::vector<JobRecord>>& recent) {
    const auto text = [&texts](const wchar_t* key) { return escaped(texts.text(key)); };
    // These three are escaped once here and are ready to append; passing them through `text` or
    // escaped() again would double the entities.
    const std::string host = escaped(address.host_name);
    const std::string lan = escaped(address.lan_address);
    const std::string access = escaped(address.access_address);

    std::string page;
    // A size hint that spares repeated growth, not a limit: three printers reserve 8192 + 1920 =
    // 10112 bytes, and a longer page simply grows the string.
    page.reserve(8192 + printers.size() * 640);
    page += "<!DOCTYPE html><html lang=\"";
    // Both the language attribute and the font list below ask the catalogue for its current code,
    // so they cannot disagree with each other.
    page += lang_attribute(texts.current_code());
    page += "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
    page += "<title>";
    page += text(L"web_title");
    page += "</title>";
    page += kStyleStart;
    // English pages show Chinese only in printer names; either list serves them.
    page += texts.current_code() == L"tw" ? kFontsTraditional : kFontsSimplified;
    page += kStyleBlock;

    page += "<section class=\"hero\"><div class=\"badge\">";
    page += text(L"web_eyebrow");
    page += "</div><h1>";
    page += text(L"web_heading");
    page += "</h1>";
    page += "<p>";
    page += text(L"web_intro_server_prefix");
    page += " <span class=\"pill-inline\">";
    page += host;
    page += "</span> ";
    page += text(L"web_intro_server_suffix");
    page += "</p>";
    page += "<p>" + text(L"web_intro_download") + "</p>";
    page += "<p>" + text(L"web_intro_folder") + "</p>";
    page += "<p>";
    page += text(L"web_manual_prefix");
    page += " <span class=\"pill-inline\">";
    page += host;
    page += "</span> ";
    page += text(L"web_manual_or");
    page += " <span class=\"pill-inline\">";
    page += lan;
    page += "</span></p>";
    page += "<p>" + text(L"web_manual_recommend") + "</p>";
    page += "<div class=\"summary-row\">";
    page += "<span class=\"summary-pill\">" + text(L"web_server_host") + ": " + host + "</span>";
    page += "<span class=\"summary-pill\">" + text(L"web_access_url") + ": " + access + "</span>";
    page += "<span class=\"summary-pill\">" + text(L"web_available_count") + ": " +
            decimal(static_cast<long long>(printers.size())) + "</span>";
    page += "</div></section>";

    page += "<section class=\"grid\">";
    if (printers.empty()) {
        page += "<section class=\"card\"><h2>";
        page += text(L"web_empty_title");
        page += "</h2><p>";
        page += text(L"web_empty_body");
        page += "</p></section>";
    } else {
        for (std::size_t i = 0; i < printers.size(); ++i)
            append_card(page, texts, address, printers[i], i < recent.size() ? &recent[i] : nullptr);
    }
    page += "</section>";

    // The example needs a real printer name, and front() on an empty vector is undefined, so the
    // card is left out when there are no printers.
    if (!printers.empty()) append_api_card(page, texts, access, printers.front());

    page += "<section class=\"footer\"><p>";
    page += text(L"web_footer_note");
    page += "</p>";
    // Closes the footer, then <main>, <body> and <html>; the middle two were opened at the end of
    // kStyleBlock.
    page += "</section></main></body></html>";
    return page;
}

SetupPageAddress setup_page_address(const ServerContext& server) {
    SetupPageAddress address;
    // setup_url() is "http://" + LAN address, plus ":" + port unless the port is 80.
    std::wstring access = server.setup_url();
    const std::wstring scheme = L"http://";
    if (starts_with(access, scheme)) access.erase(0, scheme.size());
    address.access_address = access;
    // Starts out equal to the access address and is shortened below only if a port is really
    // there.
    address.lan_address = access;
    const std::wstring port_suffix = L":" + to_wstring_int(server.web_port());
    // The suffix is checked before its length is subtracted, so an address without the expected
    // port is kept whole instead of losing its last characters.
    if (server.web_port() != 80 && ends_with(access, port_suffix)) {
        address.lan_address = access.substr(0, access.size() - port_suffix.size());
    }
    address.host_name = host_name();
    // This port decides whether the cards show an IPP address: append_card leaves it out unless
    // the value is above zero.
    address.ipp_port = ipp_client_port(server);
    return address;
}

// Uses the configured language and passes no job lists. Callers that want another language or
// recent jobs use the overload below.
std::string build_setup_page(const ServerContext& server, const std::vector<WebPrinterInfo>& printers) {
    return build_setup_page(server, printers, server.config_snapshot().language);
}

std::string build_setup_page(const ServerContext& server, const std::vector<WebPrinterInfo>& printers,
                             const std::wstring& language, const std::vector<std::vector<JobRecord>>& recent) {
    // The catalogue is built anew for each page from the folder next to the program, so pages in
    // different languages do not share one whose language could change midway.
    TextCatalog texts(path_join(program_folder(), L"language"));
    // Must come before the page is built, because the texts, the language attribute and the font
    // list are read from the catalogue there.
    texts.set_language(language);
    return build_setup_page(texts, setup_page_address(server), printers, recent);
}

}  // namespace sg
