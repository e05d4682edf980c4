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
    {LR"(^Client connected: (.+) -> (.+):([0-9]+)$)", L"用戶端已連線：$1 -> $2:$3"},
    {LR"(^Connection closed with no data from (.+)\.$)", L"來自 $1 的連線未傳送資料就已關閉。"},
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

// "$1".."$3" of the template replaced by the captures; captured text is not rescanned.
std::wstring fill_template(std::wstring_view templ, const std::wsmatch& match) {
    std::wstring out;
    for (std::size_t i = 0; i < templ.size(); ++i) {
        if (templ[i] == L'$' && i + 1 < templ.size() && templ[i + 1] >= L'1' && templ[i + 1] <= L'3') {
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
