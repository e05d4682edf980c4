/*
 * Pins the Chinese wording of log lines by comparing whole strings, so a changed blank, bracket or
 * full stop in a message shows up as a failure. A table of English and Chinese pairs goes through
 * translate_log_line with and without a time stamp, and near misses of those lines must come back
 * untouched. Further tests fix where the stamp ends and how translate_written_line, which
 * translates fewer messages, differs from translate_log_line. The tests share just constant data,
 * so they can run in any order.
 */
#include "i18n/log_translate.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace sg {
namespace {

// The blank after the bracket belongs to the stamp: a line whose text follows the bracket directly
// is expected to stay English. The content between the brackets is not what makes it a stamp,
// since "[a] " serves as one further down. As this is a plain pointer, it has to be wrapped in a
// std::wstring before another literal can be added to it.
constexpr const wchar_t* kStamp = L"[2026-12-21 12:00:00] ";

// One message with its values already filled in, not a format string. Rows are initialised by
// position, so the English text must come first. Both members point to string literals, which live
// as long as the program, so nothing is owned or freed. A message with an optional part needs a
// row for each form: the web port line appears once with ": Access denied" and once ending in a
// full stop, and the two have different Chinese punctuation.
struct Case {
    // Written without the stamp, which the test adds itself, but with the "[job N] " prefix where
    // the row has one.
    const wchar_t* english;
    // The full expected result. Values such as ports, addresses, printer names and system error
    // texts stay as they were, while fixed wording may change its form: "64 million" becomes 6400
    // 萬, because 萬 is ten thousand and 6400 * 10,000 = 64,000,000. The text after a printer name
    // is not always carried over: "error=5" stays, but a known reason, such as damaged picture
    // data, is expected in Chinese as well.
    const wchar_t* chinese;
};

// Lines as the server writes them, and what a Traditional Chinese reader gets. The job
// prefix stays "[job N]" in Chinese too.
const Case kCases[] = {
    {L"Server is already running.", L"伺服器已在運行中。"},
    {L"No configured printer entries.", L"目前沒有有效的印表機設定。"},
    {L"Duplicate RAW ports found in configuration.", L"印表機設定中的 RAW 連接埠重複。"},
    {L"Web port conflicts with a printer RAW port.", L"網頁連接埠不可與印表機 RAW 連接埠重複。"},
    {L"The LPD port conflicts with a printer RAW port.", L"LPD 連接埠不可與印表機 RAW 連接埠重複。"},
    {L"The IPP port conflicts with a printer RAW port.", L"IPP 連接埠不可與印表機 RAW 連接埠重複。"},
    {L"The IPP port conflicts with the LPD port.", L"IPP 連接埠不可與 LPD 連接埠重複。"},
    {L"The IPP port conflicts with the web port.", L"IPP 連接埠不可與網頁連接埠重複。"},
    {L"Failed to bind RAW port 9100: Address in use", L"綁定 RAW 連接埠 9100 失敗：Address in use"},
    {L"Failed to bind RAW port (IPv4).", L"綁定 RAW 連接埠（IPv4）失敗。"},
    {L"Listening on RAW 9100 (IPv4+IPv6) for printer: Office Laser",
     L"已開始監聽 RAW 9100（IPv4+IPv6），印表機: Office Laser"},
    {L"Listening on RAW 9100 for printer: Office Laser", L"已開始監聽 RAW 9100，印表機: Office Laser"},
    {L"IPv6 RAW listener unavailable on port 9100; IPv4 still active.",
     L"連接埠 9100 的 IPv6 RAW 監聽不可用，IPv4 繼續服務。"},
    {L"Web server could not bind to port 80: Access denied", L"網頁伺服器無法綁定到連接埠 80：Access denied"},
    {L"Web server could not bind to port 80.", L"網頁伺服器無法綁定到連接埠 80。"},
    {L"Web setup page (IPv4+IPv6): http://192.0.2.5/", L"網頁設定頁面（IPv4+IPv6）: http://192.0.2.5/"},
    {L"Web setup page: http://192.0.2.5:8080/", L"網頁設定頁面: http://192.0.2.5:8080/"},
    {L"IPP server could not bind to port 631: Address in use", L"IPP 伺服器無法綁定到連接埠 631：Address in use"},
    {L"IPP server could not bind to port 631.", L"IPP 伺服器無法綁定到連接埠 631。"},
    {L"Listening on IPP 631 (IPv4+IPv6).", L"已開始監聽 IPP 631（IPv4+IPv6）。"},
    {L"Listening on IPP 8631.", L"已開始監聽 IPP 8631。"},
    {L"Removed 2 GhostPDL job folder(s) left by an earlier run.", L"已移除先前執行遺留的 2 個 GhostPDL 工作資料夾。"},
    {L"Server started.", L"伺服器已啟動。"},
    {L"mDNS discovery advertisement is disabled.", L"已停用 mDNS 探索廣播。"},
    {L"mDNS discovery advertisement is active for 3 printer(s).", L"已啟用 mDNS 探索廣播，共 3 台印表機。"},
    {L"Waiting for 2 active job(s) to finish before stopping.", L"正在等待 2 個進行中的工作完成後停止。"},
    {L"Server stopped.", L"伺服器已停止。"},
    {L"Firewall rule ready: Spoolgate RAW 9100 (TCP 9100)", L"已建立防火牆規則: Spoolgate RAW 9100 (TCP 9100)"},
    {L"Firewall rule failed: Spoolgate WEB 80 (TCP 80) - exit code 1",
     L"建立防火牆規則失敗: Spoolgate WEB 80 (TCP 80) - exit code 1"},
    {L"Firewall rule removed: Spoolgate IPP 8631 (TCP 8631)", L"已移除防火牆規則: Spoolgate IPP 8631 (TCP 8631)"},
    {L"Firewall rule could not be removed: Spoolgate IPP 631 (TCP 631) - denied",
     L"移除防火牆規則失敗: Spoolgate IPP 631 (TCP 631) - denied"},
    {L"Firewall rules are left to this system's own tools; none were changed.",
     L"防火牆規則交由本系統自身的工具管理，未變更任何規則。"},
    {L"Firewall rule setup skipped because administrator privileges are required.",
     L"略過建立防火牆規則，需系統管理員權限。"},
    {L"Expired render diagnostic dump (older than 7 days) removed.", L"已刪除超過 7 天的渲染診斷轉儲檔案。"},
    {L"Job archive cleanup removed 4 file(s) (12 MiB) to keep the 1024 MiB quota.",
     L"任務留檔清理刪除 4 個檔案（12 MiB），以維持 1024 MiB 限額。"},
    {L"Driver package skipped for Office Laser: no driver", L"略過驅動封裝 Office Laser: no driver"},
    {L"2 driver package(s) ready: a.zip, b.zip", L"驅動封裝完成 2 個: a.zip, b.zip"},
    {L"[job 3] Client connected: 127.0.0.1 -> Office Laser:9100",
     L"[job 3] 用戶端已連線：127.0.0.1 -> Office Laser:9100"},
    {L"[job 3] Receive timeout after 0 bytes from 127.0.0.1; the job was discarded.",
     L"[job 3] 接收超時（已收 0 位元組，來自 127.0.0.1），任務已棄用。"},
    {L"[job 3] Connection closed with no data from 127.0.0.1.", L"[job 3] 來自 127.0.0.1 的連線未傳送資料就已關閉。"},
    {L"[job 4] Job from 10.0.0.7 was canceled on request after 512 bytes; nothing of it is printed.",
     L"[job 4] 來自 10.0.0.7 的工作已依要求取消（已收 512 位元組），不會列印任何內容。"},
    {L"[job 5] IPP print job for Office Laser by alice from 10.0.0.7 (image/pwg-raster).",
     L"[job 5] IPP 列印工作，目標印表機：Office Laser，使用者 alice，來自 10.0.0.7（image/pwg-raster）。"},
    {L"[job 6] IPP job created for Office by anonymous from ::1; its document follows.",
     L"[job 6] 已建立 IPP 工作，目標印表機：Office，使用者 anonymous，來自 ::1；文件隨後送達。"},
    {L"[job 5] Received 20480 bytes (PDF document) by IPP for printer Office Laser in AUTO->render mode.",
     L"[job 5] 已透過 IPP 接收 20480 位元組（PDF document），目標印表機：Office Laser，AUTO->render 模式。"},
    {L"[job 5] IPP job printed on Office Laser (20480 bytes, application/pdf).",
     L"[job 5] IPP 工作已在 Office Laser 列印（20480 位元組，application/pdf）。"},
    {L"[job 5] IPP job failed on Office: Access denied", L"[job 5] IPP 工作在 Office 失敗：Access denied"},
    {L"[job 5] IPP document for Office not received whole: the client closed the connection",
     L"[job 5] 送往 Office 的 IPP 文件未完整接收：the client closed the connection"},
    {L"[job 6] IPP job aborted: no document within 60 s.", L"[job 6] IPP 工作已中止：60 秒內未收到文件。"},
    {L"[job 6] IPP cancel request from 127.0.0.1 honoured.", L"[job 6] 已依 127.0.0.1 的 IPP 要求取消工作。"},
    {L"IPP identify request for Office from 10.0.0.7: flash.", L"IPP 識別要求，印表機：Office，來自 10.0.0.7: flash."},
    {L"[job 4] Cancel requested by ::1.", L"[job 4] ::1 要求取消此工作。"},
    {L"[job 42] Received 42 bytes (PostScript) for printer Office in RAW mode.",
     L"[job 42] 已接收 42 位元組（PostScript），目標印表機：Office，RAW 模式。"},
    {L"[job 5] LPD job from 127.0.0.1 was discarded: its data file ended after 3 of 10 bytes.",
     L"[job 5] 來自 127.0.0.1 的 LPD 工作已棄用：資料檔只收到 3 / 10 位元組。"},
    {L"[job 5] LPD job from 127.0.0.1 was discarded: its control file never arrived.",
     L"[job 5] 來自 127.0.0.1 的 LPD 工作已棄用：未收到控制檔。"},
    {L"LPD connection handler aborted: bad_alloc", L"LPD 連線處理中止：bad_alloc"},
    {L"LPD connection handler aborted by an unknown exception.", L"LPD 連線處理因未知例外而中止。"},
    {L"[job 1] OpenPrinter failed for Office Laser: error=1801", L"[job 1] 開啟印表機 Office Laser 失敗：error=1801"},
    {L"[job 1] StartDocPrinter failed for Office Laser: error=5", L"[job 1] 開始列印工作 Office Laser 失敗：error=5"},
    {L"[job 1] StartPagePrinter failed for Office Laser: error=5", L"[job 1] 開始列印頁面 Office Laser 失敗：error=5"},
    {L"[job 1] WritePrinter failed or incomplete for Office: 3 of 7 bytes written",
     L"[job 1] 寫入印表機 Office 失敗：3 of 7 bytes written"},
    {L"[job 1] EndDocPrinter failed for Office: error=5", L"[job 1] 結束列印工作 Office 失敗：error=5"},
    {L"[job 1] Sent 1024 bytes to printer: Office Laser", L"[job 1] 已傳送 1024 位元組到印表機：Office Laser"},
    {L"[job 9] Holding the job for Office (9 bytes): the spooler cannot be reached (refused). It is tried again for up "
     L"to 300 s (1 of 64 jobs held).",
     L"[job 9] 暫存送往 Office 的工作（9 位元組）：無法連上列印服務（refused）。將在 300 秒內重試（已暫存 1／64 "
     L"個工作）。"},
    {L"[job 9] The held job for Office reached the spooler after 12 s.",
     L"[job 9] 送往 Office 的暫存工作已在 12 秒後交給列印服務。"},
    {L"[job 9] The held job for Office failed after 3 s and was discarded.",
     L"[job 9] 送往 Office 的暫存工作在 3 秒後失敗，已捨棄。"},
    {L"[job 9] Gave up on the held job for Office (9 bytes) after 300 s: the spooler still cannot be reached "
     L"(refused). The job was discarded.",
     L"[job 9] 送往 Office 的暫存工作（9 位元組）在 300 秒後仍無法交給列印服務（refused），已放棄並捨棄此工作。"},
    {L"[job 9] The held job for Office (9 bytes) was discarded: the server stopped.",
     L"[job 9] 送往 Office 的暫存工作（9 位元組）已捨棄：伺服器已停止。"},
    {L"[job 9] The job for Office (9 bytes) was discarded: the spooler cannot be reached (refused) and 64 jobs are "
     L"held already.",
     L"[job 9] 送往 Office 的工作（9 位元組）已捨棄：無法連上列印服務（refused），且已暫存 64 個工作。"},
    {L"[job 9] The job for Office (9 bytes) was discarded: the spooler cannot be reached (refused) and holding it "
     L"would pass the 512 MiB in-memory job budget.",
     L"[job 9] 送往 Office 的工作（9 位元組）已捨棄：無法連上列印服務（refused），且暫存它會超過 512 MiB "
     L"的記憶體工作額度。"},
    {L"[job 2] All GhostPDL engines are busy (2 of 2 running, 1 for Office, which may use 1); the job waits for one.",
     L"[job 2] 所有 GhostPDL 引擎都在忙碌中（2/2 個執行中，1 個屬於 Office，其上限為 1 個）；工作正在等待。"},
    {L"[job 2] Render print failed for Office Laser: The picture is 9000 x 9000 pixels, more than the 64 million "
     L"pixels a picture may have; it was not decoded.",
     L"[job 2] 算繪列印 Office Laser 失敗：圖片為 9000 x 9000 像素，超過單張圖片上限 6400 萬像素，未予解碼。"},
    {L"Render print failed for P: The picture's compressed data unpacks to more than its 1 x 1 pixels need; it was "
     L"not decoded.",
     L"算繪列印 P 失敗：圖片的壓縮資料解開後超過其 1 x 1 像素所需的大小，未予解碼。"},
    {L"Render print failed for P: The picture's compressed data is damaged; it was not decoded.",
     L"算繪列印 P 失敗：圖片的壓縮資料已損毀，未予解碼。"},
    {L"[job 4] HTTP print job failed for P: The picture is 9000 x 9000 pixels, more than the 64 million pixels a "
     L"picture may have; it was not decoded.",
     L"[job 4] HTTP 列印工作 P 失敗：圖片為 9000 x 9000 像素，超過單張圖片上限 6400 萬像素，未予解碼。"},
    {L"HTTP print job failed for P: The picture's compressed data unpacks to more than its 2 x 3 pixels need; it was "
     L"not decoded.",
     L"HTTP 列印工作 P 失敗：圖片的壓縮資料解開後超過其 2 x 3 像素所需的大小，未予解碼。"},
    {L"HTTP print job failed for P: The picture's compressed data is damaged; it was not decoded.",
     L"HTTP 列印工作 P 失敗：圖片的壓縮資料已損毀，未予解碼。"},
    {L"Label encoding skipped a page (The picture could not be decoded (unreadable header).); falling back to the "
     L"GDI render path.",
     L"標籤編碼略過一頁（圖片無法解碼：檔頭無法讀取），改用 GDI 算繪路徑。"},
    {L"Render print failed for Office Laser: Page 3 of the PDF took longer than 20 seconds to render and was "
     L"stopped. Nothing of it was printed.",
     L"算繪列印 Office Laser 失敗：PDF 第 3 頁算繪超過 20 秒，已被中止。整份文件均未列印。"},
    {L"Render print failed for Office Laser: The PDF took longer than 300 seconds to render and was stopped at page "
     L"41. Nothing of it was printed.",
     L"算繪列印 Office Laser 失敗：PDF 算繪超過 300 秒，已在第 41 頁中止。整份文件均未列印。"},
    {L"Render print failed for Office Laser: Page 1 of the PDF nests more than 2048 saved graphics states, more "
     L"than this server renders. Nothing of it was printed.",
     L"算繪列印 Office Laser 失敗：PDF 第 1 頁巢狀保存的繪圖狀態超過 2048 "
     L"層，超出本伺服器可算繪的範圍。整份文件均未列印。"},
    {L"Render print failed for Office Laser: The PDF library failed on page 2 (exception 0xC0000005). Nothing of "
     L"it was printed.",
     L"算繪列印 Office Laser 失敗：PDF 程式庫在第 2 頁發生錯誤（例外 0xC0000005）。整份文件均未列印。"},
    {L"Copies for Office were limited to 12 of 999: each copy adds about 80 KiB, and a job may write at most 1024 "
     L"MiB.",
     L"Office 的份數已限制為 12／999 份：每份約增加 80 KiB，一個工作最多可寫入 1024 MiB。"},
    // Greedy parts: an earlier part takes the longest text that still lets the line match, so
    // a printer named "Office in RAW" keeps its name and the mode stays the mode.
    {L"[job 7] Received 9 bytes (Text (UTF-8)) for printer Office in RAW in AUTO->raw mode.",
     L"[job 7] 已接收 9 位元組（Text (UTF-8)），目標印表機：Office in RAW，AUTO->raw 模式。"},
    {L"Driver package skipped for A: B: C", L"略過驅動封裝 A: B: C"},
    {L"[job 3] Received 2048 bytes (TIFF picture) for printer Office Laser in AUTO->render mode.",
     L"[job 3] 已接收 2048 位元組（TIFF picture），目標印表機：Office Laser，AUTO->render 模式。"},
    {L"Client connected: a -> b -> c:1:2", L"用戶端已連線：a -> b -> c:1:2"},
    {L"[job 12] Client connected: ::1 -> ::1:9100", L"[job 12] 用戶端已連線：::1 -> ::1:9100"},
    // What a part filled in is carried over as it is, a "%s" or a "$1" too.
    {L"Web setup page: %s$1", L"網頁設定頁面: %s$1"},
};

// Every row is tried in two forms, so a new message needs no more than a new row in the table. The
// expectations don't abort the test, so one wrong row does not hide the ones after it, and the
// English text added to a failure tells which row it was.
TEST(LogTranslate, TraditionalTranslatesTheServersLinesAfterTheStampAndTheJobId) {
    for (const auto& c : kCases) {
        // The stamp is put before both sides, so it has to come through unchanged and in front of
        // the job prefix. For a job row the input then starts with two bracketed groups, the stamp
        // and "[job 3] ", and the message is found behind both.
        EXPECT_EQ(translate_log_line(std::wstring(kStamp) + c.english, true), std::wstring(kStamp) + c.chinese)
            << c.english;
        // Without a stamp the job prefix, where there is one, stands first on the line. It must
        // still be kept and the message behind it translated, so a caller may pass a line that was
        // never stamped.
        EXPECT_EQ(translate_log_line(c.english, true), c.chinese) << c.english;
    }
}

// A line that is not recognised must come back whole. A result that lost its stamp, or was
// translated in part, fails here just as a full translation would.
TEST(LogTranslate, OtherLanguagesAndUnknownLinesStayAsTheyAre) {
    // This message has a row in the table above, so it is known to be translatable. That makes the
    // language flag the one reason for it to stay English in the next check.
    const std::wstring stamped = std::wstring(kStamp) + L"Server started.";
    EXPECT_EQ(translate_log_line(stamped, false), stamped);
    // Most entries are one small step away from a line that does translate, which shows that the
    // whole text has to match and not just its beginning: one extra blank at the end is enough to
    // miss. "Sent many bytes" shows that a number part takes digits and no other text. Two entries
    // have a lone or misplaced bracket, so looking for a stamp must cope with a missing end and
    // with a "] " on a line that does not open with a bracket. The empty line must give an empty
    // line.
    const wchar_t* unchanged[] = {
        L"",
        L"[2026-12-21 12:00:00] Server started. ",  // trailing blank
        L"[2026-12-21 12:00:00] server started.",   // case matters
        L"[2026-12-21 12:00:00] Sent many bytes to printer: P",
        L"[2026-12-21 12:00:00] Sent -3 bytes to printer: P",  // %lu prints no sign
        L"[2026-12-21 12:00:00]Server started.",               // no "] "
        L"Server started. [x] ",
        L"[no close Server started.",
        L"[2026-12-21 12:00:00] [job] Server started.",     // not a job id
        L"[2026-12-21 12:00:00] [job 4x] Server started.",  // nor this
        L"Web server could not bind to port 80",            // without the full stop
        L"Failed to listen on RAW port 9200.",              // lines the server no longer writes
        L"Driver package ready: Office_Laser.zip",
        L"Failed to create RAW listener socket.",
        L"Received 42 bytes (PostScript) for printer Office.",
        L"Unknown line",
    };
    // The flag is true here, so these lines stay English because of their text and not because of
    // the chosen language.
    for (const wchar_t* line : unchanged) EXPECT_EQ(translate_log_line(line, true), line) << line;
}

// Both the stamp and the message may contain brackets, so these cases fix which "] " counts and
// how many groups are taken off before the message is looked up.
TEST(LogTranslate, StampSplitUsesTheFirstCloseBracketAndSpace) {
    // The stamp is "[a] ", which leaves "[b] Server started.". As "[b] " is not a job prefix, that
    // rest matches no message. Splitting at the last "] " instead would leave "Server started."
    // and translate it.
    EXPECT_EQ(translate_log_line(L"[a] [b] Server started.", true), L"[a] [b] Server started.");
    // Here the later "] " lies inside the value. The split after "[a] " leaves the whole message,
    // and "[b] c" is carried over as its address part; a split at the last one would leave just
    // "c", which is no message.
    EXPECT_EQ(translate_log_line(L"[a] Web setup page: [b] c", true), L"[a] 網頁設定頁面: [b] c");
    // At most one job prefix is taken off after the stamp. With "[a] " and "[job 1] " gone, the
    // rest still begins with "[job 2] ", so it is not recognised and the line stays as it is.
    EXPECT_EQ(translate_log_line(L"[a] [job 1] [job 2] Server started.", true), L"[a] [job 1] [job 2] Server started.");
}

// The log itself holds the server's bilingual messages in Chinese, its diagnostics in English;
// the window translates both.
TEST(LogTranslate, TheLogTranslatesOnlyTheBilingualMessages) {
    // The rows mix messages that translate_written_line turns into Chinese with ones it must leave
    // in English. Moving a message from one group to the other means changing its row here, while
    // its row in kCases stays the same.
    const struct {
        const wchar_t* line;
        // Equal to line where the message has to stay English in the log.
        const wchar_t* written;
    } cases[] = {
        {L"[job 3] Sent 9 bytes to printer: Office", L"[job 3] 已傳送 9 位元組到印表機：Office"},
        {L"Server started.", L"伺服器已啟動。"},
        {L"[job 3] StartDocPrinter failed for Office: denied", L"[job 3] 開始列印工作 Office 失敗：denied"},
        {L"[job 3] Received 9 bytes (Text (UTF-8)) for printer Office in RAW mode.",
         L"[job 3] Received 9 bytes (Text (UTF-8)) for printer Office in RAW mode."},
        {L"[job 3] The held job for Office reached the spooler after 4 s.",
         L"[job 3] 送往 Office 的暫存工作已在 4 秒後交給列印服務。"},
        {L"[job 5] Received 9 bytes (PDF document) by IPP for printer Office in AUTO->render mode.",
         L"[job 5] Received 9 bytes (PDF document) by IPP for printer Office in AUTO->render mode."},
        {L"[job 5] IPP job failed on Office: denied", L"[job 5] IPP 工作在 Office 失敗：denied"},
        {L"[job 3] Render print failed for Office: The picture's compressed data is damaged; it was not decoded.",
         L"[job 3] Render print failed for Office: The picture's compressed data is damaged; it was not decoded."},
    };
    for (const auto& c : cases) {
        // For an English row this alone proves little: a line with a typing error would match no
        // message and come back unchanged too. The next check closes that gap.
        EXPECT_EQ(translate_written_line(c.line), c.written) << wide_to_utf8(c.line);
        // Each line must be one that translate_log_line knows, so an unchanged result above means
        // that the message was left out on purpose and not that it was unknown. This only asks for
        // some change; the exact Chinese is checked through kCases.
        EXPECT_NE(translate_log_line(c.line, true), c.line) << wide_to_utf8(c.line);
    }
}

}  // namespace
}  // namespace sg
