#include "i18n/log_translate.h"

#include <gtest/gtest.h>

namespace sg {
namespace {

constexpr const wchar_t* kStamp = L"[2026-12-21 12:00:00] ";

struct Case {
    const wchar_t* english;
    const wchar_t* chinese;
};

// Every known whole line, and every pattern with its captures filled in.
const Case kCases[] = {
    {L"Firewall rule setup skipped because administrator privileges are required.",
     L"目前不是系統管理員身分，無法自動建立防火牆規則。"},
    {L"Server is already running.", L"伺服器已在運行中。"},
    {L"No configured printer entries.", L"目前沒有有效的印表機設定。"},
    {L"Duplicate RAW ports found in configuration.", L"印表機設定中有重複的 RAW 連接埠。"},
    {L"Web port conflicts with a printer RAW port.", L"網頁連接埠不可與印表機 RAW 連接埠重複。"},
    {L"Failed to create RAW listener socket.", L"建立 RAW 監聽 socket 失敗。"},
    {L"Server started.", L"伺服器已啟動。"},
    {L"Server stopped.", L"伺服器已停止。"},
    {L"Firewall rule ready: Spoolgate RAW 9100 (TCP 9100)", L"已建立規則：Spoolgate RAW 9100 (TCP 9100)"},
    {L"Firewall rule failed: Spoolgate WEB 80 (TCP 80) - exit code 1",
     L"防火牆規則失敗：Spoolgate WEB 80 (TCP 80) - exit code 1"},
    {L"Failed to bind RAW port 9100: Address in use", L"綁定 RAW 連接埠 9100 失敗：Address in use"},
    {L"Failed to listen on RAW port 9200.", L"RAW 連接埠 9200 開始監聽失敗。"},
    {L"Listening on RAW 9100 for printer: Office Laser", L"已開始監聽 RAW 9100，印表機：Office Laser"},
    {L"Web setup page: http://192.0.2.5:80/", L"網頁設定頁：http://192.0.2.5:80/"},
    {L"Web server could not bind to port 80.", L"網頁伺服器無法綁定連接埠 80。"},
    {L"Driver package ready: Office_Laser.zip", L"驅動程式壓縮檔已完成：Office_Laser.zip"},
    {L"Driver package skipped for Office Laser: no driver", L"略過驅動程式打包 Office Laser：no driver"},
    {L"OpenPrinter failed for Office Laser: error=1801", L"開啟印表機 Office Laser 失敗：error=1801"},
    {L"Holding the job for Office (9 bytes): the spooler cannot be reached (refused). It is tried again for up to 300 "
     L"s (1 of 64 jobs held).",
     L"暫存送往 Office 的工作（9 位元組）：無法連上列印服務（refused）。將在 300 秒內重試（已暫存 1／64 個工作）。"},
    {L"The held job for Office reached the spooler after 12 s.", L"送往 Office 的暫存工作已在 12 秒後交給列印服務。"},
    {L"The held job for Office failed after 3 s and was discarded.", L"送往 Office 的暫存工作在 3 秒後失敗，已捨棄。"},
    {L"Gave up on the held job for Office (9 bytes) after 300 s: the spooler still cannot be reached (refused). The "
     L"job was discarded.",
     L"送往 Office 的暫存工作（9 位元組）在 300 秒後仍無法交給列印服務（refused），已放棄並捨棄此工作。"},
    {L"The held job for Office (9 bytes) was discarded: the server stopped.",
     L"送往 Office 的暫存工作（9 位元組）已捨棄：伺服器已停止。"},
    {L"The job for Office (9 bytes) was discarded: the spooler cannot be reached (refused) and 64 jobs are held "
     L"already.",
     L"送往 Office 的工作（9 位元組）已捨棄：無法連上列印服務（refused），且已暫存 64 個工作。"},
    {L"The job for Office (9 bytes) was discarded: the spooler cannot be reached (refused) and holding it would pass "
     L"the 512 MiB in-memory job budget.",
     L"送往 Office 的工作（9 位元組）已捨棄：無法連上列印服務（refused），且暫存它會超過 512 MiB 的記憶體工作額度。"},
    {L"StartDocPrinter failed for Office Laser: error=5", L"開始列印工作 Office Laser 失敗：error=5"},
    {L"StartPagePrinter failed for Office Laser: error=5", L"開始列印頁面 Office Laser 失敗：error=5"},
    {L"WritePrinter failed for Office Laser: error=5", L"寫入印表機 Office Laser 失敗：error=5"},
    {L"Render print failed for Office Laser: The picture is 9000 x 9000 pixels, more than the 64 million pixels a "
     L"picture may have; it was not decoded.",
     L"算繪列印 Office Laser 失敗：圖片為 9000 x 9000 像素，超過單張圖片上限 6400 萬像素，未予解碼。"},
    {L"Render print failed for P: The picture's compressed data unpacks to more than its 1 x 1 pixels need; it was "
     L"not decoded.",
     L"算繪列印 P 失敗：圖片的壓縮資料解開後超過其 1 x 1 像素所需的大小，未予解碼。"},
    {L"Render print failed for P: The picture's compressed data is damaged; it was not decoded.",
     L"算繪列印 P 失敗：圖片的壓縮資料已損毀，未予解碼。"},
    {L"HTTP print job failed for P: The picture is 9000 x 9000 pixels, more than the 64 million pixels a picture "
     L"may have; it was not decoded.",
     L"HTTP 列印工作 P 失敗：圖片為 9000 x 9000 像素，超過單張圖片上限 6400 萬像素，未予解碼。"},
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
     L"算繪列印 Office Laser 失敗：PDF 第 1 頁巢狀保存的繪圖狀態超過 2048 層，超出本伺服器可算繪的範圍。整份文件均未列印。"},
    {L"Render print failed for Office Laser: The PDF library failed on page 2 (exception 0xC0000005). Nothing of "
     L"it was printed.",
     L"算繪列印 Office Laser 失敗：PDF 程式庫在第 2 頁發生錯誤（例外 0xC0000005）。整份文件均未列印。"},
    {L"Sent 1024 bytes to printer: Office Laser", L"已傳送 1024 位元組到印表機：Office Laser"},
    {L"Copies for Office were limited to 12 of 999: each copy adds about 80 KiB, and a job may write at most 1024 MiB.",
     L"Office 的份數已限制為 12／999 份：每份約增加 80 KiB，一個工作最多可寫入 1024 MiB。"},
    {L"Client connected: 127.0.0.1 -> 127.0.0.1:9100", L"用戶端已連線：127.0.0.1 -> 127.0.0.1:9100"},
    {L"Connection closed with no data from 127.0.0.1.", L"來自 127.0.0.1 的連線未傳送資料就已關閉。"},
    {L"Received 42 bytes (PostScript) for printer Office Laser.",
     L"已接收 42 位元組（PostScript），目標印表機：Office Laser。"},
    {L"Received 2048 bytes (TIFF picture) for printer Office Laser.",
     L"已接收 2048 位元組（TIFF 圖片），目標印表機：Office Laser。"},
    {L"Received 9 bytes (PNG picture?) for printer P.", L"已接收 9 位元組（PNG picture?），目標印表機：P。"},
    // Greedy groups: the earlier group takes the longest text that still lets the line match.
    {L"Driver package skipped for A: B: C", L"略過驅動程式打包 A: B：C"},
    {L"Client connected: ::1 -> ::1:9100", L"用戶端已連線：::1 -> ::1:9100"},
    {L"Client connected: a -> b -> c:1:2", L"用戶端已連線：a -> b -> c:1:2"},
    {L"Received 9 bytes (Text (UTF-8)) for printer P (copy).",
     L"已接收 9 位元組（Text (UTF-8)），目標印表機：P (copy)。"},
    // A "$1" inside captured text is carried over as it is.
    {L"Web setup page: $2$1", L"網頁設定頁：$2$1"},
};

TEST(LogTranslate, TraditionalTranslatesKnownLinesAfterTheStamp) {
    for (const auto& c : kCases) {
        EXPECT_EQ(translate_log_line(std::wstring(kStamp) + c.english, true), std::wstring(kStamp) + c.chinese)
            << c.english;
        EXPECT_EQ(translate_log_line(c.english, true), c.chinese) << c.english;
    }
}

TEST(LogTranslate, GreedyCapturesSplitAtTheLastPossiblePlace) {
    // (.+) -> (.+):([0-9]+): the second group ends before the last ":digits".
    EXPECT_EQ(translate_log_line(L"Client connected: [::1]:5000 -> [::1]:9100", true),
              L"用戶端已連線：[::1]:5000 -> [::1]:9100");
    EXPECT_EQ(translate_log_line(L"OpenPrinter failed for X: Y: Z", true), L"開啟印表機 X: Y 失敗：Z");
}

TEST(LogTranslate, OtherLanguagesAndUnknownLinesStayAsTheyAre) {
    const std::wstring stamped = std::wstring(kStamp) + L"Server started.";
    EXPECT_EQ(translate_log_line(stamped, false), stamped);
    const wchar_t* unchanged[] = {
        L"",
        L"[2026-12-21 12:00:00] Listening on RAW 9100 (IPv4+IPv6) for printer: Office Laser",
        L"[2026-12-21 12:00:00] Server started. ",  // trailing blank
        L"[2026-12-21 12:00:00] server started.",   // case matters
        L"[2026-12-21 12:00:00] Sent many bytes to printer: P",
        L"[2026-12-21 12:00:00]Server started.",  // no "] "
        L"Server started. [x] ",
        L"[no close Server started.",
        L"Failed to listen on RAW port 9200",  // without the full stop
        L"Unknown line",
    };
    for (const wchar_t* line : unchanged) EXPECT_EQ(translate_log_line(line, true), line) << line;
}

TEST(LogTranslate, StampSplitUsesTheFirstCloseBracketAndSpace) {
    // "[" without "] ": the whole line is the body and is matched as such.
    EXPECT_EQ(translate_log_line(L"[Server started.", true), L"[Server started.");
    EXPECT_EQ(translate_log_line(L"[a] [b] Server started.", true), L"[a] [b] Server started.");
    EXPECT_EQ(translate_log_line(L"[a] Web setup page: [b] c", true), L"[a] 網頁設定頁：[b] c");
}

}  // namespace
}  // namespace sg
