/*
 * Translates finished English log lines into Traditional Chinese by undoing printf: a table pairs
 * each English format with a Chinese one, and a regex made from the English format recovers the
 * printed values. translate sets aside the bracketed prefixes, tests the rest against the formats
 * in table order and fills the Chinese format of the first match with the captured text. The two
 * public functions differ in which table entries they let it use. The patterns are compiled once
 * into a static list that runs parallel to the table, so an index into one is an index into the
 * other. A line that matches nothing comes back unchanged.
 */
#include "i18n/log_translate.h"

// GCC 12 with the sanitizers reports a false maybe-uninitialized inside <regex>'s
// pattern compiler (std::function members of its NFA states).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <regex>
#include <string_view>
#include <vector>

namespace sg {
namespace {

// The server's log lines and their Traditional Chinese: the English is the format the line
// is written with, the Chinese a format of the same conversions in the same order. A line
// that no format makes whole stays English. Where two formats could make the same line,
// the first one wins.
// `written`: a message of the server that exists in both languages, so the log itself holds
// it in the server's message language; the other lines (diagnostics) stay English in the log
// and are translated only where the Traditional window shows them.
struct LogText {
    // Serves as a matcher, not for printing. It has to agree character for character with the
    // format the line was written with; one differing space or full stop and the line no longer
    // matches and stays English.
    const wchar_t* english;
    // Its conversions only mark where the captures go: the first takes capture 1, the second
    // capture 2, whatever their letters. A translation whose word order swaps two values would
    // therefore print them in each other's place.
    const wchar_t* chinese;
    bool written = true;
};
// Passed as the third initializer of an entry to clear `written`; entries without it keep the
// default of true.
constexpr bool kShownOnly = false;

// A new entry may use only the conversions listed in conversion(). Another one, such as %x, would
// be taken as literal text, and the entry would then miss the lines printed with a number in that
// place.
constexpr LogText kLogTexts[] = {
    // Start and stop
    {L"Server is already running.", L"伺服器已在運行中。"},
    {L"No configured printer entries.", L"目前沒有有效的印表機設定。"},
    {L"Duplicate RAW ports found in configuration.", L"印表機設定中的 RAW 連接埠重複。"},
    {L"Web port conflicts with a printer RAW port.", L"網頁連接埠不可與印表機 RAW 連接埠重複。"},
    {L"The LPD port conflicts with a printer RAW port.", L"LPD 連接埠不可與印表機 RAW 連接埠重複。"},
    {L"The IPP port conflicts with a printer RAW port.", L"IPP 連接埠不可與印表機 RAW 連接埠重複。"},
    {L"The IPP port conflicts with the LPD port.", L"IPP 連接埠不可與 LPD 連接埠重複。"},
    {L"The IPP port conflicts with the web port.", L"IPP 連接埠不可與網頁連接埠重複。"},
    {L"Failed to bind RAW port %d: %s", L"綁定 RAW 連接埠 %d 失敗：%s"},
    {L"Failed to bind RAW port (IPv4).", L"綁定 RAW 連接埠（IPv4）失敗。"},
    {L"Listening on RAW %d (IPv4+IPv6) for printer: %s", L"已開始監聽 RAW %d（IPv4+IPv6），印表機: %s"},
    {L"Listening on RAW %d for printer: %s", L"已開始監聽 RAW %d，印表機: %s"},
    {L"IPv6 RAW listener unavailable on port %d; IPv4 still active.",
     L"連接埠 %d 的 IPv6 RAW 監聽不可用，IPv4 繼續服務。"},
    {L"Web server could not bind to port %d: %s", L"網頁伺服器無法綁定到連接埠 %d：%s"},
    {L"Web server could not bind to port %d.", L"網頁伺服器無法綁定到連接埠 %d。"},
    {L"Web setup page (IPv4+IPv6): %s", L"網頁設定頁面（IPv4+IPv6）: %s"},
    {L"Web setup page: %s", L"網頁設定頁面: %s"},
    {L"IPP server could not bind to port %d: %s", L"IPP 伺服器無法綁定到連接埠 %d：%s"},
    {L"IPP server could not bind to port %d.", L"IPP 伺服器無法綁定到連接埠 %d。"},
    {L"Listening on IPP %d (IPv4+IPv6).", L"已開始監聽 IPP %d（IPv4+IPv6）。"},
    {L"Listening on IPP %d.", L"已開始監聽 IPP %d。"},
    {L"Removed %u GhostPDL job folder(s) left by an earlier run.", L"已移除先前執行遺留的 %u 個 GhostPDL 工作資料夾。"},
    {L"Server started.", L"伺服器已啟動。"},
    {L"mDNS discovery advertisement is disabled.", L"已停用 mDNS 探索廣播。"},
    {L"mDNS discovery advertisement is active for %u printer(s).", L"已啟用 mDNS 探索廣播，共 %u 台印表機。"},
    {L"Waiting for %d active job(s) to finish before stopping.", L"正在等待 %d 個進行中的工作完成後停止。"},
    {L"Server stopped.", L"伺服器已停止。"},
    // Firewall
    {L"Firewall rule ready: %s (TCP %d)", L"已建立防火牆規則: %s (TCP %d)"},
    {L"Firewall rule failed: %s (TCP %d) - %s", L"建立防火牆規則失敗: %s (TCP %d) - %s"},
    {L"Firewall rule removed: %s (TCP %d)", L"已移除防火牆規則: %s (TCP %d)"},
    {L"Firewall rule could not be removed: %s (TCP %d) - %s", L"移除防火牆規則失敗: %s (TCP %d) - %s"},
    {L"Firewall rules are left to this system's own tools; none were changed.",
     L"防火牆規則交由本系統自身的工具管理，未變更任何規則。"},
    {L"Firewall rule setup skipped because administrator privileges are required.",
     L"略過建立防火牆規則，需系統管理員權限。"},
    // Job archive
    {L"Expired render diagnostic dump (older than 7 days) removed.", L"已刪除超過 7 天的渲染診斷轉儲檔案。"},
    {L"Job archive cleanup removed %u file(s) (%u MiB) to keep the %u MiB quota.",
     L"任務留檔清理刪除 %u 個檔案（%u MiB），以維持 %u MiB 限額。"},
    // Driver packages
    {L"Driver package skipped for %s: %s", L"略過驅動封裝 %s: %s"},
    {L"%u driver package(s) ready: %s", L"驅動封裝完成 %u 個: %s"},
    // Intake, RAW and LPD
    {L"Client connected: %s -> %s:%d", L"用戶端已連線：%s -> %s:%d"},
    {L"Receive timeout after %u bytes from %s; the job was discarded.",
     L"接收超時（已收 %u 位元組，來自 %s），任務已棄用。"},
    {L"Connection closed with no data from %s.", L"來自 %s 的連線未傳送資料就已關閉。"},
    {L"Received %u bytes (%S) for printer %s in %s mode.", L"已接收 %u 位元組（%S），目標印表機：%s，%s 模式。", kShownOnly},
    {L"LPD job from %s was discarded: its data file ended after %u of %lld bytes.",
     L"來自 %s 的 LPD 工作已棄用：資料檔只收到 %u / %lld 位元組。"},
    {L"LPD job from %s was discarded: its control file never arrived.", L"來自 %s 的 LPD 工作已棄用：未收到控制檔。"},
    {L"LPD connection handler aborted: %s", L"LPD 連線處理中止：%s"},
    {L"LPD connection handler aborted by an unknown exception.", L"LPD 連線處理因未知例外而中止。"},
    {L"Job from %s was canceled on request after %u bytes; nothing of it is printed.",
     L"來自 %s 的工作已依要求取消（已收 %u 位元組），不會列印任何內容。"},
    {L"Cancel requested by %s.", L"%s 要求取消此工作。"},
    // IPP
    {L"IPP print job for %s by %s from %s (%S).", L"IPP 列印工作，目標印表機：%s，使用者 %s，來自 %s（%S）。"},
    {L"IPP job created for %s by %s from %s; its document follows.",
     L"已建立 IPP 工作，目標印表機：%s，使用者 %s，來自 %s；文件隨後送達。"},
    {L"Received %llu bytes (%S) by IPP for printer %s in %s mode.",
     L"已透過 IPP 接收 %llu 位元組（%S），目標印表機：%s，%s 模式。", kShownOnly},
    {L"IPP job printed on %s (%llu bytes, %S).", L"IPP 工作已在 %s 列印（%llu 位元組，%S）。"},
    {L"IPP job failed on %s: %s", L"IPP 工作在 %s 失敗：%s"},
    {L"IPP document for %s not received whole: %s", L"送往 %s 的 IPP 文件未完整接收：%s"},
    {L"IPP job aborted: no document within %d s.", L"IPP 工作已中止：%d 秒內未收到文件。"},
    {L"IPP cancel request from %s honoured.", L"已依 %s 的 IPP 要求取消工作。"},
    {L"IPP identify request for %s from %s%s%s", L"IPP 識別要求，印表機：%s，來自 %s%s%s"},
    // The spooler
    {L"OpenPrinter failed for %s: %s", L"開啟印表機 %s 失敗：%s"},
    {L"StartDocPrinter failed for %s: %s", L"開始列印工作 %s 失敗：%s"},
    {L"StartPagePrinter failed for %s: %s", L"開始列印頁面 %s 失敗：%s"},
    {L"WritePrinter failed or incomplete for %s: %s", L"寫入印表機 %s 失敗：%s"},
    {L"EndDocPrinter failed for %s: %s", L"結束列印工作 %s 失敗：%s"},
    {L"Sent %lu bytes to printer: %s", L"已傳送 %lu 位元組到印表機：%s"},
    // Jobs held while the spooler cannot be reached
    {L"Holding the job for %s (%u bytes): the spooler cannot be reached (%s). It is tried again for up to %u s (%d "
     L"of %d jobs held).",
     L"暫存送往 %s 的工作（%u 位元組）：無法連上列印服務（%s）。將在 %u 秒內重試（已暫存 %d／%d 個工作）。"},
    {L"The held job for %s reached the spooler after %u s.", L"送往 %s 的暫存工作已在 %u 秒後交給列印服務。"},
    {L"The held job for %s failed after %u s and was discarded.", L"送往 %s 的暫存工作在 %u 秒後失敗，已捨棄。"},
    {L"Gave up on the held job for %s (%u bytes) after %u s: the spooler still cannot be reached (%s). The job was "
     L"discarded.",
     L"送往 %s 的暫存工作（%u 位元組）在 %u 秒後仍無法交給列印服務（%s），已放棄並捨棄此工作。"},
    {L"The held job for %s (%u bytes) was discarded: the server stopped.",
     L"送往 %s 的暫存工作（%u 位元組）已捨棄：伺服器已停止。"},
    {L"The job for %s (%u bytes) was discarded: the spooler cannot be reached (%s) and %d jobs are held already.",
     L"送往 %s 的工作（%u 位元組）已捨棄：無法連上列印服務（%s），且已暫存 %d 個工作。"},
    {L"The job for %s (%u bytes) was discarded: the spooler cannot be reached (%s) and holding it would pass the %u "
     L"MiB in-memory job budget.",
     L"送往 %s 的工作（%u 位元組）已捨棄：無法連上列印服務（%s），且暫存它會超過 %u MiB 的記憶體工作額度。"},
    // Rendering: the engines and the pictures and PDFs refused before or while drawing
    {L"All GhostPDL engines are busy (%u of %u running, %u for %s, which may use %u); the job waits for one.",
     L"所有 GhostPDL 引擎都在忙碌中（%u/%u 個執行中，%u 個屬於 %s，其上限為 %u 個）；工作正在等待。"},
    {L"Render print failed for %s: The picture is %u x %u pixels, more than the 64 million pixels a picture may "
     L"have; it was not decoded.",
     L"算繪列印 %s 失敗：圖片為 %u x %u 像素，超過單張圖片上限 6400 萬像素，未予解碼。", kShownOnly},
    {L"Render print failed for %s: The picture's compressed data unpacks to more than its %u x %u pixels need; it was "
     L"not decoded.",
     L"算繪列印 %s 失敗：圖片的壓縮資料解開後超過其 %u x %u 像素所需的大小，未予解碼。", kShownOnly},
    {L"Render print failed for %s: The picture's compressed data is damaged; it was not decoded.",
     L"算繪列印 %s 失敗：圖片的壓縮資料已損毀，未予解碼。", kShownOnly},
    {L"HTTP print job failed for %s: The picture is %u x %u pixels, more than the 64 million pixels a picture may "
     L"have; it was not decoded.",
     L"HTTP 列印工作 %s 失敗：圖片為 %u x %u 像素，超過單張圖片上限 6400 萬像素，未予解碼。", kShownOnly},
    {L"HTTP print job failed for %s: The picture's compressed data unpacks to more than its %u x %u pixels need; it "
     L"was not decoded.",
     L"HTTP 列印工作 %s 失敗：圖片的壓縮資料解開後超過其 %u x %u 像素所需的大小，未予解碼。", kShownOnly},
    {L"HTTP print job failed for %s: The picture's compressed data is damaged; it was not decoded.",
     L"HTTP 列印工作 %s 失敗：圖片的壓縮資料已損毀，未予解碼。", kShownOnly},
    {L"Label encoding skipped a page (The picture could not be decoded (unreadable header).); falling back to the GDI "
     L"render path.",
     L"標籤編碼略過一頁（圖片無法解碼：檔頭無法讀取），改用 GDI 算繪路徑。", kShownOnly},
    {L"Render print failed for %s: Page %u of the PDF took longer than %u seconds to render and was stopped. Nothing "
     L"of it was printed.",
     L"算繪列印 %s 失敗：PDF 第 %u 頁算繪超過 %u 秒，已被中止。整份文件均未列印。", kShownOnly},
    {L"Render print failed for %s: The PDF took longer than %u seconds to render and was stopped at page %u. Nothing "
     L"of it was printed.",
     L"算繪列印 %s 失敗：PDF 算繪超過 %u 秒，已在第 %u 頁中止。整份文件均未列印。", kShownOnly},
    {L"Render print failed for %s: Page %u of the PDF nests more than %u saved graphics states, more than this server "
     L"renders. Nothing of it was printed.",
     L"算繪列印 %s 失敗：PDF 第 %u 頁巢狀保存的繪圖狀態超過 %u 層，超出本伺服器可算繪的範圍。整份文件均未列印。", kShownOnly},
    {L"Render print failed for %s: The PDF library failed on page %u (exception 0x%08X). Nothing of it was printed.",
     L"算繪列印 %s 失敗：PDF 程式庫在第 %u 頁發生錯誤（例外 0x%08X）。整份文件均未列印。", kShownOnly},
    {L"Copies for %s were limited to %d of %d: each copy adds about %llu KiB, and a job may write at most %u MiB.",
     L"%s 的份數已限制為 %d／%d 份：每份約增加 %llu KiB，一個工作最多可寫入 %u MiB。", kShownOnly},
};

// A printf conversion at `i` (after its '%'): its length, and the pattern of what it prints.
std::size_t conversion(std::wstring_view format, std::size_t i, std::wstring* pattern) {
    // No spec here is the start of another, so their order does not matter. The text pattern needs
    // at least one character, so a line whose %s printed nothing does not match on that account
    // alone. Only the signed conversions accept a minus, and 08X wants exactly eight digits in
    // upper case.
    static constexpr struct {
        std::wstring_view spec;
        const wchar_t* pattern;
    } kConversions[] = {
        {L"s", L"(.+)"},      {L"S", L"(.+)"},       {L"d", L"(-?[0-9]+)"},   {L"u", L"([0-9]+)"},
        {L"lu", L"([0-9]+)"}, {L"llu", L"([0-9]+)"}, {L"lld", L"(-?[0-9]+)"}, {L"08X", L"([0-9A-F]{8})"},
    };
    // Both callers check that a character follows the '%', so `i` is inside `format`. Near its end
    // substr gives a shorter piece, which simply compares unequal.
    for (const auto& c : kConversions) {
        if (format.substr(i, c.spec.size()) == c.spec) {
            if (pattern) *pattern = c.pattern;
            // The length leaves out the '%'. A caller standing on the '%' adds it and lands on the
            // conversion's last character, and its loop increment then steps past: for "%llu" at
            // 5, n is 3, i becomes 8 and the next round starts at 9.
            return c.spec.size();
        }
    }
    // Zero tells the caller that the '%' is ordinary text, to be copied as it stands.
    return 0;
}

// The whole-line pattern that matches what `format` prints. Captures are greedy: where a
// line could be split in more than one way, the earlier parts take the longer text.
std::wstring pattern_of(std::wstring_view format) {
    // For "Firewall rule ready: %s (TCP %d)" the result is "^Firewall rule ready: (.+) \(TCP
    // (-?[0-9]+)\)$". Given "Firewall rule ready: A (TCP 1) (TCP 2)", the greedy first capture
    // takes "A (TCP 1)" and the second takes 2.
    std::wstring out = L"^";
    for (std::size_t i = 0; i < format.size(); ++i) {
        const wchar_t c = format[i];
        std::wstring group;
        if (c == L'%' && i + 1 < format.size()) {
            if (const std::size_t n = conversion(format, i + 1, &group)) {
                out += group;
                i += n;
                continue;
            }
        }
        // Literal text is escaped so that it matches itself. Without this the "(s)" in
        // "printer(s)" would become a capture group of its own, which would fail to match the
        // brackets and shift the numbers of the captures that fill() counts on.
        if (std::wstring_view(L"\\^$.|?*+()[]{}").find(c) != std::wstring_view::npos) out += L'\\';
        out += c;
    }
    return out + L"$";
}

// `format` with its conversions replaced by the captures, in order; captured text is not rescanned.
std::wstring fill(std::wstring_view format, const std::wsmatch& match) {
    std::wstring out;
    // Group 0 is the whole match, so the values begin at 1.
    std::size_t group = 1;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == L'%' && i + 1 < format.size()) {
            if (const std::size_t n = conversion(format, i + 1, nullptr)) {
                // A conversion beyond the last capture adds nothing to the output, and captures
                // beyond the last conversion are dropped.
                if (group < match.size()) out += match[group].str();
                ++group;
                i += n;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

// One table entry made ready for matching; it holds no translation, which translate takes from
// kLogTexts at the same index.
struct CompiledText {
    std::wstring head;  // the literal text before the first conversion: a cheap first test
    std::wregex pattern;
};

// Compiled on first use and shared by every thread (std::regex matching is const).
const std::vector<CompiledText>& compiled_texts() {
    // The language makes initialization of a local static safe when several threads arrive at
    // once: one compiles while the others wait. The first call bears the cost of compiling every
    // pattern.
    static const std::vector<CompiledText> compiled = [] {
        std::vector<CompiledText> out;
        // Each entry is kept, even the shown-only ones, because leaving one out would shift the
        // indexes that translate uses for both lists.
        for (const auto& t : kLogTexts) {
            const std::wstring_view english = t.english;
            // With no '%' in the format, find returns npos and the head is the entire text. A
            // format that opens with a conversion, such as "%u driver package(s) ready: %s", gets
            // an empty head, which every line passes, so its regex alone decides.
            out.push_back({std::wstring(english.substr(0, english.find(L'%'))),
                           std::wregex(pattern_of(english), std::regex::ECMAScript)});
        }
        return out;
    }();
    return compiled;
}

// Length of a "[job N] " at the front of `text`, else 0.
std::size_t job_prefix_length(std::wstring_view text) {
    // For "[job 12] Server stopped." the digits end at index 7, "] " follows, and the result is 9,
    // the index of the 'S'.
    constexpr std::wstring_view kOpen = L"[job ";
    if (text.substr(0, kOpen.size()) != kOpen) return 0;
    std::size_t i = kOpen.size();
    while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') ++i;
    // At least one digit and both closing characters are required, so "[job ] " and "[job 12]" at
    // the end of the text count as message text, not as a prefix.
    if (i == kOpen.size() || text.substr(i, 2) != L"] ") return 0;
    return i + 2;
}

}  // namespace

namespace {

// With `written_only` set, only entries marked `written` are tried. "Listening on IPP 631."
// captures 631 and returns the Chinese format with 631 in place of its %d.
std::wstring translate(const std::wstring& line, bool written_only) {
    if (line.empty()) return line;
    std::size_t body_start = 0;
    // Any bracketed text at the front is skipped up to the first "] ". For "[10:15] [job 7] Server
    // stopped." this gives 8, and the job prefix adds 8 more, so the body starts at 16. A line
    // that begins with the job prefix itself loses it here, and the next step then finds none.
    if (line[0] == L'[') {
        const std::size_t close = line.find(L"] ");
        if (close != std::wstring::npos) body_start = close + 2;
    }
    body_start += job_prefix_length(std::wstring_view(line).substr(body_start));
    // This has to be a named string that outlives `match`, since the match results hold iterators
    // into it and fill() reads the captures through them.
    const std::wstring body = line.substr(body_start);
    const auto& compiled = compiled_texts();
    for (std::size_t i = 0; i < compiled.size(); ++i) {
        // A skipped entry does not end the search; a later written entry may still match.
        if (written_only && !kLogTexts[i].written) continue;
        // Rejects most candidates with a plain comparison before the much slower regex runs. A
        // body shorter than the head compares unequal and is skipped too.
        if (body.compare(0, compiled[i].head.size(), compiled[i].head) != 0) continue;
        std::wsmatch match;
        // The whole body has to match, so extra text after a known message leaves the line in
        // English. On success the prefixes are put back exactly as they were.
        if (std::regex_match(body, match, compiled[i].pattern))
            return line.substr(0, body_start) + fill(kLogTexts[i].chinese, match);
    }
    return line;
}

}  // namespace

// For display: every entry is eligible, including the shown-only diagnostics. With `traditional`
// false the line is returned without any matching.
std::wstring translate_log_line(const std::wstring& line, bool traditional) {
    return traditional ? translate(line, false) : line;
}

// For text that goes into the log: shown-only diagnostics come back in English. It does not look
// at the message language, so the caller decides when to use it.
std::wstring translate_written_line(const std::wstring& line) { return translate(line, true); }

}  // namespace sg
