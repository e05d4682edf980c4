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

struct ExactLine {
    const wchar_t* english;
    const wchar_t* chinese;
};

constexpr ExactLine kExactLines[] = {
    {L"Firewall rule setup skipped because administrator privileges are required.",
     L"目前不是系統管理員身分，無法自動建立防火牆規則。"},
    {L"Server is already running.", L"伺服器已在運行中。"},
    {L"No configured printer entries.", L"目前沒有有效的印表機設定。"},
    {L"Duplicate RAW ports found in configuration.", L"印表機設定中有重複的 RAW 連接埠。"},
    {L"Web port conflicts with a printer RAW port.", L"網頁連接埠不可與印表機 RAW 連接埠重複。"},
    {L"Failed to create RAW listener socket.", L"建立 RAW 監聽 socket 失敗。"},
    {L"Server started.", L"伺服器已啟動。"},
    {L"Server stopped.", L"伺服器已停止。"},
};

struct LinePattern {
    const wchar_t* pattern;
    const wchar_t* chinese;
};

constexpr LinePattern kPatterns[] = {
    {LR"(^Firewall rule ready: (.+) \(TCP ([0-9]+)\)$)", L"已建立規則：$1 (TCP $2)"},
    {LR"(^Firewall rule failed: (.+) \(TCP ([0-9]+)\) - (.+)$)", L"防火牆規則失敗：$1 (TCP $2) - $3"},
    {LR"(^Failed to bind RAW port ([0-9]+): (.+)$)", L"綁定 RAW 連接埠 $1 失敗：$2"},
    {LR"(^Failed to listen on RAW port ([0-9]+)\.$)", L"RAW 連接埠 $1 開始監聽失敗。"},
    {LR"(^Listening on RAW ([0-9]+) for printer: (.+)$)", L"已開始監聽 RAW $1，印表機：$2"},
    {LR"(^Web setup page: (.+)$)", L"網頁設定頁：$1"},
    {LR"(^Web server could not bind to port ([0-9]+)\.$)", L"網頁伺服器無法綁定連接埠 $1。"},
    {LR"(^Driver package ready: (.+)$)", L"驅動程式壓縮檔已完成：$1"},
    {LR"(^Driver package skipped for (.+): (.+)$)", L"略過驅動程式打包 $1：$2"},
    {LR"(^OpenPrinter failed for (.+): (.+)$)", L"開啟印表機 $1 失敗：$2"},
    {LR"(^Holding the job for (.+) \(([0-9]+) bytes\): the spooler cannot be reached \((.+)\)\. It is tried again for up to ([0-9]+) s \(([0-9]+) of ([0-9]+) jobs held\)\.$)",
     L"暫存送往 $1 的工作（$2 位元組）：無法連上列印服務（$3）。將在 $4 秒內重試（已暫存 $5／$6 個工作）。"},
    {LR"(^The held job for (.+) reached the spooler after ([0-9]+) s\.$)", L"送往 $1 的暫存工作已在 $2 秒後交給列印服務。"},
    {LR"(^The held job for (.+) failed after ([0-9]+) s and was discarded\.$)", L"送往 $1 的暫存工作在 $2 秒後失敗，已捨棄。"},
    {LR"(^Gave up on the held job for (.+) \(([0-9]+) bytes\) after ([0-9]+) s: the spooler still cannot be reached \((.+)\)\. The job was discarded\.$)",
     L"送往 $1 的暫存工作（$2 位元組）在 $3 秒後仍無法交給列印服務（$4），已放棄並捨棄此工作。"},
    {LR"(^The held job for (.+) \(([0-9]+) bytes\) was discarded: the server stopped\.$)",
     L"送往 $1 的暫存工作（$2 位元組）已捨棄：伺服器已停止。"},
    {LR"(^The job for (.+) \(([0-9]+) bytes\) was discarded: the spooler cannot be reached \((.+)\) and ([0-9]+) jobs are held already\.$)",
     L"送往 $1 的工作（$2 位元組）已捨棄：無法連上列印服務（$3），且已暫存 $4 個工作。"},
    {LR"(^The job for (.+) \(([0-9]+) bytes\) was discarded: the spooler cannot be reached \((.+)\) and holding it would pass the ([0-9]+) MiB in-memory job budget\.$)",
     L"送往 $1 的工作（$2 位元組）已捨棄：無法連上列印服務（$3），且暫存它會超過 $4 MiB 的記憶體工作額度。"},
    {LR"(^StartDocPrinter failed for (.+): (.+)$)", L"開始列印工作 $1 失敗：$2"},
    {LR"(^StartPagePrinter failed for (.+): (.+)$)", L"開始列印頁面 $1 失敗：$2"},
    {LR"(^WritePrinter failed for (.+): (.+)$)", L"寫入印表機 $1 失敗：$2"},
    // Pictures refused before decoding, as a render job or an HTTP print job ends.
    {LR"(^Render print failed for (.+): The picture is ([0-9]+) x ([0-9]+) pixels, more than the 64 million pixels a picture may have; it was not decoded\.$)",
     L"算繪列印 $1 失敗：圖片為 $2 x $3 像素，超過單張圖片上限 6400 萬像素，未予解碼。"},
    {LR"(^Render print failed for (.+): The picture's compressed data unpacks to more than its ([0-9]+) x ([0-9]+) pixels need; it was not decoded\.$)",
     L"算繪列印 $1 失敗：圖片的壓縮資料解開後超過其 $2 x $3 像素所需的大小，未予解碼。"},
    {LR"(^Render print failed for (.+): The picture's compressed data is damaged; it was not decoded\.$)",
     L"算繪列印 $1 失敗：圖片的壓縮資料已損毀，未予解碼。"},
    {LR"(^HTTP print job failed for (.+): The picture is ([0-9]+) x ([0-9]+) pixels, more than the 64 million pixels a picture may have; it was not decoded\.$)",
     L"HTTP 列印工作 $1 失敗：圖片為 $2 x $3 像素，超過單張圖片上限 6400 萬像素，未予解碼。"},
    {LR"(^HTTP print job failed for (.+): The picture's compressed data unpacks to more than its ([0-9]+) x ([0-9]+) pixels need; it was not decoded\.$)",
     L"HTTP 列印工作 $1 失敗：圖片的壓縮資料解開後超過其 $2 x $3 像素所需的大小，未予解碼。"},
    {LR"(^HTTP print job failed for (.+): The picture's compressed data is damaged; it was not decoded\.$)",
     L"HTTP 列印工作 $1 失敗：圖片的壓縮資料已損毀，未予解碼。"},
    {LR"(^Label encoding skipped a page \(The picture could not be decoded \(unreadable header\)\.\); falling back to the GDI render path\.$)",
     L"標籤編碼略過一頁（圖片無法解碼：檔頭無法讀取），改用 GDI 算繪路徑。"},
    {LR"(^Render print failed for (.+): Page ([0-9]+) of the PDF took longer than ([0-9]+) seconds to render and was stopped\. Nothing of it was printed\.$)",
     L"算繪列印 $1 失敗：PDF 第 $2 頁算繪超過 $3 秒，已被中止。整份文件均未列印。"},
    {LR"(^Render print failed for (.+): The PDF took longer than ([0-9]+) seconds to render and was stopped at page ([0-9]+)\. Nothing of it was printed\.$)",
     L"算繪列印 $1 失敗：PDF 算繪超過 $2 秒，已在第 $3 頁中止。整份文件均未列印。"},
    {LR"(^Render print failed for (.+): Page ([0-9]+) of the PDF nests more than ([0-9]+) saved graphics states, more than this server renders\. Nothing of it was printed\.$)",
     L"算繪列印 $1 失敗：PDF 第 $2 頁巢狀保存的繪圖狀態超過 $3 層，超出本伺服器可算繪的範圍。整份文件均未列印。"},
    {LR"(^Render print failed for (.+): The PDF library failed on page ([0-9]+) \(exception (0x[0-9A-F]{8})\)\. Nothing of it was printed\.$)",
     L"算繪列印 $1 失敗：PDF 程式庫在第 $2 頁發生錯誤（例外 $3）。整份文件均未列印。"},
    {LR"(^Sent ([0-9]+) bytes to printer: (.+)$)", L"已傳送 $1 位元組到印表機：$2"},
    {LR"(^Copies for (.+) were limited to ([0-9]+) of ([0-9]+): each copy adds about ([0-9]+) KiB, and a job may write at most ([0-9]+) MiB\.$)",
     L"$1 的份數已限制為 $2／$3 份：每份約增加 $4 KiB，一個工作最多可寫入 $5 MiB。"},
    {LR"(^Client connected: (.+) -> (.+):([0-9]+)$)", L"用戶端已連線：$1 -> $2:$3"},
    {LR"(^Connection closed with no data from (.+)\.$)", L"來自 $1 的連線未傳送資料就已關閉。"},
    {LR"(^Received ([0-9]+) bytes \((PNG|JPEG|GIF|BMP|TIFF|EMF|WMF) picture\) for printer (.+)\.$)",
     L"已接收 $1 位元組（$2 圖片），目標印表機：$3。"},
    {LR"(^Received ([0-9]+) bytes \((.+)\) for printer (.+)\.$)", L"已接收 $1 位元組（$2），目標印表機：$3。"},
};

// Compiled on first use and shared by every thread (std::regex matching is const).
const std::vector<std::wregex>& compiled_patterns() {
    static const std::vector<std::wregex> compiled = [] {
        std::vector<std::wregex> out;
        for (const auto& p : kPatterns) out.emplace_back(p.pattern, std::regex::ECMAScript);
        return out;
    }();
    return compiled;
}

// "$1".."$9" of the template replaced by the captures; captured text is not rescanned.
std::wstring fill_template(std::wstring_view templ, const std::wsmatch& match) {
    std::wstring out;
    for (std::size_t i = 0; i < templ.size(); ++i) {
        if (templ[i] == L'$' && i + 1 < templ.size() && templ[i + 1] >= L'1' && templ[i + 1] <= L'9') {
            const std::size_t group = static_cast<std::size_t>(templ[i + 1] - L'0');
            if (group < match.size()) out += match[group].str();
            ++i;
        } else {
            out += templ[i];
        }
    }
    return out;
}

}  // namespace

std::wstring translate_log_line(const std::wstring& line, bool traditional) {
    if (!traditional || line.empty()) return line;
    std::size_t body_start = 0;
    if (line[0] == L'[') {
        const std::size_t close = line.find(L"] ");
        if (close != std::wstring::npos) body_start = close + 2;
    }
    const std::wstring prefix = line.substr(0, body_start);
    const std::wstring body = line.substr(body_start);
    for (const auto& exact : kExactLines) {
        if (body == exact.english) return prefix + exact.chinese;
    }
    const auto& patterns = compiled_patterns();
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        std::wsmatch match;
        if (std::regex_match(body, match, patterns[i])) return prefix + fill_template(kPatterns[i].chinese, match);
    }
    return line;
}

}  // namespace sg
